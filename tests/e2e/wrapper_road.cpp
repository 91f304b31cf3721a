/*
 * Drives the engine and compiler objects through their own interfaces and reports the codes they
 * return in small records. Each function asks the object it is given for the interface it needs,
 * calls Init before any work, and holds what it obtains in local references that go when it
 * returns. The functions share no state, so each one initialises the object anew and opens the
 * base for itself. A step that is not reached leaves its field at the default from the header.
 */
#include "wrapper_road.h"

#include <arpa/inet.h>

#include "SessionInterfaces.h"
#include "WrapperInterfaces.h"

WrapperRoad OpenBaseThroughEngine(oxa::IObject* engine, const std::u16string& service,
                                  const std::u16string& base) {
    WrapperRoad road;
    oxa::RefPtr<vex_engine::vex_engine550::IVEXEngine> v550;
    // Here both codes stay 0. For load that is also the success value, so a caller has to look at
    // init, which must be 0x20000000, to know that anything ran.
    if (oxa::Query(engine, v550) != 0)
        return road;
    v550->SetLogLevel(2);
    road.init = v550->Init(service.c_str());
    vex_engine::DataBaseLoadPaths paths{base.c_str(), nullptr};
    // Declared after the engine reference and therefore released before it.
    oxa::RefPtr<vex_engine::vex_engine550::IVEXDataBase> database;
    road.load = v550->LoadDataBaseEx(nullptr, &paths, database.Out());
    if (database)
        database->GetDBInfo(&road.timestamp);
    return road;
}

CompileRoad CompileThroughCompiler(oxa::IObject* compiler, uint32_t log_level, const std::u16string& service,
                                   const std::u16string& update, const std::u16string& working,
                                   const std::u16string& base, const std::u16string& libraries) {
    CompileRoad road;
    oxa::RefPtr<vex_engine::IVEXEngineCompiler> engine_compiler;
    if (oxa::Query(compiler, engine_compiler) != 0)
        return road;
    engine_compiler->SetLogLevel(log_level);
    road.init = engine_compiler->Init(service.c_str());
    // The paths are borrowed from the caller's strings for the length of the call.
    const vex_engine::CompilePaths paths{update.c_str(), nullptr, working.c_str(), base.c_str(), libraries.c_str()};
    const vex_engine::CompileFlags flags{1, 0};
    road.compile = engine_compiler->CompileDataBase(nullptr, &paths, &flags);
    return road;
}

SessionRoad CheckThroughEngine(oxa::IObject* engine, const std::u16string& service, const std::u16string& base,
                               const std::string& message, const char* client, const char* sender) {
    using namespace vex_engine;
    SessionRoad road;
    oxa::RefPtr<vex_engine550::IVEXEngine> v550;
    // Unlike OpenBaseThroughEngine, a failed Init ends the road here, and checked stays 0 rather
    // than 0x20000000.
    if (oxa::Query(engine, v550) != 0 || v550->Init(service.c_str()) != 0x20000000)
        return road;
    DataBaseLoadPaths paths{base.c_str(), nullptr};
    oxa::RefPtr<vex_engine550::IVEXDataBase> database;
    if (v550->LoadDataBaseEx(nullptr, &paths, database.Out()) != 0)
        return road;
    oxa::RefPtr<vex_engine550::IVEXSession> session;
    road.created = database->CreateSessionEx(nullptr, session.Out());
    if (!session)
        return road;
    CheckEnvelope envelope{};
    envelope.family = kAddressV4;
    // All 32 bits of the IPv4 address count, so the envelope names a single host.
    envelope.mask = 32;
    inet_pton(AF_INET, client, envelope.address);
    envelope.mail_from = sender;
    // Options not set below stay 0, so the DNS-based checks are off and the verdict does not hang
    // on the network.
    CheckParams params{};
    params.options.use_content_filtration = 1;
    params.options.parse_plain_text = 1;
    params.options.parse_html = 1;
    params.options.mass_mail_off = 1;
    const CheckMessageData data{message.data(), static_cast<uint32_t>(message.size()), 1};
    road.checked = session->Check(&envelope, &data, &params);
    SessionCheckResult result;
    // Unless both calls succeed, result stays -1 and method empty. The method text is copied, as
    // the result record is local.
    if (road.checked == 0x20000000 && session->GetResult(&result) == 0x20000000) {
        road.result = result.result;
        road.method = result.method.c_str();
    }
    return road;
}
