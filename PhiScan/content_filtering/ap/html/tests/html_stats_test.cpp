/*
 * Checks the feature row of an HTML record, the organisation spans beside it, merging, and the
 * count map helpers. The expected names and their order come from the file FEATURE_NAMES_FILE, and
 * Position turns a name from it into an index, so the value tests do not depend on hard-coded
 * positions. A change to the feature table therefore needs the same change in that file.
 */
#include "ap/html/html_stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace {

using ap::CountMap;
using ap::HtmlStats;

std::vector<std::string> GoldenNames() {
    std::ifstream in(FEATURE_NAMES_FILE);
    std::vector<std::string> names;
    // Read by whole lines because names such as "a_href_orgs total" contain a space.
    for (std::string line; std::getline(in, line);) names.push_back(line);
    return names;
}

// An unlisted name gives the size of the list, an index past the last value, so callers must pass
// names that are in the file.
size_t Position(const std::string& name) {
    const auto names = GoldenNames();
    return static_cast<size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

std::vector<double> Values(const HtmlStats& s) {
    std::vector<double> v;
    s.AppendFeatureValues(v);
    return v;
}

TEST(HtmlStats, FreshRecordGivesTheNamedZeroFeatures) {
    std::vector<std::string> names;
    HtmlStats::FeatureNames(names);
    EXPECT_EQ(names, GoldenNames());
    EXPECT_EQ(Values(HtmlStats()), std::vector<double>(54, 0.0));

    std::vector<double> values;
    ap::OrgIndex index;
    HtmlStats().VisitValues(values, index);
    EXPECT_EQ(values.size(), 54u);
    ASSERT_EQ(index.spans.size(), 54u);
    for (const ap::OrgSpan& s : index.spans) EXPECT_EQ(int{s.first} + int{s.count}, 0);
    EXPECT_TRUE(index.entries.empty());
}

// Key 5 stands in both maps, so the combined map is {5: 3, 9: 1}: its total is 4, but it counts
// only 2 organisations.
TEST(HtmlStats, MapFeaturesGiveTotalCountAndTheirOrganisations) {
    HtmlStats s;
    s.a_href_orgs = {{5, 2}, {9, 1}};
    s.img_orgs = {{5, 1}};
    s.lex_bank = 1;
    s.scripts_blocks = 3;
    const auto v = Values(s);
    EXPECT_EQ(v[Position("a_href_orgs total")], 3);
    EXPECT_EQ(v[Position("a_href_orgs count")], 2);
    EXPECT_EQ(v[Position("total_orgs() total")], 4);
    EXPECT_EQ(v[Position("total_orgs() count")], 2);
    EXPECT_EQ(v[Position("lex_bank")], 1);
    EXPECT_EQ(v[Position("scripts_blocks")], 3);

    std::vector<double> values;
    ap::OrgIndex index;
    s.VisitValues(values, index);
    // Both methods have to produce the same row, as a classifier may be fed from either.
    EXPECT_EQ(values, v);
    auto span = [&](const std::string& name) {
        const ap::OrgSpan sp = index.spans[Position(name)];
        return std::make_pair(int{sp.first}, int{sp.count});
    };
    // Spans follow one another through the entry list: links take entries 0 and 1, images entry 2,
    // and the combined map entries 3 and 4. Maps left empty in between add no entries.
    EXPECT_EQ(span("a_href_orgs total"), std::make_pair(0, 2));
    EXPECT_EQ(span("a_href_orgs count"), std::make_pair(0, 0));
    EXPECT_EQ(span("img_orgs total"), std::make_pair(2, 1));
    EXPECT_EQ(span("total_orgs() total"), std::make_pair(3, 2));
    ASSERT_EQ(index.entries.size(), 5u);
    EXPECT_EQ(index.entries[0].key, 5u);
    EXPECT_EQ(index.entries[0].count, 2u);
    EXPECT_EQ(index.entries[1].key, 9u);
    EXPECT_EQ(index.entries[3].key, 5u);
    EXPECT_EQ(index.entries[3].count, 3u);
}

TEST(CountMap, Operations) {
    // Keys 3 and 8 tie at 4, and the smaller key wins.
    EXPECT_EQ(ap::CountMapTopKey({{3, 4}, {8, 4}, {1, 2}}), 3u);
    EXPECT_EQ(ap::CountMapTopKey({}), 0u);
    EXPECT_EQ(HtmlStats::OrgsIntersection({{7, 1}}, {{7, 2}}), CountMap());
    EXPECT_EQ(HtmlStats::OrgsIntersection({{7, 2}, {8, 1}}, {{7, 2}, {9, 1}}), (CountMap{{7, 2}}));
    CountMap m = {{1, 1}};
    ap::CountMapAdd(m, {{1, 2}, {4, 3}});
    EXPECT_EQ(m, (CountMap{{1, 3}, {4, 3}}));
    // Raises each key of the second map by one and ignores its counts: 4 goes from 3 to 4, not to
    // 13, and the new key 6 starts at 1.
    ap::CountMapIncrementKeys(m, {{4, 10}, {6, 10}});
    EXPECT_EQ(m, (CountMap{{1, 3}, {4, 4}, {6, 1}}));
    EXPECT_EQ(ap::CountMapGet(m, 4), 4u);
    EXPECT_EQ(ap::CountMapGet(m, 5), 0u);
    // Key 1 is not asked for and key 5 is not in the map, so both drop out.
    EXPECT_EQ(ap::OrgMapFromList(m, {4, 5, 6}), (std::set<int32_t>{4, 6}));
}

TEST(HtmlStats, MergeAddsFeaturesAndLeavesTheOthers) {
    HtmlStats a;
    a.a_href_orgs = {{1, 1}};
    a.obfuscated_js = 1;
    a.a_href_self = 2;
    a.img_map = 1;
    a.img_before_form = 1;
    HtmlStats b;
    b.a_href_orgs = {{1, 2}, {2, 1}};
    b.orgs_in_js_urls = {{3, 1}};
    b.html_in_js = 1;
    b.a_href_self = 5;
    b.scripts_blocks = 4;
    b.js_vs_html = 7;
    b.applet_refs = 3;
    b.text_segments = 9;
    b.img_before_form = 6;
    b.attr_oncontext = 1;
    b.input_position = 2;
    // The members of b that are not features carry nonzero values here, so a merge that touched
    // them would show in the checks below: img_before_form has to stay 1 and not become 7.
    a.Merge(b);
    EXPECT_EQ(a.a_href_orgs, (CountMap{{1, 3}, {2, 1}}));
    EXPECT_EQ(a.orgs_in_js_urls, (CountMap{{3, 1}}));
    EXPECT_EQ(a.html_in_js, 1);
    EXPECT_EQ(a.obfuscated_js, 1) << "a set flag is never cleared";
    EXPECT_EQ(a.a_href_self, 7u);
    EXPECT_EQ(a.scripts_blocks, 4u);
    EXPECT_EQ(a.js_vs_html, 7u);
    EXPECT_EQ(a.applet_refs, 0u);
    EXPECT_EQ(a.text_segments, 0u);
    EXPECT_EQ(a.img_before_form, 1u);
    EXPECT_EQ(a.attr_oncontext, 0u);
    EXPECT_EQ(a.input_position, 0u);
    EXPECT_EQ(a.img_map, 1);
}

}  // namespace
