/*
 * Checks the binary serializer byte for byte and by reading its streams back. Field and class
 * descriptions drive both directions: Write() turns a record and its description into bytes, and
 * Read() fills a record from bytes with a description that may differ from the writer's. Small
 * classes built in the tests isolate a single field type, while the sample records cover larger
 * layouts. Damaged, cut and deeply nested streams have to end in defined result codes. The
 * fixture's allocator is shared by these steps, and its live block count shows whether a failed
 * read left memory behind.
 */
#include "oxa/serialization/binary_serializer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "serializer_fixture.h"
#include "testing/temp_dir.h"

namespace serialization_test {
namespace {

namespace tr = vextest::oxa;
namespace classes = vextest::oxa::classes;
using namespace oxa::binary_flags;

// One field of any type code over a 64-bit cell or a string, described per case.
struct Cell {
    // Starts at 0 so that a type narrower than 64 bits, which fills only the low bytes on a
    // little-endian machine, still compares equal as a whole number after reading.
    uint64_t number = 0;
    oxa::string_t text;
    oxa::u16string_t wide;
};
tr::RecordOperations<Cell> g_cell_ops;

struct CellClass {
    CellClass(uint32_t type, uint32_t offset, uint32_t size) {
        fields[0] = oxa::FieldDescription{type, 0, "v", 0, offset, size, 0, nullptr, nullptr, nullptr, nullptr};
        fields[1] = oxa::FieldDescription{};
        // The table carries no length; this marker is what ends a walk over the fields.
        fields[1].flags = oxa::field_flags::EndOfFields;
        cls = oxa::ClassDescription{0x77, "Cell", sizeof(Cell), fields, &g_cell_ops, {}};
    }
    oxa::FieldDescription fields[2];
    oxa::ClassDescription cls;
};

// The offset and size cover the whole 64-bit member; the type code decides how many bytes of it
// are written.
CellClass NumberCell(uint32_t type) { return CellClass(type, offsetof(Cell, number), 8); }
CellClass TextCell() { return CellClass(33, offsetof(Cell, text), sizeof(oxa::string_t)); }
CellClass WideCell() { return CellClass(64, offsetof(Cell, wide), sizeof(oxa::u16string_t)); }

using BinarySerializerTest = SerializerFixture;

TEST_F(BinarySerializerTest, OrientationRecordBytes) {
    tr::Orientation r;
    tr::FillOrientation(r, &allocator);
    // The four header bytes come first, then the class id 10; the closing 02 61 62 is the string
    // "ab" behind its length.
    const std::string head = "01 00 00 00 10 01 02 00 00 00 02 00 02 61 62";
    EXPECT_EQ(Hex(Write(&r, &classes::kOrientation3)), head);
    // The longer description appends to the same head: 01 for a record that is present, its class
    // id 20, a four-byte little-endian size of 1, and the byte 05.
    EXPECT_EQ(Hex(Write(&r, &classes::kOrientation4)), head + " 01 20 01 00 00 00 05");
    // The last description adds two numbers behind their count 02: 1 as 01, and 300 as 82 2C.
    EXPECT_EQ(Hex(Write(&r, &classes::kOrientation5)), head + " 01 20 01 00 00 00 05 02 01 82 2C");
    r.p.Reset();
    // A null pointer is written as the single byte 00, without class id or size.
    EXPECT_EQ(Hex(Write(&r, &classes::kOrientation4)), head + " 00");
}

TEST_F(BinarySerializerTest, Varints) {
    // Variable-length numbers put the highest seven bits first and set the top bit on each byte
    // but the last. 300 is 2 x 128 + 44, so it becomes 82 2C. Thirty-two one bits split into 4 + 4
    // x 7, giving 8F FF FF FF 7F; sixty-four need ten bytes, the first holding one bit. Type 3 is
    // not packed this way: 0x1234 is two plain bytes, low byte first.
    struct Case {
        uint32_t type;
        uint64_t value;
        const char* bytes;
    } cases[] = {
        {13, 0xFFFFFFFF, "8F FF FF FF 7F"},  // Int32 -1
        {3, 0x1234, "34 12"},
        {5, ~0ull, "81 FF FF FF FF FF FF FF FF 7F"},
        {19, ~0ull, "81 FF FF FF FF FF FF FF FF 7F"},  // Int64 -1
        {4, 0, "00"},
        {4, 300, "82 2C"},
        {4, 0xFFFFFFFF, "8F FF FF FF 7F"},
    };
    for (const Case& c : cases) {
        CellClass cell = NumberCell(c.type);
        Cell record;
        record.number = c.value;
        // Without a header the stream starts at the class id 77, so what follows is the value
        // alone.
        EXPECT_EQ(Hex(Write(&record, &cell.cls, BinaryNoHeader)), std::string("77 ") + c.bytes) << c.type;
        Cell back;
        ASSERT_EQ(Read(Write(&record, &cell.cls, BinaryNoHeader), &back, &cell.cls, BinaryNoHeader), 0);
        EXPECT_EQ(back.number, c.value) << c.type;
    }
}

// openssl writes the sub-identifiers of an object identifier in the same base-128 form.
TEST_F(BinarySerializerTest, VarintsAgreeWithAnIndependentWriter) {
    vextest::TempDir dir;
    const std::string der = (dir / "oid.der").string();
    // Needs the openssl command on the search path; it writes the object identifier in DER form to
    // the temporary directory.
    const std::string command = "openssl asn1parse -genstr OID:1.2.840.113549 -out " + der + " > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string file = vextest::ReadFile(der);
    // 06 06 2A, then 840 and 113549.
    ASSERT_EQ(file.size(), 8u);
    // Bytes 0 to 2 are the tag, the length and 2A, which is 1 x 40 + 2 for the leading "1.2". 840
    // is 6 x 128 + 72, so two bytes hold it; 113549 is 6 x 16384 + 119 x 128 + 13 and takes the
    // other three.
    const Bytes sub840(file.begin() + 3, file.begin() + 5);
    const Bytes sub113549(file.begin() + 5, file.end());
    CellClass cell = NumberCell(4);
    for (auto [value, expected] : {std::pair{840u, sub840}, std::pair{113549u, sub113549}}) {
        Cell record;
        record.number = value;
        Bytes stream = Write(&record, &cell.cls, BinaryNoHeader);
        stream.erase(stream.begin());  // the type id
        EXPECT_EQ(Hex(stream), Hex(expected)) << value;
    }
    // Pins the slices themselves, so that a wrong cut of the DER data cannot pass as agreement.
    EXPECT_EQ(Hex(sub840), "86 48");
    EXPECT_EQ(Hex(sub113549), "86 F7 0D");
}

TEST_F(BinarySerializerTest, HeadersAndStrings) {
    CellClass text = TextCell();
    Cell record;
    record.text = oxa::string_t("ab");
    // The default form counts the two characters and writes no terminator.
    EXPECT_EQ(Hex(Write(&record, &text.cls, BinaryNoHeader)), "77 02 61 62");
    // In stream format the count is 3, as it includes the terminating NUL that follows the text,
    // and the header takes 12 bytes instead of 4.
    EXPECT_EQ(Hex(Write(&record, &text.cls, BinaryStreamFormat)), "73 74 72 6D 02 00 00 00 03 00 00 00 77 03 61 62 00");
    // Adding 3 to the flags changes only the last header word, from 3 to 0; the body stays the
    // same.
    EXPECT_EQ(Hex(Write(&record, &text.cls, BinaryStreamFormat | 3)),
              "73 74 72 6D 02 00 00 00 00 00 00 00 77 03 61 62 00");
    record.text = oxa::string_t("");
    // An empty string is a single 00 in both formats, so stream format neither counts nor writes a
    // NUL for it.
    EXPECT_EQ(Hex(Write(&record, &text.cls, BinaryNoHeader)), "77 00");
    EXPECT_EQ(Hex(Write(&record, &text.cls, BinaryStreamFormat)), "73 74 72 6D 02 00 00 00 03 00 00 00 77 00");

    // A stream-format reader starts behind the 12-byte header it does not read.
    record.text = oxa::string_t("ab");
    Bytes stream = Write(&record, &text.cls, BinaryStreamFormat);
    stream.erase(stream.begin(), stream.begin() + 12);
    Cell back;
    ASSERT_EQ(Read(stream, &back, &text.cls, BinaryStreamFormat), 0);
    EXPECT_EQ(back.text, "ab");
}

TEST_F(BinarySerializerTest, NonAsciiStreamFormatTextReadsBack) {
    CellClass wide = WideCell();
    Cell record;
    // U+1D11E needs two UTF-16 units, so the text has four units and the stream-format count is (4
    // + 1) x 2 = 0A. Its surrogates are encoded separately as ED A0 B4 and ED B4 9E, which is not
    // standard UTF-8; the reader has to join them again.
    record.wide = oxa::u16string_t(u"\u00e9\u20ac\U0001D11E");
    for (uint32_t flags : {0u, static_cast<uint32_t>(BinaryStreamFormat)}) {
        const Bytes stream = Write(&record, &wide.cls, flags);
        // Both formats are read from behind their header, 12 or 4 bytes long, which is why the
        // read adds BinaryNoHeader.
        Bytes body(stream.begin() + (flags ? 12 : 4), stream.end());
        Cell back;
        ASSERT_EQ(Read(body, &back, &wide.cls, flags | BinaryNoHeader), 0) << flags;
        EXPECT_EQ(back.wide, record.wide) << flags;
    }
    // Each unit as its own UTF-8 sequence, after the count (units + 1) x 2 and before the NUL.
    EXPECT_EQ(Hex(Write(&record, &wide.cls, BinaryStreamFormat | BinaryNoHeader)),
              "77 0A C3 A9 E2 82 AC ED A0 B4 ED B4 9E 00");
}

TEST_F(BinarySerializerTest, ReadersOfOtherVersionsFindTheNextField) {
    tr::QuadHolder written;
    for (uint32_t i = 0; i < 4; ++i) written.quad.w[i] = 100 + i;
    written.after = 9;
    // This description writes three of the four words, 100 to 102. The reader that knows two words
    // must step over the third to find after; the one that knows four must stop when the nested
    // record ends and leave its fourth word alone.
    Bytes stream = Write(&written, &classes::kQuadHolder3);
    for (const oxa::ClassDescription* reader : {&classes::kQuadHolder2, &classes::kQuadHolder4}) {
        tr::QuadHolder back;
        // A marker different from the written values shows which words a reader left untouched.
        for (uint32_t& w : back.quad.w) w = 7;
        ASSERT_EQ(Read(stream, &back, reader), 0);
        EXPECT_EQ(back.quad.w[0], 100u);
        EXPECT_EQ(back.quad.w[1], 101u);
        EXPECT_EQ(back.quad.w[2], reader == &classes::kQuadHolder2 ? 7u : 102u);
        EXPECT_EQ(back.quad.w[3], 7u);
        EXPECT_EQ(back.after, 9u);
    }
    stream.insert(stream.end(), {0xEE, 0xEE, 0xEE});
    tr::QuadHolder back;
    uint32_t consumed = 0;
    ASSERT_EQ(Read(stream, &back, &classes::kQuadHolder3, 0, &consumed), 0);
    // The three added bytes count as consumed as well, so the result is the length of the whole
    // input and not the end of the last known field.
    EXPECT_EQ(consumed, stream.size());
}

TEST_F(BinarySerializerTest, HeaderChecks) {
    CellClass cell = NumberCell(4);
    Cell record;
    record.number = 5;
    Cell back;
    // The stream was written with flags 0, and a reader that asks for other flags must refuse it.
    EXPECT_EQ(Read(Write(&record, &cell.cls), &back, &cell.cls, BinaryNoSizePrefixes), oxa::result::InvalidSignature);
    // Here writer and reader use equal flags, yet the read is still expected to fail.
    EXPECT_EQ(Read(Write(&record, &cell.cls, BinaryAbsoluteSizes), &back, &cell.cls, BinaryAbsoluteSizes),
              oxa::result::InvalidSignature);

    // Flags 0 accept any header, and the second interface reports what it held.
    const Bytes stream = Write(&record, &cell.cls, BinaryNoSizePrefixes);
    auto serializer = Binary();
    oxa::OwnedObjectRef ref{&back, &cell.cls, nullptr};
    oxa::BinaryFlagsAndVersion flags{0, 0};
    oxa::ConstByteRange range{stream.data(), stream.data() + stream.size()};
    ASSERT_EQ(serializer->Deserialize(&ref, &flags, &range, nullptr), 0);
    EXPECT_EQ(flags.flags, BinaryNoSizePrefixes);
    EXPECT_EQ(flags.version, 1u);
    EXPECT_EQ(back.number, 5u);
}

TEST_F(BinarySerializerTest, SizesAndBuffers) {
    // Inside a varint.
    CellClass cell = NumberCell(4);
    Cell back;
    // 77 is the class id, and 82 has its top bit set, which promises another byte that the stream
    // does not have.
    EXPECT_EQ(Read(FromHex("01 00 00 00 77 82"), &back, &cell.cls), oxa::result::InvalidSize);

    auto serializer = Binary();
    for (const tr::SampleRecord& sample : tr::SampleRecords()) {
        void* record = MakeRecord(sample);
        const oxa::ObjectRef ref{record, sample.cls};
        uint32_t size = 0;
        const uint32_t flags = 0;
        ASSERT_EQ(serializer->GetSerializedSize(&ref, &flags, &size, nullptr), 0) << sample.name;
        // The announced size has to equal the length really written, or a caller who allocates by
        // it would get the wrong amount.
        EXPECT_EQ(size, Write(record, sample.cls).size()) << sample.name;
        FreeRecord(record, sample.cls, &allocator);
    }

    oxa::RefPtr<oxa::IBinarySerializer> primary;
    ASSERT_EQ(oxa::Query(serializer.get(), primary), 0);
    tr::Orientation r;
    tr::FillOrientation(r, &allocator);
    const oxa::ObjectRef ref{&r, &classes::kOrientation5};
    // Too small on purpose: the record takes 26 bytes with this description, 15 for the head, 7
    // for the nested record and 4 for the numbers.
    uint8_t room[8];
    uint8_t* buffer = room;
    uint32_t size = sizeof(room);
    // Without an allocator the call cannot grow the buffer, and without BinaryMeasure it leaves
    // size at 8.
    EXPECT_EQ(primary->SerializeRef(&ref, nullptr, &buffer, &size, 0), oxa::result::BufferTooSmall);
    EXPECT_EQ(size, sizeof(room));
    // BinaryMeasure still reports the short buffer but stores the needed 26 in size; the buffer
    // pointer does not change.
    EXPECT_EQ(primary->SerializeRef(&ref, nullptr, &buffer, &size, BinaryMeasure), oxa::result::BufferTooSmall);
    EXPECT_EQ(size, Write(&r, &classes::kOrientation5).size());
    EXPECT_EQ(buffer, room);

    // Grown through the allocator, the caller's room stays the caller's.
    size = sizeof(room);
    // With an allocator the call replaces the pointer by a block of its own, which the caller
    // returns to the same allocator. The old buffer is on the stack and must not be freed.
    ASSERT_EQ(primary->SerializeRef(&ref, &allocator, &buffer, &size, 0), 0);
    EXPECT_NE(buffer, room);
    EXPECT_EQ(Bytes(buffer, buffer + size), Write(&r, &classes::kOrientation5));
    allocator.Free(buffer);
}

// A description of Scalars whose fixed buffer is four bytes.
struct ShortFixedScalars {
    // Copies the field table so that one entry can change without touching the shared description.
    // There are 32 places, so the source may have at most 31 fields before its end marker. As cls
    // points to the array in this object, the object must not be copied.
    ShortFixedScalars() {
        size_t n = 0;
        for (const oxa::FieldDescription* f = classes::kScalars.fields; !oxa::IsEndOfFields(*f); ++f) {
            fields[n] = *f;
            // Four bytes are then too few for the eight that the stream delivers for this field.
            if (std::strcmp(f->name, "fixed") == 0) fields[n].size = 4;
            ++n;
        }
        fields[n] = oxa::FieldDescription{};
        fields[n].flags = oxa::field_flags::EndOfFields;
        cls = classes::kScalars;
        cls.fields = fields;
    }
    oxa::FieldDescription fields[32];
    oxa::ClassDescription cls;
};

TEST_F(BinarySerializerTest, BytesCutOrLongerThanTheirRangeFail) {
    tr::Scalars r;
    tr::FillScalars(r);
    const Bytes stream = Write(&r, &classes::kScalars);
    // The fixed buffer's length byte is 08, followed by F0 .. F7.
    const Bytes fixed = FromHex("08 F0 F1 F2 F3 F4 F5 F6 F7");
    // Finds the field by its content; the result points to the length byte, not to the first data
    // byte.
    const auto at = std::search(stream.begin(), stream.end(), fixed.begin(), fixed.end());
    ASSERT_NE(at, stream.end());

    // Keeps the length byte and three data bytes, 08 F0 F1 F2, so the stream promises eight bytes
    // and holds three.
    const Bytes cut(stream.begin(), at + 4);
    tr::Scalars back;
    std::memset(back.fixed, 0x11, sizeof(back.fixed));
    EXPECT_EQ(Read(cut, &back, &classes::kScalars), oxa::result::UnspecifiedError);
    // The old value is still there: the length is checked before copying, and no part of the data
    // arrives.
    EXPECT_EQ(back.fixed[0], 0x11);

    ShortFixedScalars shorter;
    tr::Scalars other;
    std::memset(other.fixed, 0x11, sizeof(other.fixed));
    other.single = 0x22;
    // The stream is complete this time, but its length 8 exceeds the field's size 4. The read
    // fails instead of cutting the data short, and the members checked below keep their earlier
    // state.
    EXPECT_EQ(Read(stream, &other, &shorter.cls), oxa::result::UnspecifiedError);
    EXPECT_EQ(other.fixed[0], 0x11);
    EXPECT_TRUE(other.blob.empty());
    EXPECT_EQ(other.single, 0x22);
}

TEST_F(BinarySerializerTest, RoundTripsOfEveryRecord) {
    for (const tr::SampleRecord& sample : tr::SampleRecords()) {
        void* record = MakeRecord(sample);
        const Bytes stream = Write(record, sample.cls);
        void* back = sample.cls->operations->Create(nullptr, &allocator);
        EXPECT_EQ(Read(stream, back, sample.cls), 0) << sample.name;
        // Writing the record that was read and comparing the bytes covers what the stream carries
        // without a comparison for each record type.
        EXPECT_EQ(Hex(Write(back, sample.cls)), Hex(stream)) << sample.name;
        FreeRecord(back, sample.cls, &allocator);
        FreeRecord(record, sample.cls, &allocator);
    }
}

TEST_F(BinarySerializerTest, HandlersOfBothLevels) {
    // After the header, 81 10 is the id, 1 x 128 + 16 = 0x90. A2 marks the first word, 0x01020304,
    // and the second, 0x0A0B0C0D, has no mark; both are stored low byte first.
    tr::Custom r;
    tr::FillCustom(r);
    // unique_id 0x90, the level-2 handler's marked word, the level-1 handler's word.
    EXPECT_EQ(Hex(Write(&r, &classes::kCustom)), "01 00 00 00 81 10 A2 04 03 02 01 0D 0C 0B 0A");
}

// Every strict prefix of a stream ends in one of the codes of a cut stream, or in success when
// it ended between fields, and leaves nothing allocated.
TEST_F(BinarySerializerTest, EveryPrefixOfEveryStream) {
    auto serializer = Binary();
    oxa::RefPtr<oxa::IBinarySerializer> primary;
    ASSERT_EQ(oxa::Query(serializer.get(), primary), 0);
    const int64_t records_before = tr::RecordCounts().live();
    for (uint32_t flags : {0u, static_cast<uint32_t>(BinaryStreamFormat)}) {
        for (const tr::SampleRecord& sample : tr::SampleRecords()) {
            void* record = MakeRecord(sample);
            Bytes stream = Write(record, sample.cls, flags);
            FreeRecord(record, sample.cls, &allocator);
            // A stream-format reader reads no header.
            if (flags & BinaryStreamFormat) stream.erase(stream.begin(), stream.begin() + 12);
            // Taken after the source record is freed, so blocks that remain later can only come
            // from the reads below.
            const size_t live = allocator.live_blocks();
            for (size_t n = 0; n < stream.size(); ++n) {
                // A copy of exactly n bytes, so that ASan sees any read past it.
                std::vector<uint8_t> prefix(stream.begin(), stream.begin() + n);
                const oxa::ConstByteRange range{prefix.data(), prefix.data() + n};
                // Starts empty: the reader makes the object itself from the class id in the stream
                // and reports the class and allocator to free it with.
                oxa::OwnedObjectRef ref{nullptr, nullptr, nullptr};
                uint32_t consumed = 0;
                const oxa::result_t r = primary->DeserializeRef(&range, &ref, &consumed, flags);
                EXPECT_TRUE(r >= 0 || r == oxa::result::OutOfSpace || r == oxa::result::InvalidSize ||
                            r == oxa::result::UnspecifiedError)
                    << sample.name << " at " << n << ": " << std::hex << r;
                EXPECT_LE(consumed, n);
                if (r >= 0 && ref.object) {
                    // The record goes first, since freeing it uses the allocator whose reference
                    // is given up in the next line.
                    FreeRecord(ref.object, ref.cls, ref.allocator);
                    ref.allocator->Release();
                }
                // Checked after each prefix, so a leak is reported with the exact length that
                // caused it.
                ASSERT_EQ(allocator.live_blocks(), live) << sample.name << " at " << n;
            }
        }
    }
    EXPECT_EQ(tr::RecordCounts().live(), records_before);
}

}  // namespace
}  // namespace serialization_test

