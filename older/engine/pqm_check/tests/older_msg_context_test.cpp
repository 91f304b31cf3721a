// The message check context in the older generation's form: its checksum sub-context is the
// older one, which asks the checksum library of dist when the library context holds it and
// answers as the newer engine does when it does not.

#include <gtest/gtest.h>

#include <type_traits>

#include "OlderPQMCheckContext.h"
#include "context_harness.h"
#include "pqm_library_context.h"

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

TEST(OlderMsgContext, WithoutTheLibraryTheFixedAnswersStay) {
    msgtest::Harness harness;
    VEXMsgCheckContext& check = harness.Build();
    EXPECT_EQ(check.PQM2ProtocolVersion(), 0u);
    EXPECT_EQ(check.CallPQM(), 0u);
    EXPECT_EQ(check.QueryServers(2), 0);
}

}  // namespace
