/*
 * Runs small HTML snippets through the whole collector and compares the resulting statistics with
 * counts worked out by hand. Most tests go through Collect, which builds a new collector over the
 * shared fixture bases, feeds it the page in one piece, ends the data and copies out the four
 * results, so no count carries over from one snippet to the next. Handlers for frames, images and
 * form URLs are installed by a setup callback that runs before the first byte is parsed. Where a
 * count alone cannot tell why something was skipped, a trace recorder placed ahead of the calls
 * supplies the reason.
 */
#include "ap/html/collector/html_stats_collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ap/cfg_file_system.h"
#include "ap/error.h"
#include "ap/html/collector/collector_limits.h"
#include "ap/packed_file.h"
#include "collector_fixture.h"
#include "pack.h"
#include "trace_recorder.h"

namespace {

using ap::CountMap;
using collectortest::AllOptions;
using collectortest::Collect;
using collectortest::InstantHandler;

// Matches a whole recorded line, with "0" in front of the given text, so part of a line is not
// enough. The recorder keeps what every earlier Collect in its scope wrote; a test that checks
// several lines needs a different text for each.
bool Traced(const aptest::TraceRecorder& recorder, const std::string& line) {
    const auto& lines = recorder.lines();
    return std::find(lines.begin(), lines.end(), "0" + line) != lines.end();
}

TEST(HtmlStatsCollector, CountsTheShapeOfTheText) {
    EXPECT_EQ(Collect("<a href=#x>  </a>   \nword  more <a href=#y> x</a>").stats.start_spaces, 4u);
    // All three newlines count: the lone space between the second and third does not break the
    // run.
    EXPECT_EQ(Collect("a\n\n \nb").stats.empty_lines, 3u);
    EXPECT_EQ(Collect("a" + std::string(10, '\n')).stats.empty_lines, 0u);
    // The step from 1 to 2 lies at exactly 1800 characters. Dividing by 1000 would give 1 for both
    // lengths and rounding to the nearest would give 2 for both, so either change to the formula
    // fails here.
    EXPECT_EQ(Collect(std::string(1799, 'x')).stats.size_in_kchars, 1u);
    EXPECT_EQ(Collect(std::string(1800, 'x')).stats.size_in_kchars, 2u);

    std::string escapes;
    for (int i = 0; i < 20; ++i) escapes += "%41";
    // Both strings carry the same twenty escapes, 60 characters in all; only the plain text in
    // front grows, from 9 to 19. The flag therefore cannot rest on the number of escapes alone.
    EXPECT_EQ(Collect("<script>s=\"" + std::string(9, 'q') + escapes + "\"</script>").stats.obfuscated_js, 1);
    EXPECT_EQ(Collect("<script>s=\"" + std::string(19, 'q') + escapes + "\"</script>").stats.obfuscated_js, 0);
}

// The lexicon's type bits choose the flag: bank has 0x04 and warn 0x20. The word req has a type
// too, 0x02, but must raise none of the seven flags, which one sum checks together.
TEST(HtmlStatsCollector, TakesLexemeFlagsFromVisibleAndEmbeddedText) {
    const ap::HtmlStats bank = Collect("<p>bank</p>").stats;
    EXPECT_EQ(bank.lex_bank, 1);
    EXPECT_EQ(bank.lex_warn, 0);
    EXPECT_EQ(Collect("<script>s=\"warn \"</script>").stats.lex_warn, 1);
    const ap::HtmlStats req = Collect("<p>req</p>").stats;
    EXPECT_EQ(req.lex_personal + req.lex_bank + req.lex_pay + req.lex_notify + req.lex_warn + req.lex_recommend +
                  req.lex_pity,
              0);
}

// An action is judged against the page's host, page.qq: another host is remote, the same host or a
// relative path is not. A host of a known organisation goes to forms_orgs under its id, and then
// not to forms_remote as well.
TEST(HtmlStatsCollector, CountsFormsByWhereTheyPost) {
    aptest::TraceRecorder recorder;
    EXPECT_EQ(Collect("<form action=\"http://other.qq/post\">").stats.forms_remote, 1u);
    EXPECT_TRUE(Traced(recorder, "remote form found"));
    EXPECT_EQ(Collect("<form action=\"http://page.qq/post\">").stats.forms_remote, 0u);
    EXPECT_EQ(Collect("<form action=\"/post\">").stats.forms_remote, 0u);
    EXPECT_TRUE(Traced(recorder, "non global url form"));

    const ap::HtmlStats known = Collect("<form action=\"http://login.brandx.xq/\">").stats;
    EXPECT_EQ(known.forms_orgs, (CountMap{{5, 1}}));
    EXPECT_EQ(known.forms_remote, 0u);
    EXPECT_TRUE(Traced(recorder, "known org form found"));

    struct Forms : ap::HtmlStatsCollector::FormUrlHandlerI {
        void OnFormUrl(const std::string& url) override { urls.push_back(url); }
        std::vector<std::string> urls;
    };
    // Shared with the collector but held here too, because the list is read after Collect has
    // destroyed the collector.
    const auto forms = std::make_shared<Forms>();
    Collect("<form action='http://a.qq/x'><form action=rel>", AllOptions(), "http://page.qq/",
            [&](ap::HtmlStatsCollector& c) { c.SetFormUrlHandler(forms); });
    // The relative action "rel" is not reported; the handler hears of absolute URLs only.
    EXPECT_EQ(forms->urls, (std::vector<std::string>{"http://a.qq/x"}));

    // A frame's helper has no page host: every foreign-looking action is remote.
    const auto frames = std::make_shared<InstantHandler>("<form action=\"http://page.qq/post\">");
    const ap::HtmlStats framed = Collect("<iframe src=\"http://page.qq/f\"></iframe>", AllOptions(),
                                         "http://page.qq/", [&](ap::HtmlStatsCollector& c) { c.SetFrameHandler(frames); })
                                     .stats;
    // The same action on the page itself gave 0 above; inside the frame it gives 1.
    EXPECT_EQ(framed.forms_remote, 1u);
}

// Each exclusion is paired with a near twin that does count, so a collector that counted nothing
// would fail. The word bank inside bankother.qq is one lexicon hit, while bankshare.qq is dropped
// before its words are looked at. Likewise banner.xq is a known organisation but of category 6,
// and brandx.xq of category 1 is counted.
TEST(HtmlStatsCollector, LeavesShareLinksAndBannersUncounted) {
    aptest::TraceRecorder recorder;
    const collectortest::Result share = Collect("<a href=\"http://bankshare.qq/s\">x</a>");
    EXPECT_TRUE(Traced(recorder, "it is share link http://bankshare.qq/s"));
    EXPECT_EQ(share.urls.HitCount(), 0);
    EXPECT_EQ(Collect("<a href=\"http://bankother.qq/s\">x</a>").urls.HitCount(), 1) << "the same link, not shared";

    EXPECT_TRUE(Collect("<a href=\"http://banner.xq/\">x</a>").stats.a_href_orgs.empty());
    EXPECT_TRUE(Traced(recorder, "it is banners org http://banner.xq/"));
    EXPECT_EQ(Collect("<a href=\"http://brandx.xq/\">x</a>").stats.a_href_orgs, (CountMap{{5, 1}}));
}

TEST(HtmlStatsCollector, ParsesRefreshesToInlineText) {
    // REFRESH in capitals is accepted, and the '>' signs inside the quoted value do not end the
    // tag. What follows "data:text/html," is parsed as a page of its own, which is how bank
    // becomes visible text.
    const collectortest::Result refresh =
        Collect("<meta http-equiv=REFRESH content=\"0;URL=data:text/html,<p>bank</p>\">");
    EXPECT_EQ(refresh.stats.html_in_js, 1);
    EXPECT_EQ(refresh.text.word_count[1], 1u);
    // Each variant breaks one condition: a space before URL, another media type, another
    // http-equiv. The hit count must be 0 as well, since the value then stays an attribute and
    // none of it is text.
    for (const char* html : {"<meta http-equiv=refresh content=\"0; URL=data:text/html,<p>bank</p>\">",
                             "<meta http-equiv=refresh content=\"0;URL=data:image/png;x,<p>bank</p>\">",
                             "<meta http-equiv=expires content=\"0;URL=data:text/html,<p>bank</p>\">"}) {
        const collectortest::Result r = Collect(html);
        EXPECT_EQ(r.stats.html_in_js, 0) << html;
        EXPECT_EQ(r.text.HitCount(), 0) << html;
    }

    EXPECT_EQ(Collect("<applet archive=\"http://x.qq/a.jar\" codebase=\"http://login.brandx.xq/\">").stats.applet_refs,
              1u);
    EXPECT_EQ(Collect("<applet archive=a.jar codebase=\"http://x.qq/\">").stats.applet_refs, 2u);
}

TEST(HtmlStatsCollector, TagHandlersMoveTheirFields) {
    struct Case {
        const char* html;
        // A pointer to member lets each row name the counter it checks; only uint32_t fields of
        // HtmlStats fit.
        uint32_t ap::HtmlStats::*field;
        uint32_t value;
    };
    // Some rows work as pairs. An image directly before a form counts, an intervening area or
    // script keeps it counted, and a p between them clears it. A password input is also a visible
    // one, and so is an input without a type, but a hidden one is not. The host brandx.xq.other.qq
    // is a phish link because it holds an organisation's host name inside a foreign one. Two style
    // attributes on one form count twice.
    const std::vector<Case> cases = {
        {"<a href=\"#top\">x</a>", &ap::HtmlStats::a_href_self, 1},
        {"<a href=\"http://brandx.xq.other.qq/\">x</a>", &ap::HtmlStats::a_href_phish, 1},
        {"<area href=\"http://brandx.xq.other.qq/\">", &ap::HtmlStats::a_href_phish, 1},
        {"<a href=\"http://198.51.100.7/\">x</a>", &ap::HtmlStats::a_href_ips, 1},
        {"<img src=\"http://198.51.100.7/i.png\">", &ap::HtmlStats::img_src_ips, 1},
        {"<img src=x.png><form action=/p>", &ap::HtmlStats::img_before_form, 1},
        {"<img src=x.png><p><form action=/p>", &ap::HtmlStats::img_before_form, 0},
        {"<img src=x.png><area href=#><form action=/p>", &ap::HtmlStats::img_before_form, 1},
        {"<img src=x.png><script></script><form action=/p>", &ap::HtmlStats::img_before_form, 1},
        {"<input>", &ap::HtmlStats::input_visible, 1},
        {"<input type=\"Password\">", &ap::HtmlStats::input_password, 1},
        {"<input type=\"Password\">", &ap::HtmlStats::input_visible, 1},
        {"<input type=HIDDEN>", &ap::HtmlStats::input_visible, 0},
        {"<p>bank<input type=text>", &ap::HtmlStats::lex_near_input_left, 1},
        {"<select><option>brandx<option>bank</select>", &ap::HtmlStats::orgs_lex_in_select, 1},
        {"<select><option>brandx<option>bank</select>", &ap::HtmlStats::lexemes_in_select, 1},
        {"<title>brandx</title>", &ap::HtmlStats::orgs_in_title, 1},
        {"<TITLE>brandx</TITLE>", &ap::HtmlStats::orgs_in_title, 0},
        {"<script src=x></script><script></script>", &ap::HtmlStats::scripts_blocks, 2},
        {"<img src=x style=\"position:absolute\">", &ap::HtmlStats::img_position, 1},
        {"<form style='POSITION:fixed' action=/p style='position:x'>", &ap::HtmlStats::form_position, 2},
        {"<div oncontextmenu=x ondragstart=y onselectstart=z>", &ap::HtmlStats::attr_oncontext, 1},
        {"<body ondragstart=y>", &ap::HtmlStats::attr_ondragstart, 1},
        {"<img onselectstart=z>", &ap::HtmlStats::attr_onselectstart, 1},
    };
    // The member access c.field binds tighter than the .* operator, so the pointer is applied to
    // the stats of a page collected for this row alone.
    for (const Case& c : cases) EXPECT_EQ(Collect(c.html).stats.*c.field, c.value) << c.html;

    // A copy with a single option changed, so a count that drops to 0 can be blamed on
    // extended_stats.
    ap::WebCollectorOptions plain = AllOptions();
    plain.extended_stats = 0;
    EXPECT_EQ(Collect("<img src=x style=\"position:absolute\">", plain).stats.img_position, 0u);
    EXPECT_EQ(Collect("<div oncontextmenu=x>", plain).stats.attr_oncontext, 0u);
    EXPECT_EQ(Collect("<map>").stats.img_map, 1);
    EXPECT_EQ(Collect("<map>", plain).stats.img_map, 0);
    EXPECT_EQ(Collect("<select><option>brandx<option>bank</select>").stats.select_orgs, (CountMap{{5, 1}}));
}

TEST(HtmlStatsCollector, RequestsImagesResolvedAgainstThePage) {
    const auto ocr = std::make_shared<InstantHandler>("secret bank ");
    auto with_ocr = [&](ap::HtmlStatsCollector& c) { c.SetOcrHandler(ocr); };
    const collectortest::Result r =
        Collect("<img src=\"x.png\"><img src=\"http://o.qq/y.png\">", AllOptions(), "http://h/dir/page.html", with_ocr);
    // The relative name replaces the last path segment, page.html, and keeps /dir/; the absolute
    // URL passes unchanged.
    EXPECT_EQ(ocr->urls, (std::vector<std::string>{"http://h/dir/x.png", "http://o.qq/y.png"}));
    // The handler gives the same words for each request, so two images make two hits of bank.
    EXPECT_EQ(r.embedded.word_count[1], 2u) << "image text counts bank, not the typed secret";
    EXPECT_EQ(r.embedded.word_count[2], 0u);

    // The splitter cannot hold this port: the image is skipped and the page goes on.
    ocr->urls.clear();
    const collectortest::Result port =
        Collect("<img src=\"x.png\"><p>bank</p>", AllOptions(), "http://h:40000/p", with_ocr);
    EXPECT_TRUE(ocr->urls.empty());
    EXPECT_EQ(port.text.word_count[1], 1u);
}

TEST(HtmlStatsCollector, ScriptEatersFollowTheOptions) {
    const std::string html = "<script>s=\"bank http://login.brandx.xq/ \"</script>";
    struct Case {
        uint8_t js_lexemes, js_urls;
        int64_t hits;
        CountMap urls;
    };
    // All four pairs of the two options, to show that neither depends on the other. The 2 hits are
    // bank and the brandx within the URL, both lexicon words; the organisation count comes from
    // the URL itself and follows js_urls alone.
    for (const Case& c : {Case{0, 0, 0, {}}, Case{1, 0, 2, {}}, Case{1, 1, 2, {{5, 1}}}, Case{0, 1, 0, {{5, 1}}}}) {
        ap::WebCollectorOptions o = AllOptions();
        o.js_lexemes = c.js_lexemes;
        o.js_urls = c.js_urls;
        const collectortest::Result r = Collect(html, o);
        // The casts make the message show 0 and 1; a uint8_t would be streamed as a character.
        EXPECT_EQ(r.embedded.HitCount(), c.hits) << int(c.js_lexemes) << int(c.js_urls);
        EXPECT_EQ(r.stats.orgs_in_js_urls, c.urls) << int(c.js_lexemes) << int(c.js_urls);
    }
    EXPECT_EQ(Collect("<script>s=\"<p>bank</p>\"</script>").stats.html_in_js, 1);
    ap::WebCollectorOptions no_html = AllOptions();
    no_html.html_in_js_eater = 0;
    EXPECT_EQ(Collect("<script>s=\"<p>bank</p>\"</script>", no_html).stats.html_in_js, 0);
}

TEST(HtmlStatsCollector, CountsEventAttributesAsScript) {
    ap::WebCollectorOptions plain = AllOptions();
    plain.extended_stats = 0;
    ap::WebCollectorOptions no_lexemes = AllOptions();
    no_lexemes.js_lexemes = 0;
    // With extended_stats off, the onload of a div is no longer read, but the onclick of a button
    // still is. That one depends on js_lexemes, as script text does.
    EXPECT_EQ(Collect("<div onload=\"s='bank '\">").embedded.HitCount(), 1);
    EXPECT_EQ(Collect("<div onload=\"s='bank '\">", plain).embedded.HitCount(), 0);
    EXPECT_EQ(Collect("<button onclick=\"s='bank '\">", plain).embedded.HitCount(), 1);
    EXPECT_EQ(Collect("<button onclick=\"s='bank '\">", no_lexemes).embedded.HitCount(), 0);
    EXPECT_EQ(Collect("<a onclick=\"s='http://login.brandx.xq/x\">").stats.orgs_in_js_urls, (CountMap{{5, 1}}))
        << "a URL that ends the value";
}

// An image property sends its URL to img_orgs, another property to refs_orgs, and never to both.
// Names match in any case. The &quot; references contain a ';' that must not end the value, or the
// URL would be cut off before it is read. A relative URL names no organisation.
TEST(HtmlStatsCollector, TakesUrlsOfStyleProperties) {
    struct Case {
        const char* property;
        bool image;
    };
    for (const Case& c : {Case{"background-IMAGE", true}, Case{"BORDER", true}, Case{"list-style-image", true},
                          Case{"color", false}}) {
        const std::string html =
            std::string("<style>p{") + c.property + ":url(&quot;http://login.brandx.xq/a.png&quot;)}</style>";
        const ap::HtmlStats s = Collect(html).stats;
        EXPECT_EQ(s.img_orgs.size(), c.image ? 1u : 0u) << c.property;
        EXPECT_EQ(s.refs_orgs.size(), c.image ? 0u : 1u) << c.property;
    }
    EXPECT_TRUE(Collect("<style>p{color:url(rel.png)}</style>").stats.refs_orgs.empty());
}

TEST(HtmlStatsCollector, ParsesFramesThroughTheInstalledHandler) {
    const std::string page = "<iframe src=\"http://other.qq/f\"></iframe>";
    EXPECT_EQ(Collect(page).stats.forms_remote, 0u) << "no handler: not parsed";
    // The same reply is delivered once as bytes and once as a stream, and must give the same
    // statistics.
    for (const bool as_stream : {false, true}) {
        const auto frames = std::make_shared<InstantHandler>("<form action=\"http://x.qq/p\">", as_stream);
        const ap::HtmlStats s =
            Collect(page, AllOptions(), "http://page.qq/", [&](ap::HtmlStatsCollector& c) { c.SetFrameHandler(frames); })
                .stats;
        EXPECT_EQ(s.forms_remote, 1u) << as_stream;
        EXPECT_EQ(frames->urls, (std::vector<std::string>{"http://other.qq/f"}));
    }
    const auto frames = std::make_shared<InstantHandler>("<p>bank</p>");
    const ap::HtmlStats white = Collect("<p>bank<iframe src=\"http://login.brandx.xq/f\"></iframe><p>bank<iframe src=http://o.qq/f><iframe src=f>",
                                        AllOptions(), "http://page.qq/",
                                        [&](ap::HtmlStatsCollector& c) { c.SetFrameHandler(frames); })
                                    .stats;
    EXPECT_EQ(white.frames_orgs, (CountMap{{5, 1}}));
    EXPECT_EQ(frames->urls, (std::vector<std::string>{"http://o.qq/f", "http://page.qq/f"}))
        << "a white frame is not requested";
    EXPECT_EQ(white.lex_near_frame, 1);
    EXPECT_EQ(white.lex_near_frame_is_typed, 1);

    // A page that frames itself is read once: the frame's helper requests nothing.
    const std::string self = "<iframe src=\"http://page.qq/\"></iframe>";
    // The handler answers inside Load, so if the frame's own helper could request its frame, the
    // call would re-enter without end.
    const auto again = std::make_shared<InstantHandler>(self);
    Collect(self, AllOptions(), "http://page.qq/", [&](ap::HtmlStatsCollector& c) { c.SetFrameHandler(again); });
    EXPECT_EQ(again->urls.size(), 1u);
}

// Written by Python's percent-encoding: each level holds the previous one as inline data, or, with
// `alternate`, every other level as the string of a script. The reader bounds a tag to 64 K
// characters, which the outer levels of a chain past about 120 exceed.
std::string NestedChain(int levels, bool alternate) {
    // quote escapes '<', '>', quotation marks and spaces, none of which are in the safe list, so
    // an inner level cannot close the unquoted attribute or the string around it. It also turns
    // each '%' into "%25", which makes an escape two characters longer per level: %3C, %253C,
    // %25253C.
    const std::string script =
        "import sys, urllib.parse as u\n"
        "html = '<p>bank</p>'\n"
        "for i in range(" + std::to_string(levels) + "):\n"
        "    if " + (alternate ? "True" : "False") + " and i % 2:\n"
        "        html = '<script>s=\"' + u.quote(html, safe='=;:,/-') + '\"</script>'\n"
        "    else:\n"
        "        html = '<meta http-equiv=refresh content=0;URL=data:text/html,' + u.quote(html, safe='=;:,/-') + '>'\n"
        "sys.stdout.write(html)\n";
    vextest::TempDir dir;
    const auto file = dir.Write("chain.py", script);
    return aptest::CommandOutput("python3 '" + file.string() + "'");
}

TEST(HtmlStatsCollector, StopsNestingAtTheCap) {
    for (const bool alternate : {false, true}) {
        aptest::TraceRecorder recorder;
        // A hundred levels lie beyond the nesting cap yet below the depth at which the tag limit
        // would cut the chain first.
        const collectortest::Result r = Collect(NestedChain(100, alternate));
        EXPECT_EQ(r.stats.html_in_js, 1) << alternate;
        const auto& lines = recorder.lines();
        const auto deep = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("nested too deep") != std::string::npos;
        });
        // Exactly one line means that parsing stops at the first level refused and goes no deeper.
        EXPECT_EQ(deep, 1) << alternate;
    }
    const collectortest::Result shallow = Collect(NestedChain(ap::kMaxNestedHelpers - 1, false));
    EXPECT_EQ(shallow.text.word_count[1], 1u) << "content within the cap is parsed";
}

