#pragma once

// Groups character-sized contours into text lines and words. No character is recognised: a word
// is a run of contours.

#include <stdint.h>

#include "Contour.h"
#include "DIdavo/VEXAllocator.h"
#include "wobl/array.h"

namespace ZAR {

struct TextWord {
    explicit TextWord(const VEXAllocator* allocator) : contours(allocator) {}
    ContourList contours;  // left to right
};

struct TextLine {
    explicit TextLine(const VEXAllocator* allocator) : words(allocator) {}
    wobl::array<TextWord> words;
    int16_t gap = 0;  // the word-gap threshold of the line
};

struct TextParams {
    uint64_t min_word_len = 3;
    uint64_t max_word_len = 17;
    uint64_t min_line_words = 2;
    uint64_t min_lines = 3;
    uint64_t column_gap_factor = 10;
    uint64_t min_good_word_len = 2;
    uint64_t min_good_words = 3;
    uint64_t min_good_lines = 3;
};

class TextAnalyzer {
public:
    explicit TextAnalyzer(const VEXAllocator* allocator);
    TextAnalyzer(const TextAnalyzer&) = delete;
    TextAnalyzer& operator=(const TextAnalyzer&) = delete;

    // Appends to the lines; an analyzer serves one image.
    int Analyze(const ContourList* char_contours);
    static int WordWidth(const TextWord& word);

    TextParams params;
    wobl::array<TextLine> lines;

    // What the word split settled on, for those who look.
    bool fixed_pitch() const { return fixed_; }
    int pitch() const { return pitch_; }
    int global_gap() const { return global_gap_; }

private:
    using Candidate = SharedHandle<ContourList>;

    int SortSegments();
    int BuildLines();
    int GrowLine(Contour* current, ContourList* side, bool left);
    int64_t FindByCentreY(int y, int mode) const;
    int BuildWords();
    int GapHistogram(const ContourList& line, wobl::array<uint32_t>* histogram) const;
    int GlobalGapThreshold(int* threshold) const;
    int DetectPitch(bool* fixed, int* pitch) const;
    int FilterText();

    const ContourList* source_ = nullptr;
    ContourList sorted_;
    wobl::array<Candidate> candidates_;
    const VEXAllocator* allocator_;
    bool fixed_ = false;
    int pitch_ = 0;
    int global_gap_ = 0;
};

}  // namespace ZAR
