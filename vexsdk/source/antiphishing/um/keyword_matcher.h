#pragma once

// Finds the base's keywords in a byte text over the keyword block's compact automaton, with the
// word boundaries each keyword asks for, and reports each occurrence with its category entries.

#include <vector>

#include "um/database.h"
#include "um/easy.h"

namespace um::easy {

class ParCtlKeywordMatcher : public KeywordMatcherI {
public:
    explicit ParCtlKeywordMatcher(const db::URLMasksDatabase& db) : block_(db.keywords()), db_(db) {}
    const std::vector<KeywordMatch>& Match(const uint8_t* text, uint32_t length) override;

private:
    void Report(uint32_t k, uint32_t end, const uint8_t* text, uint32_t length);

    const intl::KeywordBlock& block_;
    const db::URLMasksDatabase& db_;
    std::vector<KeywordMatch> matches_;
};

}  // namespace um::easy
