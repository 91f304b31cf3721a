#include "internal/url/url_db.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

#include "ap/cfg_file_system.h"
#include "ap/packed_file.h"
#include "ap/settings.h"
#include "memory_file.h"
#include "trace_recorder.h"
#include "url_fixtures.h"

namespace {

using ap::url::UrlDB;
using urltest::Failure;
using urltest::Load;

uint32_t Tld(const UrlDB& db, const std::string& name) {
    return ap::url::FindTld(db.tldImage(), name.data(), name.data() + name.size());
}

// The pattern value of a text in the pattern image.
uint32_t Pattern(const UrlDB& db, const std::string& text) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    return static_cast<uint32_t>(ap::url::flat::Lookup(db.patternImage()->data(), p, p + text.size()));
}

ap::url::AnalyzeResult AnalyzeLink(const UrlDB& db, const std::string& link) {
    ap::url::ParsedUrl parsed = ap::url::ParseUrl(link);
    ap::url::CheckIpv4Host(parsed);
    return db.analyze(parsed);
}

TEST(UrlDbLoad, PublicSuffixNamesLoadWithTheirOrdinals) {
    const std::string& tlds = urltest::PublicSuffixTlds();
    const UrlDB db = Load(tlds, "");
    std::istringstream lines(tlds);
    std::string line;
    uint32_t ordinal = 0;
    while (std::getline(lines, line) && line != "co.uk") ++ordinal;
    EXPECT_EQ(Tld(db, "co.uk"), ordinal + 1);
    EXPECT_EQ(Tld(db, "co.u"), 0u);
    EXPECT_EQ(Tld(db, "co.ukx"), 0u);
}

TEST(UrlDbLoad, TldLines) {
    const UrlDB db = Load("# first\n\nco.uk:1\ncom  \t#comment\nnet:Ab\n", "");
    EXPECT_EQ(Tld(db, "co.uk"), 0x01000002u) << "the comment line takes ordinal 1";
    EXPECT_EQ(Tld(db, "com"), 3u);
    EXPECT_EQ(Tld(db, "net"), 0xAB000004u);

    const UrlDB reversed = Load("co.uk\n", "", true);
    const std::string name = "co.uk";
    EXPECT_EQ(ap::url::FindTldReversed(reversed.tldImage(), name.data(), name.data() + name.size()), 1u);
    EXPECT_EQ(Tld(reversed, "ku.oc"), 1u);

    const struct {
        const char* tlds;
        const char* message;
    } errors[] = {
        {"com \n", "Error parsing tlds_v5 on line 1 at 3 ' '"},
        {"com:\n", "Error parsing tlds_v5 on line 1 at 3 ':'"},
        {"\nco_m\n", "Error parsing tlds_v5 on line 2 at 2 '_m'"},
        {"com:123456789\n", "Error parsing tlds_v5 on line 1 at 3 ':123456789'"},
        {"com\r\n", "Error parsing tlds_v5 on line 1 at 3 '\r'"},
    };
    for (const auto& e : errors) EXPECT_EQ(Failure([&] { Load(e.tlds, ""); }), e.message) << e.tlds;
}

TEST(UrlDbLoad, PatternValuesAndLinks) {
    ap::PublishSettings(std::make_shared<const ap::Settings>());
    const UrlDB db = Load("com\nnet\n",
                          "a.b:1:com\nabc:2:com\nabcd:3:com\nabcdef:4:com:00000002\nabcde:5:com,net+2B:00000002\n"
                          "\nbr-x:6:com:08000000\nbr.x:7:net\n");
    EXPECT_EQ(Pattern(db, "a.b"), 0x03000001u) << "punctuated, and short";
    EXPECT_EQ(Pattern(db, "abc"), 0x02000002u);
    EXPECT_EQ(Pattern(db, "abcd"), 3u);
    EXPECT_EQ(Pattern(db, "abcdef"), 4u);
    EXPECT_EQ(Pattern(db, "abcde"), 0x02000005u);
    EXPECT_EQ(Pattern(db, "br.x"), 0x09000006u) << "\"-\" is searched as \".\"; the second line never matches";
    ASSERT_EQ(db.records().size(), 7u);
    const auto& r = db.records()[4];
    EXPECT_EQ(db.pool().substr(r.poolBegin, r.poolEnd - r.poolBegin), "abcde");
    EXPECT_EQ(r.id, 5u);
    ASSERT_EQ(r.linksEnd - r.linksBegin, 2u);
    EXPECT_EQ(db.links()[r.linksBegin].tldValue, 1u);
    EXPECT_EQ(db.links()[r.linksBegin].itemValue, 5u);
    EXPECT_EQ(db.links()[r.linksBegin + 1].tldValue, 2u);
    EXPECT_EQ(db.links()[r.linksBegin + 1].itemValue, 0x2Bu);
}

