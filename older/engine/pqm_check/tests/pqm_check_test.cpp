// The older checksum sub-context over the checksum library of dist and the checksum emulator.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ChecksumConfiguration.h"
#include "OlderPQMCheckContext.h"
#include "plugin/PluginLoader.h"
#include "pqm/pqm_library_interface.h"
#include "pqm_library_context.h"
#include "pqm_test_support.h"
#include "testing/cloud/checksum_emulator.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/paths.h"
#include "testing/rules/null_rule_ops.h"
#include "testing/temp_dir.h"

namespace {

using Context = vextest::NullRuleOps<OlderPQMCheckContext>;

// Runs the sub-context against the real checksum library and a local emulator in place of the
// servers. Each test gets a fresh library context whose two state file paths lie in a temporary
// directory. Load has to come before either state file is made, because the library's own slots
// write those files, and the file has to exist before a request is sent. A sub-context made
// without Load shows the answers given when there is no library.
class OlderPqmCheck : public ::testing::Test {
protected:
    void SetUp() override {
        context = pqmtest::MakeLibraryContext(alloc, VEX_LOG_DEBUG);
        context->map_file_path_v1 = VEXStrdup(alloc, (dir / "pqm.map").c_str());
        context->map_file_path_v2 = VEXStrdup(alloc, (dir / "pqm2.map").c_str());
    }
    void TearDown() override { DestroyDynamicContext(context); }

    PluginInterface* Load() {
        // Only the low byte of the result is tested. A failure is recorded without leaving the
        // helper, so callers still check the returned pointer for null.
        EXPECT_NE(pqmtest::LoadLibrary(context, alloc) & 0xff, 0);
        return context_find_interface(context, kPqmLibraryInterfaceId);
    }
    std::unique_ptr<Context> Make() {
        // The sub-context is handed the address of this pointer, so it lives in the fixture; a
        // local would be gone once Make returns.
        host = alloc;
        // The interpreter is a non-null placeholder with no object behind it, so nothing these
        // tests reach may dereference it.
        return std::make_unique<Context>(context, &host, reinterpret_cast<ContentInterpreter*>(1), 0, 1, 1, 0, 1000, 0,
                                         nullptr);
    }
    // The first-generation state file over the emulator, measured so that requests go straight out.
    void FirstGeneration(PluginInterface* library, uint16_t port) {
        const std::string text = pqmtest::ConfigFor(port, "MEDIUM");
        // A failed ASSERT leaves only this helper, not the calling test, which then goes on
        // without a usable state file.
        ASSERT_EQ(CallSlot<int>(library, kPqmMakeMapFromText, static_cast<const PqmResolverContext*>(&resolver.context),
                                   text.c_str(), text.size(), context->map_file_path_v1),
                  1);
        PqmMapFile map;
        map.Construct(alloc, context->map_file_path_v1);
        ASSERT_TRUE(map.mapped_ok());
        pqmtest::MarkMeasured(map);
    }
    void SecondGeneration(PluginInterface* library, uint16_t port) {
        const std::string text = "Pqm2Server 127.0.0.1:" + std::to_string(port) + "\n";
        // Converted first so that CallSlot receives a pointer and not the fixture's allocator
        // object.
        const VEXAllocator* a = alloc;
        ASSERT_EQ(CallSlot<int>(library, kPqmMakeMap2FromText, a, text.c_str(), text.size(),
                                   context->map_file_path_v2),
                  1);
    }
    void AddRecord(Context& pqm) {
        // One direct record, since without any there is nothing to send.
        pqm.direct_queries[0] = {2, {1, 2, 3}};
        pqm.direct_query_count = 1;
    }