namespace serialization_test {
namespace {

// Options records whose variant holds an Options record, `levels` deep.
Bytes NestedOptions(size_t levels) {
    const Bytes innermost = FromHex("00 00 00 00 00");  // counter, enabled, note_initialized, variant_type 0, after
    const Bytes head = FromHex("00 00 00 11 01 81 00");  // ..., variant_type Record, present, id 0x80
    // Level i's record takes head, its size field, level i - 1 and its own "after" byte.
    std::vector<uint32_t> sizes(levels + 1, static_cast<uint32_t>(innermost.size()));
    // A level takes 7 bytes of head, 4 of size, the level inside it and 1 byte at its end. From
    // the innermost 5 bytes the sizes grow to 17, 29 and so on, 12 per level; 100000 levels give
    // 1200005, which fits in 32 bits.
    for (size_t i = 1; i <= levels; ++i) sizes[i] = static_cast<uint32_t>(head.size() + 4 + sizes[i - 1] + 1);
    Bytes stream = FromHex("01 00 00 00 81 00");
    // Runs from the outermost level inwards, as its head comes first in the stream. The unsigned
    // index stops at 1, where sizes[i - 1] is the innermost record.
    for (size_t i = levels; i >= 1; --i) {
        stream.insert(stream.end(), head.begin(), head.end());
        // The size covers only the record inside, so level i writes the size of level i - 1, low
        // byte first.
        for (int k = 0; k < 4; ++k) stream.push_back(static_cast<uint8_t>(sizes[i - 1] >> (8 * k)));
    }
    stream.insert(stream.end(), innermost.begin(), innermost.end());
    // The "after" bytes of the enclosing levels follow together, because each level closes only
    // when the one inside it has ended.
    stream.insert(stream.end(), levels, 0x00);
    return stream;
}

TEST_F(BinarySerializerTest, NestingIsBoundedWhateverTheStreamSays) {
    const size_t live = allocator.live_blocks();
    {
        // The inner block ends this record's life before the live blocks are compared at the end
        // of the test.
        tr::Options r;
        ASSERT_EQ(Read(NestedOptions(100), &r, &classes::kOptions), 0);
        EXPECT_EQ(r.variant.type, oxa::value_type::Record);
    }
    tr::Options deep;
    // The limit lies between 100 and 100000 levels. Reaching it must give an error code and not
    // exhaust the call stack, although the sizes in the stream are consistent.
    EXPECT_EQ(Read(NestedOptions(100000), &deep, &classes::kOptions), oxa::result::UnspecifiedError);
    EXPECT_EQ(deep.variant.type, oxa::value_type::Record);
    // The failed read leaves the levels it had already built in the variant, so they are destroyed
    // here before counting blocks.
    oxa::DestroyValue(deep.variant);
    EXPECT_EQ(allocator.live_blocks(), live);
}

}  // namespace
}  // namespace serialization_test