TEST(UrlDbLoad, UnknownTldIsTracedAndKept) {
    aptest::TraceRecorder trace;
    const UrlDB db = Load("com\n", "x:1:\n");
    ASSERT_EQ(db.links().size(), 1u);
    EXPECT_EQ(db.links()[0].tldValue, 0u);
    EXPECT_EQ(db.links()[0].itemValue, 1u);
    EXPECT_EQ(trace.lines(), std::vector<std::string>{"1URL DB: Unknown TLD "});
}

TEST(UrlDbLoad, Errors) {
    EXPECT_EQ(Failure([] { Load("com\n", "\nabc:1\n"); }), "Error parsing pats_v5 on line 2");
    auto entries = std::make_shared<aptest::MemoryEntries>();
    entries->Put("tlds_v5", "com\n");
    UrlDB db;
    EXPECT_EQ(Failure([&] { db.LoadPatsV5(*entries, false); }), "Failed to create ReadableFile");
    const auto container = ap::PackedFile::Open(std::make_shared<aptest::MemoryFile>(aptest::Pack({{"tlds_v5", "com\n"}})));
    EXPECT_EQ(Failure([&] { db.LoadPatsV5(*container, false); }), "Failed to create ReadableFile");
}

TEST(UrlDbLoad, RefusesAPatternImagePast8MiB) {
    std::mt19937 rng(5);
    std::string pats;
    for (int i = 0; i < 40000; ++i) {
        std::string p;
        for (int k = 0; k < 20; ++k) p += static_cast<char>('a' + rng() % 26);
        pats += p + ":1:\n";
    }
    EXPECT_EQ(Failure([&] { Load("com\n", pats); }), "URL DB: automaton image exceeds 8 MiB");
}

class UrlAnalysis : public ::testing::Test {
protected:
    void SetUp() override { ap::PublishSettings(std::make_shared<const ap::Settings>()); }
    void TearDown() override { ap::PublishSettings(std::make_shared<const ap::Settings>()); }
};

TEST_F(UrlAnalysis, WorkedExample) {
    const UrlDB db = Load(urltest::kExampleTlds, urltest::kExamplePats);
    for (const char* white : {"http://brandx.xq/", "http://login.brandx.xq/", "HTTP://BrandX.XQ."}) {
        const auto r = AnalyzeLink(db, white);
        EXPECT_EQ(r.rating, 1.0f) << white;
        EXPECT_EQ(r.whiteId, 5) << white;
    }
    const auto scored = AnalyzeLink(db, "http://brandx.xq.other.qq/");
    ASSERT_EQ(scored.scores.size(), 1u);
    EXPECT_NEAR(scored.scores[0].first, 1.15, 1e-6);
    EXPECT_EQ(scored.scores[0].second, 5);
    EXPECT_NEAR(scored.rating, -1.15, 1e-6);
    EXPECT_EQ(AnalyzeLink(db, "http://brandx-login.qq/").rating, 0.0f);
    const auto in_path = AnalyzeLink(db, "http://host/brandx.xq/");
    EXPECT_LT(in_path.rating, 0.0f);
    EXPECT_EQ(in_path.whiteId, 0);

    const UrlDB at_start = Load(urltest::kExampleTlds, "brandx:5:xq:20000000\n");
    EXPECT_EQ(AnalyzeLink(at_start, "http://login.brandx.xq/").rating, 0.0f);
    EXPECT_EQ(AnalyzeLink(at_start, "http://brandx.xq/").rating, 1.0f);
}

