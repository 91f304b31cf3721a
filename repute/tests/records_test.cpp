// The module's reputation records and its eight-alternative packet: the byte vectors of the
// protocol, resumable decoding, numbers of any length, the text forms and deep copies.

#include <gtest/gtest.h>

#include "packet.h"
#include "round_trip_support.h"
#include "testing/engine/counting_allocator.h"

namespace dwc {
namespace {

using testing::Bytes;
using testing::Encoded;
using testing::Hex;

using Item = repute_records::CC_Response2Item;

// Encodes as the hex, and decodes back to an equal value both in one call and one byte per call.
template <typename T>
void ExpectBytes(const VEXAllocator* alloc, const T& value, const std::string& hex) {
    SCOPED_TRACE(hex);
    const Bytes bytes = Hex(hex);
    EXPECT_EQ(Encoded(value), bytes);

    T whole(alloc);
    // A result holds a status and the number of bytes consumed; a whole value gives status 0 and
    // its full length.
    EXPECT_EQ(whole.Decode(bytes.data(), static_cast<int64_t>(bytes.size())),
              (CodecResult{0, static_cast<int64_t>(bytes.size())}));
    EXPECT_TRUE(whole == value);

    // Bytes a call leaves unconsumed (an unfinished number) come again with the next byte.
    T piecewise(alloc);
    Bytes pending;
    for (size_t i = 0; i < bytes.size(); ++i) {
        pending.push_back(bytes[i]);
        const CodecResult r = piecewise.Decode(pending.data(), static_cast<int64_t>(pending.size()));
        // Status 1 asks for more input, so it is expected after each byte but the last.
        EXPECT_EQ(r.status, i + 1 == bytes.size() ? 0 : 1) << "byte " << i;
        // Only consumed bytes are dropped. The start of an unfinished number stays in pending and
        // is offered again, longer by one byte.
        pending.erase(pending.begin(), pending.begin() + r.count);
    }
    EXPECT_TRUE(pending.empty());
    EXPECT_TRUE(piecewise == value);
}

class RecordsTest : public ::testing::Test {
protected:
    ResponseAnswer Answer(int32_t number) {
        ResponseAnswer answer(alloc_);
        answer.Choose(number);
        return answer;
    }
    SequenceOF<String> Texts(std::initializer_list<const char*> texts) {
        SequenceOF<String> out(alloc_);
        for (const char* text : texts) {
            out.PushBack(String(alloc_, text));
        }
        return out;
    }

