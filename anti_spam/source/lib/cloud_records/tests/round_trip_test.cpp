// Every record kind of the catalogue, filled in full (and every alternative of each choice):
// binary and text round trips, deep copies and assignments, and what Clear keeps.

#include <gtest/gtest.h>

#include <type_traits>

#include "cloud_records/BaseItem.h"
#include "cloud_records/Packet.h"
#include "round_trip_support.h"
#include "testing/engine/counting_allocator.h"

namespace dwc {
namespace {

template <typename T>
class RoundTrip : public ::testing::Test {};

using Kinds = ::testing::Types<VersionInfo, VersionInfoWithBuild, NetworkAddress, ClientConfigItem, ClientInternalItem,
                               TermAttributeItem, PlainTermItem, PlainIVHItem, DaroDItem, DaroDSignaturePart,
                               DaroDSignature, BaseItem, CC_ExecutedRule, CC_Notify, CC_Notify2Item, CC_PQM2HashesHDR,
                               CC_PQM2HashesSet, CC_PQM2Request, CC_PQM2HashesRes, CC_PQM2Response, CC_IVHSignature,
                               CC_IVHSignature2, CC_Request, CC_Request2Item, CC_Response, CC_Response2Item, CC_Packet,
                               StringMap, SequenceOF<RAW_MD5Signature>, SequenceOF<OctetString>, ClientConfigList>;
TYPED_TEST_SUITE(RoundTrip, Kinds);

TYPED_TEST(RoundTrip, FilledValuesSurviveEveryForm) {
    vextest::CountingAllocator alloc;
    testing::CheckFilledKind<TypeParam>(alloc);
    EXPECT_EQ(alloc.live_blocks(), 0u);
}

}  // namespace
}  // namespace dwc
