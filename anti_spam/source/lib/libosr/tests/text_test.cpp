/*
 * Checks how TextAnalyzer groups contours into words and lines, using hand-placed rectangles
 * instead of an image. Boxes builds the contour list, Analysis runs the analyzer over it with
 * chosen parameters, and Words reduces the result to contour counts per word and line, which the
 * tests compare with the layout they drew. The layouts cover gaps, fixed pitch, the filters for
 * short or long words and sparse text, and a contour of unusual height.
 */
#include <stdint.h>

#include <vector>

#include <gtest/gtest.h>

#include "Contour.h"
#include "DIdavo/VEXAllocator.h"
#include "TextAnalyzer.h"

namespace {

using ZAR::ContourHandle;
using ZAR::ContourList;

const VEXAllocator* A() { return vex_default_allocator(); }

struct Boxes {
    Boxes() : list(A()) {}
    // Contour bounds are inclusive, hence the - 1: a box at x0 = 10 with width 6 ends at x1 = 15.
    void Add(int x0, int y0, int w, int h) {
        ContourHandle c = ContourHandle::Make(A(), A());
        c->x0 = int16_t(x0);
        c->x1 = int16_t(x0 + w - 1);
        c->y0 = int16_t(y0);
        c->y1 = int16_t(y0 + h - 1);
        list.PushBack(c);
    }
    // Lines of words of 6 x 10 contours: 4 pixels between the contours of a word, `word_gap`
    // between words, lines 30 apart.
    void Text(const std::vector<std::vector<int>>& lines, int word_gap = 11, int x = 10, int y = 10) {
        for (const auto& words : lines) {
            int at = x;
            for (int contours : words) {
                for (int i = 0; i < contours; ++i) {
                    Add(at, y, 6, 10);
                    // Gaps are counted from the last pixel of one contour to the first of the
                    // next, so a gap of 4 advances by 6 + 3 = 9: x1 = 15 is followed by x0 = 19.
                    // The last contour of a word adds only its width, and the word gap is added
                    // below with the same - 1.
                    at += 6 + (i + 1 < contours ? 4 - 1 : 0);
                }
                at += word_gap - 1;
            }
            y += 30;
        }
    }
    ContourList list;
};

std::vector<std::vector<int64_t>> Words(const ZAR::TextAnalyzer& t) {
    std::vector<std::vector<int64_t>> out;
    for (const ZAR::TextLine& line : t.lines) {
        out.emplace_back();
        for (const ZAR::TextWord& word : line.words)
            out.back().push_back(word.contours.size());
    }
    return out;
}

struct Analysis {
    // The parameters must be in place before Analyze runs, so the constructor sets them first. The
    // result code is kept for the test to check.
    explicit Analysis(const Boxes& boxes, ZAR::TextParams params = {}) : analyzer(A()) {
        analyzer.params = params;
        code = analyzer.Analyze(&boxes.list);
    }
    ZAR::TextAnalyzer analyzer;
    int code;
};

TEST(TextAnalyzer, LinesAndWordsOfProportionalText) {
    Boxes boxes;
    boxes.Text({{3, 3, 3}, {3, 3, 3}, {3, 3, 3}});
    Analysis run(boxes);
    ASSERT_EQ(run.code, 0);
    EXPECT_EQ(Words(run.analyzer), (std::vector<std::vector<int64_t>>(3, {3, 3, 3})));
    EXPECT_FALSE(run.analyzer.fixed_pitch());
    EXPECT_EQ(run.analyzer.global_gap(), 8);
    // The gaps in a line are six of 4 and two of 11. No gap of 5 occurs, so the word gap is 1 + 5
    // = 6.
    for (const ZAR::TextLine& line : run.analyzer.lines)
        EXPECT_EQ(line.gap, 6);
}

TEST(TextAnalyzer, ColumnsOfFixedWidthText) {
    Boxes boxes;
    boxes.Text(std::vector<std::vector<int>>(6, {8, 8, 8}));
    Analysis run(boxes);
    ASSERT_EQ(run.code, 0);
    EXPECT_TRUE(run.analyzer.fixed_pitch());
    // The pitch is the distance between the left edges of neighbours in a word: 6 pixels of
    // contour and an advance of 3.
    EXPECT_EQ(run.analyzer.pitch(), 9);
    EXPECT_EQ(Words(run.analyzer), (std::vector<std::vector<int64_t>>(6, {8, 8, 8})));

    // One row with the same spacing must not count as fixed pitch, even with the line minimums
    // lowered to 1.
    Boxes one;
    one.Text({{8, 8, 8, 8, 8, 8, 8, 8}});
    ZAR::TextParams loose;
    loose.min_lines = 1;
    loose.min_good_lines = 1;
    Analysis single(one, loose);
    EXPECT_FALSE(single.analyzer.fixed_pitch());
}

TEST(TextAnalyzer, FilterRules) {
    struct Case {
        const char* name;
        std::vector<std::vector<int>> text;
        std::vector<std::vector<int64_t>> kept;
    } const cases[] = {
        {"two lines are too few", {{3, 3, 3}, {3, 3, 3}}, {}},
        {"18 contours are too many, 17 are kept",
         {{3, 18, 17, 3}, {3, 3, 3}, {3, 3, 3}},
         {{3, 17, 3}, {3, 3, 3}, {3, 3, 3}}},
        {"a line of two-contour words goes, and then too few lines remain", {{2, 2, 2}, {3, 3, 3}, {3, 3, 3}}, {}},
        {"with a fourth line the others stay",
         {{2, 2, 2}, {3, 3, 3}, {3, 3, 3}, {3, 3, 3}},
         {{3, 3, 3}, {3, 3, 3}, {3, 3, 3}}},
    };
    // Text that is filtered away entirely is still a success: the code stays 0 and the list of
    // lines is empty.
    for (const Case& c : cases) {
        Boxes boxes;
        boxes.Text(c.text);
        Analysis run(boxes);
        EXPECT_EQ(run.code, 0) << c.name;
        EXPECT_EQ(Words(run.analyzer), c.kept) << c.name;
    }
}

TEST(TextAnalyzer, GapsSplitWordsAndLines) {
    // Three rows of three-contour words, 2 pixels apart inside words and 4 between the second and
    // third word, so that each line's word gap is 4 (1 + the first gap after the usual 2 that is
    // seen less than half as often); the gap after the first word is varied.
    ZAR::TextParams loose;
    // The minimums are lowered so that the filters do not remove the short lines this layout can
    // produce, and only the splitting by gaps is measured.
    loose.min_word_len = 1;
    loose.min_line_words = 1;
    loose.min_lines = 1;
    loose.min_good_lines = 0;
    struct Case {
        int gap;
        size_t lines_per_row;
        // Gap 3 is below the word gap of 4, so the first two words merge and 2 remain; gap 4
        // already separates them. From 40 on the row also breaks into two lines, which leaves the
        // number of words at 3.
        size_t words_per_row;
    } const cases[] = {{3, 1, 2}, {4, 1, 3}, {39, 1, 3}, {40, 2, 3}, {100, 2, 3}};
    for (const Case& c : cases) {
        Boxes boxes;
        for (int row = 0; row < 3; ++row) {
            int x = 10;
            for (int word = 0; word < 3; ++word) {
                for (int i = 0; i < 3; ++i) {
                    boxes.Add(x, 10 + 30 * row, 6, 10);
                    x += 6 + 1;
                }
                // The loop above has already moved x past a gap of 2, so only the rest of the
                // wanted gap is added.
                x += (word == 0 ? c.gap : 4) - 2;
            }
        }
        Analysis run(boxes, loose);
        ASSERT_EQ(run.code, 0);
        size_t words = 0;
        for (const ZAR::TextLine& line : run.analyzer.lines) {
            EXPECT_EQ(line.gap, 4) << c.gap;
            words += line.words.size();
        }
        EXPECT_EQ(run.analyzer.lines.size(), 3 * c.lines_per_row) << c.gap;
        EXPECT_EQ(words, 3 * c.words_per_row) << c.gap;
    }
}

TEST(TextAnalyzer, TallContourEndsAWord) {
    ZAR::TextParams loose;
    loose.min_word_len = 1;
    loose.min_line_words = 1;
    loose.min_lines = 1;
    loose.min_good_lines = 0;
    Boxes boxes;
    // Contours with their centres on one row; the third is over three times as tall as the fourth.
    const int heights[] = {10, 10, 31, 10, 10, 10};
    // All neighbours are 4 pixels apart, so distance cannot explain the split into 3 and 3; the
    // tall contour stays with the word before it.
    for (int i = 0; i < 6; ++i)
        boxes.Add(10 + 9 * i, 40 - heights[i] / 2, 6, heights[i]);
    Analysis run(boxes, loose);
    ASSERT_EQ(run.code, 0);
    EXPECT_EQ(Words(run.analyzer), (std::vector<std::vector<int64_t>>{{3, 3}}));
}

}  // namespace
