#pragma once

// The evidence of one mail message: its three lexeme blocks, the verdicts of its URLs, the logos of
// its images and the organisations all of these name. Also the small steps the checkers share:
// a result record's defaults and the organisation feature table.

#include <cstdint>
#include <map>
#include <vector>

#include "ap/easy2/checker_result.h"
#include "ap/html/count_map.h"
#include "ap/html/html_stats.h"
#include "internal/html/url_stats.h"
#include "internal/logo/logo_check_result.h"
#include "internal/url/url_analyzer.h"

namespace ap {

// The subject's organisations and lexemes, kept by the mail checker.
struct SubjectStats;

struct MailStats {
    UrlStats text_lex;
    UrlStats attname_lex;
    UrlStats url_lex;
    std::map<int32_t, double> logos;
    float phish_weight[3] = {};
    uint64_t phish_count[3] = {};
    int32_t white_urls_count = 0;
    int32_t urls_count = 0;
    int32_t ip_urls_count = 0;
    int32_t white_img_urls = 0;
    int32_t unknown_urls_count = 0;
    CountMap phish_url_targets;
    CountMap white_url_orgs;
    std::vector<float> garbage_weights;
    const HtmlStats* html_stats = nullptr;  // not owned
    const SubjectStats* subject_stats = nullptr;  // not owned

    void AddUrlResult(const UrlParts& parts);
    void AddLogos(const LogoCheckResult& result);
    CountMap total_orgs() const;
    // The smallest id among the highest counts; 0 for none.
    uint64_t TopOrg() const;
};

// Rating bins of the phishing URLs: at most 0.8, at most 1.2, above.
int PhishBin(float rating);

void InitCheckResult(easy2::CheckerResult& result);

struct OrgTableIndex {
    uint16_t first = 0;
    uint16_t count = 0;
};

struct OrgTableRecord {
    uint64_t org = 0;
    int32_t count = 0;
};

struct OrgTable {
    std::vector<OrgTableIndex> index;
    std::vector<OrgTableRecord> records;
};

// One index entry (truncated to 16 bits) and the map's records in key order.
void OrgTableAppend(OrgTable& table, const CountMap& map);

}  // namespace ap
