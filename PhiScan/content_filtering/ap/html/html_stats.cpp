/*
 * Turns one document's HTML counters into the flat row of numbers a classifier takes, and merges
 * or compares such records. The table kFeatures fixes which members become values and in what
 * order, and ForEachFeature is the one walk over it, so the names from FeatureNames, the values
 * from AppendFeatureValues and the values and spans from VisitValues line up position by position.
 * These methods append to the caller's vectors without clearing them. Merge works from its own
 * member lists, apart from the table, so a new feature has to be entered in both.
 */
#include "ap/html/html_stats.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace ap {
namespace {

// "total_orgs()" has no member: its map is computed.
struct Feature {
    const char* name;
    // At most one of the three member pointers is set, and it decides how the feature is read;
    // with all three null the row stands for the computed map.
    CountMap HtmlStats::*map;
    uint32_t HtmlStats::*counter;
    uint8_t HtmlStats::*flag;
};

constexpr Feature Map(const char* name, CountMap HtmlStats::*m) { return {name, m, nullptr, nullptr}; }
constexpr Feature Counter(const char* name, uint32_t HtmlStats::*c) { return {name, nullptr, c, nullptr}; }
constexpr Feature Flag(const char* name, uint8_t HtmlStats::*f) { return {name, nullptr, nullptr, f}; }

// Row order is the order of the output values, so moving a row shifts the values after it. A map
// row yields two values and the others one: 11 maps, 20 counters and 12 flags give 11 x 2 + 20 +
// 12 = 54, which has to agree with kFeatureCount.
const Feature kFeatures[] = {
    Map("a_href_orgs", &HtmlStats::a_href_orgs),
    Map("a_text_mismatch", &HtmlStats::a_text_mismatch),
    Map("img_orgs", &HtmlStats::img_orgs),
    Map("forms_orgs", &HtmlStats::forms_orgs),
    Map("refs_orgs", &HtmlStats::refs_orgs),
    Map("frames_orgs", &HtmlStats::frames_orgs),
    {"total_orgs()", nullptr, nullptr, nullptr},
    Counter("a_href_self", &HtmlStats::a_href_self),
    Counter("a_href_phish", &HtmlStats::a_href_phish),
    Counter("a_href_garbage", &HtmlStats::a_href_garbage),
    Counter("a_href_ips", &HtmlStats::a_href_ips),
    Counter("img_src_ips", &HtmlStats::img_src_ips),
    Counter("forms_remote", &HtmlStats::forms_remote),
    Counter("input_visible", &HtmlStats::input_visible),
    Counter("input_password", &HtmlStats::input_password),
    Counter("orgs_in_title", &HtmlStats::orgs_in_title),
    Counter("orgs_lex_in_select", &HtmlStats::orgs_lex_in_select),
    Counter("lexemes_in_select", &HtmlStats::lexemes_in_select),
    Counter("lex_near_input_left", &HtmlStats::lex_near_input_left),
    Map("img_fake_orgs", &HtmlStats::img_fake_orgs),
    Flag("html_in_js", &HtmlStats::html_in_js),
    Flag("obfuscated_js", &HtmlStats::obfuscated_js),
    Map("select_orgs", &HtmlStats::select_orgs),
    Counter("size_in_kchars", &HtmlStats::size_in_kchars),
    Flag("lex_personal", &HtmlStats::lex_personal),
    Flag("lex_bank", &HtmlStats::lex_bank),
    Flag("lex_pay", &HtmlStats::lex_pay),
    Flag("lex_notify", &HtmlStats::lex_notify),
    Flag("lex_warn", &HtmlStats::lex_warn),
    Flag("lex_recommend", &HtmlStats::lex_recommend),
    Flag("lex_pity", &HtmlStats::lex_pity),
    Flag("lex_near_input_is_request", &HtmlStats::lex_near_input_is_request),
    Flag("lex_near_frame", &HtmlStats::lex_near_frame),
    Flag("lex_near_frame_is_typed", &HtmlStats::lex_near_frame_is_typed),
    Map("org_lex_in_base_url", &HtmlStats::org_lex_in_base_url),
    Map("orgs_in_js_urls", &HtmlStats::orgs_in_js_urls),
    Counter("a_lex_warn", &HtmlStats::a_lex_warn),
    Counter("a_lex_notify", &HtmlStats::a_lex_notify),
    Counter("start_spaces", &HtmlStats::start_spaces),
    Counter("empty_lines", &HtmlStats::empty_lines),
    Counter("js_vs_html", &HtmlStats::js_vs_html),
    Counter("lex_near_a_left", &HtmlStats::lex_near_a_left),
    Counter("scripts_blocks", &HtmlStats::scripts_blocks),
};

// on_map(name, map) for a map feature, on_value(name, value) for the others.
template <typename OnMap, typename OnValue>
void ForEachFeature(const HtmlStats& stats, OnMap&& on_map, OnValue&& on_value) {
    // The map from TotalOrgs is a temporary that lives only for the on_map call, so a callback
    // must not keep a reference to it.
    for (const Feature& f : kFeatures) {
        if (f.map)
            on_map(f.name, stats.*f.map);
        else if (f.counter)
            on_value(f.name, static_cast<double>(stats.*f.counter));
        else if (f.flag)
            on_value(f.name, stats.*f.flag ? 1.0 : 0.0);
        else
            on_map(f.name, stats.TotalOrgs());
    }
}

// Caps at 32767 instead of wrapping: 40000 gives 32767, where a bare cast would give a negative
// number.
int16_t Clamp16(size_t value) {
    return static_cast<int16_t>(std::min<size_t>(value, std::numeric_limits<int16_t>::max()));
}

}  // namespace

