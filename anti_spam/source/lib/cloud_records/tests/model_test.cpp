// The binary forms of every record kind, against the byte vectors the protocol fixes: built and
// encoded, decoded in one call and one byte per call.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "cloud_records/BaseItem.h"
#include "cloud_records/Packet.h"
#include "record_test_support.h"
#include "testing/engine/counting_allocator.h"

namespace dwc {
namespace {

using testing::Bytes;
using testing::Hex;

// One row: a kind, the bytes, the status a decode ends with, the bytes it consumes, and how to
// build the value they hold (none: the bytes are not this kind's encoding of a built value).
struct Row {
    std::string name;
    Bytes bytes;
    // 0 for a complete value, 1 when more bytes are needed, -1 for bytes that cannot be decoded.
    int32_t status;
    // Not compared when the status is -1.
    int64_t consumed;
    std::function<std::unique_ptr<Atom>(const VEXAllocator*)> make;
    // Left empty when there is no value to compare with; the row then tests decoding alone.
    std::function<void(Atom&)> build;
    std::function<bool(const Atom&, const Atom&)> equal;
    // False when the bytes decode to the built value but are not the form the encoder would
    // choose.
    bool reencodes = true;
};

// Turns a typed case into a Row that the test can run through Atom alone. The casts hold because
// make creates a T and the values a row builds, fills and compares come from its own make. Without
// a count given, the row expects all its bytes to be consumed.
template <typename T>
Row Of(std::string name, const std::string& hex, std::function<void(T&)> build, int32_t status = 0,
       int64_t consumed = -1) {
    Bytes bytes = Hex(hex);
    // The bytes are copied, not moved, because their size is read further along in the same list.
    Row row{std::move(name), bytes, status, consumed < 0 ? static_cast<int64_t>(bytes.size()) : consumed,
            [](const VEXAllocator* a) { return std::unique_ptr<Atom>(new T(a)); }, nullptr,
            [](const Atom& x, const Atom& y) { return static_cast<const T&>(x) == static_cast<const T&>(y); }};
    // Wrapping an empty function would give a non-empty one that throws when called, and the test
    // asks row.build whether there is a value to build.
    if (build) {
        row.build = [build](Atom& value) { build(static_cast<T&>(value)); };
    }
    return row;
}

// Appends to what the sequence holds, using the item type the sequence has, so plain literals are
// converted before they are pushed.
template <typename T>
void Numbers(SequenceOF<T>& sequence, std::initializer_list<T> items) {
    for (T item : items) {
        sequence.PushBack(item);
    }
}

String Text(const VEXAllocator* a, const char* text) {
    return String(a, text);
}

std::vector<Row> Rows() {
    std::vector<Row> rows;
    // AC 02 is 300 (2C plus 2 times 128), then one part: alternative 1, three bytes of value, and
    // the string as length 2 and "ab".
    rows.push_back(Of<DaroDSignature>("the example record", "AC 02 01 01 03 02 61 62", [](DaroDSignature& s) {
        s.SignatureId = 300;
        DaroDSignaturePart& part = s.SignatureElements.EmplaceBack(s.SignatureElements.allocator());
        part.Select(DaroDSignaturePart::kLuaCode);
        part.Get_LuaCode()->Assign("ab", 2);
    }));
    // Varints at the edges of their size, each as the only item of a sequence. Seven bits go into
    // a byte, lowest first, with the high bit set while more follow: 127 fits one byte, 128 needs
    // two, and the largest number fills nine bytes with 63 bits and puts the last bit in a tenth.
    for (auto [value, hex] : {std::pair<uint64_t, const char*>{0, "00"}, {127, "7F"}, {128, "80 01"}, {300, "AC 02"},
                              {UINT64_MAX, "FF FF FF FF FF FF FF FF FF 01"}}) {
        rows.push_back(Of<SequenceOF<uint64_t>>("varint " + std::to_string(value), std::string("01 ") + hex,
                                                [value](SequenceOF<uint64_t>& s) { s.PushBack(value); }));
    }
    // The value 1 padded with zero groups to eleven bytes. It is accepted, but encodes as the
    // single byte 01, so comparing the bytes is switched off.
    Row eleven = Of<SequenceOF<uint64_t>>("an 11-byte varint", "01 81 80 80 80 80 80 80 80 80 80 00",
                                          [](SequenceOF<uint64_t>& s) { s.PushBack(1); });
    eleven.reencodes = false;
    rows.push_back(eleven);
    // One continuation byte beyond what is still accepted: the count 01 reads well and the item
    // after it fails.
    rows.push_back(Of<SequenceOF<uint64_t>>("12 continuation bytes", "01 80 80 80 80 80 80 80 80 80 80 80 80 01",
                                            nullptr, -1, 1));
    // The bytes stand for 2 to the power 35, too large for the 32-bit field.
    rows.push_back(Of<VersionInfo>("a 6-byte uint32", "80 80 80 80 80 01", nullptr, -1, 0));
    // A choice with nothing selected is written as the number -1, extended to 64 bits, and has no
    // length or value after it.
    rows.push_back(Of<ClientConfigItem>("none", "FF FF FF FF FF FF FF FF FF 01", [](ClientConfigItem&) {}));
    // 14 is alternative 20. Its length lets the decoder skip the three bytes and succeed, so items
    // of an unknown kind do not break a sequence.
    rows.push_back(Of<ClientConfigItem>("an unknown alternative", "14 03 AA BB CC", nullptr));
    // The item announces one byte of value, but the string inside claims two bytes of text and
    // would run past its end.
    rows.push_back(Of<TermAttributeItem>("a value longer than announced", "02 01 02 72 75", nullptr, -1, 5));
    rows.push_back(Of<TermAttributeItem>("Lang", "02 03 02 72 75", [](TermAttributeItem& t) {
        t.Select(2);
        t.Get_Lang()->Assign("ru", 2);
    }));
    rows.push_back(Of<ClientConfigItem>("Common_AliveUpdateInterval", "0C 01 3C", [](ClientConfigItem& c) {
        c.Select(12);
        *c.Get_Common_AliveUpdateInterval() = 60;
    }));
    // Five bytes of value: one server, the name "a" as 01 61, and port 443 as BB 03 (3B is 59,
    // plus 3 times 128).
    rows.push_back(Of<ClientConfigItem>("Transport_Servers", "09 05 01 01 61 BB 03", [](ClientConfigItem& c) {
        c.Select(ClientConfigItem::kTransportServers);
        c.Get_Transport_Servers()->EmplaceBack(c.GetAllocator(), "a", 1, 443);
    }));
    // A record has neither number nor length around it: just its fields, with 1B for 27.
    rows.push_back(Of<VersionInfoWithBuild>("version 6.1.1.27", "06 01 01 1B", [](VersionInfoWithBuild& v) {
        v = VersionInfoWithBuild(6, 1, 1, 27);
    }));
    rows.push_back(Of<ClientInternalItem>("OfflineBasesTimestamp", "03 02 AC 02", [](ClientInternalItem& c) {
        c.Select(ClientInternalItem::kOfflineBasesTimestamp);
        *c.Get_OfflineBasesTimestamp() = 300;
    }));
    rows.push_back(Of<BaseItem>("a DaroD item", "05 03 02 AB CD", [](BaseItem& b) {
        b.Select(BaseItem::kDaroD);
        b.Get_DaroD()->Blob.Assign("\xAB\xCD", 2);
    }));
    // Two counts are nested here: 01 counts the parts of the signature, and 02, after the part's
    // number and length, counts the shingles.
    rows.push_back(Of<DaroDSignature>("shingles", "07 01 02 03 02 01 02", [](DaroDSignature& s) {
        s.SignatureId = 7;
        DaroDSignaturePart& part = s.SignatureElements.EmplaceBack(s.SignatureElements.allocator());
        part.Select(DaroDSignaturePart::kShingles);
        Numbers<uint32_t>(*part.Get_Shingles(), {1, 2});
    }));
    rows.push_back(Of<CC_Notify2Item>("status", "03 01 02", [](CC_Notify2Item& n) {
        n.Select(3);
        *n.Get_status() = 2;
    }));
    // A negative number is extended to 64 bits and takes ten bytes, so the length is 0A even for
    // -1.
    rows.push_back(Of<CC_Notify2Item>("rate -1", "05 0A FF FF FF FF FF FF FF FF FF 01", [](CC_Notify2Item& n) {
        n.Select(5);
        *n.Get_rate() = -1;
    }));
    // 192 needs two bytes (C0 01) and the other three numbers one each; with the count that makes
    // the length 06.
    rows.push_back(Of<CC_Notify2Item>("sender_ip", "01 06 04 C0 01 00 02 01", [](CC_Notify2Item& n) {
        n.Select(1);
        Numbers<uint64_t>(*n.Get_sender_ip(), {192, 0, 2, 1});
    }));
    // An empty sequence still has its count, so the value is one byte long, not zero.
    rows.push_back(Of<CC_Notify2Item>("rules, none", "0B 01 00", [](CC_Notify2Item& n) { n.Select(11); }));
    // The length 0E is 14: the count, three bytes for "R1" with its length, and ten for -3.
    rows.push_back(Of<CC_Notify2Item>("rules (R1, -3)", "0B 0E 01 02 52 31 FD FF FF FF FF FF FF FF FF 01",
                                      [](CC_Notify2Item& n) {
                                          n.Select(11);
                                          n.Get_rules()->EmplaceBack(Text(n.GetAllocator(), "R1"), -3);
                                      }));
    rows.push_back(Of<CC_Notify>("an empty notification", "00 00 00 00 00 00 00 00 00 00 00 00", [](CC_Notify&) {}));
    // 48 hex digits are 24 bytes.
    rows.push_back(Of<CC_Request>("a new request", std::string(48, '0'), [](CC_Request&) {}));
    // The number and length are consumed, but the digest is taken only as a whole: with ten of its
    // 16 bytes there, the count stays at 2 and the caller must offer those ten again.
    rows.push_back(Of<CC_Request2Item>("a digest cut short", "03 10 00 01 02 03 04 05 06 07 08 09", nullptr, 1, 2));
    rows.push_back(Of<CC_Request2Item>("a digest", "03 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F",
                                       [](CC_Request2Item& r) {
                                           r.Select(3);
                                           for (uint8_t i = 0; i < 16; ++i) {
                                               r.Get_sender_email_md5()->bytes[i] = i;
                                           }
                                       }));
    rows.push_back(Of<CC_Request2Item>("pqm2protocol_version", "0A 01 02", [](CC_Request2Item& r) {
        r.Select(10);
        *r.Get_pqm2protocol_version() = 2;
    }));
    // The length 0B covers the map's count, "answer1" with its length (eight bytes) and "5" with
    // its length (two).
    rows.push_back(Of<CC_Response2Item>("answer strings", "01 0B 01 07 61 6E 73 77 65 72 31 01 35",
                                        [](CC_Response2Item& r) {
                                            r.Select(1);
                                            r.Get_answer_strings()->FindOrInsert(Text(r.GetAllocator(), "answer1"),
                                                                                 Text(r.GetAllocator(), "5"));
                                        }));
    rows.push_back(Of<CC_Response2Item>("a blob", "02 04 01 02 61 62", [](CC_Response2Item& r) {
        r.Select(2);
        r.Get_pqm2responses_as_blobs()->EmplaceBack(r.GetAllocator(), "ab", 2);
    }));
    // The status is the third field, between empty ones, and shows the ten-byte form of a negative
    // number inside a record.
    rows.push_back(Of<CC_PQM2Response>("status -1", "00 00 FF FF FF FF FF FF FF FF FF 01 00",
                                       [](CC_PQM2Response& r) { r.status = -1; }));
    // 21 is the count 33; a 05 follows for each hash, then four zeros for the three header numbers
    // and sh_ver.
    std::string hashes = "21";
    for (int i = 0; i < 33; ++i) {
        hashes += " 05";
    }
    rows.push_back(Of<CC_PQM2HashesSet>("33 hashes", hashes + " 00 00 00 00", [](CC_PQM2HashesSet& s) {
        for (int i = 0; i < 33; ++i) {
            s.hashes.PushBack(5);
        }
    }));
    // One set of two hashes, 1 and 128 (80 01), then the header 02 00 02 and sh_ver 01.
    rows.push_back(Of<CC_PQM2Request>("a request of one set", "01 02 01 80 01 02 00 02 01", [](CC_PQM2Request& r) {
        CC_PQM2HashesSet& set = r.pqm2hashes_set.EmplaceBack(r.pqm2hashes_set.allocator());
        Numbers<uint64_t>(set.hashes, {1, 128});
        set.hashes_hdr = CC_PQM2HashesHDR(2, 0, 2);
        set.sh_ver = 1;
    }));
    // A choice within a sequence within a choice: packet alternative 6 with four bytes of value,
    // holding one item whose own number, length and value are 03 01 02.
    rows.push_back(Of<CC_Packet>("notify2 {status 2}", "06 04 01 03 01 02", [](CC_Packet& p) {
        p.Select(CC_Packet::kNotify2);
        CC_Notify2Item& item = p.Get_notify2()->EmplaceBack(p.GetAllocator());
        item.Select(3);
        *item.Get_status() = 2;
    }));
    rows.push_back(Of<CC_Packet>("an unknown packet", "07 02 AA BB", nullptr));
    rows.push_back(Of<CC_Packet>("none", "FF FF FF FF FF FF FF FF FF 01", [](CC_Packet&) {}));
    rows.push_back(Of<StringMap>("{k: v}", "01 01 6B 01 76", [](StringMap& m) {
        m.FindOrInsert(Text(m.GetAllocator(), "k"), Text(m.GetAllocator(), "v"));
    }));
    // Decodes well, but to one entry, which would encode shorter than these bytes; which value
    // stays is checked in the next test.
    rows.push_back(Of<StringMap>("a key given twice", "02 01 6B 01 31 01 6B 01 32", nullptr));
    // The count does not fit a signed 64-bit size and must be refused as soon as it is read,
    // before room is made for entries.
    rows.push_back(Of<StringMap>("a count of 2^63", "80 80 80 80 80 80 80 80 80 01", nullptr, -1, 10));
    return rows;
}

TEST(RecordModel, EveryVectorBuildsEncodesAndDecodesWholeAndByteByByte) {
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.name);
        vextest::CountingAllocator alloc;
        // Decoded in one call; it serves as the reference for the built value and for the
        // piecewise one.
        std::unique_ptr<Atom> whole = row.make(alloc);
        const CodecResult once = whole->Decode(row.bytes.data(), static_cast<int64_t>(row.bytes.size()));
        EXPECT_EQ(once.status, row.status);
        if (row.status != -1) {
            EXPECT_EQ(once.count, row.consumed);
        }

