/*
 * Checks the two analyzers that turn a mail part into lexicon counts. MailHtmlAnalyzer looks at
 * the start of a part, sends markup to the HTML collector and plain text to a word counter, and
 * keeps both results, so a later part of the other kind does not erase them. MailTextAnalyzer
 * takes its lexicon from a config store, strips tags by its own rules and writes into a block the
 * caller owns. Parts are in-memory files, and results are read back as raw counters or as flat
 * feature vectors.
 */
#include "internal/html/mail_html_analyzer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ap/cfg_file_system.h"
#include "ap/error.h"
#include "ap/packed_file.h"
#include "collector_fixture.h"
#include "internal/html/mail_text_analyzer.h"
#include "lexicon_fixture.h"
#include "memory_file.h"
#include "pack.h"

namespace {

std::shared_ptr<ap::ReadableFileI> Text(const std::string& text) { return std::make_shared<aptest::MemoryFile>(text); }

ap::MailHtmlAnalyzer Analyzer() { return ap::MailHtmlAnalyzer(collectortest::Bases(), nullptr); }

// Sums the three weight bins, so a test can ask whether a word was found without depending on its
// weight.
uint64_t Words(const ap::UrlStats& b) { return b.word_count[0] + b.word_count[1] + b.word_count[2]; }

TEST(MailHtmlAnalyzer, TurnsABlockIntoFifteenNamedFeatures) {
    ap::UrlStats b;
    b.word_count[0] = 2;
    b.word_count[2] = 1;
    b.word_weight[0] = 50;
    b.word_weight[2] = 70;
    b.total = 9;
    b.orgs_lex = 1;
    b.orgs = {4, 8};
    std::vector<double> values;
    ap::MailHtmlAnalyzer::AppendFeatureValues(b, values);
    // Each weight is followed by its average: 50 over 2 words gives 25, 70 over 1 gives 70, and an
    // empty bin gives 0. The 2 is the size of orgs, 0.3 is 3 lexicon words over 10 (one more than
    // total), and the last value is orgs_lex 1 over 3 hits.
    EXPECT_EQ(values, (std::vector<double>{50, 25, 0, 0, 70, 70, 0, 0, 0, 0, 0, 0, 2, 0.3, 1.0 / 3}));

    std::vector<std::string> names;
    ap::MailHtmlAnalyzer::FeatureNames("text", names);
    EXPECT_EQ(names, (std::vector<std::string>{
                         "text words low weight", "text words low weight/cnt", "text words mid weight",
                         "text words mid weight/cnt", "text words hi weight", "text words hi weight/cnt",
                         "text phrases low weight", "text phrases low weight/cnt", "text phrases mid weight",
                         "text phrases mid weight/cnt", "text phrases hi weight", "text phrases hi weight/cnt",
                         "text orgs", "text lex_words/total", "text orgs_lex/(phrases+lex_words)"}));

    values.clear();
    ap::MailHtmlAnalyzer::AppendFeatureValues(ap::UrlStats(), values);
    // An empty block has zero counts to divide by, yet each ratio must come out as 0 and not as
    // NaN.
    EXPECT_EQ(values, std::vector<double>(15, 0.0));
}

TEST(MailHtmlAnalyzer, SendsHtmlToTheCollector) {
    ap::MailHtmlAnalyzer a = Analyzer();
    // The blanks before the first tag must not make the part pass for plain text.
    a.Analyze(Text(" \n\t<p>bank</p><a href=\"http://login.brandx.xq/\">x</a>"));
    EXPECT_EQ(a.GetUrlStatsBlock().word_count[1], 1u);
    EXPECT_EQ(a.GetHtmlStats().a_href_orgs, (ap::CountMap{{5, 1}}));
}

TEST(MailHtmlAnalyzer, CountsPlainTextWordByWord) {
    struct Case {
        const char* text;
        int32_t total;
        uint64_t words;
    };
    // A hyphen ends a word, so the second row counts two. ABC is found once lowered, while the
    // accented capital in the fourth row stays as it is and misses the entry that the fifth row
    // finds.
    const std::vector<Case> cases = {
        {"Phishing, bank.", 2, 1},
        {"hyphen-ated.", 2, 0},
        {"ABC.", 1, 1},
        {"\xc3\x89t\xc3\xa9", 1, 0},  // only A to Z are lowered
        {"\xc3\xa9t\xc3\xa9", 1, 1},
        {"the bank", 2, 1},  // the last word counts though no separator follows
    };
    for (const Case& c : cases) {
        // A fresh analyzer for each row, because one analyzer carries results over from earlier
        // calls.
        ap::MailHtmlAnalyzer a = Analyzer();
        a.Analyze(Text(c.text));
        EXPECT_EQ(a.GetUrlStatsBlock().total, c.total) << c.text;
        EXPECT_EQ(Words(a.GetUrlStatsBlock()), c.words) << c.text;
    }
}

TEST(MailHtmlAnalyzer, BlankPartsGiveTheEmptyRecords) {
    ap::MailHtmlAnalyzer a = Analyzer();
    a.Analyze(Text(" \t\r\n "));
    std::vector<double> values;
    ap::MailHtmlAnalyzer::AppendFeatureValues(a.GetUrlStatsBlock(), values);
    EXPECT_EQ(values, std::vector<double>(15, 0.0));
    EXPECT_EQ(a.GetUrlStatsBlock().total, 0);
    values.clear();
    a.GetHtmlStats().AppendFeatureValues(values);
    EXPECT_EQ(values, std::vector<double>(54, 0.0));
    EXPECT_EQ(a.GetHtmlStats().text_segments, 0u);
}

TEST(MailHtmlAnalyzer, KeepsTheOtherKindAcrossAnalyses) {
    ap::MailHtmlAnalyzer a = Analyzer();
    a.Analyze(Text("<p>bank bank</p><input>"));
    a.Analyze(Text("secure"));
    // The HTML part put its two hits for bank in bin 1, so an empty bin 1 and a single hit in bin
    // 0 prove that the block belongs to the plain part.
    EXPECT_EQ(a.GetUrlStatsBlock().word_count[0], 1u) << "the counter's block comes first";
    EXPECT_EQ(a.GetUrlStatsBlock().word_count[1], 0u);
    EXPECT_EQ(a.GetHtmlStats().input_visible, 1u);
}

std::shared_ptr<ap::CfgFileSystemI> TextLexicon(bool with_lexicon) {
    std::vector<std::pair<std::string, std::string>> entries = {{"cfg.txt", ""}};
    if (with_lexicon) entries.emplace_back("lex_db_w", lextest::Utf32("bank 40 7\nat&t 10 0\n\n"));
    return ap::CreateCfgFileSystem(ap::PackedFile::Open(std::make_shared<aptest::MemoryFile>(aptest::Pack(entries))));
}

TEST(MailTextAnalyzer, StripsHtmlWithItsOwnLexer) {
    const ap::MailTextAnalyzer analyzer(TextLexicon(true));
    struct Case {
        const char* text;
        uint64_t bank;
        int32_t total;  // -1: not checked
    };
    // Inline tags such as b and span leave a word whole, while br cuts it in two. Letter case is
    // kept, so Bank misses. A script tag with an attribute does not hide its text, and a style end
    // tag with a space after the slash does not close the style. An unknown entity ends the word,
    // and each of the two ideographs counts as a word.
    const std::vector<Case> cases = {
        {"<p>bank</p>", 1, 1},
        {"<p>bank", 1, 1},
        {"<p>ba<b>nk</b>", 1, 1},
        {"<p>ba<span class=x>nk", 1, 1},
        {"<p>ba<br>nk", 0, 2},
        {"<p>Bank</p>", 0, 1},
        {"<script>bank</script>", 0, 0},
        {"<SCRIPT>bank</Script >", 0, 0},
        {"<script type=x>bank</script>", 1, -1},
        {"<style>x</ style>bank", 0, 0},
        {"<meta>bank", 0, 0},
        {"<p>b&#97;nk", 1, 1},
        {"<p>x&qqq;bank", 1, 2},
        {"<p>x&foo bar", 0, 2},
        {"<p>x&abcdefghijk bank", 1, 3},
        {"<p>a < b > c", 0, 2},
        {"<abcdefghijklmno>bank", 1, 1},
        {"<abcdefghijklmnop x>bank", 1, 1},
        {"\xe4\xb8\xad\xe6\x96\x87", 0, 2},
        {"bank, bank", 2, 2},  // plain text
        {"   ", 0, 0},
    };
    for (const Case& c : cases) {
        ap::UrlStats result;
        // A stale value that Analyze must replace: if it only added to the block, each checked
        // total would be off by 99.
        result.total = 99;
        analyzer.Analyze(Text(c.text), result);
        EXPECT_EQ(result.word_count[1], c.bank) << c.text;
        if (c.total >= 0) EXPECT_EQ(result.total, c.total) << c.text;
    }
    ap::UrlStats att;
    // The decoded ampersand has to stay inside the word, or the text would not match the lexicon's
    // at&t. Weight 10 lands in bin 0, whereas bank with 40 lands in bin 1.
    analyzer.Analyze(Text("<p>at&amp;t</p>"), att);
    EXPECT_EQ(att.word_count[0], 1u) << "one word of four characters";
}

TEST(MailTextAnalyzer, NeedsItsLexicon) {
    try {
        // The missing entry must be reported while the analyzer is being built, not at the first
        // Analyze.
        ap::MailTextAnalyzer analyzer(TextLexicon(false));
        FAIL() << "made without a lexicon";
    } catch (const ap::Error& e) {
        EXPECT_STREQ(e.what(), "null readable file");
    }
}

}  // namespace