    // Members are destroyed in reverse order and after TearDown, so the directory and the
    // allocator outlast the library context that uses them.
    vextest::TempDir dir;
    vextest::CountingAllocator alloc;
    const VEXAllocator* host = nullptr;
    vextest::LogCapture capture;
    pqmtest::FakeResolver resolver;
    dynamic_context_t* context = nullptr;
};

TEST_F(OlderPqmCheck, TheAnswerOfAQueryMakesMatchAndWeight) {
    PluginInterface* library = Load();
    ASSERT_NE(library, nullptr);
    vextest::ChecksumEmulator emulator;
    FirstGeneration(library, emulator.port());
    // The verdict's high byte decides which type matches, and its low byte is the weight, counted
    // only for type 0. So 0x0364 matches type 0 with weight 0x64 = 100, while 0x0232 matches type
    // 1 and its 0x32 = 50 is not reported as spam weight.
    struct Case {
        int verdict;
        unsigned type;
        unsigned weight;
    } cases[] = {{0x0364, 0, 100}, {0x0232, 1, 0}, {0x0132, 2, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verdict);
        emulator.ReplaceScript("{\"verdict\": " + std::to_string(c.verdict) + "}");
        auto pqm = Make();
        AddRecord(*pqm);
        capture.Clear();
        // Before CallPQM the state is 0, so even the type that will match later is refused and the
        // wrong state is logged.
        EXPECT_FALSE(pqm->PQMMatch(c.type));
        EXPECT_TRUE(capture.Contains("PQMMatch: PQM query wrong state: 0 instead 3."));
        ASSERT_EQ(pqm->CallPQM(), 1u);
        // Type 3 is tried as well and must match for none of the verdicts.
        for (unsigned type = 0; type < 4; ++type) EXPECT_EQ(pqm->PQMMatch(type), type == c.type) << type;
        EXPECT_EQ(pqm->PQMSpamWeight(), c.weight);
    }
    auto pqm = Make();
    AddRecord(*pqm);
    // A report sends an answer already held, so it is set by hand and no query has to go first.
    pqm->answer = 0x0364;
    // The emulator still holds the loop's queries; the count taken here separates the report from
    // them.
    const size_t before = emulator.Datagrams().size();
    EXPECT_EQ(pqm->QueryServers(PQM_OP_REPORT), 1);
    const auto datagrams = emulator.Datagrams(before + 1);
    ASSERT_GT(datagrams.size(), before);
    EXPECT_EQ(datagrams.back().at("op"), "3");
}

TEST_F(OlderPqmCheck, HashSetsGoOutInRequestsAndTheClustersComeBack) {
    PluginInterface* library = Load();
    ASSERT_NE(library, nullptr);
    vextest::ChecksumEmulator emulator(R"({"generation": 2, "clusters": [{"clid": 501}]})");
    SecondGeneration(library, emulator.port());
    auto pqm = Make();
    // Five sets of 20 hashes fill a request of 512 bytes; twelve make three.
    std::vector<Pqm2SetPair> pairs;
    // Each set starts from its own base, 1000 times its index, so a returned cluster can be traced
    // to its set.
    for (int i = 0; i < 12; ++i) pairs.push_back(pqmtest::ConsecutivePair(20, 1000 * static_cast<uint32_t>(i)));
    EXPECT_EQ(pqm->QueryHashSets(pairs.data(), static_cast<int>(pairs.size()), 1000), 3);
    const auto datagrams = emulator.Datagrams(3);
    ASSERT_EQ(datagrams.size(), 3u);
    EXPECT_EQ(datagrams[0].at("sets"), "5");
    EXPECT_EQ(datagrams[1].at("sets"), "5");
    EXPECT_EQ(datagrams[2].at("sets"), "2");
    EXPECT_EQ(pqm->PQM2GetQuery(0).hres[0].clid, 501u);
    // Query 1 carries sets 5 to 9, so its slot 1 is set 6, whose base is 6000. The scripted 501
    // applies to the first set of a request.
    EXPECT_EQ(pqm->PQM2GetQuery(1).hres[1].clid, 6000u);
    EXPECT_EQ(pqm->PQM2GetQuery(1).status, 1);
    EXPECT_EQ(pqm->PQM2ProtocolVersion(), 2u);

    // More sets than eight requests hold: the rest is not sent.
    std::vector<Pqm2SetPair> many(100, pqmtest::ConsecutivePair(20, 5));
    // Eight requests of five sets carry 40 of the 100.
    EXPECT_EQ(pqm->QueryHashSets(many.data(), static_cast<int>(many.size()), 1000), 8);
    // The three datagrams sent earlier plus these eight make 11.
    EXPECT_EQ(emulator.Datagrams(11).size(), 11u);
}

// The cloud path builds the request without sending; a reply that came another way is parsed.
TEST_F(OlderPqmCheck, ACloudReplyIsParsedIntoItsQuery) {
    PluginInterface* library = Load();
    ASSERT_NE(library, nullptr);
    vextest::ChecksumEmulator emulator(R"({"generation": 2, "clusters": [{"clid": 9}]})");
    SecondGeneration(library, emulator.port());
    auto pqm = Make();
    const Pqm2SetPair pair = pqmtest::ConsecutivePair(3, 1);
    // The size has to be at least kCloudRequestSize, because BuildCloudRequest is given no length
    // for the buffer.
    uint8_t request[512];
    const int length = pqm->BuildCloudRequest(&pair, 1, request);
    ASSERT_EQ(length, 48 + 8 + 12 + 16);
    const std::vector<uint8_t> reply = pqmtest::AskServer(emulator.port(), request, static_cast<size_t>(length));
    ASSERT_GT(reply.size(), 0u);
    // The caller's index alone picks the query that is filled: 2 here, although only one request
    // was built.
    EXPECT_EQ(pqm->ParseCloudReply(2, reply.data(), reply.size()), 0);
    EXPECT_EQ(pqm->PQM2GetQuery(2).hres[0].clid, 9u);
    // A reply one byte short is refused as a whole.
    EXPECT_EQ(pqm->ParseCloudReply(2, reply.data(), reply.size() - 1), -1);
}

TEST_F(OlderPqmCheck, WithoutTheLibraryTheFixedAnswersStand) {
    auto pqm = Make();
    AddRecord(*pqm);
    capture.Clear();
    EXPECT_EQ(pqm->CallPQM(), 0u);
    EXPECT_EQ(pqm->PQM2ProtocolVersion(), 0u);
    // The notification still reports success without a library, unlike the query calls around it,
    // which return 0.
    EXPECT_TRUE(pqm->PQMSendNotify(0x0364, 10));
    EXPECT_EQ(pqm->QueryServers(PQM_OP_QUERY), 0);
    EXPECT_TRUE(capture.Contains("no checksum library"));
}

}  // namespace

