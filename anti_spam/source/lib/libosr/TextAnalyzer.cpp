/*
 * Groups character contours into lines and words by their geometry alone. Analyze sorts the
 * contours by centre height, grows a line to both sides of a contour not yet taken, cuts the lines
 * into words at wide gaps, and then filters out text that is too small. The assigned flag on the
 * shared contours keeps each in one line, and it stays set afterwards. Analyze appends to sorted_
 * and lines without emptying them first, so a further contour list needs a fresh analyzer and
 * contours whose flag is clear.
 */
#include "TextAnalyzer.h"

#include <exception>

#include "DIdavo/vex_log.h"
#include "ContourSort.h"
#include "ZarCodes.h"

namespace ZAR {

namespace {

int CentreX(const Contour& c) { return (c.x0 + c.x1) / 2; }
int CentreY(const Contour& c) { return (c.y0 + c.y1) / 2; }

// The search in FindByCentreY depends on centre y being the first key; centre x and the left edge
// only settle ties.
int CompareSegments(const Contour& a, const Contour& b) {
    if (CentreY(a) != CentreY(b)) {
        return CentreY(a) < CentreY(b) ? -1 : 1;
    }
    if (CentreX(a) != CentreX(b)) {
        return CentreX(a) < CentreX(b) ? -1 : 1;
    }
    return a.x0 < b.x0 ? -1 : a.x0 > b.x0 ? 1 : 0;
}

// Boxes that overlap count as 0: after a right edge at 10, a left edge at 13 gives 3 and one at 8
// gives 0.
int Gap(const Contour& left, const Contour& right) { return right.x0 - left.x1 > 0 ? right.x0 - left.x1 : 0; }

// Counts one more at the index, the histogram growing with zeros to index + 10 entries.
int CountAt(wobl::array<uint32_t>* histogram, int64_t index, int64_t headroom) {
    // The size becomes index + headroom, so a histogram in use has at least headroom entries, and
    // callers read a size below 2 as nothing counted.
    if (index >= histogram->size()) {
        if (histogram->Resize(index + headroom) != VEX_OK) {
            return kZarNoMemory;
        }
    }
    ++histogram->data()[index];
    return kZarOk;
}

// The most frequent entry, the first on ties.
int64_t MostFrequent(const wobl::array<uint32_t>& histogram) {
    int64_t best = 0;
    for (int64_t i = 1; i < histogram.size(); ++i) {
        if (histogram.data()[i] > histogram.data()[best]) {
            best = i;
        }
    }
    return best;
}

}  // namespace

TextAnalyzer::TextAnalyzer(const VEXAllocator* allocator)
    : lines(allocator), sorted_(allocator), candidates_(allocator), allocator_(allocator) {}

int TextAnalyzer::WordWidth(const TextWord& word) {
    const int64_t n = word.contours.size();
    if (n == 0) {
        return 0;
    }
    // Both end columns count: from 10 to 19 is a width of 10.
    const int width = word.contours.data()[n - 1]->x1 - word.contours.data()[0]->x0 + 1;
    return width < 0 ? 0 : width;
}

int TextAnalyzer::Analyze(const ContourList* char_contours) {
    if (char_contours == nullptr) {
        return kZarInvalidArgument;
    }
    source_ = char_contours;
    int code;
    try {
        code = SortSegments();
        if (code == kZarOk) {
            code = BuildLines();
        }
        if (code == kZarOk) {
            code = BuildWords();
        }
        if (code == kZarOk) {
            code = FilterText();  // removing a word or line copies what follows it
        }
    } catch (const VEXErrorException&) {
        code = kZarNoMemory;
    }
    // Done on failure too; the words hold their own handles to the contours.
    candidates_.Clear();
    return code;
}

int TextAnalyzer::SortSegments() {
    for (const ContourHandle& handle : *source_) {
        if (sorted_.Append(handle) != VEX_OK) {
            return kZarNoMemory;
        }
    }
    return MergeSortHandles(allocator_, &sorted_, CompareSegments) ? kZarOk : kZarNoMemory;
}

int64_t TextAnalyzer::FindByCentreY(int y, int mode) const {
    const ContourHandle* s = sorted_.data();
    int64_t lo = 0;
    int64_t hi = sorted_.size() - 1;
    // Narrows the range to two neighbours. Centres 5, 10, 20 with y = 10 end with lo at the 10 and
    // hi at the 20: mode 1 returns the former, mode 0 the latter.
    while (lo < hi - 1) {
        const int64_t mid = (lo + hi) / 2;
        if (y < CentreY(*s[mid])) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    if (y < CentreY(*s[lo]) || y > CentreY(*s[hi])) {
        return -1;
    }
    return mode == 1 ? lo : hi;
}

// Walks one way from the contour, each time to the unassigned one in the band with the nearest
// centre x, and appends them nearest first. Horizontal distance has no limit, as BuildWords cuts
// wide gaps later. Each round flags one more contour, so the walk ends.
int TextAnalyzer::GrowLine(Contour* current, ContourList* side, bool left) {
    bool band_set = false;
    int top = 0;
    int bottom = 0;
    while (true) {
        current->flags |= kContourAssigned;
        if (current->y0 > current->y1) {
            return kZarInternal;
        }
        // The first band is the contour's own height; later ones also take in the contour before
        // it, which lets the walk follow a slanting line.
        top = band_set && top < current->y0 ? top : current->y0;
        bottom = band_set && bottom > current->y1 ? bottom : current->y1;
        // A contour from 30 to 60 has a third of 10 and so a band from 20 to 70.
        const int third = (bottom - top) / 3;
        const int lo = top > third ? top - third : 0;
        const int hi = bottom + third;
        const int64_t n = sorted_.size();
        if (n < 2) {
            return kZarOk;
        }
        const ContourHandle* s = sorted_.data();
        // Bounds past either end of the list are settled here, because FindByCentreY answers them
        // with -1, which counts as an internal error below.
        const int64_t first = lo <= CentreY(*s[0]) ? 0 : FindByCentreY(lo, 0);
        const int64_t last = hi >= CentreY(*s[n - 1]) ? n - 1 : FindByCentreY(hi, 1);
        if (first < 0 || last < 0) {
            return kZarInternal;
        }
        Contour* found = nullptr;
        int64_t found_at = -1;
        const int cx = CentreX(*current);
        for (int64_t i = first; i <= last; ++i) {
            Contour* c = s[i].get();
            if (c->assigned()) {
                continue;
            }
            const int x = CentreX(*c);
            // Strict comparisons leave out contours with the same centre x and, on a tie, keep the
            // one sorted first.
            if (left ? (x < cx && (found == nullptr || x > CentreX(*found)))
                     : (x > cx && (found == nullptr || x < CentreX(*found)))) {
                found = c;
                found_at = i;
            }
        }
        if (found == nullptr) {
            return kZarOk;
        }
        if (side->Append(s[found_at]) != VEX_OK) {
            return kZarNoMemory;
        }
        // The next band spans the contour just left and the one examined.
        top = current->y0;
        bottom = current->y1;
        band_set = true;
        current = found;
    }
}

int TextAnalyzer::BuildLines() {
    try {
        for (const ContourHandle& handle : *source_) {
            Contour* c = handle.get();
            if (c->assigned()) {
                continue;
            }
            c->flags |= kContourAssigned;
            ContourList left(allocator_);
            ContourList right(allocator_);
            int code = GrowLine(c, &left, true);
            if (code == kZarOk) {
                code = GrowLine(c, &right, false);
            }
            if (code != kZarOk) {
                return code;
            }
            Candidate line = Candidate::Make(allocator_, allocator_);
            // The left side was filled outwards, so it is read backwards: B, A on the left, C as
            // the start and D on the right give A, B, C, D.
            for (int64_t i = left.size() - 1; i >= 0; --i) {
                line->PushBack(left.data()[i]);
            }
            line->PushBack(handle);
            for (const ContourHandle& r : right) {
                line->PushBack(r);
            }
            candidates_.PushBack(line);
        }
        return kZarOk;
    } catch (const VEXErrorException& e) {
        vex_log_error("%hs. VEXErrorException:%hs(%d)", "BuildLines", e.what(), e.code);
        return kZarNoMemory;
    } catch (const std::exception& e) {
        vex_log_error("%hs. std exception:%hs", "BuildLines", e.what());
        return kZarNoMemory;
    }
}

int TextAnalyzer::GapHistogram(const ContourList& line, wobl::array<uint32_t>* histogram) const {
    // Adds to what the histogram already holds, which lets GlobalGapThreshold sum all candidates
    // in one.
    for (int64_t i = 1; i < line.size(); ++i) {
        if (CountAt(histogram, Gap(*line.data()[i - 1], *line.data()[i]), 10) != kZarOk) {
            return kZarNoMemory;
        }
    }
    return kZarOk;
}

int TextAnalyzer::GlobalGapThreshold(int* threshold) const {
    wobl::array<uint32_t> histogram(allocator_);
    for (const Candidate& line : candidates_) {
        if (GapHistogram(*line, &histogram) != kZarOk) {
            return kZarNoMemory;
        }
    }
    if (histogram.size() < 2) {
        *threshold = 2;
        return kZarOk;
    }
    // A most frequent gap of 3 gives 6. Twice 0 would make any gap a word break, so 2 takes its
    // place.
    const int64_t most = MostFrequent(histogram);
    *threshold = most == 0 ? 2 : static_cast<int>(2 * most);
    return kZarOk;
}

// Fixed-width text: the character centres of different lines fall into the same columns.
int TextAnalyzer::DetectPitch(bool* fixed, int* pitch) const {
    *fixed = false;
    if (candidates_.size() == 1) {
        return kZarOk;
    }
    wobl::array<uint32_t> columns(allocator_);
    for (const Candidate& line : candidates_) {
        for (const ContourHandle& c : *line) {
            if (CountAt(&columns, CentreX(*c), 100) != kZarOk) {
                return kZarNoMemory;
            }
        }
    }
    uint32_t* h = columns.data();
    const int64_t size = columns.size();
    if (size > 3) {
        for (int64_t i = 2; i + 1 < size; ++i) {
            // Centres that straddle two columns are pooled in the left one: 0, 4, 3, 0 becomes 0,
            // 7, 0, 0.
            if (h[i - 2] == 0 && h[i - 1] != 0 && h[i] != 0 && h[i + 1] == 0) {
                h[i - 1] += h[i];
                h[i] = 0;
            }
        }
    }
    for (int64_t v = 0; v < size; ++v) {
        // Columns with fewer than three centres drop to 0 and take no further part.
        h[v] /= 3;
    }
    wobl::array<uint32_t> distances(allocator_);
    uint64_t pairs = 0;
    int64_t previous = -1;
    for (int64_t v = 0; v < size; ++v) {
        if (h[v] == 0) {
            continue;
        }
        if (previous >= 0) {
            // Clearing the low bit counts distances of 12 and 13 together, both as 12.
            if (CountAt(&distances, (v - previous) & ~int64_t{1}, 10) != kZarOk) {
                return kZarNoMemory;
            }
            ++pairs;
        }
        previous = v;
    }
    if (pairs < 20 || distances.size() < 6) {
        return kZarOk;
    }
    int64_t best = 5;
    for (int64_t g = 6; g < distances.size(); ++g) {
        if (distances.data()[g] > distances.data()[best]) {
            best = g;
        }
    }
    if (distances.data()[best] == 0) {
        return kZarOk;
    }
    // With 20 pairs, 8 on one distance are enough and 7 are not. The pitch is one above the even
    // entry, so 12 gives 13.
    if (distances.data()[best] * uint64_t{100} / pairs > 39) {
        *fixed = true;
        *pitch = static_cast<int>(best + 1);
    }
    return kZarOk;
}

int TextAnalyzer::BuildWords() {
    int code = DetectPitch(&fixed_, &pitch_);
    if (code != kZarOk) {
        return code;
    }
    // With fixed-width text the pitch itself is the word gap for all lines; otherwise this value
    // is replaced below and each line may refine it.
    int threshold = pitch_;
    if (!fixed_) {
        if ((code = GlobalGapThreshold(&threshold)) != kZarOk) {
            return code;
        }
    }
    global_gap_ = threshold;
    try {
        for (const Candidate& candidate : candidates_) {
            const ContourList& line = *candidate;
            if (line.size() == 0) {
                continue;
            }
            int gap = threshold;
            if (!fixed_) {
                wobl::array<uint32_t> histogram(allocator_);
                if (GapHistogram(line, &histogram) != kZarOk) {
                    return kZarNoMemory;
                }
                int64_t heights = 0;
                for (const ContourHandle& c : line) {
                    heights += c->height();
                }
                const int64_t mean = heights / line.size();
                // Caps the line's own gap at three global gaps or the mean character height,
                // whichever is smaller.
                const int64_t most = 3 * int64_t{threshold} < mean ? 3 * int64_t{threshold} : mean;
                if (histogram.size() <= 1) {
                    gap = most <= 2 ? threshold : 2;
                } else {
                    const int64_t g = MostFrequent(histogram);
                    int64_t c = histogram.size() + 1;
                    // Finds the first count past the peak that is under half of it. Counts of 10,
                    // 6 and 1 at gaps 2, 3 and 4 stop at 4, so c is 5; if that is not below the
                    // cap, the global threshold stands.
                    for (int64_t j = g + 1; j < histogram.size(); ++j) {
                        if (2 * uint64_t{histogram.data()[j]} < histogram.data()[g]) {
                            c = j + 1;
                            break;
                        }
                    }
                    gap = c < most ? static_cast<int>(c) : threshold;
                }
            }
            // Gap never returns less than 0, so a break at 0 would put each contour in a word of
            // its own.
            if (gap == 0) {
                gap = 2;
            }
            auto start_line = [&]() -> TextLine& {
                TextLine& made = lines.EmplaceBack(allocator_);
                made.gap = static_cast<int16_t>(gap);
                return made;
            };
            // The factor comes from a base: a product that does not fit never breaks the line.
            const uint64_t column_break = params.column_gap_factor > (uint64_t{1} << 32)
                                              ? UINT64_MAX
                                              : params.column_gap_factor * static_cast<uint64_t>(gap);
            TextLine* out = &start_line();
            TextWord* word = &out->words.EmplaceBack(allocator_);
            word->contours.PushBack(line.data()[0]);
            for (int64_t i = 1; i < line.size(); ++i) {
                const Contour& prev = *line.data()[i - 1];
                const Contour& cur = *line.data()[i];
                const int64_t between = Gap(prev, cur);
                if (static_cast<uint64_t>(between) >= column_break) {
                    // Growing an array can move its elements, so the pointers to the line and the
                    // word are taken anew after each EmplaceBack.
                    out = &start_line();
                    word = &out->words.EmplaceBack(allocator_);
                } else if (between >= gap || prev.height() > 3 * cur.height()) {
                    // A contour under a third of the height of the one before it starts a word
                    // whatever the gap: 31 then 10 breaks, 30 then 10 does not. Small before tall
                    // has no such test.
                    word = &out->words.EmplaceBack(allocator_);
                }
                word->contours.PushBack(line.data()[i]);
            }
        }
    } catch (const VEXErrorException&) {
        return kZarNoMemory;
    }
    return kZarOk;
}

int TextAnalyzer::FilterText() {
    // Runs backwards, since a removal shifts only entries already seen. Words go first, so the
    // line is judged by the words it keeps.
    for (int64_t l = lines.size() - 1; l >= 0; --l) {
        TextLine& line = lines.data()[l];
        for (int64_t w = line.words.size() - 1; w >= 0; --w) {
            const uint64_t n = static_cast<uint64_t>(line.words.data()[w].contours.size());
            if (n < params.min_word_len || n > params.max_word_len) {
                line.words.Remove(w);
            }
        }
        if (static_cast<uint64_t>(line.words.size()) < params.min_line_words) {
            lines.Remove(l);
        }
    }
    if (static_cast<uint64_t>(lines.size()) < params.min_lines) {
        // Too little text is an empty result with a success code, not an error.
        lines.Clear();
        return kZarOk;
    }
    uint64_t good = 0;
    for (const TextLine& line : lines) {
        uint64_t words = 0;
        for (const TextWord& word : line.words) {
            words += static_cast<uint64_t>(word.contours.size()) >= params.min_good_word_len;
        }
        // Only counted: a line short of good words is not removed by itself but stays or goes with
        // the whole text.
        good += words >= params.min_good_words;
    }
    if (good < params.min_good_lines) {
        lines.Clear();
    }
    return kZarOk;
}

}  // namespace ZAR
