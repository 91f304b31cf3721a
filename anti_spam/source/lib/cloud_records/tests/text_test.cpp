// The XML-like and JSON-like forms: the layouts byte for byte, their counts, escaping, and what
// reads back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud_records/BaseItem.h"
#include "cloud_records/Packet.h"
#include "record_test_support.h"
#include "testing/engine/counting_allocator.h"

namespace dwc {
namespace {

// Reads from a copy with nothing after the text, so that a read past the length shows.
template <typename T>
CodecResult Read(T& value, const std::string& text, int level = 0, const char* name = nullptr) {
    // A vector has no terminating zero, unlike the string's own buffer. The text's length is
    // therefore the only end the reader can rely on.
    std::vector<char> exact(text.begin(), text.end());
    return value.ReadXml(exact.data(), static_cast<int64_t>(exact.size()), level, name);
}

// A small record with a number, a sequence and a choice nested inside it, so that one text shows
// the indentation of every level.
DaroDSignature Example(const VEXAllocator* alloc) {
    DaroDSignature s(alloc);
    s.SignatureId = 300;
    DaroDSignaturePart& part = s.SignatureElements.EmplaceBack(alloc);
    part.Select(DaroDSignaturePart::kLuaCode);
    part.Get_LuaCode()->Assign("ab", 2);
    return s;
}

TEST(RecordText, TheExampleRecordWritesItsLinesAndDump) {
    vextest::CountingAllocator alloc;
    const DaroDSignature s = Example(alloc);
    int64_t count = 0;
    const std::string xml = testing::Xml(s, 0, nullptr, &count);
    EXPECT_EQ(xml,
              "<DaroDSignature>\n"
              "    <SignatureId>300</SignatureId>\n"
              "    <SignatureElements>\n"
              "        <DaroDSignaturePart>\n"
              "            <LuaCode>ab</LuaCode>\n"
              "        </DaroDSignaturePart>\n"
              "    </SignatureElements>\n"
              "</DaroDSignature>");
    EXPECT_EQ(count, static_cast<int64_t>(xml.size()));
    const std::string json = testing::Json(s, 0, nullptr, &count);
    // The dump is not strict JSON: entries end with a comma even before a closing brace, sequence
    // items stand in braces without names, and the Lua code is replaced by a fixed word. The test
    // pins this layout exactly.
    EXPECT_EQ(json,
              "{\n"
              "    \"SignatureId\":300,\n"
              "    \"SignatureElements\":{\n"
              "        {\n"
              "    \"LuaCode\":\"notsupported\"\n"
              "},\n"
              "    },\n"
              "}");
    EXPECT_EQ(count, static_cast<int64_t>(json.size()));

    DaroDSignature back(alloc);
    // The reported count must equal the full length, which proves that the closing tag was
    // consumed too.
    EXPECT_EQ(Read(back, xml), (CodecResult{0, static_cast<int64_t>(xml.size())}));
    EXPECT_TRUE(back == s);

    const CC_PQM2HashesHDR header(3, 0, 3);
    const std::string lines = testing::Xml(header, 0, nullptr, &count);
    EXPECT_EQ(lines, "<CC_PQM2HashesHDR>\n    <nh>3</nh>\n    <flags>0</flags>\n    <nh_real>3</nh_real>\n</CC_PQM2HashesHDR>");
    EXPECT_EQ(count, static_cast<int64_t>(lines.size()));
}

TEST(RecordText, DigestSequencesAreWrittenButNotRead) {
    vextest::CountingAllocator alloc;
    SequenceOF<RAW_MD5Signature> digests(alloc);
    RAW_MD5Signature digest;
    // The first byte needs a named escape and the other fifteen are zero, so both kinds of escape
    // appear in one digest.
    digest.bytes[0] = '<';
    digests.PushBack(digest);
    int64_t count = 0;
    EXPECT_EQ(testing::Json(digests, 0, nullptr, &count), "{\n    \"RAW_MD5Signature\":\"notsupported\",\n}");
    // 2 for the brace and line break, 4 spaces, 18 for the quoted name, 1 colon, 14 for the quoted
    // word, 1 comma, 1 line break and 1 brace make 42.
    EXPECT_EQ(count, 42);
    const std::string xml = testing::Xml(digests, 0, nullptr, &count);
    std::string zeros;
    for (int i = 0; i < 15; ++i) {
        zeros += "&#x00;";
    }
    EXPECT_EQ(xml, "<SequenceOF>\n    <RAW_MD5Signature>&lt;" + zeros + "</RAW_MD5Signature>\n</SequenceOF>");
    EXPECT_EQ(count, static_cast<int64_t>(xml.size()));
}

TEST(RecordText, DigestSequencesReadOnlyWhenEmpty) {
    vextest::CountingAllocator alloc;
    SequenceOF<RAW_MD5Signature> digests(alloc);
    digests.PushBack(RAW_MD5Signature{});
    const std::string written = testing::Xml(digests);
    EXPECT_EQ(Read(digests, written).status, -1);
    // With no items there is no digest to read, so the same type succeeds. The opening tag takes
    // 12 bytes and the closing one 13, hence 25.
    EXPECT_EQ(Read(digests, "<SequenceOF></SequenceOF>"), (CodecResult{0, 25}));
    // The digest added above must be gone, so a successful read replaces the old contents instead
    // of adding to them.
    EXPECT_EQ(digests.size(), 0);
}

TEST(RecordText, EscapesAndNumberLimits) {
    vextest::CountingAllocator alloc;
    const String text(alloc, "<&\x01");
    const std::string xml = testing::Xml(text);
    EXPECT_EQ(xml, "<String>&lt;&amp;&#x01;</String>");
    String back(alloc);
    EXPECT_EQ(Read(back, xml).status, 0);
    // Reading undoes the named escapes but keeps a numeric one as literal text. Byte 0x01
    // therefore comes back as the six characters "&#x01;", and this string does not survive the
    // trip unchanged.
    EXPECT_EQ(std::string(back.Text(), back.Length()), "<&&#x01;");
    // In the dump a quote becomes \x22, while the backslash is written as it is.
    EXPECT_EQ(testing::Json(String(alloc, "a\"b\\")), "\"a\\x22b\\\"");

    SequenceOF<uint64_t> numbers(alloc);
    // The value is 7 in both cases and only the leading zeros differ, so the limit shown is on the
    // number of digits, not on the value: 254 zeros and a 7 are read, one zero more is refused.
    for (size_t digits : {255u, 256u}) {
        const std::string element = "<SequenceOF>\n    <uint64-t>" + std::string(digits - 1, '0') + "7</uint64-t>\n</SequenceOF>";
        const CodecResult r = Read(numbers, element);
        EXPECT_EQ(r.status, digits == 255 ? 0 : -1) << digits;
        if (r.status == 0) {
            // An assertion that stops the test, because the next line indexes the item.
            ASSERT_EQ(numbers.size(), 1);
            EXPECT_EQ(numbers[0], 7u);
        }
    }
}

TEST(RecordText, AlternativesAreChosenByTheirWholeName) {
    vextest::CountingAllocator alloc;
    CC_Request2Item blobs(alloc);
    blobs.Select(11);
    CC_Request2Item read(alloc);
    // Checks the number chosen as well as the status, since a reader that matched the wrong name
    // could still succeed.
    ASSERT_EQ(Read(read, testing::Xml(blobs)).status, 0);
    EXPECT_EQ(read.Selector(), 11);

    // The same rule one level further down: the packet's alternative and the item inside its
    // sequence are both found by name.
    CC_Packet packet(alloc);
    packet.Select(CC_Packet::kRequest2);
    CC_Request2Item& item = packet.Get_request2()->EmplaceBack(alloc.get());
    item.Select(10);
    *item.Get_pqm2protocol_version() = 2;
    CC_Packet back(alloc);
    ASSERT_EQ(Read(back, testing::Xml(packet)).status, 0);
    EXPECT_EQ(back.Selector(), CC_Packet::kRequest2);
    EXPECT_TRUE(back == packet);
}

// The values are left at their defaults, so it is the type of the field or alternative that makes
// the reader refuse, not what was put in it.
TEST(RecordText, MapsAndFixedBlocksAreNotRead) {
    vextest::CountingAllocator alloc;
    CC_Notify notify(alloc);
    EXPECT_EQ(Read(notify, testing::Xml(notify)).status, -1);
    CC_Request request(alloc);
    EXPECT_EQ(Read(request, testing::Xml(request)).status, -1);
    CC_Response2Item answers(alloc);
    answers.Select(CC_Response2Item::kAnswerStrings);
    EXPECT_EQ(Read(answers, testing::Xml(answers)).status, -1);
}

TEST(RecordText, EmptyValuesReadBackAtEveryLevel) {
    vextest::CountingAllocator alloc;
    // Indentation depends on the level, and the reader must be given the level the text was
    // written with.
    for (int level : {0, 1, 3}) {
        SequenceOF<String> empty(alloc);
        SequenceOF<String> sequence(alloc);
        // The targets start out filled, so a reader that accepted the empty form without clearing
        // them would be caught.
        sequence.PushBack(String(alloc, "left"));
        const std::string written = testing::Xml(empty, level);
        EXPECT_EQ(Read(sequence, written, level), (CodecResult{0, static_cast<int64_t>(written.size())})) << level;
        EXPECT_EQ(sequence.size(), 0);

        BaseItem none(alloc);
        BaseItem item(alloc);
        item.Select(BaseItem::kDaroD);
        const std::string choice = testing::Xml(none, level);
        EXPECT_EQ(Read(item, choice, level), (CodecResult{0, static_cast<int64_t>(choice.size())})) << level;
        EXPECT_TRUE(item.IsEmpty());
    }
}

TEST(RecordText, TheConfigurationFileFormReadsBack) {
    vextest::CountingAllocator alloc;
    BaseItem config(alloc);
    config.Select(BaseItem::kClientConfig);
    ClientConfigItem& servers = config.Get_ClientConfig()->EmplaceBack(alloc.get());
    servers.Select(ClientConfigItem::kTransportServers);
    servers.Get_Transport_Servers()->EmplaceBack(alloc.get(), "rt.example", -1, 443);
    ClientConfigItem& version = config.Get_ClientConfig()->EmplaceBack(alloc.get());
    version.Select(ClientConfigItem::kEngineVersionWithBuild);
    *version.Get_EngineVersionWithBuild() = VersionInfoWithBuild(6, 1, 1, 27);
    const std::string text = testing::Xml(config);
    BaseItem back(alloc);
    EXPECT_EQ(Read(back, text), (CodecResult{0, static_cast<int64_t>(text.size())}));
    EXPECT_TRUE(back == config);
    // The name EngineVersion is the beginning of EngineVersionWithBuild, so comparing only a
    // prefix could choose the wrong alternative.
    EXPECT_EQ(back.Get_ClientConfig()->data()[1].Selector(), 17) << "EngineVersionWithBuild is not EngineVersion";

    // Cut anywhere, the text never completes, and it is never read past its end.
    for (size_t cut = 0; cut < text.size(); cut += 7) {
        // A fresh value for each cut keeps one partial read from affecting the next. The cut at 0
        // also covers an empty text.
        BaseItem partial(alloc);
        EXPECT_NE(Read(partial, text.substr(0, cut)).status, 0) << cut;
    }
}

}  // namespace
}  // namespace dwc
