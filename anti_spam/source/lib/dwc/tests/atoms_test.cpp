/*
 * Exercises the varint coder, the two string atoms and the number and indentation helpers by
 * comparing exact bytes, statuses and counts. Encoders write into a Sink, which collects the
 * output and can be told to refuse writes, so failure paths are tested without a real file. Tests
 * that need an engine string take a counting allocator of their own, which can also show that
 * nothing was allocated or make allocation fail. The expected pairs read as status and byte count:
 * 0 done, 1 more input needed, -1 refused.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "DIdavo/VEXError.h"
#include "dwc/encoding.h"
#include "dwc/string_atom.h"
#include "testing/engine/counting_allocator.h"

namespace dwc {
namespace {

using Bytes = std::vector<uint8_t>;

// Collects what an encoder writes; fails from the given write on.
struct Sink {
    std::string text;
    int writes = 0;
    // Negative never fails; 0 refuses the first write and 1 lets one write through.
    int fail_from = -1;

    static int64_t Write(const void* bytes, int64_t count, void* context) {
        auto* sink = static_cast<Sink*>(context);
        // A refused write does not raise the counter, so once the limit is reached all later
        // writes fail as well.
        if (sink->fail_from >= 0 && sink->writes >= sink->fail_from) {
            return -1;
        }
        ++sink->writes;
        sink->text.append(static_cast<const char*>(bytes), static_cast<size_t>(count));
        return count;
    }
};

Bytes AsBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Round trip in both directions. 300 is 2 * 128 + 44: the low group 0x2C gets the high bit and
// becomes 0xAC, then 0x02 follows. UINT64_MAX fills nine groups of seven bits and leaves one bit
// for the tenth byte.
TEST(VarintTest, WritesLeastSignificantGroupFirstAndReadsItBack) {
    struct Case {
        uint64_t value;
        Bytes bytes;
    };
    const Case cases[] = {
        {0, {0x00}},         {1, {0x01}},
        {127, {0x7F}},       {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}}, {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
    };
    for (const Case& c : cases) {
        Sink sink;
        CodecResult written = varint_write(c.value, &Sink::Write, &sink);
        EXPECT_EQ(written, (CodecResult{0, static_cast<int64_t>(c.bytes.size())})) << c.value;
        EXPECT_EQ(AsBytes(sink.text), c.bytes) << c.value;
        EXPECT_EQ(sink.writes, 1) << "one call to the writer";
        EXPECT_EQ(varint_write(c.value, nullptr, nullptr).count, static_cast<int64_t>(c.bytes.size()));

        uint64_t read = 0;
        EXPECT_EQ(varint_read(&read, c.bytes.data(), static_cast<int64_t>(c.bytes.size())),
                  (CodecResult{0, static_cast<int64_t>(c.bytes.size())}));
        EXPECT_EQ(read, c.value);
    }
}

// Separates input that may still become a number, status 1 with nothing consumed, from input that
// is refused or complete. Empty input counts as the former, null pointers are refused.
TEST(VarintTest, ReaderAsksForMoreOrRefuses) {
    const Bytes eleven(11, 0x80);
    Bytes eleven_then_one = eleven;
    eleven_then_one.push_back(0x01);
    Bytes eleven_groups(10, 0x81);
    eleven_groups.push_back(0x01);  // an 11th byte without the high bit: accepted, its bits lost
    struct Case {
        const char* what;
        Bytes bytes;
        CodecResult result;
    };
    const Case cases[] = {
        {"0x80 alone", {0x80}, {1, 0}},
        {"continuation at the end", {0xAC, 0x82}, {1, 0}},
        // Whether the number is too long shows only at the twelfth byte: more input may come.
        {"eleven continuations", eleven, {1, 0}},
        {"eleven continuations then more", eleven_then_one, {-1, 12}},
        {"twelve continuations", Bytes(12, 0x80), {-1, 12}},
        {"eleven bytes", eleven_groups, {0, 11}},
    };
    for (const Case& c : cases) {
        uint64_t value = 5;
        EXPECT_EQ(varint_read(&value, c.bytes.data(), static_cast<int64_t>(c.bytes.size())), c.result)
            << c.what;
    }
    uint64_t value = 5;
    const uint8_t byte = 0x01;
    EXPECT_EQ(varint_read(&value, &byte, 0), (CodecResult{1, 0}));
    EXPECT_EQ(varint_read(nullptr, &byte, 1), (CodecResult{-1, 0}));
    EXPECT_EQ(varint_read(&value, nullptr, 1), (CodecResult{-1, 0}));
    const uint8_t partial = 0x80;
    EXPECT_EQ(varint_read_value(&value, &partial, 1).status, 1);
    EXPECT_EQ(value, 5u) << "stored only on success";

    Sink failing;
    failing.fail_from = 0;
    EXPECT_EQ(varint_write(300, &Sink::Write, &failing), (CodecResult{-1, 0}));
}

// The bytes are 03 'a' 'b' 'c', hence the count of 4. An empty string still has its length byte, a
// single zero.
TEST(StringAtomTest, EncodesLengthThenBytes) {
    vextest::CountingAllocator allocator;
    String text = StringFromCString(allocator, "abc");
    Sink sink;
    EXPECT_EQ(text.Encode(&Sink::Write, &sink), (CodecResult{0, 4}));
    EXPECT_EQ(sink.text, std::string("\x03"
                                     "abc"));

    String empty(allocator);
    sink.text.clear();
    EXPECT_EQ(empty.Encode(&Sink::Write, &sink), (CodecResult{0, 1}));
    EXPECT_EQ(sink.text, std::string(1, '\0'));

    Sink failing;
    // The length goes out in the first write and the text is refused in the second, so the count
    // of 1 is the length byte.
    failing.fail_from = 1;
    EXPECT_EQ(text.Encode(&Sink::Write, &failing), (CodecResult{-1, 1}));
}

// Feeds one value in two pieces. The second call passes 2 of the 3 bytes, so the X is not offered,
// and those 2 complete the declared length of 3.
TEST(StringAtomTest, DecodesAcrossCalls) {
    vextest::CountingAllocator allocator;
    String text(allocator);
    const uint8_t first[] = {0x03, 'a'};
    const uint8_t second[] = {'b', 'c', 'X'};
    EXPECT_EQ(text.Decode(first, 2), (CodecResult{1, 2}));
    EXPECT_EQ(text.Length(), 3) << "the final length at once";
    EXPECT_EQ(std::string(text.Data(), 3), std::string("a\0\0", 3));
    EXPECT_EQ(text.Decode(second, 2), (CodecResult{0, 2}));
    EXPECT_STREQ(text.Text(), "abc");
    EXPECT_EQ(text.decode_stage(), 0);

    const uint8_t cut_varint[] = {0x80};
    EXPECT_EQ(text.Decode(cut_varint, 1), (CodecResult{1, 0}));
    EXPECT_EQ(text.decode_stage(), 0) << "nothing consumed, the caller presents the bytes again";
    const uint8_t empty[] = {0x00};
    EXPECT_EQ(text.Decode(empty, 1), (CodecResult{0, 1}));
    EXPECT_EQ(text.Length(), 0);
}

// 2 to the 40th lies above kMaxDeclaredStringLength, so Decode must refuse on the length alone;
// the zero call count proves that no buffer was requested first.
TEST(StringAtomTest, RefusesAHugeDeclaredLengthBeforeAllocating) {
    vextest::CountingAllocator allocator;
    String text(allocator);
    Sink length;
    varint_write(uint64_t{1} << 40, &Sink::Write, &length);
    Bytes bytes = AsBytes(length.text);
    bytes.push_back('x');
    EXPECT_EQ(text.Decode(bytes.data(), static_cast<int64_t>(bytes.size())), (CodecResult{-1, 0}));
    EXPECT_EQ(allocator.alloc_calls() + allocator.realloc_calls(), 0u);

    // At the cap itself the length is accepted; a refused reservation is the engine's code 3.
    Sink at_cap;
    varint_write(kMaxDeclaredStringLength, &Sink::Write, &at_cap);
    // From here on the allocator refuses, so reaching the exception shows that the length passed
    // the limit check and got as far as Reserve.
    allocator.FailAll();
    try {
        text.Decode(reinterpret_cast<const uint8_t*>(at_cap.text.data()),
                    static_cast<int64_t>(at_cap.text.size()));
        FAIL() << "no exception";
    } catch (const VEXErrorException& error) {
        EXPECT_EQ(error.code, 3);
    }
}

TEST(StringAtomTest, WritesTheXmlLikeAndJsonLikeForms) {
    vextest::CountingAllocator allocator;
    struct Case {
        std::string value;
        int level;
        const char* name;
        std::string xml;
        std::string json;
    };
    // Level 2 gives a newline and eight spaces. The XML form escapes the angle brackets, the
    // ampersand and the control byte 0x01 but leaves quotes, tab and line ends alone; the JSON
    // form writes the quote and 0x01 as \x22 and \x01 and keeps the rest. Without a name, XML
    // falls back to String and JSON writes the bare value.
    const Case cases[] = {
        {"a<b&c", 2, "Host", "\n        <Host>a&lt;b&amp;c</Host>", "\n        \"Host\":\"a<b&c\""},
        {"a\"b", 0, "Name", "<Name>a\"b</Name>", "\"Name\":\"a\\x22b\""},
        {std::string("t\x01\t\n\r>\\\xC3\xA9", 9), 0, nullptr,
         std::string("<String>t&#x01;\t\n\r&gt;\\\xC3\xA9</String>"),
         std::string("\"t\\x01\t\n\r>\\\xC3\xA9\"")},
    };
    for (const Case& c : cases) {
        String text = StringFromBuffer(allocator, c.value.data(), static_cast<int64_t>(c.value.size()));
        Sink xml;
        EXPECT_EQ(text.WriteXml(&Sink::Write, &xml, c.level, c.name).status, 0);
        EXPECT_EQ(xml.text, c.xml);
        Sink json;
        EXPECT_EQ(text.WriteJson(&Sink::Write, &json, c.level, c.name).status, 0);
        EXPECT_EQ(json.text, c.json);
    }
    String quoted = StringFromCString(allocator, "a\"b");
    Sink json;
    quoted.WriteJson(&Sink::Write, &json, 0, "Name");
    // 7 bytes for the quoted name and colon plus 8 for the value, in which the inner quote takes
    // four.
    EXPECT_EQ(json.text.size(), 15u);

    String value = StringFromCString(allocator, "abc");
    Sink failing;
    failing.fail_from = 1;  // the opening tag passes, the value fails
    EXPECT_EQ(value.WriteXml(&Sink::Write, &failing, 0, nullptr).status, -1);
}

TEST(StringAtomTest, OctetStringEscapesInXmlAndHasNoJsonForm) {
    vextest::CountingAllocator allocator;
    OctetString octets(allocator);
    const char bytes[] = {0x00, 0x41};
    ASSERT_EQ(octets.Assign(bytes, 2), 0);
    Sink xml;
    octets.WriteXml(&Sink::Write, &xml, 0, nullptr);
    EXPECT_EQ(xml.text, "<String>&#x00;A</String>");
    Sink json;
    // 7 bytes for the name part and 14 for the quoted word.
    EXPECT_EQ(octets.WriteJson(&Sink::Write, &json, 0, "Data"), (CodecResult{0, 21}));
    EXPECT_EQ(json.text, "\"Data\":\"notsupported\"");

    OctetString copy = OctetStringCopy(octets);
    EXPECT_EQ(copy.Length(), 2);
    EXPECT_EQ(copy.Capacity(), 16);
    EXPECT_STREQ(copy.TypeName(), "String");
}

TEST(StringAtomTest, ReadsTheXmlLikeForm) {
    vextest::CountingAllocator allocator;
    struct Case {
        std::string text;
        int level;
        const char* name;
        CodecResult result;
        std::string value;
    };
    // The count runs from the start of the buffer to the end of the closing tag: 8 + 16 + 9 = 33
    // for the second case, without the tail. In the third, 5 bytes of indentation come first, and
    // the attribute and the unfinished entity are tolerated. Incomplete input gives status 1, a
    // wrong tag name -1.
    const Case cases[] = {
        {"<String>x&#x41;</String>", 0, nullptr, {0, 24}, "x&#x41;"},
        {"<String>a&lt;b&amp;c&gt;</String>tail", 0, nullptr, {0, 33}, "a<b&c>"},
        {"\n    <Host attr>h&amp</Host>", 1, "Host", {0, 28}, "h&amp"},
        {std::string("<String>a\0b</String>", 20), 0, nullptr, {0, 20}, "ab"},
        {"<Other>x</Other>", 0, "Host", {-1, 0}, ""},
        {"<String>x</Str", 0, nullptr, {1, 0}, ""},
        {"<String", 0, nullptr, {1, 0}, ""},
        {"", 0, nullptr, {1, 0}, ""},
        {"\n  ", 2, nullptr, {1, 0}, ""},
    };
    for (const Case& c : cases) {
        String text = StringFromCString(allocator, "old");
        CodecResult result =
            text.ReadXml(c.text.data(), static_cast<int64_t>(c.text.size()), c.level, c.name);
        EXPECT_EQ(result, c.result) << c.text;
        if (c.result.status == 0) {
            EXPECT_EQ(std::string(text.Text()), c.value) << c.text;
        }
    }
}

// Writes numbers and reads them back; 23 is 10 for the opening tag, 2 digits and 11 for the
// closing one. A null name selects the type's own tag, which is why a uint32 element is refused by
// the uint64 reader.
TEST(EncodingTest, NumbersAsElementsAndMembers) {
    Sink sink;
    EXPECT_EQ(xml_write_uint64(42, &Sink::Write, &sink, 0, nullptr), (CodecResult{0, 23}));
    EXPECT_EQ(sink.text, "<uint64-t>42</uint64-t>");
    uint64_t read = 0;
    EXPECT_EQ(xml_read_uint64(&read, sink.text.data(), static_cast<int64_t>(sink.text.size()), 0, nullptr),
              (CodecResult{0, 23}));
    EXPECT_EQ(read, 42u);

    Sink doubles;
    xml_write_double(1.5, &Sink::Write, &doubles, 1, nullptr);
    EXPECT_EQ(doubles.text, "\n    <double>1.500000</double>");
    double value = 0;
    EXPECT_EQ(
        xml_read_double(&value, doubles.text.data(), static_cast<int64_t>(doubles.text.size()), 1, nullptr)
            .status,
        0);
    // Exact comparison is fine here: 1.5 survives the six decimals unchanged.
    EXPECT_EQ(value, 1.5);

    Sink member;
    json_write_int64(-5, &Sink::Write, &member, 0, "n");
    EXPECT_EQ(member.text, "\"n\":-5");

    int64_t signed_value = 0;
    const std::string not_a_number = "<int64-t>abc</int64-t>";
    EXPECT_EQ(xml_read_int64(&signed_value, not_a_number.data(), static_cast<int64_t>(not_a_number.size()), 0,
                             nullptr)
                  .status,
              -1);
    const std::string wrong_name = "<uint32>1</uint32>";
    EXPECT_EQ(
        xml_read_uint64(&read, wrong_name.data(), static_cast<int64_t>(wrong_name.size()), 0, nullptr).status,
        -1);
    const std::string too_long = "<uint64-t>" + std::string(256, '1') + "</uint64-t>";
    EXPECT_EQ(
        xml_read_uint64(&read, too_long.data(), static_cast<int64_t>(too_long.size()), 0, nullptr).status,
        -1);
    const std::string cut = "<uint64-t>12";
    EXPECT_EQ(xml_read_uint64(&read, cut.data(), static_cast<int64_t>(cut.size()), 0, nullptr).status, 1);
}

TEST(EncodingTest, RawValuesAndIndentation) {
    uint32_t value = 0;
    const uint8_t bytes[] = {1, 2, 3, 4, 5};
    EXPECT_EQ(raw_read(&value, 4, bytes, 5, nullptr), (CodecResult{0, 4}));
    // The bytes are copied as they lie in memory, so this expectation holds on a little-endian
    // machine: 1 is the lowest byte.
    EXPECT_EQ(value, 0x04030201u);
    EXPECT_EQ(raw_read(&value, 4, bytes, 3, nullptr), (CodecResult{1, 0}));
    EXPECT_EQ(raw_read(&value, 4, nullptr, 5, nullptr), (CodecResult{-1, 0}));
    // The callback's refusal still reports the four bytes as consumed, unlike the failures above,
    // which count 0.
    EXPECT_EQ(raw_read(&value, 4, bytes, 5, [](const void*) { return -1; }), (CodecResult{-1, 4}));
    EXPECT_EQ(raw_read_xml("<raw>1</raw>", 12, 0, nullptr), (CodecResult{-1, 0}));

    Sink indent;
    // write_indent leaves the newline out of its count, 12 for level 3, while xml_indent_width
    // includes it and gives 13.
    EXPECT_EQ(write_indent(3, &Sink::Write, &indent), 12);
    EXPECT_EQ(indent.text, "\n" + std::string(12, ' '));
    EXPECT_EQ(xml_indent_width(3), 13);

    Sink unsupported;
    EXPECT_EQ(json_write_unsupported(&Sink::Write, &unsupported, 0, nullptr), (CodecResult{0, 14}));
    EXPECT_EQ(unsupported.text, "\"notsupported\"");

    Atom atom;
    Sink empty;
    atom.WriteXml(&Sink::Write, &empty, 0, nullptr);
    atom.WriteJson(&Sink::Write, &empty, 0, "a");
    EXPECT_EQ(empty.text, "<Atom/>\"a\":\"\"");
}

TEST(EncodingTest, EngineStringSinkAppends) {
    vextest::CountingAllocator allocator;
    TEString<char> target(allocator);
    // A length of -1 means up to the NUL, and later writes go behind the text already there.
    EXPECT_EQ(AppendToEStringSink("ab", -1, &target), 2);
    String text = StringFromCString(allocator, "c<d");
    text.WriteXml(&AppendToEStringSink, &target, 0, "X");
    EXPECT_STREQ(target.Data(), "ab<X>c&lt;d</X>");
    allocator.FailAll();
    // Growing by 64 bytes needs memory the allocator now refuses, and the sink reports that by
    // throwing instead of a negative count.
    EXPECT_THROW(AppendToEStringSink(std::string(64, 'x').c_str(), 64, &target), VEXErrorException);
}

}  // namespace
}  // namespace dwc
