#pragma once

// The visible text of a document, counted against the lexicon, with a stack of nested text blocks
// (the options of a "select" are counted apart from the rest).

#include <vector>

#include "internal/html/lex_counter.h"
#include "internal/html/strip_handlers.h"
#include "internal/html/url_stats.h"

namespace ap {

class StripTextHandler : public HtmlStripHandler::TextHandlerI {
public:
    explicit StripTextHandler(const lex::WordsDB<wchar_t>& db) : counter_(db, {&block_, 0x100}) {}
    StripTextHandler(const StripTextHandler&) = delete;
    StripTextHandler& operator=(const StripTextHandler&) = delete;

    void OnChar(wchar_t ch) override { lex::WordFeed(counter_, in_word_, ch); }
    void End() override {
        in_word_ = false;
        if (counter_.InWord()) counter_.EndWord();
    }

    void PushBlock();
    // The inner block, merged into the outer one, which becomes current; empty with no outer one.
    UrlStats PopBlock();
    // Pops every pushed block first.
    const UrlStats& CurrentBlock();
    void AddTo(const UrlStats& block) { block_.Add(block); }

private:
    UrlStats block_;
    lex::LexCounter counter_;
    bool in_word_ = false;
    std::vector<UrlStats> saved_;
};

}  // namespace ap
