#pragma once

// The HTML features of one document (a web page or an HTML part of a mail): what the collector
// counts while it reads, and the 54 values the classifiers take from it, in their fixed order.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "ap/html/count_map.h"

namespace ap {

// Which organisations stand behind one feature value: entries [first, first + count) of the list.
struct OrgSpan {
    int16_t first = 0;
    int16_t count = 0;
};

struct OrgEntry {
    uint64_t key = 0;
    uint32_t count = 0;
};

struct OrgIndex {
    std::vector<OrgSpan> spans;
    std::vector<OrgEntry> entries;
};

struct HtmlStats {
    CountMap a_href_orgs;
    CountMap a_text_mismatch;
    CountMap img_orgs;
    CountMap forms_orgs;
    CountMap refs_orgs;
    CountMap frames_orgs;
    uint32_t a_href_self = 0;
    uint32_t a_href_phish = 0;
    uint32_t a_href_garbage = 0;
    uint32_t a_href_ips = 0;
    uint32_t img_src_ips = 0;
    uint32_t forms_remote = 0;
    uint32_t input_visible = 0;
    uint32_t input_password = 0;
    uint32_t orgs_in_title = 0;
    uint32_t scripts_blocks = 0;
    uint32_t orgs_lex_in_select = 0;
    uint32_t lexemes_in_select = 0;
    uint32_t lex_near_input_left = 0;
    CountMap img_fake_orgs;
    uint32_t applet_refs = 0;
    uint8_t html_in_js = 0;
    uint8_t obfuscated_js = 0;
    CountMap select_orgs;
    uint32_t size_in_kchars = 0;
    uint8_t lex_personal = 0;
    uint8_t lex_bank = 0;
    uint8_t lex_pay = 0;
    uint8_t lex_notify = 0;
    uint8_t lex_warn = 0;
    uint8_t lex_recommend = 0;
    uint8_t lex_pity = 0;
    uint8_t lex_near_input_is_request = 0;
    uint8_t lex_near_frame = 0;
    uint8_t lex_near_frame_is_typed = 0;
    CountMap org_lex_in_base_url;
    CountMap orgs_in_js_urls;
    uint32_t a_lex_warn = 0;
    uint32_t a_lex_notify = 0;
    uint32_t start_spaces = 0;
    uint32_t empty_lines = 0;
    uint32_t js_size_in_kchars = 0;
    uint32_t text_segments = 0;
    uint32_t js_vs_html = 0;
    uint32_t html_vs_js = 0;
    uint32_t lex_near_a_left = 0;
    uint32_t img_before_form = 0;
    uint32_t attr_oncontext = 0;
    uint32_t attr_ondragstart = 0;
    uint32_t attr_onselectstart = 0;
    uint32_t img_position = 0;
    uint32_t form_position = 0;
    uint32_t input_position = 0;
    uint8_t img_map = 0;

    static constexpr size_t kFeatureCount = 54;

    static void FeatureNames(std::vector<std::string>& names);
    void AppendFeatureValues(std::vector<double>& values) const;
    // A span no longer fits 16 bits past 32767 entries; it is then clamped, the entries all listed.
    void VisitValues(std::vector<double>& values, OrgIndex& index) const;
    // Links, images, forms, referenced URLs and frames.
    CountMap TotalOrgs() const;
    HtmlStats& Merge(const HtmlStats& other);
    // Entries equal in key and count in both.
    static CountMap OrgsIntersection(const CountMap& a, const CountMap& b);
};

std::set<int32_t> OrgMapFromList(const CountMap& map, const std::set<int32_t>& keys);

}  // namespace ap