// A default record is enough here, since the callback chosen depends on the row and not on the
// contents. The suffixes follow the push order of the two value methods: total first, then count.
void HtmlStats::FeatureNames(std::vector<std::string>& names) {
    ForEachFeature(
        HtmlStats(),
        [&](const char* name, const CountMap&) {
            names.push_back(std::string(name) + " total");
            names.push_back(std::string(name) + " count");
        },
        [&](const char* name, double) { names.emplace_back(name); });
}

void HtmlStats::AppendFeatureValues(std::vector<double>& values) const {
    ForEachFeature(
        *this,
        [&](const char*, const CountMap& map) {
            // A map {5: 2, 9: 1} adds 3, the sum of its counts, and then 2, the number of its
            // keys.
            values.push_back(CountMapTotal(map));
            values.push_back(static_cast<double>(map.size()));
        },
        [&](const char*, double value) { values.push_back(value); });
}

// Adds one span for each value, so spans[i] belongs to values[i] as long as both vectors had the
// same length on entry. A map's organisations hang on its total; the span of its count stays
// empty.
void HtmlStats::VisitValues(std::vector<double>& values, OrgIndex& index) const {
    ForEachFeature(
        *this,
        [&](const char*, const CountMap& map) {
            values.push_back(CountMapTotal(map));
            values.push_back(static_cast<double>(map.size()));
            if (map.empty()) {
                index.spans.push_back({});
            } else {
                // The start is taken before the entries go in, so it is the index of the first
                // one. With two entries already listed, a map of one organisation gets {2, 1}.
                index.spans.push_back({Clamp16(index.entries.size()), Clamp16(map.size())});
                for (const auto& [key, count] : map) index.entries.push_back({key, count});
            }
            index.spans.push_back({});
        },
        [&](const char*, double value) {
            values.push_back(value);
            index.spans.push_back({});
        });
}

// Counts of the same key add up: links {5: 2, 9: 1} and images {5: 1} give {5: 3, 9: 1}.
CountMap HtmlStats::TotalOrgs() const {
    CountMap total = a_href_orgs;
    CountMapAdd(total, img_orgs);
    CountMapAdd(total, forms_orgs);
    CountMapAdd(total, refs_orgs);
    CountMapAdd(total, frames_orgs);
    return total;
}

// Only members behind a table row take part; the rest, such as applet_refs, text_segments and
// img_map, keep this record's value. The total needs no line of its own, since TotalOrgs computes
// it from the merged maps.
HtmlStats& HtmlStats::Merge(const HtmlStats& o) {
    for (CountMap HtmlStats::*m : {&HtmlStats::a_href_orgs, &HtmlStats::a_text_mismatch, &HtmlStats::img_orgs,
                                   &HtmlStats::forms_orgs, &HtmlStats::refs_orgs, &HtmlStats::frames_orgs,
                                   &HtmlStats::img_fake_orgs, &HtmlStats::select_orgs,
                                   &HtmlStats::org_lex_in_base_url, &HtmlStats::orgs_in_js_urls})
        CountMapAdd(this->*m, o.*m);
    for (uint32_t HtmlStats::*c :
         {&HtmlStats::a_href_self, &HtmlStats::a_href_phish, &HtmlStats::a_href_garbage, &HtmlStats::a_href_ips,
          &HtmlStats::img_src_ips, &HtmlStats::forms_remote, &HtmlStats::input_visible, &HtmlStats::input_password,
          &HtmlStats::orgs_in_title, &HtmlStats::orgs_lex_in_select, &HtmlStats::lexemes_in_select,
          &HtmlStats::lex_near_input_left, &HtmlStats::size_in_kchars, &HtmlStats::a_lex_warn,
          &HtmlStats::a_lex_notify, &HtmlStats::start_spaces, &HtmlStats::empty_lines, &HtmlStats::js_vs_html,
          &HtmlStats::lex_near_a_left, &HtmlStats::scripts_blocks})
        this->*c += o.*c;
    // Flags are ORed and not added, which keeps them at 0 or 1 however many records are merged.
    for (uint8_t HtmlStats::*f :
         {&HtmlStats::html_in_js, &HtmlStats::obfuscated_js, &HtmlStats::lex_personal, &HtmlStats::lex_bank,
          &HtmlStats::lex_pay, &HtmlStats::lex_notify, &HtmlStats::lex_warn, &HtmlStats::lex_recommend,
          &HtmlStats::lex_pity, &HtmlStats::lex_near_input_is_request, &HtmlStats::lex_near_frame,
          &HtmlStats::lex_near_frame_is_typed})
        this->*f = (this->*f || o.*f) ? 1 : 0;
    return *this;
}

CountMap HtmlStats::OrgsIntersection(const CountMap& a, const CountMap& b) {
    CountMap result;
    // Elements are compared as pairs of key and count, so {7: 1} and {7: 2} share nothing. The
    // algorithm needs both maps to iterate in ascending order.
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(result, result.end()));
    return result;
}

std::set<int32_t> OrgMapFromList(const CountMap& map, const std::set<int32_t>& keys) {
    std::set<int32_t> result;
    for (const auto& entry : map) {
        // Brought to the element type of both sets first, so that the lookup and the result use
        // the same value; the count is dropped.
        const auto key = static_cast<int32_t>(entry.first);
        if (keys.count(key)) result.insert(key);
    }
    return result;
}

}  // namespace ap
