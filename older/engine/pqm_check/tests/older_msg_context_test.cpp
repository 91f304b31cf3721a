// The message check context in the older generation's form: its checksum sub-context is the
// older one, which asks the checksum library of dist when the library context holds it and
// answers as the newer engine does when it does not.

#include <gtest/gtest.h>

#include <lua.hpp>

#include <string>
#include <type_traits>
#include <vector>

#include "OlderPQMCheckContext.h"
#include "context_harness.h"
#include "pqm/pqm_library_interface.h"
#include "pqm/pqm_map_file.h"
#include "pqm/pqm_vocabulary.h"
#include "pqm_library_context.h"
#include "VEXCloudTransportClient.h"
#include "pqm_test_support.h"
#include "testing/cloud/checksum_emulator.h"
#include "testing/cloud/cloud_emulator.h"
#include "testing/cloud/loopback_host.h"
#include "testing/temp_dir.h"

namespace {

static_assert(std::is_base_of_v<OlderPQMCheckContext, VEXMsgCheckContext>);

TEST(OlderMsgContext, AsksTheChecksumLibraryOfItsContext) {
    msgtest::Harness harness;
    dynamic_context_t* context = pqmtest::MakeLibraryContext(harness.allocator, VEX_LOG_DEBUG);
    ASSERT_NE(pqmtest::LoadLibrary(context, harness.allocator) & 0xff, 0);
    harness.library_context = context;
    VEXMsgCheckContext& check = harness.Build();
    EXPECT_EQ(check.PQM2ProtocolVersion(), 2u);
    // Without checksum records there is nothing to send, whatever the kind.
    for (int kind : {2, 3, 4})
        EXPECT_EQ(check.QueryServers(kind), 0) << kind;
    harness.context.reset();
    DestroyDynamicContext(context);
}

TEST(OlderMsgContext, ItsQueryAndReportReachTheChecksumServers) {
    msgtest::Harness harness;
    vextest::TempDir dir;
    dynamic_context_t* context = pqmtest::MakeLibraryContext(harness.allocator, VEX_LOG_DEBUG);
    ASSERT_NE(pqmtest::LoadLibrary(context, harness.allocator) & 0xff, 0);
    context->map_file_path_v1 = VEXStrdup(harness.allocator, (dir / "pqm.map").c_str());
    PluginInterface* library = context_find_interface(context, kPqmLibraryInterfaceId);
    vextest::ChecksumEmulator emulator("{\"verdict\": 868}");  // 0x0364: spam, weight 100
    pqmtest::FakeResolver resolver;
    const std::string text = pqmtest::ConfigFor(emulator.port(), "MEDIUM");
    ASSERT_EQ(CallSlot<int>(library, kPqmMakeMapFromText, static_cast<const PqmResolverContext*>(&resolver.context),
                            text.c_str(), text.size(), context->map_file_path_v1),
              1);
    {
        PqmMapFile map;
        map.Construct(harness.allocator, context->map_file_path_v1);
        ASSERT_TRUE(map.mapped_ok());
        pqmtest::MarkMeasured(map);
    }
    harness.library_context = context;
    VEXMsgCheckContext& check = harness.Build();
    check.direct_queries[0] = {2, {1, 2, 3}};
    check.direct_query_count = 1;
    ASSERT_EQ(check.CallPQM(), 1u);
    EXPECT_TRUE(check.PQMMatch(0));
    EXPECT_EQ(check.PQMSpamWeight(), 100u);
    const size_t before = emulator.Datagrams().size();
    EXPECT_EQ(check.QueryServers(PQM_OP_REPORT), 1);
    const auto datagrams = emulator.Datagrams(before + 1);
    ASSERT_GT(datagrams.size(), before);
    EXPECT_EQ(datagrams.back().at("op"), "3");
    harness.context.reset();
    DestroyDynamicContext(context);
}

// The hex texts of the checksum requests in the emulator's log line of a cloud request.
std::vector<std::string> RequestBlobs(const std::string& line) {
    const std::string head = "\"pqm2requests_as_blobs\": [";
    std::vector<std::string> blobs;
    size_t at = line.find(head);
    if (at == std::string::npos) return blobs;
    const size_t end = line.find(']', at);
    for (at = line.find('"', at + head.size()); at < end; at = line.find('"', at + 1)) {
        const size_t close = line.find('"', at + 1);
        blobs.push_back(line.substr(at + 1, close - at - 1));
        at = close;
    }
    return blobs;
}

std::vector<uint8_t> Bytes(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string Hex(const uint8_t* data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// A check with the checksum library in its context and the cloud in use over the cloud emulator.
struct CloudCheck {
    CloudCheck() : host(cloud.endpoint()) {
        context = pqmtest::MakeLibraryContext(harness.allocator, VEX_LOG_DEBUG);
        EXPECT_NE(pqmtest::LoadLibrary(context, harness.allocator) & 0xff, 0);
        context->map_file_path_v2 = VEXStrdup(harness.allocator, (dir / "pqm2.map").c_str());
        harness.lua = rules.L();
        harness.settings.cloud_transport_type = 1;
        harness.settings.use_cloud_verdict = 1;
        harness.environment.cloud_transport = host.callbacks();
        harness.environment.make_cloud_client = VEXCloudTransportClient::Create;
        harness.library_context = context;
    }
    ~CloudCheck() {
        harness.context.reset();
        DestroyDynamicContext(context);
    }
    // The second generation's state file naming the checksum server on the port.
    bool ServerOn(uint16_t port) {
        PluginInterface* library = context_find_interface(context, kPqmLibraryInterfaceId);
        const std::string text = "Pqm2Server 127.0.0.1:" + std::to_string(port) + "\n";
        const VEXAllocator* allocator = harness.allocator;
        return CallSlot<int>(library, kPqmMakeMap2FromText, allocator, text.c_str(), text.size(),
                             context->map_file_path_v2) == 1;
    }

    msgtest::Harness harness;
    vextest::TempDir dir;
    msgtest::Session rules{VEX_CLOUD_RULES};
    vextest::CloudEmulator cloud;
    vextest::LoopbackCloudHost host;
    dynamic_context_t* context = nullptr;
};

// The cloud path: the message's hash sets go out in the cloud request as the checksum servers'
// own packets, and the servers' replies carried back in the cloud response become its queries.
TEST(OlderMsgContext, ItsHashSetsTravelThroughTheCloudAndTheirRepliesComeBack) {
    CloudCheck check;
    vextest::ChecksumEmulator checksum_server(R"({"generation": 2, "clusters": [{"clid": 501}]})");
    ASSERT_TRUE(check.ServerOn(checksum_server.port()));
    ASSERT_EQ(luaL_dostring(check.rules.L(), "routes = {{198, 51, 100, 7}}"), 0);
    // Twelve sets of 20 hashes make three requests of 5, 5 and 2 sets.
    std::vector<Pqm2SetPair> pairs;
    for (int i = 0; i < 12; ++i) pairs.push_back(pqmtest::ConsecutivePair(20, 1000 * static_cast<uint32_t>(i)));

    VEXMsgCheckContext& first_check = check.harness.Build();
    first_check.SetHashSets(pairs.data(), static_cast<int>(pairs.size()));
    first_check.SetSpamProbability(40);
    ASSERT_EQ(first_check.SendToCloud(2), 0u);
    const auto log = check.cloud.LogLines();
    ASSERT_EQ(log.size(), 1u);
    const auto blobs = RequestBlobs(log[0]);
    ASSERT_EQ(blobs.size(), 3u) << log[0];
    const uint8_t sets[] = {5, 5, 2};
    for (size_t i = 0; i < blobs.size(); ++i) {
        const std::vector<uint8_t> packet = Bytes(blobs[i]);
        ASSERT_GE(packet.size(), 64u);
        EXPECT_LE(packet.size(), OlderPQMCheckContext::kCloudRequestSize);
        EXPECT_EQ(packet[17], sets[i]) << i;
        // The route record as the request's attributes, its probability plus one.
        EXPECT_EQ(Hex(packet.data() + 20, 8), "00000000c6336407") << i;
        EXPECT_EQ(packet[40], 41) << i;
    }

    // The server accepts the packet as it stands; its reply, carried in a cloud response,
    // becomes query 0, and a reply cut short is refused without touching query 1.
    const std::vector<uint8_t> first = Bytes(blobs[0]);
    const std::vector<uint8_t> reply = pqmtest::AskServer(checksum_server.port(), first.data(), first.size());
    ASSERT_GT(reply.size(), 0u);
    const std::string hex = Hex(reply.data(), reply.size());
    ASSERT_TRUE(check.cloud.ReplaceScript(R"({"rules": [{"service": "vex", "action": {"response2": [{"blobs": [")" +
                                          hex + R"(", ")" + hex.substr(0, hex.size() - 2) + R"("]}]}}]})"));
    VEXMsgCheckContext& again = check.harness.Build();
    again.SetHashSets(pairs.data(), static_cast<int>(pairs.size()));
    ASSERT_EQ(again.SendToCloud(2), 0u);
    EXPECT_EQ(again.CloudGetPQM2Result(), 0u);
    EXPECT_EQ(again.PQM2GetQuery(0).hres[0].clid, 501u);
    EXPECT_EQ(again.PQM2GetQuery(0).hres[4].clid, 4000u);
    EXPECT_EQ(again.PQM2GetQuery(1).hres[0].clid, 0u);
}

// Without hash sets the request's checksum item stays empty, as in the newer engine.
TEST(OlderMsgContext, WithoutHashSetsTheCloudRequestCarriesNoChecksums) {
    CloudCheck check;
    ASSERT_EQ(check.harness.Build().SendToCloud(2), 0u);
    const auto log = check.cloud.LogLines();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find(R"({"pqm2requests_as_blobs": []})"), std::string::npos) << log[0];
}

TEST(OlderMsgContext, WithoutTheLibraryTheFixedAnswersStay) {
    msgtest::Harness harness;
    VEXMsgCheckContext& check = harness.Build();
    EXPECT_EQ(check.PQM2ProtocolVersion(), 0u);
    EXPECT_EQ(check.CallPQM(), 0u);
    EXPECT_EQ(check.QueryServers(2), 0);
}

}  // namespace
