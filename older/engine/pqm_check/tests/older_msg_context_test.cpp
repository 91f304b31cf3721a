// The message check context in the older generation's form: its checksum sub-context is the
// older one, which asks the checksum library of dist when the library context holds it and
// answers as the newer engine does when it does not.

#include <gtest/gtest.h>

#include <type_traits>

#include "OlderPQMCheckContext.h"
#include "context_harness.h"
#include "pqm/pqm_library_interface.h"
#include "pqm/pqm_map_file.h"
#include "pqm/pqm_vocabulary.h"
#include "pqm_library_context.h"
#include "pqm_test_support.h"
#include "testing/cloud/checksum_emulator.h"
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

TEST(OlderMsgContext, WithoutTheLibraryTheFixedAnswersStay) {
    msgtest::Harness harness;
    VEXMsgCheckContext& check = harness.Build();
    EXPECT_EQ(check.PQM2ProtocolVersion(), 0u);
    EXPECT_EQ(check.CallPQM(), 0u);
    EXPECT_EQ(check.QueryServers(2), 0);
}

}  // namespace