        if (row.build) {
            std::unique_ptr<Atom> built = row.make(alloc);
            row.build(*built);
            if (row.reencodes) {
                EXPECT_EQ(testing::Encoded(*built), row.bytes);
                // A null writer makes Encode only count. The counters are read after the real
                // encoding, so that what it may allocate is not charged to the measuring pass.
                const uint64_t calls = alloc.alloc_calls() + alloc.realloc_calls();
                EXPECT_EQ(built->Encode(nullptr, nullptr), (CodecResult{0, static_cast<int64_t>(row.bytes.size())}));
                EXPECT_EQ(alloc.alloc_calls() + alloc.realloc_calls(), calls) << "a measuring pass allocates";
            }
            // Checked even when the encodings differ, as with the eleven-byte varint, which must
            // still equal a built 1.
            EXPECT_TRUE(row.equal(*whole, *built));
        }

        // One byte per call, the unconsumed bytes kept for the next call.
        std::unique_ptr<Atom> piecewise = row.make(alloc);
        // Holds only what the decoder has not consumed. Bytes reported as consumed must not be
        // offered again, while the others must be, followed by new ones.
        Bytes pending;
        // Starts as "more needed" so that the loop makes its first call.
        CodecResult last{1, 0};
        int64_t total = 0;
        size_t fed = 0;
        while (last.status == 1 && fed < row.bytes.size()) {
            pending.push_back(row.bytes[fed++]);
            last = piecewise->Decode(pending.data(), static_cast<int64_t>(pending.size()));
            ASSERT_LE(last.count, static_cast<int64_t>(pending.size()));
            // Only an unfinished call is added to the total here; the count of the last call is
            // added in the check below.
            if (last.status == 1) {
                pending.erase(pending.begin(), pending.begin() + last.count);
                total += last.count;
            }
        }
        // The digest cut short ends here with status 1, because its bytes run out before the value
        // does.
        EXPECT_EQ(last.status, row.status);
        if (row.status == 0) {
            // Guards both ways: a decoder that reports completion early, or one that wants a byte
            // beyond the end of the value.
            EXPECT_EQ(fed, static_cast<size_t>(row.consumed)) << "only the last call completes";
            EXPECT_EQ(total + last.count, row.consumed);
            EXPECT_TRUE(row.equal(*piecewise, *whole));
        }
    }
}

