#pragma once

// The plain-text consumer of the mail analysers: words cut at the separators, A to Z lowered.

#include "internal/html/html_detector.h"
#include "internal/html/lex_counter.h"

namespace lex {

class WordSplitEater : public HtmlDetector::Eater {
public:
    // The counter is not owned and outlives the eater.
    explicit WordSplitEater(LexCounter& counter) : counter_(counter) {}
    // The last word of a text that ends inside it still counts, as in HTML.
    ~WordSplitEater() override {
        if (in_word_ && counter_.InWord()) counter_.EndWord();
    }
    void Eat(wchar_t ch) override { WordFeed(counter_, in_word_, ch); }

private:
    LexCounter& counter_;
    bool in_word_ = false;
};

}  // namespace lex
