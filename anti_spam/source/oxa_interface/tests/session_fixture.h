/*
 * Gives the session tests their engine object, opened bases and scan sessions, with helpers that
 * run one message and make its result easy to compare. Open keeps the engine in a member, loads a
 * base through it and returns the database, from which NewSession makes sessions. OpenDefault and
 * OpenRules prepare a base file and then go through Open. CheckText pairs Check with GetResult,
 * and Headers joins the returned headers into one string.
 */
#pragma once

// Scan sessions made as the SDK makes them: engine object, Init, a base, CreateSessionEx.

#include <filesystem>
#include <fstream>
#include <string>

#include "DataBase.h"
#include "Session.h"
#include "wrapper_fixture.h"

namespace wrappertest {

using Session550 = oxa::RefPtr<vex_engine::vex_engine550::IVEXSession>;
using DataBase590 = oxa::RefPtr<vex_engine::vex_engine590::IVEXDataBase>;

class SessionTest : public WrapperTest {
protected:
    // Opens the base through an initialised engine object.
    DataBase590 Open(const std::u16string& base) {
        engine_ = Engine(host_);
        // A function that returns a value cannot use the ASSERT macros, so failures are recorded
        // and the possibly empty database is returned.
        EXPECT_EQ(engine_->Init(Dir("service").c_str()), vex_engine::kOk);
        vex_engine::DataBaseLoadPaths paths{base.c_str(), nullptr};
        DataBase590 database;
        EXPECT_EQ(engine_->LoadDataBaseEx(nullptr, &paths, database.Out()), 0u);
        // The result code alone says little, so the host's trace lines are added to the failure.
        if (!database) {
            for (const auto& line : host_.tracer.lines())
                ADD_FAILURE() << line.level << " " << line.text;
        }
        return database;
    }

    // The default base with the plug-in information of the dist libraries.
    DataBase590 OpenDefault() {
        // The plug-in information is written into this copy, so the shared default base stays
        // unchanged.
        const fs::path copy = dir_ / "vex-default.base";
        fs::copy_file(VEX_DEFAULT_BASE, copy, fs::copy_options::overwrite_existing);
        GivePluginInformation(copy);
        return Open(copy.u16string());
    }

    DataBase590 OpenRules(const std::string& interpret_body) {
        vextest::BaseBuilder builder;
        // The first chunk declares the options that tests address by id, such as 7. The second
        // wraps the given body in Interpret, where ctx is the message context.
        builder.RuleChunks({"OptionsDefault = {{key = 'k', id = 1, default = 0}, {key = 'r', id = 7, default = 1}}\n"
                            "function PreprocessDNS(ctx) end",
                            "function Interpret(ctx)\n" + interpret_body + "\nend\n"});
        return Open(Base(builder));
    }

    static Session550 NewSession(vex_engine::vex_engine590::IVEXDataBase* database,
                                 const vex_engine::SessionInitRecord* record = nullptr) {
        Session550 session;
        EXPECT_EQ(database->CreateSessionEx(record, session.Out()), 0u);
        return session;
    }

    static std::string ReadFile(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    void TearDown() override {
        // The engine was created with host_, so it is released before the base fixture is torn
        // down.
        engine_.Reset();
        WrapperTest::TearDown();
    }

    oxa::RefPtr<vex_engine::vex_engine590::IVEXEngine> engine_;
};

// One message with the given envelope and parameters through slot 14, its result read back.
inline vex_engine::method_result_t CheckText(vex_engine::vex_engine550::IVEXSession* session, const std::string& text,
                                             const vex_engine::CheckEnvelope* envelope,
                                             const vex_engine::CheckParams& params,
                                             vex_engine::SessionCheckResult* result) {
    const vex_engine::CheckMessageData message{text.data(), static_cast<uint32_t>(text.size()), 1};
    const vex_engine::method_result_t rc = session->Check(envelope, &message, &params);
    // After a failed check the result is not fetched, and the caller's record stays as it was.
    return rc != vex_engine::kOk ? rc : session->GetResult(result);
}

inline std::string Headers(const vex_engine::SessionCheckResult& result) {
    std::string text;
    for (const oxa::string_t& header : result.headers)
        text.append(header.c_str()).append("\n");
    return text;
}

inline constexpr char kMessage[] = "From: a@example.org\r\nSubject: hello\r\n\r\nHello there.\r\n";

}  // namespace wrappertest