namespace {

// The update's configuration texts: each written when present; only the first generation's
// failure stops the compilation.
TEST_F(OlderPqmCheck, TheUpdatesConfigurationWritesTheStateFiles) {
    PluginInterface* library = Load();
    ASSERT_NE(library, nullptr);
    const std::string good1 = pqmtest::ConfigFor(7, "LOW");
    const std::string bad1 = "PqmServers :7\n";
    const std::string good2 = "Pqm2Server 127.0.0.1:7\n";
    const std::string none2 = "# none\n";
    struct Case {
        const std::string* pqm;
        const std::string* pqm2;
        bool stops;
        bool pqm_written;
        bool pqm2_written;
    } cases[] = {
        {nullptr, nullptr, false, false, false},
        {&good1, &good2, false, true, true},
        {&good1, &none2, false, true, false},
        {&bad1, &good2, true, false, false},
    };
    for (const Case& c : cases) {
        // Both files are removed so that what exists afterwards comes from this case alone.
        std::filesystem::remove(context->map_file_path_v1);
        std::filesystem::remove(context->map_file_path_v2);
        ChecksumConfigTexts texts;
        // This assigns all four fields, so it has to precede the second text, which it would
        // otherwise clear.
        if (c.pqm != nullptr) texts = {c.pqm->c_str(), c.pqm->size(), nullptr, 0};
        if (c.pqm2 != nullptr) {
            texts.pqm2 = c.pqm2->c_str();
            texts.pqm2_length = c.pqm2->size();
        }
        const int result = ApplyChecksumConfiguration(context, &resolver.context, texts);
        // A refused second text leaves the result non-negative. A refused first text makes it
        // negative and also keeps the valid second text from being written.
        EXPECT_EQ(result < 0, c.stops);
EXPECT_EQ(pqmtest::SecondGenerationUsable(context->map_file_path_v2), c.pqm2_written);
        PqmMapFile map;
        if (c.pqm_written) {
            map.Construct(alloc, context->map_file_path_v1);
            EXPECT_TRUE(map.mapped_ok() && map.IsValid() && map.header()->servers_number == 1);
        } else if (c.pqm == nullptr) {
            // Absence is required only when no first text was given; after a refused one the file
            // is not examined.
            EXPECT_FALSE(std::filesystem::exists(context->map_file_path_v1));
        }
    }
}

}  // namespace
