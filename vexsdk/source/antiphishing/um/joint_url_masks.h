#pragma once

// The Joint store: every distinct host part and path part is kept once in its own trie with a small
// id, and a rule table joins them: for each host part id, the (path part id, mask index) pairs of
// the masks that produced it. Any-host rules come after the last host part id's range.

#include <map>
#include <memory>
#include <span>

#include "um/compact_mask_trie.h"
#include "um/url_masks.h"

namespace um::db::mask {

struct Rule {
    int32_t path_part;  // -1: any path
    int32_t mask_index;
    friend bool operator==(const Rule&, const Rule&) = default;
};

struct JointBuildState {
    JointBuildState();
    NodePools pools;
    PatternTrie hosts;
    PatternTrie paths;
    uint32_t next_host = 0;
    uint32_t next_path = 0;
    std::map<uint32_t, std::map<uint32_t, int32_t>> rules;
};

class JointURLMasks : public MaskStore {
public:
    JointURLMasks();
    ~JointURLMasks() override;
    void Build() override;

    // After Build.
    const CompactMaskTrie* host_trie() const { return host_trie_.get(); }
    const CompactMaskTrie* path_trie() const { return path_trie_.get(); }
    // N: the number of host part ids; rule ranges hold N + 1 starts (none when nothing was stored).
    uint32_t host_part_count() const { return range_starts_.empty() ? 0 : static_cast<uint32_t>(range_starts_.size() - 1); }
    // The rules of host part h < N, or the any-host rules for h = N.
    std::span<const Rule> rules(uint32_t h) const;
    const std::vector<Rule>& rule_table() const { return rule_table_; }
    const std::vector<uint32_t>& range_starts() const { return range_starts_; }

    // Before Build, for tests; null after it.
    const JointBuildState* build_state() const { return state_.get(); }

protected:
    void AddMask(uint32_t index, const std::vector<int32_t>& symbols) override;

private:
    std::vector<Rule> rule_table_;
    std::vector<uint32_t> range_starts_;
    std::unique_ptr<CompactMaskTrie> host_trie_;
    std::unique_ptr<CompactMaskTrie> path_trie_;
    std::unique_ptr<JointBuildState> state_;
};

}  // namespace um::db::mask
