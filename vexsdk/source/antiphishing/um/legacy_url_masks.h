#pragma once

// The Legacy store, the one the SDK uses: whole keys (host part, "/", path part) in one trie whose
// terminals carry mask indices, and a host-mask bit per mask that tells whether the mask counts
// when its key ends with the host or only with the whole URL text.

#include <memory>

#include "um/compact_mask_trie.h"
#include "um/url_masks.h"

namespace um::db::mask {

// Not empty, no ANY, no "/", fewer than 3 STARs and at least 2 dots.
bool IsHostMask(const Symbols& symbols);

class LegacyURLMasks : public MaskStore {
public:
    LegacyURLMasks();
    ~LegacyURLMasks() override;
    void Build() override;

    // After Build.
    const CompactMaskTrie* mask_trie() const { return mask_trie_.get(); }
    bool host_mask(size_t i) const { return i < host_mask_bits_.size() && host_mask_bits_[i]; }

    // Before Build, for tests; null after it.
    const PatternTrie* pattern_trie() const { return trie_.get(); }

protected:
    void AddMask(uint32_t index, const std::vector<int32_t>& symbols) override;

private:
    std::vector<bool> host_mask_bits_;
    std::unique_ptr<CompactMaskTrie> mask_trie_;
    std::unique_ptr<NodePools> pools_;
    std::unique_ptr<PatternTrie> trie_;
    Symbols key_;  // reused by every key
};

}  // namespace um::db::mask