TEST_F(UrlAnalysis, HostMixImageLinksAndEscapes) {
    const UrlDB db = Load(urltest::kExampleTlds, urltest::kExamplePats);
    const struct {
        const char* link;
        float hostMix;
        uint8_t imageLink;
    } cases[] = {
        {"", -1.0f, 0},
        {"http://@/x.gif", -1.0f, 1},
        {"http://www1x2/", 2.0f, 0},
        {"http://w1/", 1.0f, 0},
        {"http://www/", -1.0f, 0},
        {"http://a.b.c.d.e.f/", 2.0f, 0},
        {"http://h/a/IMG.JPEG", 0.0f, 1},
        {"http://h/a/img.jpeg?x", 0.0f, 0},
        {"http://h.jpeg", 0.0f, 0},
    };
    for (const auto& c : cases) {
        const auto r = AnalyzeLink(db, c.link);
        EXPECT_EQ(r.hostMix, c.hostMix) << c.link;
        EXPECT_EQ(r.imageLink, c.imageLink) << c.link;
    }
    // %41 decodes to "a", so the pattern is found in the host; an unfinished escape stays "%4".
    EXPECT_EQ(AnalyzeLink(db, "http://br%41ndx.xq/").whiteId, 5);
    auto loose = std::make_shared<ap::Settings>();
    loose->url_force_exact_matching_threshold = 0;
    ap::PublishSettings(loose);
    const UrlDB pct = Load("xq\n", "%4:1::08000000\n.4:2::08000000\n");
    const auto r = AnalyzeLink(pct, "http://h/%4");
    ASSERT_EQ(r.scores.size(), 1u) << "only the token text \".4\" matches";
    EXPECT_NEAR(r.scores[0].first, 1.0 - 0.1 - 0.23, 1e-6) << "N keeps \"%4\", so the text is not exact";
    EXPECT_EQ(r.scores[0].second, 2);
}

TEST_F(UrlAnalysis, SettingsReachTheAnalysis) {
    const std::string pats = "brandx:5:xq:08000000\n";
    const auto score = [&](const std::string& cfg) {
        std::vector<std::pair<std::string, std::string>> entries = {
            {"tlds_v5", urltest::kExampleTlds}, {"pats_v5", pats}, {"cfg.txt", cfg}};
        const auto store = ap::CreateCfgFileSystem(
            ap::PackedFile::Open(std::make_shared<aptest::MemoryFile>(aptest::Pack(entries))));
        UrlDB db;
        db.LoadPatsV5(*store, false);
        const auto r = AnalyzeLink(db, "http://brandx/");
        EXPECT_EQ(r.scores.size(), 1u);
        return r.scores.empty() ? 0.0f : r.scores[0].first;
    };
    const float by_default = score("");
    const float lowered = score("2.2.URLSettings::Detector::NoSuffixPenalty=0.5;");
    EXPECT_NEAR(by_default - lowered, 0.27, 1e-6);
}

TEST_F(UrlAnalysis, WhiteListMode) {
    const UrlDB db = Load(urltest::kExampleTlds, "abc:1:qq\nbrandx:5:xq\nzed:7:xq\n", true);
    EXPECT_EQ(Failure([&] { AnalyzeLink(db, "http://brandx.xq/"); }),
              "Database loaded in the mode that doesn't allow general analyze()!");
    const auto white = [&](const std::string& link) {
        ap::url::ParsedUrl parsed = ap::url::ParseUrl(link);
        ap::url::CheckIpv4Host(parsed);
        return db.analyzeWhite(parsed);
    };
    EXPECT_EQ(white("http://login.brandx.xq/").rating, 1.0f);
    EXPECT_EQ(white("http://login.brandx.xq/").whiteId, 5);
    EXPECT_EQ(white("http://brandx.qq/").rating, 0.0f) << "the pattern is not listed under qq";
    EXPECT_EQ(white("http://xq/").rating, 0.0f);
    EXPECT_EQ(white("http://-brandx.xq/").rating, 0.0f) << "not a well-formed name";
    EXPECT_EQ(white("http://a..brandx.xq/").rating, 0.0f);
}

}  // namespace