TEST(LoadLinksLists, ReadHostAndPathPairsFromTheirEntries) {
    // A line is a host followed by its paths, so b.qq has two. The /t of b.qq must not match under
    // a.qq, which shows that host and path are looked up as a pair.
    const std::string container =
        aptest::Pack({{"cfg.txt", ""}, {"share_links.txt", "a.qq /s\nb.qq /t /u\n"}, {"skip_links.txt", "c.qq /\n"}});
    const auto settings =
        ap::CreateCfgFileSystem(ap::PackedFile::Open(std::make_shared<aptest::MemoryFile>(container)));
    const auto share = ap::LoadShareLinks(*settings);
    EXPECT_TRUE(share->Contains("a.qq", "/s"));
    EXPECT_TRUE(share->Contains("b.qq", "/t"));
    EXPECT_FALSE(share->Contains("a.qq", "/t"));
    EXPECT_TRUE(ap::LoadSkipLinks(*settings)->Contains("c.qq", "/"));

    const auto bare = ap::CreateCfgFileSystem(
        ap::PackedFile::Open(std::make_shared<aptest::MemoryFile>(aptest::Pack({{"cfg.txt", ""}}))));
    // EXPECT_THROW would check only the type. The message is compared exactly, so rewording it
    // where it is thrown breaks this test.
    try {
        ap::LoadShareLinks(*bare);
        FAIL() << "loaded without the entry";
    } catch (const ap::Error& e) {
        EXPECT_STREQ(e.what(), "null readable for tell");
    }
}

}  // namespace
