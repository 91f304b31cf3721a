#pragma once

// The walk of a normalised URL through a compact mask trie, and the two mask stages over it. The
// matcher runs at most 32 states at once from a pool made with it: a walk that would need more
// drops the states it cannot take, and no Feed allocates. Which masks a crowded walk reports
// depends on that limit, so it stays exact.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "um/compact_mask_trie.h"
#include "um/easy.h"
#include "um/url.h"

namespace um::db {
class URLMasksDatabase;
namespace mask {
class LegacyURLMasks;
class JointURLMasks;
class MaskStore;
}  // namespace mask
}  // namespace um::db

namespace um::intl {

struct MatchState {
    uint32_t node = 0;  // block start; a chain node while inside its run
    uint32_t cursor = 0;
    uint32_t chainEnd = 0;
    bool star = false;
};

class MaskMatcher {
public:
    static constexpr uint32_t kPoolSize = 32;

    explicit MaskMatcher(const db::mask::CompactMaskTrie* trie = nullptr) { SetTrie(trie); }
    // Always followed by the reset it implies.
    void SetTrie(const db::mask::CompactMaskTrie* trie) {
        trie_ = trie ? trie->bytes() : nullptr;
        Reset();
    }
    void Reset();
    void Feed(uint8_t byte);
    void Feed(std::string_view range) {
        for (char c : range) Feed(static_cast<uint8_t>(c));
    }

    // The ids of the accepting states in order, then Reset; whether any was appended.
    bool CollectAll(std::vector<uint32_t>& ids);
    template <typename HostBit>
    void CollectHostMasks(HostBit&& host_bit, std::vector<uint32_t>& ids) const {
        Collect(ids, [&](uint32_t id) { return host_bit(id); });
    }
    template <typename HostBit>
    void CollectUrlMasks(HostBit&& host_bit, std::vector<uint32_t>& ids) const {
        Collect(ids, [&](uint32_t id) { return !host_bit(id); });
    }

    uint32_t state_count() const { return count_; }
    const MatchState& state(uint32_t i) const { return active_[i]; }

private:
    template <typename Keep>
    void Collect(std::vector<uint32_t>& ids, Keep&& keep) const {
        for (uint32_t i = 0; i < count_; ++i) {
            uint32_t id = 0;
            if (Accepts(active_[i], id) && keep(id)) ids.push_back(id);
        }
    }
    bool Accepts(const MatchState& s, uint32_t& id) const;
    MatchState At(uint32_t block, bool star) const;
    bool Advance(MatchState& s, uint8_t byte) const;
    bool HasStarChild(const MatchState& s) const;
    // A state in the new list, when the pool has one left.
    void Take(const MatchState& s);
    void SpawnStar(const MatchState& s);

    const uint8_t* trie_ = nullptr;
    std::array<MatchState, kPoolSize> active_{};
    std::array<MatchState, kPoolSize> next_{};
    uint32_t count_ = 0;  // active
    uint32_t fresh_ = 0;  // new, during a Feed
    uint32_t alive_ = 0;  // taken from the pool
};

}  // namespace um::intl

namespace um::easy {

// The matcher of one checker with the scratch of its mask stages.
struct MaskStage {
    intl::MaskMatcher matcher;
    std::vector<uint32_t> mask_ids;
    std::vector<uint32_t> host_parts;
    std::vector<uint32_t> path_parts;
    const db::mask::JointURLMasks* joint = nullptr;  // whose ids the two lists hold
    MaskStage();
};

// One category match per entry of mask m's set, with its text.
void ReportMask(const db::URLMasksDatabase& db, const db::mask::MaskStore& store, uint32_t m,
                std::vector<CategoryMatch>& out);

bool MatchLegacyMasks(MaskStage& stage, const db::URLMasksDatabase& db, const db::mask::LegacyURLMasks& store,
                      const NormalizedUrl& url, std::vector<CategoryMatch>& out);
void CollectJointPathParts(MaskStage& stage, const db::mask::JointURLMasks& store, const NormalizedUrl& url);
void CollectJointHostParts(MaskStage& stage, const db::mask::JointURLMasks& store, std::string_view host);
bool MatchJointMasks(MaskStage& stage, const db::URLMasksDatabase& db, const db::mask::JointURLMasks& store,
                     std::vector<CategoryMatch>& out);

}  // namespace um::easy