    vextest::CountingAllocator alloc_;
};

TEST_F(RecordsTest, ProtocolVectors) {
    // The alternative's number, the length of its content, then the content: 3, one byte, true.
    ExpectBytes(alloc_, Answer(ResponseAnswer::kSpam), "03 01 01");
    ExpectBytes(alloc_, Answer(ResponseAnswer::kNone), "00 01 01");
    // An answer with nothing chosen has number -1, written as a 64-bit value: nine bytes of seven
    // set bits and a last one for the 64th. No length or content follows.
    ExpectBytes(alloc_, ResponseAnswer(alloc_), "FF FF FF FF FF FF FF FF FF 01");

    // The spam answer takes 03 01 01; then 02 counts the strings, each with its own length: 01 61
    // is a and 01 62 is b.
    ExpectBytes(alloc_, ReputationResponsePart(Answer(ResponseAnswer::kSpam), Texts({"a", "b"})), "03 01 01 02 01 61 01 62");

    const CC_ReputationResponsePackets verdict(Answer(ResponseAnswer::kSpam), SequenceOF<ReputationResponsePart>(alloc_));
    ExpectBytes(alloc_, verdict, "03 01 01 00");
    CC_Packet answer(alloc_);
    answer.Choose(CC_Packet::kReputationResponse);
    *answer.Get_reputation_response() = verdict;
    // The four bytes of the record above become the content of alternative 8, hence 08 04 in
    // front.
    ExpectBytes(alloc_, answer, "08 04 03 01 01 00");

    CC_ReputationRequestPacket request(alloc_);
    request.Choose(CC_ReputationRequestPacket::kRequests);
    request.Get_p_Requests()->PushBack(String(alloc_, "4.3.2.1"));
    // Alternative 1 with 9 bytes: one string of 7 characters. The full request of the engine
    // carries these 11 bytes behind its leading bytes and its own number and length.
    ExpectBytes(alloc_, request, "01 09 01 07 34 2E 33 2E 32 2E 31");
}

TEST_F(RecordsTest, AnswersDecodeAnyNonZeroAsTrueAndSkipUnknownNumbers) {
    ResponseAnswer answer(alloc_);
    Bytes bytes = Hex("03 01 07");
    EXPECT_EQ(answer.Decode(bytes.data(), 3), (CodecResult{0, 3}));
    ASSERT_NE(answer.Get_p_spam(), nullptr);
    EXPECT_TRUE(*answer.Get_p_spam());

    // Number 5 has no alternative here, but its length 2 lets the decoder pass over AA BB. The
    // number is kept, so the answer isn't empty, yet it has no value, and the spam value decoded
    // before is gone.
    bytes = Hex("05 02 AA BB");
    EXPECT_EQ(answer.Decode(bytes.data(), 4), (CodecResult{0, 4}));
    EXPECT_EQ(answer.Selector(), 5);
    EXPECT_FALSE(answer.IsEmpty());
    EXPECT_EQ(answer.ValueAs<bool>(), nullptr);
}

TEST_F(RecordsTest, PacketSelectors) {
    struct Case {
        const char* hex;
        int32_t selector;
        bool has_value;
    };
    // In the first two rows the content is 3 bytes long: request alternative 1, its length 1 and a
    // list of zero entries. 9 and 0 name no alternative, so their two bytes are skipped and the
    // number is kept. Only -1 counts as empty, and it has no length after it.
    const Case cases[] = {
        // Eleven continuation bytes: the low 64 bits are the number.
        {"87 80 80 80 80 80 80 80 80 80 80 00  03 01 01 00", 7, true},
        // The low 32 bits of 2^32 + 7.
        {"87 80 80 80 10  03 01 01 00", 7, true},
        {"09 02 AA BB", 9, false},
        {"00 02 AA BB", 0, false},
        {"FF FF FF FF FF FF FF FF FF 01", -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        const Bytes bytes = Hex(c.hex);
        CC_Packet packet(alloc_);
        EXPECT_EQ(packet.Decode(bytes.data(), static_cast<int64_t>(bytes.size())),
                  (CodecResult{0, static_cast<int64_t>(bytes.size())}));
        EXPECT_EQ(packet.Selector(), c.selector);
        EXPECT_EQ(packet.IsEmpty(), c.selector == -1);
        EXPECT_EQ(packet.Get_reputation_request() != nullptr, c.has_value);
    }
}

TEST_F(RecordsTest, ElementNamesChooseTheAlternative) {
    const std::pair<int32_t, const char*> cases[] = {{CC_Packet::kRequest2, "<request2>"},
                                                     {CC_Packet::kResponse2, "<response2>"},
                                                     {CC_Packet::kNotify2, "<notify2>"},
                                                     {CC_Packet::kReputationResponse, "<reputation_response>"}};
    for (const auto& [number, element] : cases) {
        CC_Packet written(alloc_);
        written.Choose(number);
        const std::string text = testing::Xml(written);
        SCOPED_TRACE(text);
        EXPECT_NE(text.find(element), std::string::npos);
        CC_Packet read(alloc_);
        // The reading packet starts with nothing chosen, so the element name in the text has to
        // select the alternative. The whole text must be consumed.
        EXPECT_EQ(read.ReadXml(text.data(), static_cast<int64_t>(text.size()), 0, nullptr),
                  (CodecResult{0, static_cast<int64_t>(text.size())}));
        EXPECT_EQ(read.Selector(), number);
    }
}

TEST_F(RecordsTest, CopyOfAnAnswerPacketIsIndependent) {
    CC_Packet source(alloc_);
    source.Choose(CC_Packet::kReputationResponse);
    source.Get_reputation_response()->p_reputationVerdict.Choose(ResponseAnswer::kSpam);
    source.Get_reputation_response()->p_responses.PushBack(
        ReputationResponsePart(Answer(ResponseAnswer::kTrusted), Texts({"7.2.0.192"})));
    // The bytes are taken before the copy is made, as the source is cleared before the comparison.
    const Bytes before = Encoded(source);

    CC_Packet copy(source);
    // If the copy shared storage with the source, clearing the source would show in the copy's
    // bytes or in the string nested deepest, which is read last.
    source.Clear();
    EXPECT_TRUE(source.IsEmpty());
    EXPECT_EQ(Encoded(copy), before);
    ASSERT_NE(copy.Get_reputation_response(), nullptr);
    EXPECT_EQ(copy.Get_reputation_response()->p_responses[0].p_answerStrings[0], String(alloc_, "7.2.0.192"));
}

template <typename T>
class ModuleRoundTrip : public ::testing::Test {};

using ModuleKinds = ::testing::Types<CC_ReputationRequestPacket, ResponseAnswer, ReputationResponsePart,
                                     CC_ReputationResponsePackets, Item, CC_Packet, SequenceOF<Item>,
                                     SequenceOF<ReputationResponsePart>>;
TYPED_TEST_SUITE(ModuleRoundTrip, ModuleKinds);

TYPED_TEST(ModuleRoundTrip, FilledValuesSurviveEveryForm) {
    // Each kind gets its own allocator, so the count below covers this run alone. It must be zero
    // once the helper's values are gone, which shows that each block was given back.
    vextest::CountingAllocator alloc;
    testing::CheckFilledKind<TypeParam>(alloc);
    EXPECT_EQ(alloc.live_blocks(), 0u);
}

}  // namespace
}  // namespace dwc
