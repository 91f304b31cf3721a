// What a check costs through the scan session: the whole road (lists, envelope, options, VEXCheck,
// GetResult) next to the engine's own VEXCheck on the same session and messages (the messages of
// VEX_BENCH_MESSAGES, else the demo samples, as bench_engine_check takes them), the added time of
// user lists of 10, 10,000 and 1,000,000 entries, the MIME information of the last check with 1, 10
// and 50 attachments of 1 MB (as records, as the MIME information object and as a walk of the
// parsed entities), and the allocations per check through the session's allocator.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DataBase.h"
#include "MethodResult.h"
#include "MimeInfo.h"
#include "ModuleEntry.h"
#include "parsing_params.h"
#include "ParsedEntities.h"
#include "Session.h"
#include "VEXEngineCalls.h"
#include "testing/oxa/plain_host.h"

namespace {

namespace fs = std::filesystem;
using namespace vex_engine;

// Measures checks through the scan session against direct engine calls, and the reading of MIME
// results afterwards. The messages are loaded once into a shared fixture, which prepares a base,
// creates the engine and opens a database and a session that all the benchmarks use. Check
// benchmarks cycle through those messages. The MIME benchmarks instead check one generated message
// before their loop and then read the results the session kept, so that check must come first: an
// earlier benchmark may have left another message's results behind.
std::vector<std::string> Messages() {
    const char* given = getenv("VEX_BENCH_MESSAGES");
    const fs::path folder = given != nullptr ? fs::path(given) : fs::path(VEX_DEMO_DIR);
    std::vector<std::string> messages;
    for (const auto& entry : fs::directory_iterator(folder)) {
        // Just .eml files count; others in the folder are passed over. The iterator's order is
        // unspecified, so which message comes first can differ between machines.
        if (entry.path().extension() != ".eml")
            continue;
        // Binary mode keeps line endings as they are in the file, so the engine sees the original
        // bytes.
        std::ifstream in(entry.path(), std::ios::binary);
        messages.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Without messages the benchmarks would take an index modulo zero.
    if (messages.empty())
        abort();
    return messages;
}

struct Opened {
    Opened() {
        const std::string dist = VEX_DIST_DIR;
        // RTLD_NODELETE keeps the library mapped for the life of the process, so later opens of it
        // find it already loaded.
        dlopen((dist + "/transcode-6-1-1-27").c_str(), RTLD_NOW | RTLD_NODELETE);
        char folder[] = "/tmp/vex-session-bench-XXXXXX";
        if (mkdtemp(folder) == nullptr)
            abort();
        dir = folder;
        const std::string base = dir + "/vex-default.base";
        // The tool below is run on this base, so it works on a copy and leaves the default one
        // untouched.
        fs::copy_file(VEX_DEFAULT_BASE, base);
        const std::string command = std::string(VEX_PLUGIN_INFO_TOOL) + " --working-dir " + dist + " --base " + base +
                                    " " + dist + "/engine-6-1-1-27 " + dist + "/transcode-6-1-1-27";
        if (std::system(command.c_str()) != 0)
            abort();
        oxa::IObjectFactory* factory = nullptr;
        if (GetObjectFactory(&host, kEngineClassId, &factory) != 0)
            abort();
        // A failed creation shows as a null engine, which the condition below tests before it uses
        // the pointer.
        factory->CreateInstance(&host, vex_engine590::IVEXEngine::iid, reinterpret_cast<void**>(&engine));
        factory->Release();
        // Each char is widened on its own, which is right for ASCII paths such as the one under
        // /tmp, not for UTF-8 ones in general.
        const std::u16string service(dir.begin(), dir.end());
        const std::u16string path(base.begin(), base.end());
        // Holds a bare pointer into the local string, which therefore has to live until the load
        // call has returned.
        DataBaseLoadPaths paths{path.c_str(), nullptr};
        // The order matters: the engine is initialised, then loads the database, then the database
        // makes the session. The first failure stops the chain, so no step runs on a pointer that
        // was not set.
        if (engine == nullptr || engine->Init(service.c_str()) != kOk ||
            engine->LoadDataBaseEx(nullptr, &paths, &database) != 0 ||
            database->CreateSessionEx(nullptr, &session) != 0)
            abort();
        messages = Messages();
    }
    // Releases in the reverse order of creation and removes the folder last, once the base in it
    // is no longer in use.
    ~Opened() {
        session->Release();
        database->Release();
        engine->Release();
        std::system(("rm -rf " + dir).c_str());
    }

    vextest::oxa::PlainHost host;
    std::string dir;
    vex_engine590::IVEXEngine* engine = nullptr;
    vex_engine590::IVEXDataBase* database = nullptr;
    vex_engine590::IVEXSession* session = nullptr;
    std::vector<std::string> messages;
};

// Constructed by the first benchmark that asks for it and destroyed at exit, so the costly loading
// happens once.
Opened& Shared() {
    static Opened opened;
    return opened;
}

CheckEnvelope Envelope() {
    CheckEnvelope envelope{};
    envelope.family = kAddressV4;
    envelope.mask = 32;
    const uint8_t address[] = {198, 51, 100, 7};
    memcpy(envelope.address, address, 4);
    envelope.mail_from = "sender@example.org";
    return envelope;
}

// One pass is a check plus the fetching of its result. The result is asked for only if the check
// succeeded; a failure of either marks the benchmark as skipped.
void Check(benchmark::State& state, Opened& opened, const CheckParams& params, const std::string& message) {
    const CheckEnvelope envelope = Envelope();
    const CheckMessageData data{message.data(), static_cast<uint32_t>(message.size()), 1};
    SessionCheckResult result;
    if (opened.session->Check(&envelope, &data, &params) != kOk || opened.session->GetResult(&result) != kOk)
        state.SkipWithError("check failed");
    benchmark::DoNotOptimize(result.rate);
}

void BM_CheckThroughSession(benchmark::State& state) {
    Opened& opened = Shared();
    const CheckParams params = wrappertest::ParsingCheckParams();
    size_t i = 0;
    // Read after the fixture is open, so that loading the base does not count among the
    // allocations per check.
    const int64_t before = opened.host.allocations();
    for (auto _ : state)
        Check(state, opened, params, opened.messages[i++ % opened.messages.size()]);
    state.counters["allocations/check"] = benchmark::Counter(
        static_cast<double>(opened.host.allocations() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_CheckThroughSession);

// The engine's own call on the same engine session, with the options the session would give.
void BM_DirectCheck(benchmark::State& state) {
    Opened& opened = Shared();
    // Goes down from the interface to the implementing class to reach the engine's own handle.
    // static_cast checks nothing at run time, so this holds only for sessions that really are
    // CVEXSession objects.
    void** handle = static_cast<CVEXSession*>(static_cast<vex_engine610::IVEXSession*>(opened.session))->GetEngineSession();
    // Options and envelope are converted once, before the loop, so the session's conversion work
    // for each check shows in the difference between the two benchmarks.
    EngineCheckOptions options = ConvertCheckOptions(wrappertest::ParsingCheckParams().options);
    VEXEnvelope envelope{};
    ConvertEnvelope(Envelope(), &envelope);
    VEXAddressBook strings{};
    size_t i = 0;
    for (auto _ : state) {
        const std::string& message = opened.messages[i++ % opened.messages.size()];
        EngineCheckResult* result = nullptr;
        // The result is fetched only after a check that returned 0, which mirrors the two steps of
        // the session's benchmark.
        if (VEXCheck(&envelope, message.data(), static_cast<uint32_t>(message.size()), 1, handle, &options, nullptr,
                     nullptr, &strings, "") != 0 ||
            VEXGetResult(handle, &result) != 0)
            state.SkipWithError("check failed");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_DirectCheck);

// A check that brings a white e-mail list of n entries: the engine copy is rebuilt for each check.
void BM_CheckWithUserList(benchmark::State& state) {
    Opened& opened = Shared();
    // The library may call this function several times while it looks for an iteration count, so
    // each list is kept under its size and a million entries are added once. The map is
    // constructed after the shared fixture and thus destroyed before it, which releases the lists
    // while their database still exists.
    static std::map<int64_t, oxa::RefPtr<ISimpleVEXList>> lists;
    // A reference into the map, which stays valid when further sizes are inserted.
    oxa::RefPtr<ISimpleVEXList>& list = lists[state.range(0)];
    if (!list) {
        if (opened.database->CreateEMailList(nullptr, list.Out()) != kOk)
            abort();
        for (int64_t n = 0; n < state.range(0); ++n)
            list->Add(("user" + std::to_string(n) + "@example.net").c_str());
    }
    UserLists users{};
    users.white_email = list.get();
    CheckParams params = wrappertest::ParsingCheckParams();
    // The parameters keep the address of a local structure, which has to outlive the loop.
    params.lists = &users;
    size_t i = 0;
    for (auto _ : state)
        Check(state, opened, params, opened.messages[i++ % opened.messages.size()]);
}
BENCHMARK(BM_CheckWithUserList)->Arg(10)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// Builds a multipart message with a short text part and the given number of base64 attachments;
// the type parameter lets callers choose how the attachments are declared.
std::string WithAttachments(int count, const std::string& type = "application/octet-stream") {
    std::string message = "From: a@example.org\r\nSubject: files\r\nMIME-Version: 1.0\r\n"
                          "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
                          "Content-Type: text/plain\r\n\r\nSee the files.\r\n";
    std::string line;
    // 76 base64 characters decode to 57 bytes. The letters A to Z are all in the base64 alphabet,
    // and no padding is needed because 76 divides by 4.
    for (int i = 0; i < 76; ++i)
        line += static_cast<char>('A' + i % 26);
    line += "\r\n";
    // Each attachment has 1048576 / 57 + 1 = 18397 lines, which decode to 1048629 bytes and take
    // 1434966 bytes in the message with their line ends.
    for (int n = 0; n < count; ++n) {
        message += "--b\r\nContent-Type: " + type + "\r\nContent-Transfer-Encoding: base64\r\n"
                   "Content-Disposition: attachment; filename=\"f" + std::to_string(n) + ".bin\"\r\n\r\n";
        // 1 MB of decoded bytes: 57 a line.
        for (int k = 0; k < (1 << 20) / 57 + 1; ++k)
            message += line;
    }
    return message + "--b--\r\n";
}

void BM_MimeInfoFromLastCheck(benchmark::State& state) {
    Opened& opened = Shared();
    const std::string message = WithAttachments(static_cast<int>(state.range(0)));
    // Done once, outside the timing, to give the loop below a last check to read.
    Check(state, opened, wrappertest::ParsingCheckParams(), message);
    auto* service = static_cast<IVEXServiceSession*>(opened.session);
    uint64_t bytes = 0;
    for (auto _ : state) {
        // A new record on each pass, so copying the parts into it and freeing them again are both
        // timed.
        SessionMimeInfo info;
        if (service->SrvGetMIMEInfoFromLastCheck(&info) != kOk)
            state.SkipWithError("no MIME information");
        // Reset on each pass, so the counter shows the bytes of one reading; the rate multiplies
        // it by the iterations.
        bytes = 0;
        for (const MimePartInfo& part : info.parts)
            bytes += part.content.size() + part.body.size();
    }
    state.counters["bytes copied"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_MimeInfoFromLastCheck)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

// The MIME information object of the last check (slot 26), image attachments of 1 MB.
void BM_MimeInfoObject(benchmark::State& state) {
    Opened& opened = Shared();
    // The message is a temporary that is gone once the check returns, so the loop reads what the
    // session kept.
    Check(state, opened, wrappertest::ParsingCheckParams(),
          WithAttachments(static_cast<int>(state.range(0)), "image/png"));
    auto* session = static_cast<vex_engine610::IVEXSession*>(opened.session);
    for (auto _ : state) {
        oxa::IObject* info = nullptr;
        // The object is released only when the call succeeded; otherwise the pointer may still be
        // null.
        if (session->GetMimeInfoFromLastCheck(&info) != 0)
            state.SkipWithError("no MIME information object");
        else
            info->Release();
    }
}
BENCHMARK(BM_MimeInfoObject)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

// A new parsed-entity iterator and a walk of every entity with its three lists.
void BM_ParsedEntityWalk(benchmark::State& state) {
    Opened& opened = Shared();
    Check(state, opened, wrappertest::ParsingCheckParams(),
          WithAttachments(static_cast<int>(state.range(0)), "image/png"));
    auto* session = static_cast<vex_engine610::IVEXSession*>(opened.session);
    int64_t entities = 0;
    for (auto _ : state) {
        oxa::IObject* object = nullptr;
        if (session->GetParsedEntitiesIterator(&object) != 0) {
            state.SkipWithError("no iterator");
            // Leaves at once, as there is no iterator to walk in this pass.
            break;
        }
        auto* iterator = static_cast<vex_engine558::IParsedEntityIterator*>(object);
        // Counts the entities of a single walk, not the sum over all passes.
        entities = 0;
        vex_engine558::IParsedEntity* entity = nullptr;
        // The walk ends either on a non-zero result or on a null entity.
        while (iterator->GetNext(&entity) == 0 && entity != nullptr) {
            // The three lists are new for each entity, so filling and freeing them is part of the
            // cost of the walk.
            oxa::vector_t<MimePartInfo> mime;
            oxa::vector_t<MimePartInfo> data_urls;
            oxa::vector_t<ChecksumInfo> checksums;
            entity->GetParsedMimeInfo(&mime);
            entity->GetParsedDataUrlInfo(&data_urls);
            entity->GetPQM2Info(&checksums);
            // GetNext hands over a reference with each entity, which is given back before the next
            // one is fetched.
            entity->Release();
            ++entities;
        }
        iterator->Release();
    }
    state.counters["entities"] = static_cast<double>(entities);
}
BENCHMARK(BM_ParsedEntityWalk)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
