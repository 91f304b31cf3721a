// What a session hands out over a base with a filter database: the checksums of a sample and the
// term lists of the service result.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "DIdavo/digest_utils.h"
#include "engine_harness.h"

namespace sessiontest {
namespace {

// Gives two lower-case digits per byte; the cell holds these and the terminating zero that
// snprintf writes. Both checksums and command-line arguments go through here.
std::string Hex(const uint8_t* bytes, size_t n) {
    std::string out;
    char cell[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(cell, sizeof cell, "%02x", bytes[i]);
        out += cell;
    }
    return out;
}

// An independent reckoning of the text checksum: the sample's words lower-cased, less the stop
// words, each followed by a blank, then a line feed, through MD5. The stop words are those of the
// built-in list that the samples hold.
std::string PythonTextChecksum(const std::string& text) {
    // The program is passed to the shell between single quotes, so it must not contain one itself;
    // its Python strings use double quotes for that reason. For the first sample it drops "for"
    // and "the", and hashes "seven words make enough text sample digest " followed by a line feed.
    const std::string program =
        "import hashlib, re, sys\n"
        "stop = {\"for\", \"the\", \"\u0438\"}\n"
        "words = [w for w in re.findall(r\"\\w+\", bytes.fromhex(sys.argv[1]).decode().lower()) if w not in "
        "stop]\n"
        "print(hashlib.md5(\"\".join(w + \" \" for w in words).encode() + b\"\\n\").hexdigest())\n";
    // The text travels as hex digits, so blanks, quotes or non-ASCII bytes in a sample cannot be
    // changed by the shell.
    const std::string command =
        "python3 -c '" + program + "' " + Hex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[128];
    while (pipe != nullptr && fgets(buffer, sizeof buffer, pipe) != nullptr)
        out += buffer;
    // If the pipe cannot be opened the result stays empty, which cannot equal a 32-digit checksum,
    // so the comparison fails instead of passing unnoticed.
    if (pipe != nullptr)
        pclose(pipe);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// One term sits under each of two sibling categories, so that a found term shows by its list and
// its title which category it came from. Both tests start from this layout, and the term list test
// adds a sample to its copy.
vextest::FilterBaseLayout Layout() {
    vextest::FilterBaseLayout layout;
    layout.categories = {{"spam", 40, 95, false, "Spam"},
                         {"spam/recent", 40, 95, false, "Spam/Recent Terms"},
                         {"spam/offers", 40, 95, false, "Spam/Offers"}};
    layout.terms = {{"spam/offers", "cheap pills", 0x0F30, 120}, {"spam/recent", "hot deal", 0x0F30, 120}};
    return layout;
}

TEST(ServiceResult, ChecksumsOfASampleAreThoseOfItsNormalisedWords) {
    EngineHarness h;
    ASSERT_EQ(h.OpenFilterBase("function Interpret(ctx) end", Layout()), 0);
    Session s(h);
    ASSERT_EQ(s.code(), 0);
    // The English sample keeps seven of its nine words. The Russian one keeps nine of ten and
    // begins with a capital, so it also needs lower-casing beyond ASCII.
    for (const std::string sample :
         {std::string("Seven Words Make enough text for the sample digest"),
          // "Сегодня утром ... парка" in UTF-8; "и" is a stop word.
          std::string("\xd0\xa1\xd0\xb5\xd0\xb3\xd0\xbe\xd0\xb4\xd0\xbd\xd1\x8f "
                      "\xd1\x83\xd1\x82\xd1\x80\xd0\xbe\xd0\xbc "
                      "\xd0\xb1\xd0\xbe\xd0\xbb\xd1\x8c\xd1\x88\xd0\xb0\xd1\x8f "
                      "\xd0\xa1\xd0\xbe\xd0\xb1\xd0\xb0\xd0\xba\xd0\xb0 "
                      "\xd1\x82\xd0\xb8\xd1\x85\xd0\xbe "
                      "\xd0\xb3\xd1\x83\xd0\xbb\xd1\x8f\xd0\xbb\xd0\xb0 "
                      "\xd0\xb8 "
                      "\xd1\x81\xd0\xbc\xd0\xbe\xd1\x82\xd1\x80\xd0\xb5\xd0\xbb\xd0\xb0 "
                      "\xd0\xb2\xd0\xbe\xd0\xba\xd1\x80\xd1\x83\xd0\xb3 "
                      "\xd0\xbf\xd0\xb0\xd1\x80\xd0\xba\xd0\xb0")}) {
        ChecksumRecord* items = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(
            h.engine()->SrvGetPQMChecksumsFromSample(
                s.handle(), sample.data(), static_cast<int32_t>(sample.size()), nullptr, 0, &items, &count),
            0)
            << sample;
        ASSERT_EQ(count, 1u) << sample;
        // The checksum comes as raw bytes, 16 of them for MD5, and is turned into hex only for the
        // comparison.
        EXPECT_EQ(items[0].kind, 4);
        EXPECT_EQ(Hex(items[0].checksum, 16), PythonTextChecksum(sample)) << sample;
    }

    ChecksumRecord* items = nullptr;
    // 7 is a marker: a sample with too few words gives code 16, and the count must be set to 0
    // even so. The size argument, also 7, is the length of "too few".
    uint32_t count = 7;
    EXPECT_EQ(h.engine()->SrvGetPQMChecksumsFromSample(s.handle(), "too few", 7, nullptr, 0, &items, &count),
              16);
    EXPECT_EQ(count, 0u);
    // Without a place for the items the call is refused with code 1.
    EXPECT_EQ(h.engine()->SrvGetPQMChecksumsFromSample(s.handle(), "x", 1, nullptr, 0, nullptr, &count), 1);
}

// Rules that run the filter and ask for one kind of term list through the service code.
std::string ServiceRules(int code) {
    // The filter has to run before the rule ends, since its findings fill the lists. For code 67
    // the text reads ctx:SetRegister(18, 67), where 18 is the register and 67 the value that later
    // appears as service_code.
    return "function Interpret(ctx) ctx:CallFilter() ctx:SetRegister(18, " + std::to_string(code) + ") end";
}

// Each case checks the same message over the same filter data, and only the code set by the rules
// differs. Both terms and the sample are therefore there to be found each time, and the lists that
// were not asked for must be empty.
TEST(ServiceResult, TermListsFollowTheServiceCode) {
    const std::string sample = vextest::FilterWords(0, 30);
    vextest::FilterBaseLayout layout = Layout();
    layout.samples = {{"spam/offers", "", sample}};
    layout.sample_texts = true;
    // The terms in one part, the sample alone in the other: extra words would take its text below
    // the similarity that the sample search reports.
    const std::string message =
        "Subject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\nBuy cheap pills, a hot deal.\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\n" +
        sample + "\r\n--b--\r\n";
    EngineCheckOptions options{};
    // Switches the content filter on for this check, which the rules then call through CallFilter.
    options.use_content_filtration = 1;
    options.parse_plain_text = 1;

    struct Case {
        int code;
        std::vector<std::string> recent, other, entity;
    };
    // 67 asks for the terms of the recent category, 69 for the other terms and 68 for the matched
    // sample. In the last case 18 is a code, not the register number: it is passed on as
    // service_code and fills no list.
    const Case cases[] = {
        {67, {"hot deal|Spam/Recent Terms"}, {}, {}},
        {69, {}, {"cheap pills|Spam/Offers"}, {}},
        {68, {}, {}, {"offers|" + sample}},
        {18, {}, {}, {}},
    };
    for (const Case& c : cases) {
        // The code is part of the rule text inside the base, so each case needs a base and a
        // session of its own.
        EngineHarness h;
        ASSERT_EQ(h.OpenFilterBase(ServiceRules(c.code), layout), 0);
        Session s(h);
        ASSERT_EQ(s.code(), 0);
        ASSERT_EQ(s.Check(message, options), 0) << c.code;
        EngineServiceResult* service = nullptr;
        ASSERT_EQ(h.engine()->SrvGetResult(s.handle(), &service), 0);
        EXPECT_EQ(service->service_code, static_cast<uint32_t>(c.code));
        // Joins term and category title into one string, so that a whole list can be compared in
        // one step, order included.
        auto texts = [](const FoundTermRecord* records, uint32_t count) {
            std::vector<std::string> out;
            for (uint32_t i = 0; i < count; ++i)
                out.push_back(std::string(records[i].term) + "|" + records[i].category);
            return out;
        };
        EXPECT_EQ(texts(service->recent_terms, service->recent_term_count), c.recent) << c.code;
        EXPECT_EQ(texts(service->other_terms, service->other_term_count), c.other) << c.code;
        std::vector<std::string> entity;
        for (uint32_t i = 0; i < service->entity_term_count; ++i) {
            const EntityTermRecord& r = service->entity_terms[i];
            // Here the category is the last part of the path, "offers" for "spam/offers", whereas
            // found terms carry the full title "Spam/Offers".
            entity.push_back(std::string(r.category) + "|" + r.term);
            EXPECT_EQ(r.first_id, vextest::CategoryIdOf(layout, "spam/offers"));
            uint8_t digest[16];
            // The keys run parallel to the entity terms: the key at an index is the MD5 of the
            // text at the same index, without its terminating zero.
            md5_buffer(r.term, strlen(r.term), digest);
            EXPECT_EQ(Hex(service->entity_term_keys[i], 16), Hex(digest, 16));
        }
        EXPECT_EQ(entity, c.entity) << c.code;
    }
}

}  // namespace
}  // namespace sessiontest
