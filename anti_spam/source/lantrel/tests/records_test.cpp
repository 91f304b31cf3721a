// The delivery records against the independent Python encoder: the same values give the same
// bytes, and bodies decode packet by packet whole or a byte at a time.

#include <gtest/gtest.h>

#include <string>

#include "lantrel/DeliveryRecords.h"
#include "lantrel/transport/TransportExchange.h"
#include "testing/engine/counting_allocator.h"
#include "testing/realtime/realtime.h"

namespace lantrel {
namespace {

// Checks the delivery records in both directions against bytes made by a separate Python encoder.
// One JSON text describes two packets: it is encoded in Python and decoded here, and the same
// values set by hand must encode to identical bytes. Decoding runs once over the whole body
// through DecodePackets and once through a loop that offers the data in tiny pieces, with one
// helper checking both results. The last tests cover unknown alternatives, empty bodies and
// malformed numbers.
const char kDigest[] = "00112233445566778899aabbccddeeff";
// The first packet is an operation with a single image signature and no further update to follow,
// the second a too_old notice. The digest is spliced in from kDigest, so the input and the check
// cannot drift apart.
const std::string kTwoPackets = std::string("[{\"operation\":{\"type\":1,\"flags\":0,\"timestamp\":1500,"
                                            "\"items\":[{\"ivh\":[1,\"") +
                                kDigest + "\"]}],\"continue\":0}},{\"too_old\":{\"flags\":0}}]";

const uint8_t* Bytes(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

// A failed ASSERT leaves only this helper, not the test that called it. The checks are ordered so
// that sizes and selectors are confirmed before the packets are dereferenced.
void ExpectTheTwoPackets(const PacketList& packets) {
    ASSERT_EQ(packets.size(), 2u);
    ASSERT_EQ(packets[0].Selector(), dwc::LantrelPacket::kServerBasesOperation);
    const dwc::ServerBasesOperation& op = *packets[0].Get_p_ServerBasesOperation();
    EXPECT_EQ(op.OperationType, 1u);
    EXPECT_EQ(op.AdditionalFlags, 0u);
    EXPECT_EQ(op.LantrelTimestamp, 1500u);
    ASSERT_EQ(op.BaseItems.size(), 1);
    const dwc::PlainIVHItem* ivh = op.BaseItems[0].Get_PlainIVH();
    ASSERT_NE(ivh, nullptr);
    EXPECT_EQ(ivh->IVHType, 1u);
    // The digest starts with a zero byte, so the string is built from an explicit length.
    EXPECT_EQ(vextest::ToHex(std::string(ivh->Value.Data(), ivh->Value.Length())), kDigest);
    // The JSON does not mention a base signature, and an absent one must come out empty.
    EXPECT_EQ(op.BaseSignature.Length(), 0);
    EXPECT_EQ(op.WillContinueUpdating, 0u);
    ASSERT_EQ(packets[1].Selector(), dwc::LantrelPacket::kServerBasesTooOld);
    EXPECT_EQ(packets[1].Get_p_ServerBasesTooOld()->AdditionalFlags, 0u);
}

// Feeds the decoder one more byte per call, resuming after what it consumed.
PacketList DecodeByteByByte(const VEXAllocator* alloc, const std::string& body) {
    PacketList packets = MakeList<dwc::LantrelPacket>(alloc);
    int64_t offset = 0;
    int64_t end = 0;
    const int64_t size = static_cast<int64_t>(body.size());
    // One packet object serves all calls, because a partly read record has to remember how far it
    // got between them.
    dwc::LantrelPacket packet(alloc);
    while (offset < size) {
        // The window runs from offset to end and grows by one byte, but never beyond the body.
        // Bytes the decoder has not consumed are offered again together with the new one.
        end = std::min(end + 1, size);
        const dwc::CodecResult r = packet.Decode(Bytes(body) + offset, end - offset);
        // The count is added even when the packet is unfinished, since the decoder may consume
        // complete parts before it runs out of data.
        offset += r.count;
        EXPECT_NE(r.status, dwc::kCodecFailed);
        if (r.status == dwc::kCodecFailed) break;
        if (r.status == dwc::kCodecDone) {
            packets.push_back(packet);
            // The finished packet is stored as a copy and then cleared, so that the items of the
            // first do not reappear in the second. Moving end back to offset makes the next packet
            // start with a window of one byte as well.
            packet.Clear();
            end = offset;
        }
    }
    return packets;
}

TEST(DeliveryRecords, TwoPacketsFromThePythonEncoderDecodeWholeAndByteByByte) {
    vextest::CountingAllocator alloc;
    const std::string body = vextest::RtEncode("packets", kTwoPackets);
    PacketList whole = MakeList<dwc::LantrelPacket>(alloc);
    EXPECT_EQ(DecodePackets(alloc, Bytes(body), body.size(), whole), 0);
    ExpectTheTwoPackets(whole);
    ExpectTheTwoPackets(DecodeByteByByte(alloc, body));
}

// Encoder sink that collects the output in the string passed as context and reports the full count
// as written.
int64_t Append(const void* bytes, int64_t count, void* context) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(bytes), count);
    return count;
}

TEST(DeliveryRecords, TheSameValuesEncodeToThePythonBytes) {
    vextest::CountingAllocator alloc;
    std::string encoded;
    dwc::LantrelPacket op(alloc);
    op.Select(dwc::LantrelPacket::kServerBasesOperation);
    dwc::ServerBasesOperation& value = *op.Get_p_ServerBasesOperation();
    value.OperationType = 1;
    value.LantrelTimestamp = 1500;
    dwc::BaseItem& item = value.BaseItems.EmplaceBack(static_cast<const VEXAllocator*>(alloc));
    item.Select(dwc::BaseItem::kPlainIVH);
    item.Get_PlainIVH()->IVHType = 1;
    // The length 16 is needed because the value begins with a zero byte.
    item.Get_PlainIVH()->Value.Assign("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
    dwc::LantrelPacket too_old(alloc);
    too_old.Select(dwc::LantrelPacket::kServerBasesTooOld);
    // Both packets go into the same string with nothing added between them, so a body is simply
    // its packets one after the other. Flags and the continue field are not set here and must
    // encode as the zeros written in the JSON.
    ASSERT_EQ(op.Encode(&Append, &encoded).status, 0);
    ASSERT_EQ(too_old.Encode(&Append, &encoded).status, 0);
    // Compared as hex so that a mismatch can be read in the test output.
    EXPECT_EQ(vextest::ToHex(encoded), vextest::ToHex(vextest::RtEncode("packets", kTwoPackets)));
}

TEST(DeliveryRecords, AnUnknownAlternativeIsSkippedAndTheNextPacketRead) {
    vextest::CountingAllocator alloc;
    // Alternative 8 carries three payload bytes that the decoder has to step over, or the
    // following packet would be read from the wrong place.
    const std::string body = vextest::RtEncode("packets", R"([{"unknown":[8,"010203"]},{"too_old":{"flags":5}}])");
    PacketList packets = MakeList<dwc::LantrelPacket>(alloc);
    EXPECT_EQ(DecodePackets(alloc, Bytes(body), body.size(), packets), 0);
    ASSERT_EQ(packets.size(), 2u);
    // The skipped packet is still listed with its selector, but both getters give null. Code that
    // walks the list must therefore check the selector or the pointer.
    EXPECT_EQ(packets[0].Selector(), 8);
    EXPECT_EQ(packets[0].Get_p_ServerBasesOperation(), nullptr);
    EXPECT_EQ(packets[0].Get_p_ServerBasesTooOld(), nullptr);
    EXPECT_EQ(packets[1].Get_p_ServerBasesTooOld()->AdditionalFlags, 5u);
}

TEST(DeliveryRecords, EmptyBodiesGiveNothingAndOversizedNumbersFail) {
    vextest::CountingAllocator alloc;
    PacketList packets = MakeList<dwc::LantrelPacket>(alloc);
    // A null body is accepted when its size is 0, and that is a success and not an error.
    EXPECT_EQ(DecodePackets(alloc, nullptr, 0, packets), 0);
    EXPECT_TRUE(packets.empty());
    // OperationType 1 written in six bytes, then the rest of an empty operation.
    const std::string operation = std::string("\x81\x80\x80\x80\x80\x00", 6) + std::string("\x00\x00\x00\x00\x00", 5);
    // The length byte is 6 + 5 = 11. The number 1 would fit in one byte, but five bytes with the
    // continuation bit make it longer than a 32-bit value may be, so the decoder must fail on
    // length although the value is small.
    const std::string body = std::string("\x09") + static_cast<char>(operation.size()) + operation;
    EXPECT_EQ(DecodePackets(alloc, Bytes(body), body.size(), packets), dwc::kCodecFailed);
    // The failed packet must not be left in the list half read.
    EXPECT_TRUE(packets.empty());
}

}  // namespace
}  // namespace lantrel
