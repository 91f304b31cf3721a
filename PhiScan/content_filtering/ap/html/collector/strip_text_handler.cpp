/*
 * Stacks text counts so a nested block is counted apart, then merged outward.
 */
#include "strip_text_handler.h"

namespace ap {

void StripTextHandler::PushBlock() {
    saved_.push_back(block_);
    // Reset in place because counter_ was given block_'s address.
    block_ = UrlStats();
}

UrlStats StripTextHandler::PopBlock() {
    if (saved_.empty()) return UrlStats();
    UrlStats inner = block_;
    UrlStats outer = std::move(saved_.back());
    saved_.pop_back();
    outer.Add(inner);
    // The inner text came last, so its since_lexeme overrides Add's result.
    outer.since_lexeme = inner.since_lexeme;
    block_ = std::move(outer);
    return inner;
}

const UrlStats& StripTextHandler::CurrentBlock() {
    while (!saved_.empty()) PopBlock();
    return block_;
}

}  // namespace ap
