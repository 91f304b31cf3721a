/*
 * Walks URL bytes through a compact mask trie with a set of parallel states and reports the
 * categories of the masks reached. MaskMatcher keeps the live states in active_ and gathers new
 * ones in next_ during a Feed. The legacy stage walks host and path in one go and collects ids at
 * two points. The joint stage collects path part ids and host part ids in separate walks, and
 * MatchJointMasks then joins them through the store's rules, so both Collect calls must come
 * before it.
 */
#include "um/mask_matcher.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "um/database.h"
#include "um/joint_url_masks.h"
#include "um/legacy_url_masks.h"

namespace um::intl {

namespace {

using db::mask::kChainNode;
using db::mask::kNodeAnyChild;
using db::mask::kNodeStarChild;
using db::mask::kNodeTerminal;

// Size of the two header bytes plus n characters, rounded up to 4: n = 2 gives 4, n = 3 gives 8.
uint32_t Padded(uint32_t n) { return 4 * ((n + 2 + 3) / 4); }

int32_t Word(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Where a node's child offsets begin, past its characters and id.
uint32_t OffsetsAt(const uint8_t* node) { return Padded(node[1]) + ((node[0] & kNodeTerminal) ? 4 : 0); }

}  // namespace

MatchState MaskMatcher::At(uint32_t block, bool star) const {
    MatchState s;
    s.node = block;
    s.cursor = block + 2;
    s.chainEnd = s.cursor + trie_[block + 1];
    s.star = star;
    return s;
}

// A state inside a chain run never accepts, since only other nodes carry an id, stored just past
// the padded characters.
bool MaskMatcher::Accepts(const MatchState& s, uint32_t& id) const {
    const uint8_t* node = trie_ + s.node;
    if (node[0] == kChainNode || !(node[0] & kNodeTerminal)) return false;
    id = static_cast<uint32_t>(Word(node + Padded(node[1])));
    return true;
}

bool MaskMatcher::Advance(MatchState& s, uint8_t byte) const {
    const uint8_t* node = trie_ + s.node;
    if (node[0] == kChainNode) {
        if (trie_[s.cursor] != byte) return false;
        // The block after a chain lies right behind its padded run, with no offset stored: a run
        // of 3 puts it 8 bytes on.
        if (++s.cursor == s.chainEnd) {
            s = At(s.node + Padded(node[1]), false);
        }
        return true;
    }
    // Bisection over the characters as signed bytes, the order the trie was written in.
    const auto b = static_cast<int8_t>(byte);
    uint32_t lo = 0;
    uint32_t hi = node[1];
    while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        const auto c = static_cast<int8_t>(node[2 + mid]);
        if (c < b) {
            lo = mid + 1;
        } else if (b < c) {
            hi = mid;
        } else {
            const int32_t offset = Word(node + OffsetsAt(node) + 4 * mid);
            s = At(static_cast<uint32_t>(static_cast<int64_t>(s.node) + offset), false);
            return true;
        }
    }
    return false;
}

void MaskMatcher::Take(const MatchState& s) {
    // alive_ counts kept and new states together, so the two lists always fit back into active_.
    if (alive_ == kPoolSize) return;
    ++alive_;
    next_[fresh_++] = s;
}

// A STAR may match nothing, so its state must start as soon as the parent node is reached, before
// the next byte.
void MaskMatcher::SpawnStar(const MatchState& s) {
    const uint8_t* node = trie_ + s.node;
    if (node[0] == kChainNode || !(node[0] & kNodeStarChild)) return;
    const int32_t offset = Word(node + OffsetsAt(node) + 4 * node[1]);
    Take(At(static_cast<uint32_t>(static_cast<int64_t>(s.node) + offset), true));
}

void MaskMatcher::Reset() {
    count_ = fresh_ = alive_ = 0;
    if (!trie_) return;
    active_[0] = At(0, false);
    count_ = alive_ = 1;
    SpawnStar(active_[0]);
    // SpawnStar writes to next_, so the root's star state is moved over by hand, leaving fresh_ at
    // 0.
    if (fresh_) active_[count_++] = next_[--fresh_];
}

// Survivors are packed to the front of active_ in place, which works because kept never passes i.
// New states wait in next_, so none of them sees the byte that made it.
void MaskMatcher::Feed(uint8_t byte) {
    if (!trie_) return;
    fresh_ = 0;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count_; ++i) {
        MatchState s = active_[i];
        const uint8_t* node = trie_ + s.node;
        if (node[0] != kChainNode && (node[0] & kNodeAnyChild) && alive_ < kPoolSize) {
            // Child offsets are ordered characters, star, any: with 3 characters and a star child,
            // the any child is in slot 4.
            const uint32_t slot = OffsetsAt(node) + 4 * (node[1] + ((node[0] & kNodeStarChild) ? 1 : 0));
            const MatchState any = At(static_cast<uint32_t>(static_cast<int64_t>(s.node) + Word(node + slot)), false);
            Take(any);
            SpawnStar(any);
        }
        if (s.star) {
            // The star state waits where it is; a copy of it tries the byte.
            active_[kept++] = s;
            if (alive_ == kPoolSize) continue;
            MatchState n = s;
            n.star = false;
            if (Advance(n, byte)) {
                Take(n);
                SpawnStar(n);
            }
            continue;
        }
        if (!Advance(s, byte)) {
            // The place is free at once for states later in this pass, so the order of the loop
            // affects what a full pool drops.
            --alive_;
            continue;
        }
        active_[kept++] = s;
        SpawnStar(s);
    }
    for (uint32_t i = 0; i < fresh_; ++i) active_[kept++] = next_[i];
    count_ = kept;
    fresh_ = 0;
}