// Looks at the decoded state where the rows above have no built value to compare with: unknown
// alternatives and a repeated key.
TEST(RecordModel, DecodedValuesHoldWhatTheBytesSay) {
    vextest::CountingAllocator alloc;
    ClientConfigItem unknown(alloc);
    EXPECT_EQ(unknown.Decode(Hex("14 03 AA BB CC").data(), 5), (CodecResult{0, 5}));
    EXPECT_EQ(unknown.Selector(), 20);
    // An unknown number counts as a selection, unlike the -1 of a choice that holds nothing.
    EXPECT_FALSE(unknown.IsEmpty());
    EXPECT_EQ(testing::Encoded(unknown), Hex("14")) << "an unknown number encodes alone";

    CC_Packet packet(alloc);
    EXPECT_EQ(packet.Decode(Hex("07 02 AA BB").data(), 4), (CodecResult{0, 4}));
    EXPECT_EQ(packet.Selector(), 7);
    // A getter gives null unless its own alternative is the selected one, so callers can test the
    // pointer instead of the selector.
    EXPECT_EQ(packet.Get_request(), nullptr);

    StringMap map(alloc);
    const Bytes twice = Hex("02 01 6B 01 31 01 6B 01 32");
    EXPECT_EQ(map.Decode(twice.data(), static_cast<int64_t>(twice.size())).status, 0);
    ASSERT_EQ(map.size(), 1);
    // The later value wins when a key repeats, so the map holds one entry although the count said
    // two.
    EXPECT_EQ(std::string(map.begin()->second.Text()), "2");

    CC_Request request(alloc);
    // Two counts, the 16 digest bytes, then six more counts or lengths.
    const Bytes zeros(24, 0);
    EXPECT_EQ(request.Decode(zeros.data(), 24), (CodecResult{0, 24}));
    EXPECT_EQ(request.sender_email_md5, RAW_MD5Signature{});
}

