/*
 * Decides between white, black and no match for one URL by looking up keys and masks. Check
 * normalises the URL and tries the white data first, so a white match hides any black one. Within
 * a list, key lookup comes before masks, and keys hashed for the white lookup are reused for the
 * black. For an IP literal host, names from the optional source take the host's place and are
 * tried too. Matches collect in matches_, which result_ points to and the next Check clears.
 */
#include "um/url_checker.h"

#include <type_traits>

#include "um/error.h"
#include "um/joint_url_masks.h"
#include "um/legacy_url_masks.h"

namespace um::easy {

namespace {

// The cast is unchecked: the database must hold stores of the type the checker was instantiated
// with. Null stays null.
template <typename Masks>
const Masks* Store(const db::mask::URLMasksI* store) {
    return static_cast<const Masks*>(store);
}

}  // namespace

template <typename Masks, bool AllNames>
UrlChecker<Masks, AllNames>::UrlChecker(const db::URLMasksDatabase& db) : db_(db) {
    recorded_.reserve(4);
    // Set once, since matches_ keeps its address while its contents change. A caller must read the
    // result before the next Check.
    result_.matches = &matches_;
    if constexpr (std::is_same_v<Masks, db::mask::LegacyURLMasks>) {
        if (const auto* white = Store<Masks>(db.white_masks())) stage_.matcher.SetTrie(white->mask_trie());
    }
}

template <typename Masks, bool AllNames>
void UrlChecker<Masks, AllNames>::Report(int32_t set, std::string_view text) {
    // The text is copied because it views url_ or name_, and name_ is rewritten for the next name.
    for (const auto& e : db_.CategorySet(set)) matches_.push_back({e.first, e.second, std::string(text)});
}

// Hashes each candidate and records its key as it goes. A hit ends the walk and leaves the list
// incomplete, which does no harm because the black lookup runs only when this one found nothing.
template <typename Masks, bool AllNames>
bool UrlChecker<Masks, AllNames>::FindKeyCandidates(const intl::CWSLinks& set) {
    recorded_.clear();
    const char* base = url_.text.data();
    return ForEachKeyCandidate(url_, [&](std::string_view c) {
        const uint64_t key = keys_.Key(c);
        recorded_.push_back({key, static_cast<uint32_t>(c.data() - base), static_cast<uint32_t>(c.size())});
        const auto hit = set.Find(key);
        if (hit) Report(*hit, c);
        return hit.has_value();
    });
}

// Valid only while url_.text is the text the keys were recorded from, because the entries hold
// offsets into it.
template <typename Masks, bool AllNames>
bool UrlChecker<Masks, AllNames>::FindRecordedCandidates(const intl::CWSLinks& set) {
    for (const auto& r : recorded_) {
        if (const auto hit = set.Find(r.key)) {
            Report(*hit, std::string_view(url_.text).substr(r.begin, r.size));
            return true;
        }
    }
    return false;
}

template <typename Masks, bool AllNames>
bool UrlChecker<Masks, AllNames>::FindCandidates(const NormalizedUrl& url, const intl::CWSLinks& set) {
    return ForEachKeyCandidate(url, [&](std::string_view c) {
        const auto hit = set.Find(keys_.Key(c));
        if (hit) Report(*hit, c);
        return hit.has_value();
    });
}

template <typename Masks, bool AllNames>
bool UrlChecker<Masks, AllNames>::MatchMasks(const Masks* store) {
    if (!store) return false;
    if constexpr (std::is_same_v<Masks, db::mask::LegacyURLMasks>) {
        return MatchLegacyMasks(stage_, db_, *store, url_, matches_);
    } else {
        CollectJointPathParts(stage_, *store, url_);
        CollectJointHostParts(stage_, *store,
                              std::string_view(url_.text).substr(url_.wwwLength, url_.hostLength - url_.wwwLength));
        return MatchJointMasks(stage_, db_, *store, matches_);
    }
}

// For joint masks only the host parts are collected here. The path parts must already be in stage_
// from the same store and url_, so MatchMasks or CollectJointPathParts has to run first.
template <typename Masks, bool AllNames>
bool UrlChecker<Masks, AllNames>::MatchNameMasks(const Masks* store) {
    if (!store) return false;
    if constexpr (std::is_same_v<Masks, db::mask::LegacyURLMasks>) {
        return MatchLegacyMasks(stage_, db_, *store, name_, matches_);
    } else {
        CollectJointHostParts(stage_, *store,
                              std::string_view(name_.text).substr(name_.wwwLength, name_.hostLength - name_.wwwLength));
        return MatchJointMasks(stage_, db_, *store, matches_);
    }
}

template <typename Masks, bool AllNames>
void UrlChecker<Masks, AllNames>::BuildNameUrl(std::string_view name) {
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    name_.text.clear();
    AppendNormalizedHost(name_.text, name);
    const auto host = static_cast<uint32_t>(name_.text.size());
    name_.hostLength = host;
    name_.wwwLength = host >= 4 && name_.text.compare(0, 4, "www.") == 0 ? 4 : 0;
    name_.text.append(url_.text, url_.hostLength, url_.length - url_.hostLength);
    name_.length = static_cast<uint32_t>(name_.text.size());
    name_.pathStart = name_.length > host && name_.text[host] == '/' ? host + 1 : host;
}

template <typename Masks, bool AllNames>
bool UrlChecker<Masks, AllNames>::Black(std::vector<std::string>& names) {
    const auto& hashes = db_.black_url_hashes();
    const Masks* store = Store<Masks>(db_.black_masks());
    // Without AllNames the first match decides. With it, every name is tried even after a hit, so
    // matches_ gathers entries from all of them.
    if constexpr (!AllNames) {
        if (FindRecordedCandidates(hashes) || MatchMasks(store)) return true;
        for (const auto& name : names) {
            BuildNameUrl(name);
            if (FindCandidates(name_, hashes) || MatchNameMasks(store)) return true;
        }
        return false;
    } else {
        bool black = FindRecordedCandidates(hashes);
        if (!black) {
            black = MatchMasks(store);
        } else if constexpr (!std::is_same_v<Masks, db::mask::LegacyURLMasks>) {
            // The names' mask stage pairs their hosts with this URL's path parts.
            if (store && !names.empty()) CollectJointPathParts(stage_, *store, url_);
        }
        for (const auto& name : names) {
            BuildNameUrl(name);
            if (FindCandidates(name_, hashes) || MatchNameMasks(store)) black = true;
        }
        return black;
    }
}

template <typename Masks, bool AllNames>
const CheckResult& UrlChecker<Masks, AllNames>::Check(std::string_view url, HostNameSource* source) {
    // Cleared before parsing, so an exception leaves no matches from the previous URL.
    matches_.clear();
    recorded_.clear();
    result_.verdict = NoMatch;
    const ParsedURL parsed = ParseUrl(url);
    if (parsed.properties & kUrlParseError) throw Error("url parse error");
    // AllNames doubles as stopAtQuery, so these checkers never see the query.
    BuildNormalizedUrl(parsed, AllNames, url_);

    const auto& white_hashes = db_.white_url_hashes();
    const Masks* white = Store<Masks>(db_.white_masks());
    if (FindKeyCandidates(white_hashes) || MatchMasks(white)) {
        result_.verdict = White;
    } else {
        std::vector<std::string> names;
        if (source && (parsed.properties & kUrlIpLiteral)) {
            names = source->NamesFor(url_.text.substr(url_.wwwLength, url_.hostLength - url_.wwwLength));
        }
        // One white name makes the whole URL white. names stays empty unless the host is an IP
        // literal and a source was given.
        for (const auto& name : names) {
            BuildNameUrl(name);
            if (FindCandidates(name_, white_hashes) || MatchNameMasks(white)) {
                result_.verdict = White;
                break;
            }
        }
        // Qualified because a bare Black would name the member function here.
        if (result_.verdict == NoMatch && Black(names)) result_.verdict = easy::Black;
    }
    recorded_.clear();
    return result_;
}

// The member definitions are visible only in this file, so other files can link against just these
// four instances.
template class UrlChecker<db::mask::LegacyURLMasks, false>;
template class UrlChecker<db::mask::LegacyURLMasks, true>;
template class UrlChecker<db::mask::JointURLMasks, false>;
template class UrlChecker<db::mask::JointURLMasks, true>;

}  // namespace um::easy