bool MaskMatcher::CollectAll(std::vector<uint32_t>& ids) {
    const size_t before = ids.size();
    Collect(ids, [](uint32_t) { return true; });
    Reset();
    return ids.size() != before;
}

}  // namespace um::intl

namespace um::easy {

namespace {

// Reports the mask of every rule whose path part is among the sorted path part ids.
bool MergeRules(std::span<const db::mask::Rule> rules, const std::vector<uint32_t>& paths,
                const db::URLMasksDatabase& db, const db::mask::JointURLMasks& store, std::vector<CategoryMatch>& out) {
    bool any = false;
    size_t r = 0;
    size_t p = 0;
    while (r < rules.size() && p < paths.size()) {
        const auto rule_path = static_cast<uint32_t>(rules[r].path_part);
        // Both lists must ascend as unsigned values. Stepping both on a hit means a path id found
        // twice, as in 4, 4, reports its rule once.
        if (rule_path == paths[p]) {
            ReportMask(db, store, static_cast<uint32_t>(rules[r].mask_index), out);
            any = true;
            ++r;
            ++p;
        } else if (rule_path < paths[p]) {
            ++r;
        } else {
            ++p;
        }
    }
    return any;
}

}  // namespace

MaskStage::MaskStage() {
    // One collection appends at most one id per active state, so the pool size is enough room for
    // it.
    mask_ids.reserve(intl::MaskMatcher::kPoolSize);
    host_parts.reserve(intl::MaskMatcher::kPoolSize);
    path_parts.reserve(intl::MaskMatcher::kPoolSize);
}

void ReportMask(const db::URLMasksDatabase& db, const db::mask::MaskStore& store, uint32_t m,
                std::vector<CategoryMatch>& out) {
    const auto set = store.mask_category_set(m);
    const auto entries = db.CategorySet(set ? static_cast<int64_t>(*set) : -1);
    if (entries.empty()) return;
    const std::string_view text = store.mask_text(m);
    for (const auto& e : entries) out.push_back({e.first, e.second, std::string(text)});
}

// The host is fed from wwwLength on, and the walk goes on into the path without a reset, so a key
// can span both. Host masks count only at the host's end and the others only at the text's end.
// The result is true for a found mask even if its category set is empty.
bool MatchLegacyMasks(MaskStage& stage, const db::URLMasksDatabase& db, const db::mask::LegacyURLMasks& store,
                      const NormalizedUrl& url, std::vector<CategoryMatch>& out) {
    if (!store.mask_trie()) return false;
    auto& m = stage.matcher;
    m.SetTrie(store.mask_trie());
    stage.mask_ids.clear();
    const std::string_view t(url.text.data(), url.length);
    const auto host_bit = [&store](uint32_t id) { return store.host_mask(id); };
    m.Feed(t.substr(url.wwwLength, url.hostLength - url.wwwLength));
    m.CollectHostMasks(host_bit, stage.mask_ids);
    m.Feed(t.substr(url.hostLength));
    m.CollectUrlMasks(host_bit, stage.mask_ids);
    m.Reset();
    for (uint32_t id : stage.mask_ids) ReportMask(db, store, id, out);
    return !stage.mask_ids.empty();
}

namespace {

void UseJointStore(MaskStage& stage, const db::mask::JointURLMasks& store) {
    // Part ids mean something only within their own store, so a change of store drops both lists.
    // With the same store the path ids survive, and several hosts can be tried against one path
    // walk.
    if (stage.joint == &store) return;
    stage.joint = &store;
    stage.host_parts.clear();
    stage.path_parts.clear();
}

}  // namespace

void CollectJointPathParts(MaskStage& stage, const db::mask::JointURLMasks& store, const NormalizedUrl& url) {
    if (!store.host_trie() && !store.path_trie()) return;
    UseJointStore(stage, store);
    stage.path_parts.clear();
    if (!store.path_trie()) return;
    stage.matcher.SetTrie(store.path_trie());
    // With no path bytes the collection still runs, since the root or its star child may accept an
    // empty path.
    if (url.length > url.pathStart) {
        stage.matcher.Feed(std::string_view(url.text.data() + url.pathStart, url.length - url.pathStart));
    }
    stage.matcher.CollectAll(stage.path_parts);
    // MergeRules needs ascending ids, while the walk yields them in state order.
    std::sort(stage.path_parts.begin(), stage.path_parts.end());
}

void CollectJointHostParts(MaskStage& stage, const db::mask::JointURLMasks& store, std::string_view host) {
    if (!store.host_trie() && !store.path_trie()) return;
    UseJointStore(stage, store);
    stage.host_parts.clear();
    if (!store.host_trie()) return;
    stage.matcher.SetTrie(store.host_trie());
    stage.matcher.Feed(host);
    stage.matcher.CollectAll(stage.host_parts);
}

bool MatchJointMasks(MaskStage& stage, const db::URLMasksDatabase& db, const db::mask::JointURLMasks& store,
                     std::vector<CategoryMatch>& out) {
    if (!store.host_trie() && !store.path_trie()) return false;
    bool any = false;
    const uint32_t n = store.host_part_count();
    for (uint32_t h : stage.host_parts) {
        if (h >= n) continue;
        const auto rules = store.rules(h);
        // A rule with path part -1 needs the host alone. As an unsigned value it is the largest,
        // so it sorts last and MergeRules does not match it with an ordinary path id.
        if (!rules.empty() && rules.back().path_part == -1) {
            ReportMask(db, store, static_cast<uint32_t>(rules.back().mask_index), out);
            any = true;
        }
        any |= MergeRules(rules, stage.path_parts, db, store, out);
    }
    // The list past the last host part is merged whatever hosts were found, so its rules depend on
    // the path alone.
    any |= MergeRules(store.rules(n), stage.path_parts, db, store, out);
    return any;
}

}  // namespace um::easy
