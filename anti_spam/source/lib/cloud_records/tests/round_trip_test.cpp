// Every record kind of the catalogue, filled in full (and every alternative of each choice):
// binary and text round trips, deep copies and assignments, and what Clear keeps.

#include <gtest/gtest.h>

#include <type_traits>

#include "cloud_records/BaseItem.h"
#include "cloud_records/Packet.h"
#include "record_test_support.h"
#include "testing/engine/counting_allocator.h"

namespace dwc {
namespace {

// Set when a filled value holds a map or a fixed block, which the text reader refuses.
bool g_unreadable = false;

template <typename T>
void Fill(T& value, const VEXAllocator* alloc);

template <typename T>
void FillOne(T& value, const VEXAllocator* alloc) {
    if constexpr (std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>) {
        value = 300;
    } else if constexpr (std::is_same_v<T, int64_t>) {
        value = -3;
    } else if constexpr (std::is_same_v<T, RAW_MD5Signature>) {
        g_unreadable = true;
        for (uint8_t i = 0; i < 16; ++i) {
            value.bytes[i] = static_cast<uint8_t>(i * 17);
        }
    } else if constexpr (std::is_base_of_v<String, T>) {
        value.Assign("t<&>x\x80", -1);
    } else if constexpr (std::is_same_v<T, StringMap>) {
        g_unreadable = true;
        value.FindOrInsert(String(alloc, "k"), String(alloc, "v"));
        value.FindOrInsert(String(alloc, "answer1"), String(alloc, ""));
    } else if constexpr (requires { T::kAlternatives; }) {
        value.Select(T::kAlternatives[0]);
        value.ForValue([&](auto& chosen) { FillOne(chosen, alloc); });
    } else if constexpr (requires { T::Fields(); }) {
        std::apply([&](const auto&... fields) { (FillOne(value.*(fields.member), alloc), ...); }, T::Fields());
    } else {
        // A sequence: two items.
        for (int i = 0; i < 2; ++i) {
            using Item = std::decay_t<decltype(*value.data())>;
            if constexpr (std::is_base_of_v<Atom, Item>) {
                FillOne(value.EmplaceBack(alloc), alloc);
            } else {
                Item item{};
                FillOne(item, alloc);
                value.PushBack(item);
            }
        }
    }
}

template <typename T>
void CheckRoundTrips(const T& full, const VEXAllocator* alloc, bool unreadable, int alternative) {
    SCOPED_TRACE(testing::Xml(full));
    SCOPED_TRACE(alternative);
    const auto bytes = testing::Encoded(full);
    T decoded(alloc);
    EXPECT_EQ(decoded.Decode(bytes.data(), static_cast<int64_t>(bytes.size())),
              (CodecResult{0, static_cast<int64_t>(bytes.size())}));
    EXPECT_TRUE(decoded == full);

    const std::string text = testing::Xml(full);
    T read(alloc);
    const CodecResult r = read.ReadXml(text.data(), static_cast<int64_t>(text.size()), 0, nullptr);
    EXPECT_EQ(r.status, unreadable ? -1 : 0);
    if (r.status == 0) {
        EXPECT_EQ(r.count, static_cast<int64_t>(text.size()));
        EXPECT_TRUE(read == full);
    }

    T copy(full);
    T assigned(alloc);
    assigned = full;
    assigned = assigned;
    EXPECT_TRUE(copy == full);
    EXPECT_TRUE(assigned == full);
    copy.Clear();
    EXPECT_TRUE(assigned == full) << "copies are independent";
    if constexpr (requires { T::kAlternatives; }) {
        EXPECT_TRUE(copy.IsEmpty());
    } else if constexpr (requires { T::Fields(); }) {
        EXPECT_TRUE(copy == full) << "a plain record keeps its fields";
    } else {
        EXPECT_EQ(copy.size(), 0);
    }
}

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
    if constexpr (requires { TypeParam::kAlternatives; }) {
        for (int32_t number : TypeParam::kAlternatives) {
            TypeParam value(alloc);
            g_unreadable = false;
            value.Select(number);
            value.ForValue([&](auto& chosen) { FillOne(chosen, alloc.get()); });
            CheckRoundTrips(value, alloc, g_unreadable, number);
        }
    } else {
        TypeParam value(alloc);
        g_unreadable = std::is_same_v<TypeParam, StringMap>;
        FillOne(value, alloc.get());
        CheckRoundTrips(value, alloc, g_unreadable, 0);
    }
    EXPECT_EQ(alloc.live_blocks(), 0u);
}

}  // namespace
}  // namespace dwc