// The result of a failed encoding is -1 with the number of bytes written before the failure, not
// the size the whole would have.
TEST(RecordModel, AFailingWriterStopsTheEncodingAtThePartThatFailed) {
    vextest::CountingAllocator alloc;
    DaroDSignature signature(alloc);
    signature.SignatureId = 300;
    DaroDSignaturePart& part = signature.SignatureElements.EmplaceBack(alloc.get());
    part.Select(DaroDSignaturePart::kLuaCode);
    part.Get_LuaCode()->Assign("ab", 2);
    // Writes: 300, the count, the alternative number, the length, the string's length, its bytes.
    const struct {
        // Index, from 0, of the first write that fails.
        int fail_from;
        // Bytes that got out before it. The first write is two bytes long, so failing at write 1
        // leaves 2; failing at write 5, the text itself, leaves 6 of the 8 bytes.
        int64_t count;
    } cases[] = {{0, 0}, {1, 2}, {2, 3}, {3, 4}, {5, 6}};
    for (const auto& c : cases) {
        // A new sink for each case, so the writes of one case do not count towards the next.
        testing::Sink sink;
        sink.fail_from = c.fail_from;
        EXPECT_EQ(signature.Encode(&testing::Sink::Write, &sink), (CodecResult{-1, c.count})) << c.fail_from;
    }
}

}  // namespace
}  // namespace dwc
