/*
 * Splits each mask into host and path parts, numbers the distinct ones in two build tries and
 * records which pairs belong together. Build compiles both tries and flattens the pairs into one
 * rule table with a start index per host part, then drops the build state, so masks must all be
 * added before it.
 */
#include "um/joint_url_masks.h"

namespace um::db::mask {

namespace {

constexpr uint32_t kEmptyPart = 0xFFFFFFFFu;
constexpr uint32_t kAnyPart = 0xFFFFFFFEu;

}  // namespace

JointBuildState::JointBuildState() : hosts(pools), paths(pools) {
    rules[kEmptyPart];
    rules[kAnyPart];
}

JointURLMasks::JointURLMasks() : state_(std::make_unique<JointBuildState>()) {}

JointURLMasks::~JointURLMasks() = default;

void JointURLMasks::AddMask(uint32_t index, const std::vector<int32_t>& symbols) {
    if (symbols.empty()) return;
    const KeyExpansion keys = ExpandKeys(symbols);
    JointBuildState& s = *state_;
    for (const Symbols& path : keys.paths) {
        const Symbols* hosts[2] = {&keys.host, keys.bare_host ? &*keys.bare_host : nullptr};
        for (const Symbols* host : hosts) {
            if (!host) continue;
            const uint32_t p = s.paths.InsertCounted(path.data(), path.data() + path.size(), s.next_path);
            const uint32_t h = s.hosts.InsertCounted(host->data(), host->data() + host->size(), s.next_host);
            // emplace keeps the first mask index when the same host and path pair comes again.
            s.rules[h].emplace(p, static_cast<int32_t>(index));
        }
    }
}

void JointURLMasks::Build() {
    CheckNotBuilt();
    JointBuildState& s = *state_;
    if (!s.hosts.empty() || !s.paths.empty()) {
        host_trie_ = CompileTrie(s.hosts.root());
        path_trie_ = CompileTrie(s.paths.root());
        const uint32_t n = s.next_host;
        // Opens every slot up to h at the current table size, so hosts without rules get empty
        // ranges. With two rules for host 0, none for 1 and one for 2, the starts become 0, 2, 2
        // and finally 3.
        auto open_slot = [&](uint32_t h) {
            while (range_starts_.size() < size_t{h} + 1) range_starts_.push_back(static_cast<uint32_t>(rule_table_.size()));
        };
        // The map runs in ascending unsigned order, so kAnyPart follows the real ids and its rules
        // land in slot n, after all others.
        for (const auto& [host, paths] : s.rules) {
            if (host == kEmptyPart) continue;
            const bool any_host = host == kAnyPart;
            for (const auto& [path, mask] : paths) {
                if (path == kEmptyPart) continue;
                // A pair of any host and any path gets no rule.
                if (any_host && path == kAnyPart) continue;
                open_slot(any_host ? n : host);
                rule_table_.push_back({path == kAnyPart ? -1 : static_cast<int32_t>(path), mask});
            }
        }
        open_slot(n);
        rule_table_.shrink_to_fit();
    }
    BuildShared();
    state_.reset();
    built_ = true;
}

std::span<const Rule> JointURLMasks::rules(uint32_t h) const {
    if (h >= range_starts_.size()) return {};
    const uint32_t begin = range_starts_[h];
    // The last slot has no successor, so its range ends with the table.
    const uint32_t end = h + 1 < range_starts_.size() ? range_starts_[h + 1] : static_cast<uint32_t>(rule_table_.size());
    return {rule_table_.data() + begin, end - begin};
}

}  // namespace um::db::mask
