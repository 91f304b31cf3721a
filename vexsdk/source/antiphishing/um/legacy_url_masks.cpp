/*
 * Turns each mask into one or more keys of a single pattern trie, then compiles that trie for
 * matching. AddMask splits a mask with ExpandKeys and inserts the combinations of host and path
 * under the same index. Build compiles the trie and frees it with its pools, so masks must be
 * added before it.
 */
#include "um/legacy_url_masks.h"

#include <algorithm>

namespace um::db::mask {

bool IsHostMask(const Symbols& s) {
    if (s.empty()) return false;
    if (std::find(s.begin(), s.end(), ANY) != s.end() || std::find(s.begin(), s.end(), kSlash) != s.end()) return false;
    return std::count(s.begin(), s.end(), STAR) < 3 && std::count(s.begin(), s.end(), kDot) >= 2;
}

LegacyURLMasks::LegacyURLMasks()
    : pools_(std::make_unique<NodePools>()), trie_(std::make_unique<PatternTrie>(*pools_)) {}

LegacyURLMasks::~LegacyURLMasks() {
    trie_.reset();  // before the pools its nodes live in
}

void LegacyURLMasks::AddMask(uint32_t index, const std::vector<int32_t>& symbols) {
    const bool host_mask = IsHostMask(symbols);
    // Pushed even for an empty mask, so that the bits stay in step with the mask indices.
    host_mask_bits_.push_back(host_mask);
    if (symbols.empty()) return;
    const KeyExpansion keys = ExpandKeys(symbols);
    const bool host_ends_with_star = !keys.host.empty() && keys.host.back() == STAR;
    auto insert = [&] { trie_->InsertWithId(key_.data(), key_.data() + key_.size(), index); };
    for (const Symbols& path : keys.paths) {
        const Symbols* hosts[2] = {&keys.host, keys.bare_host ? &*keys.bare_host : nullptr};
        for (const Symbols* host : hosts) {
            if (!host) continue;
            key_.assign(host->begin(), host->end());
            if (path.size() == 1 && path[0] == STAR) {
                if (host->empty()) continue;
                insert();
                if (!host_mask && !host_ends_with_star) {
                    key_.push_back(kSlash);
                    key_.push_back(STAR);
                    insert();
                }
            } else {
                key_.push_back(kSlash);
                key_.insert(key_.end(), path.begin(), path.end());
                insert();
            }
        }
    }
}

void LegacyURLMasks::Build() {
    CheckNotBuilt();
    mask_trie_ = CompileTrie(trie_->root());
    BuildShared();
    host_mask_bits_.shrink_to_fit();
    trie_.reset();
    pools_.reset();
    built_ = true;
}

}  // namespace um::db::mask