namespace serialization_test {
namespace {

// A container whose elements point to their records (FieldPointer), which the test frees.
struct PointerList {
    // The vector owns only the pointers; destroying it does not free the records they lead to.
    oxa::vector_t<tr::Small*> items;
};
tr::RecordOperations<PointerList> g_pointer_list_ops;
tr::VectorAccessor<tr::Small*> g_small_pointer_accessor;
const oxa::FieldDescription kPointerListFields[] = {
    {tr::kSmallId, 0, "items",
     (1u << 16) | oxa::field_flags::FieldVector | oxa::field_flags::FieldPointer, 0,
     sizeof(oxa::vector_t<tr::Small*>), 0, nullptr, nullptr, &g_small_pointer_accessor, nullptr},
    {0, 0, nullptr, oxa::field_flags::EndOfFields, 0, 0, 0, nullptr, nullptr, nullptr, nullptr},
};
const oxa::ClassDescription kPointerList = {0xE1, "PointerList", sizeof(PointerList), kPointerListFields,
                                            &g_pointer_list_ops, {}};

TEST_F(BinarySerializerTest, ElementsThatPointToTheirRecords) {
    // These two records live on the stack, which is fine for writing, since the list only borrows
    // them.
    tr::Small five{5};
    tr::Small six{6};
    PointerList r;
    r.items.push_back(&five);
    r.items.push_back(nullptr);
    r.items.push_back(&six);
    // 81 61 is the class id 0xE1, as 1 x 128 + 0x61, and 03 is the element count. A present
    // element is 01, its class id 20, a four-byte size and its value; the null one in the middle
    // is a lone 00.
    const Bytes stream = Write(&r, &kPointerList);
    EXPECT_EQ(Hex(stream), "01 00 00 00 81 61 03 01 20 01 00 00 00 05 00 01 20 01 00 00 00 06");

    PointerList back;
    ASSERT_EQ(Read(stream, &back, &kPointerList), 0);
    ASSERT_EQ(back.items.size(), 3u);
    ASSERT_NE(back.items[0], nullptr);
    EXPECT_EQ(back.items[0]->v, 5);
    EXPECT_EQ(back.items[1], nullptr);
    ASSERT_NE(back.items[2], nullptr);
    EXPECT_EQ(back.items[2]->v, 6);
    // The reader made these records through the fixture's allocator, so they go back to it; the
    // null element has nothing to free.
    for (tr::Small* made : back.items) {
        if (made) FreeRecord(made, &classes::kSmall, &allocator);
    }

    // An element's record of another class in the stream is refused, not made.
    Bytes foreign = stream;
    // Index 8 is the class id of the first element: four header bytes, two for the list's id, the
    // count and the present mark come before it.
    foreign[8] = tr::kInnerId;
    PointerList other;
    EXPECT_EQ(Read(foreign, &other, &kPointerList), oxa::result::NotMatched);
    EXPECT_TRUE(other.items.empty());
}

}  // namespace
}  // namespace serialization_test
