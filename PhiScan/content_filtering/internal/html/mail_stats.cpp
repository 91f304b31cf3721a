/*
 * Gathers the evidence of one mail: URL verdicts, logo scores and the organisations named.
 * AddUrlResult and AddLogos fill the counters, and TopOrg picks from the sum that total_orgs
 * builds afresh on each call.
 */
#include "mail_stats.h"

#include "ap/settings.h"
#include "internal/url/url_host.h"

namespace ap {
namespace {

// Smaller images carry no logo worth counting.
constexpr uint32_t kMinLogoImageSide = 10;
constexpr double kMinLogoScore = 0.9;

}  // namespace

// A NaN fails both comparisons and lands in the top bin.
int PhishBin(float rating) {
    if (rating <= 0.8f) return 0;
    if (rating <= 1.2f) return 1;
    return 2;
}

void MailStats::AddUrlResult(const UrlParts& parts) {
    AddWrapping(urls_count, 1);
    // A URL falls into one class: a pattern match goes before the white list, and what is in
    // neither is unknown.
    if (parts.patternMatched) {
        const int bin = PhishBin(parts.rating);
        phish_weight[bin] += parts.rating;
        phish_count[bin] += 1;
        for (const int64_t id : parts.patternIds) CountMapIncrement(phish_url_targets, static_cast<uint64_t>(id));
    } else if (parts.whiteListed) {
        AddWrapping(white_urls_count, 1);
        CountMapIncrement(white_url_orgs, static_cast<uint64_t>(parts.whiteId));
        if (parts.imageLink) AddWrapping(white_img_urls, 1);
    } else {
        AddWrapping(unknown_urls_count, 1);
    }
    // Zero is left out, while a NaN is kept.
    if (parts.hostMix != 0.0f || parts.hostMix != parts.hostMix) garbage_weights.push_back(parts.hostMix);
    if (parts.ipHost && !IsLocalIp(ParseIpv4(parts.host))) AddWrapping(ip_urls_count, 1);
}

void MailStats::AddLogos(const LogoCheckResult& result) {
    if (result.hits.empty() || result.width < kMinLogoImageSide || result.height < kMinLogoImageSide) return;
    // Scores of one organisation add up: two hits of 0.95 give 1.9.
    for (const LogoHit& hit : result.hits)
        if (hit.score > kMinLogoScore) logos[hit.org] += hit.score;
}

// Two white URLs of one id, plus that id in text_lex and url_lex, give 4. Logos take no part.
CountMap MailStats::total_orgs() const {
    CountMap total = white_url_orgs;
    CountMapAdd(total, phish_url_targets);
    for (const UrlStats* block : {&text_lex, &attname_lex, &url_lex})
        for (const int32_t org : block->orgs) CountMapIncrement(total, static_cast<uint64_t>(static_cast<int64_t>(org)));
    if (html_stats) CountMapAdd(total, html_stats->TotalOrgs());
    return total;
}

uint64_t MailStats::TopOrg() const { return CountMapTopKey(total_orgs()); }

void InitCheckResult(easy2::CheckerResult& result) {
    result.silent = true;
    result.phishing = false;
    result.weight = 0.0f;
    result.target.clear();
    result.target_org = 0;
    result.db_stamp = GetSettings()->db_stamp;
}

void OrgTableAppend(OrgTable& table, const CountMap& map) {
    // The start position is taken before the records are added: maps of 3 and 2 entries give {0,
    // 3} and {3, 2}. An empty map still gets an index entry, which keeps the index in step with
    // the calls.
    table.index.push_back({static_cast<uint16_t>(table.records.size()), static_cast<uint16_t>(map.size())});
    for (const auto& [org, count] : map) table.records.push_back({org, static_cast<int32_t>(count)});
}

}  // namespace ap
