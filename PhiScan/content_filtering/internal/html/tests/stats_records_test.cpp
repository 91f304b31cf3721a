/*
 * Checks the records that gather a message's statistics and the helpers around them. Lexicon
 * blocks are merged into one another, URL verdicts and logo hits are folded into MailStats, and
 * the organisations found by each source are combined into one count map from which the top one is
 * chosen. The last tests cover resetting a check result from the published settings, which are
 * shared by the whole process, and appending a count map to a flat organisation table.
 */
#include "internal/html/mail_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ap/cfg_file_system.h"
#include "memory_entries.h"

namespace {

// The counters hold different non-zero values where it matters, so a field that is skipped or
// mixed up in a merge shows in the sums.
ap::UrlStats Block() {
    ap::UrlStats b;
    b.total = 9;
    b.phrase_words = 2;
    b.word_weight[0] = 10;
    b.word_count[2] = 3;
    b.phrase_weight[1] = 40;
    b.phrase_count[0] = 1;
    b.since_lexeme = 4;
    b.orgs = {3, 7};
    b.orgs_lex = 2;
    b.type_flags = 0x5;
    b.last_flags = 0x4;
    return b;
}

TEST(UrlStats, AddIntoItselfDoublesTheCounters) {
    ap::UrlStats b = Block();
    // Source and target are the same object here, so the merge must not change a field before it
    // has finished reading it, nor upset the set it is walking.
    b += b;
    EXPECT_EQ(b.total, 18);
    EXPECT_EQ(b.phrase_words, 4);
    EXPECT_EQ(b.word_weight[0], 20);
    EXPECT_EQ(b.word_count[2], 6u);
    EXPECT_EQ(b.phrase_weight[1], 80);
    EXPECT_EQ(b.phrase_count[0], 2u);
    EXPECT_EQ(b.orgs_lex, 4);
    EXPECT_EQ(b.orgs, (std::set<int32_t>{3, 7}));
    // since_lexeme and last_flags describe the current position, not a sum, so the left side keeps
    // its own. HitCount is 6 words plus 2 phrases.
    EXPECT_EQ(b.since_lexeme, 4);
    EXPECT_EQ(b.last_flags, 0x4u);
    EXPECT_EQ(b.HitCount(), 8);

    ap::UrlStats other;
    other.orgs = {9};
    other.type_flags = 0x10;
    other.since_lexeme = 100;
    other.last_flags = 0x10;
    b.Add(other);
    EXPECT_EQ(b.orgs, (std::set<int32_t>{3, 7, 9}));
    // Type flags are joined bit by bit: 0x5 with 0x10 gives 0x15.
    EXPECT_EQ(b.type_flags, 0x15u);
    EXPECT_EQ(b.since_lexeme, 4);
    EXPECT_EQ(b.last_flags, 0x4u);
}

TEST(UrlStats, HitCountTakesEachCountAs32Bits) {
    ap::UrlStats b;
    b.word_count[0] = (1ull << 32) + 2;
    b.phrase_count[2] = 5;
    // The first count is cut to its low 32 bits, which leaves 2, and 2 + 5 is 7.
    EXPECT_EQ(b.HitCount(), 7);
}

ap::UrlParts Phishing(float rating, std::set<int64_t> targets = {}) {
    ap::UrlParts p;
    p.patternMatched = 1;
    p.rating = rating;
    p.patternIds = std::move(targets);
    return p;
}

TEST(MailStats, AddUrlResultBinsAndCountsVerdicts) {
    ap::MailStats m;
    m.AddUrlResult(Phishing(0.8f, {4}));
    m.AddUrlResult(Phishing(1.2f, {4, 5}));
    // 1.2000001 is 1.2 in single precision: the next float above it.
    m.AddUrlResult(Phishing(std::nextafter(1.2f, 2.0f)));
    // The middle bin includes its upper bound: 0.8 goes to bin 0, 1.2 to bin 1, and the very next
    // float to bin 2. Each target gains one per URL, so 4 reaches 2.
    EXPECT_EQ(m.phish_count[0], 1u);
    EXPECT_EQ(m.phish_count[1], 1u);
    EXPECT_EQ(m.phish_count[2], 1u);
    EXPECT_EQ(m.phish_weight[2], std::nextafter(1.2f, 2.0f));
    EXPECT_EQ(m.phish_url_targets, (ap::CountMap{{4, 2}, {5, 1}}));

    ap::UrlParts both = Phishing(0.5f);
    both.whiteListed = 1;
    both.whiteId = 11;
    m.AddUrlResult(both);
    // A URL that is both phishing and white-listed counts as phishing only, so the white counters
    // stay untouched.
    EXPECT_EQ(m.white_urls_count, 0);
    EXPECT_TRUE(m.white_url_orgs.empty());

    ap::UrlParts white;
    white.whiteListed = 1;
    white.whiteId = 11;
    white.imageLink = 1;
    m.AddUrlResult(white);
    m.AddUrlResult(ap::UrlParts());
    EXPECT_EQ(m.white_urls_count, 1);
    EXPECT_EQ(m.white_img_urls, 1);
    EXPECT_EQ(m.white_url_orgs, (ap::CountMap{{11, 1}}));
    EXPECT_EQ(m.unknown_urls_count, 1);
    // Three phishing URLs, one with both verdicts, one white and one unknown.
    EXPECT_EQ(m.urls_count, 6);
}

TEST(MailStats, AddUrlResultCountsPublicAddressesAndHostMixing) {
    struct Case {
        const char* host;
        int32_t ip_urls;
    };
    // Private and loopback addresses are left out of the count; the third host is neither.
    for (const Case& c : {Case{"10.1.2.3", 0}, Case{"127.0.0.1", 0}, Case{"198.51.100.7", 1}}) {
        ap::MailStats m;
        ap::UrlParts p;
        p.ipHost = 1;
        p.host = c.host;
        m.AddUrlResult(p);
        EXPECT_EQ(m.ip_urls_count, c.ip_urls) << c.host;
    }
    ap::MailStats m;
    for (const float mix : {0.0f, 0.5f, std::numeric_limits<float>::quiet_NaN(), -1.0f}) {
        ap::UrlParts p;
        p.hostMix = mix;
        m.AddUrlResult(p);
    }
    // Only an exact zero is skipped. NaN and negative values are stored too, so a test for values
    // above zero would lose two of the three.
    ASSERT_EQ(m.garbage_weights.size(), 3u);
    EXPECT_EQ(m.garbage_weights[0], 0.5f);
    EXPECT_TRUE(std::isnan(m.garbage_weights[1]));
    EXPECT_EQ(m.garbage_weights[2], -1.0f);
}

TEST(MailStats, AddLogosKeepsConfidentHitsOfLargeEnoughImages) {
    ap::MailStats m;
    m.AddLogos({100, 100, {{4, 0.95}, {4, 0.92}, {5, 0.9}}});
    m.AddLogos({9, 500, {{6, 0.99}}});
    m.AddLogos({10, 10, {{7, 0.91}}});
    // Both sides of the image must reach 10, so 9 by 500 is dropped and 10 by 10 stays. A score of
    // 0.9 is not enough, which loses logo 5, while repeated hits add up: 0.95 + 0.92 = 1.87.
    ASSERT_EQ(m.logos.size(), 2u);
    EXPECT_DOUBLE_EQ(m.logos[4], 1.87);
    EXPECT_DOUBLE_EQ(m.logos[7], 0.91);
}

TEST(MailStats, TotalOrgsMergesEverySourceAndTopOrgPrefersTheSmallestId) {
    ap::MailStats m;
    EXPECT_EQ(m.TopOrg(), 0u);
    m.white_url_orgs = {{7, 1}};
    m.phish_url_targets = {{7, 1}, {3, 1}};
    m.text_lex.orgs = {3, 9};
    m.attname_lex.orgs = {9};
    m.url_lex.orgs = {9};
    ap::HtmlStats html;
    html.a_href_orgs = {{12, 1}};
    html.img_orgs = {{12, 1}};
    // Each source adds one per organisation: 9 is in three lexicon blocks, 7 is both a white owner
    // and a phishing target. The HTML organisations join only once html_stats is set.
    EXPECT_EQ(m.total_orgs(), (ap::CountMap{{3, 2}, {7, 2}, {9, 3}}));
    m.html_stats = &html;
    EXPECT_EQ(m.total_orgs(), (ap::CountMap{{3, 2}, {7, 2}, {9, 3}, {12, 2}}));
    EXPECT_EQ(m.TopOrg(), 9u);
    m.url_lex.orgs.clear();
    // Without the URL block 9 drops to 2 and ties with 3, 7 and 12, so the smallest id wins.
    EXPECT_EQ(m.TopOrg(), 3u);
}

TEST(InitCheckResult, SetsTheDefaultsAndThePublishedStamp) {
    auto entries = std::make_shared<aptest::MemoryEntries>();
    entries->Put("cfg.txt", "2.2.Settings::db_stamp=20261219;");
    // Creating the file system is what publishes the stamp; nothing else here hands it to
    // InitCheckResult.
    const auto store = ap::CreateCfgFileSystem(entries);
    ap::easy2::CheckerResult r;
    r.silent = false;
    r.phishing = true;
    r.weight = 3.0f;
    r.target = "x";
    r.target_org = 5;
    r.level = 2;
    ap::InitCheckResult(r);
    EXPECT_TRUE(r.silent);
    EXPECT_FALSE(r.phishing);
    EXPECT_EQ(r.weight, 0.0f);
    EXPECT_EQ(r.target, "");
    EXPECT_EQ(r.target_org, 0);
    EXPECT_EQ(r.db_stamp, 20261219u);
    // The level is not among the fields that are reset.
    EXPECT_EQ(r.level, 2);
    // Puts default settings back, as the published ones would otherwise leak into later tests.
    ap::PublishSettings(std::make_shared<const ap::Settings>());
}

TEST(OrgTableAppend, AppendsAnIndexEntryAndTheRecordsInKeyOrder) {
    ap::OrgTable table;
    table.records = {{1, 1}, {2, 1}, {3, 1}};
    table.index = {{0, 3}};
    ap::OrgTableAppend(table, {{9, 1}, {5, 2}});
    ASSERT_EQ(table.index.size(), 2u);
    // The new entry starts at 3, the number of records already there, and covers the 2 appended
    // ones. The map sorts its keys, so 5 comes before 9 although it was given second.
    EXPECT_EQ(table.index[1].first, 3);
    EXPECT_EQ(table.index[1].count, 2);
    ASSERT_EQ(table.records.size(), 5u);
    EXPECT_EQ(table.records[3].org, 5u);
    EXPECT_EQ(table.records[3].count, 2);
    EXPECT_EQ(table.records[4].org, 9u);
    EXPECT_EQ(table.records[4].count, 1);
}

}  // namespace
