#pragma once

// The URL checkers: white, black or no match for one URL, with the category entries of what
// matched. A checker reads its factory's built database and keeps its scratch (matcher, MD5
// state, buffers, key list) between checks; one thread uses it at a time.

#include <optional>
#include <string_view>
#include <vector>

#include "um/database.h"
#include "um/easy.h"
#include "um/mask_matcher.h"
#include "um/url.h"

namespace um::easy {

// AllNames: the parental-control behaviour (query dropped, every black match reported).
template <typename Masks, bool AllNames>
class UrlChecker : public URLCheckerI {
public:
    explicit UrlChecker(const db::URLMasksDatabase& db);
    const CheckResult& Check(std::string_view url, HostNameSource* source = nullptr) override;

private:
    struct Recorded {
        uint64_t key;
        uint32_t begin;
        uint32_t size;
    };

    void Report(int32_t set, std::string_view text);
    bool FindKeyCandidates(const intl::CWSLinks& set);
    bool FindRecordedCandidates(const intl::CWSLinks& set);
    bool FindCandidates(const NormalizedUrl& url, const intl::CWSLinks& set);
    bool MatchMasks(const Masks* store);
    bool MatchNameMasks(const Masks* store);
    void BuildNameUrl(std::string_view name);
    bool Black(std::vector<std::string>& names);

    const db::URLMasksDatabase& db_;
    MaskStage stage_;
    UrlKeyState keys_;
    std::vector<Recorded> recorded_;
    std::vector<CategoryMatch> matches_;
    CheckResult result_;
    NormalizedUrl url_;
    NormalizedUrl name_;
};

template <typename Masks>
using DAPUrlChecker = UrlChecker<Masks, false>;
template <typename Masks>
using ParCtlUrlChecker = UrlChecker<Masks, true>;

}  // namespace um::easy
