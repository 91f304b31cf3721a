/*
 * Turns one analysed frame into a text verdict, counts and compact signatures. Recognize keeps the
 * raster's pointer, lets raster_analyzer collect contours and hands char_contours to
 * text_analyzer, whose lines of words the counting and layout methods then read. It therefore has
 * to run before them, and the raster must stay alive while they are used. The layout and
 * word-length signatures pass through TextImageGate, so they stay empty when too little of the
 * candidate area ended up in words. The shape signatures skip that gate and work on shape_contours
 * or sized_contours. A kZarOk with an empty slot means there was nothing to sign.
 */
#include "Expert.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "ContourSort.h"
#include "IVHConfig.h"
#include "SegmentText.h"
#include "ZarCodes.h"
#include "contour_analyzer/ContourAnalyzer.h"

namespace ZAR {

namespace {

// An absolute tolerance, used in OrderShapes for squared distances, slopes, x gaps and frame
// coordinates alike.
constexpr double kEps = 1e-10;

struct PointPair {
    double x;
    double y;
};

PointPair Centre(const Contour& c) { return {c.centre_x(), c.centre_y()}; }

// The last tie-break of both sorts in OrderShapes. A result of 0 makes the merge take the right
// head, so full ties do not keep their earlier order.
int CountOrder(const Contour& a, const Contour& b) {
    const int64_t d = a.size() - b.size();
    return d < 0 ? -1 : d > 0 ? 1 : 0;
}

// The sides are widened before the multiplication, so the product is formed in 32 bits.
int32_t BoxArea(const Contour& c) { return int32_t{c.width()} * int32_t{c.height()}; }

// Writes the lowest byte first whatever the byte order of the host: 0x01020304 becomes 04 03 02
// 01.
void PutLE32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// A kind-12 or kind-13 record; 4 when memory is short.
int AppendRecord(Bytes* out, const Segments& parts, const Contour* centre) {
    // The segment count leads the record, so a reader knows how many encoded parts follow before a
    // centre or the next record.
    uint8_t head[4];
    PutLE32(head, static_cast<uint32_t>(parts.size()));
    if (out->Append(head, 4) != VEX_OK) {
        return kZarNoMemory;
    }
    for (const segment_info& part : parts) {
        if (out->Append(part.Encode()) != VEX_OK) {
            return kZarNoMemory;
        }
    }
    if (centre != nullptr) {
        uint8_t xy[8];
        // The fraction is cut off, so 12.5 is stored as 12. The step through int32_t matters for a
        // negative centre: converting a negative double straight to an unsigned type is undefined.
        PutLE32(xy, static_cast<uint32_t>(static_cast<int32_t>(centre->centre_x())));
        PutLE32(xy + 4, static_cast<uint32_t>(static_cast<int32_t>(centre->centre_y())));
        if (out->Append(xy, 8) != VEX_OK) {
            return kZarNoMemory;
        }
    }
    return kZarOk;
}

}  // namespace

// The analysers are given the parameter and not allocator_, which is declared after them and so is
// not yet set when they are built.
Expert::Expert(const VEXAllocator* allocator)
    : raster_analyzer(allocator), text_analyzer(allocator), allocator_(allocator) {}

Expert::~Expert() = default;

// The signature parameters take effect at the next signature call, but text_params reach the text
// analyser only when Recognize copies them, so a change after Recognize does not alter lines
// already found.
void Expert::SetParams(const IVHConfig& c) {
    char_box = {static_cast<int16_t>(c.char_min_width), static_cast<int16_t>(c.char_max_width),
                static_cast<int16_t>(c.char_min_height), static_cast<int16_t>(c.char_max_height)};
    // Sign-extends before the unsigned conversion, so a negative setting becomes a huge value. A
    // min_text_percent of -1, for example, turns into 2^64 - 1, which no percentage reaches, and
    // no frame counts as text.
    auto u = [](int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); };
    text_params.min_word_len = u(c.min_word_length);
    text_params.max_word_len = u(c.max_word_length);
    text_params.min_line_words = u(c.min_line_words);
    text_params.min_lines = u(c.min_lines);
    text_params.column_gap_factor = u(c.word_gap_factor);
    text_params.min_good_word_len = u(c.good_word_length);
    text_params.min_good_words = u(c.good_line_words);
    text_params.min_good_lines = u(c.good_lines);
    signature_params.min_text_percent = u(c.min_text_percent);
    signature_params.size_unit = u(c.recogniser_param_1);
    signature_params.word_unit = u(c.recogniser_param_2);
    signature_params.min_variation = u(c.recogniser_param_3);
    signature_params.window_divisor = u(c.recogniser_param_4);
    signature_params.group_count = u(c.recogniser_param_5);
}

// The pointer is stored whatever the analysis yields, and the returned code is that of the text
// analysis alone.
int Expert::Recognize(const Raster* image) {
    image_ = image;
    raster_analyzer.AnalyzeRaster(image);  // a refused raster leaves its lists empty
    text_analyzer.params = text_params;
    return text_analyzer.Analyze(&raster_analyzer.char_contours);
}

// Tells only that Recognize was given a raster, not that its analysis found anything or succeeded.
int Expert::CheckImage() const { return image_ == nullptr ? kZarInvalidData : kZarOk; }

// Relates the box areas of contours that were placed in words to those of the contours in
// char_contours: 300 out of 500 gives 60, which just meets the default minimum.
int Expert::GetTextPercent(uint32_t* out) {
    if (image_ == nullptr) {
        return kZarInvalidData;
    }
    int16_t w, h;
    if (const int code = image_->GetSize(&w, &h); code != kZarOk) {
        return code;
    }
    // The size serves as a validity check only; it does not enter the percentage.
    if (w <= 0 || h <= 0) {
        return kZarInvalidData;
    }
    if (text_analyzer.lines.size() == 0) {
        *out = 0;
        return kZarOk;
    }
    int32_t text = 0;
    for (const TextLine& line : text_analyzer.lines) {
        for (const TextWord& word : line.words) {
            for (const ContourHandle& c : word.contours) {
                text += static_cast<int16_t>(BoxArea(*c));
            }
        }
    }
    // If either sum is 0 the answer is 0, which also keeps the division below from a zero divisor.
    int32_t candidates = 0;
    for (const ContourHandle& c : raster_analyzer.char_contours) {
        candidates += static_cast<int16_t>(BoxArea(*c));
    }
    *out = text == 0 || candidates == 0 ? 0 : static_cast<uint32_t>(text) * 100u / static_cast<uint32_t>(candidates);
    return kZarOk;
}

// The test for lines matters when the minimum is configured as 0: a frame without lines has 0
// percent and would otherwise pass. On an error the output is left unwritten.
int Expert::IsTextImage(bool* out) {
    uint32_t percent = 0;
    if (const int code = GetTextPercent(&percent); code != kZarOk) {
        return code;
    }
    *out = text_analyzer.lines.size() > 0 && percent >= signature_params.min_text_percent;
    return kZarOk;
}

// What every text signature does first: no image is an error, the slot is emptied, and a frame
// that is no text image gives nothing.
int Expert::TextImageGate(Signature* slot, bool* is_text) {
    // Without an image the slot keeps its old contents. Otherwise it is overwritten and not freed,
    // so a caller reusing a slot has to release the earlier data first.
    if (const int code = CheckImage(); code != kZarOk) {
        return code;
    }
    *slot = {0, nullptr};
    return IsTextImage(is_text);
}

// Bytes 0 to 3 of a layout signature; 1 for a zero divisor, or the image's error.
int Expert::LayoutHeader(uint8_t kind, uint64_t divisor, uint8_t out[16], uint64_t* words) const {
    const SignatureParams& sp = signature_params;
    // All three divisors come from the configuration. The caller's own divisor is checked here
    // too, so the callers can divide by it once this returns kZarOk.
    if (sp.word_unit == 0 || sp.size_unit == 0 || divisor == 0) {
        return kZarInvalidArgument;
    }
    uint64_t extra = 0;
    if (const int code = image_->GetExtra(&extra); code != kZarOk) {
        return code;
    }
    // The returned code can be ignored: this call fails only without an image, and the image has
    // just been used.
    GetWordsCount(words);
    out[0] = 0xAA;
    out[1] = kind;
    // Both quotients saturate at 255 instead of wrapping. With the default units an extra of
    // 120000 gives 2, and 47 words give 3.
    out[2] = static_cast<uint8_t>(extra / sp.size_unit > 255 ? 255 : extra / sp.size_unit);
    out[3] = static_cast<uint8_t>(*words / sp.word_unit > 255 ? 255 : *words / sp.word_unit);
    return kZarOk;
}

// Counts the contours that were placed in words, which can be fewer than the candidates in
// char_contours.
int Expert::GetSymbolsCount(uint64_t* out) const {
    if (const int code = CheckImage(); code != kZarOk) {
        return code;
    }
    uint64_t n = 0;
    for (const TextLine& line : text_analyzer.lines) {
        for (const TextWord& word : line.words) {
            n += static_cast<uint64_t>(word.contours.size());
        }
    }
    *out = n;
    return kZarOk;
}

int Expert::GetWordsCount(uint64_t* out) const {
    if (const int code = CheckImage(); code != kZarOk) {
        return code;
    }
    uint64_t n = 0;
    for (const TextLine& line : text_analyzer.lines) {
        n += static_cast<uint64_t>(line.words.size());
    }
    *out = n;
    return kZarOk;
}

int Expert::GetLinesCount(uint64_t* out) const {
    if (const int code = CheckImage(); code != kZarOk) {
        return code;
    }
    *out = static_cast<uint64_t>(text_analyzer.lines.size());
    return kZarOk;
}

int Expert::GetLineWordsCount(uint64_t line, uint64_t* out) const {
    if (const int code = CheckImage(); code != kZarOk) {
        return code;
    }
    // The index counts from 0 and must be checked here, as the raw data() access below has no
    // bounds check.
    if (line >= static_cast<uint64_t>(text_analyzer.lines.size())) {
        return kZarInvalidArgument;
    }
    *out = static_cast<uint64_t>(text_analyzer.lines.data()[line].words.size());
    return kZarOk;
}

int Expert::GetWordSymbolsCount(uint64_t line, uint64_t word, uint64_t* out) const {
    if (const int code = CheckImage(); code != kZarOk) {
        return code;
    }
    // The order of the two tests matters: the second one reads the line, which is valid only after
    // the first has passed.
    if (line >= static_cast<uint64_t>(text_analyzer.lines.size()) ||
        word >= static_cast<uint64_t>(text_analyzer.lines.data()[line].words.size())) {
        return kZarInvalidArgument;
    }
    *out = static_cast<uint64_t>(text_analyzer.lines.data()[line].words.data()[word].contours.size());
    return kZarOk;
}

int Expert::GetImageSize(int32_t* width, int32_t* height) const {
    if (const int code = CheckImage(); code != kZarOk) {
        return code;
    }
    // GetSize fills 16-bit values, so they land in locals first and the caller's variables are
    // written only on success.
    int16_t w, h;
    if (const int code = image_->GetSize(&w, &h); code != kZarOk) {
        return code;
    }
    *width = w;
    *height = h;
    return kZarOk;
}

// Gives the caller a copy of its own, which lets the methods build signatures in stack buffers or
// local arrays. A length of 0 still asks for one byte, so a null result can only mean that memory
// ran out. The slot is set last and stays as it was on failure.
int Expert::Hand(Signature* slot, const void* data, uint32_t length) const {
    auto* copy = static_cast<uint8_t*>(VEXMalloc(allocator_, length == 0 ? 1 : length));
    if (copy == nullptr) {
        return kZarNoMemory;
    }
    memcpy(copy, data, length);
    slot->data = copy;
    slot->length = length;
    return kZarOk;
}

int Expert::MakeWordLengthText(Signature* slot) {
    bool is_text = false;
    if (const int code = TextImageGate(slot, &is_text); code != kZarOk || !is_text) {
        return code;
    }
    // One hex digit per word follows the prefix, the word's contour count modulo 16: words of 3,
    // 12 and 17 contours give "aa103c1". The buffer takes 396 digits and further words are
    // dropped. Its unset bytes are zero, so the text is terminated at any length.
    char text[401] = "aa10";
    int used = 4;
    for (const TextLine& line : text_analyzer.lines) {
        for (const TextWord& word : line.words) {
            if (used < 400) {
                text[used++] = "0123456789abcdef"[word.contours.size() % 16];
            }
        }
    }
    if (used == 4) {
        return kZarOk;
    }
    // The terminator is copied along with the text, then left out of the reported length, so the
    // data can also be read as a C string.
    if (Hand(slot, text, static_cast<uint32_t>(used + 1)) != kZarOk) {
        return kZarNoMemory;
    }
    slot->length = static_cast<uint32_t>(used);
    return kZarOk;
}

int Expert::MakeWindowSignature(int kind, Signature* slot) {
    bool is_text = false;
    if (const int code = TextImageGate(slot, &is_text); code != kZarOk || !is_text) {
        return code;
    }
    const SignatureParams& sp = signature_params;
    uint8_t out[16] = {0};
    uint64_t words = 0;
    if (const int code = LayoutHeader(kind == 8 ? 0x08 : 0x11, sp.window_divisor, out, &words); code != kZarOk) {
        return code;
    }
    // The window is the word count divided by window_divisor, rounded up, and windows start every
    // half window, so they overlap. With 47 words and a divisor of 10 the window is 5 words, the
    // step 2 and the divisor of the sums 10.
    uint64_t window = words / sp.window_divisor + (words % sp.window_divisor != 0);
    uint64_t half = window / 2;
    uint64_t twice = 2 * window;
    // With no more words than the divisor the window is at most 1 and the step 0, which would
    // divide by zero in the loop. Fixed windows of 4 words, 2 apart, are used instead, with their
    // sums divided by 2.
    if (half == 0 || window == 0 || twice == 0) {
        twice = 2;
        window = 4;
        half = 2;
    }
    // The counts are laid out in one flat list, so a window runs on across line ends.
    wobl::array<uint64_t> counts(allocator_);
    for (const TextLine& line : text_analyzer.lines) {
        for (const TextWord& word : line.words) {
            if (counts.Append(static_cast<uint64_t>(word.contours.size())) != VEX_OK) {
                return kZarNoMemory;
            }
        }
    }
    uint64_t a = 0, b = 0;
    int place = 0;  // four-bit places written into bytes 4 to 15
    uint8_t high = 0;
    for (uint64_t g = 0; g < words && place < 24; ++g) {
        if (g % half != 0) {
            continue;
        }
        uint64_t sum = 0;
        // Windows near the end hold fewer words but are still divided by the same number. In the
        // example of 47 words the starts 0, 2, ... 46 fill exactly the 24 places, the last from a
        // single word.
        for (uint64_t k = g; k < words && k - g < window; ++k) {
            sum += counts.data()[k];
        }
        // For a full regular window this is about half the mean word length, capped to fit four
        // bits: five words of 5 contours give 25 / 10 = 2.
        const uint8_t v = static_cast<uint8_t>(sum / twice > 15 ? 15 : sum / twice);
        // Here a adds up the distance of the places from 0 and b their distance from 1.
        a += v;
        b += v > 1 ? v - 1 : 1 - v;
        // The first place of a pair waits in high until the second completes the byte: places 0
        // and 1 make byte 4, places 22 and 23 byte 15.
        if (place % 2 == 0) {
            high = v;
        } else {
            out[4 + place / 2] = static_cast<uint8_t>(high << 4 | v);
        }
        ++place;
    }
    // A pattern close to all zeros or all ones says too little and yields an empty slot. Places 0,
    // 1, 1, 2 give a = 4 and b = 2, and 2 is below the default minimum of 3.
    if ((a < b ? a : b) < sp.min_variation) {
        return kZarOk;
    }
    return Hand(slot, out, 16);
}

int Expert::MakeGroupSignature(Signature* slot) {
    bool is_text = false;
    if (const int code = TextImageGate(slot, &is_text); code != kZarOk || !is_text) {
        return code;
    }
    const SignatureParams& sp = signature_params;
    uint8_t out[16] = {0};
    uint64_t words = 0;
    if (const int code = LayoutHeader(0x09, sp.group_count, out, &words); code != kZarOk) {
        return code;
    }
    wobl::array<int64_t> units(allocator_);
    int64_t total = 0;
    for (const TextLine& line : text_analyzer.lines) {
        for (const TextWord& word : line.words) {
            // Widths are measured in gaps of their own line, which makes them independent of the
            // text size: a word 60 wide with a gap of 8 counts 7. A gap of 0 counts 0 rather than
            // dividing by it.
            const int64_t unit = line.gap == 0 ? 0 : TextAnalyzer::WordWidth(word) / line.gap;
            if (units.Append(unit) != VEX_OK) {
                return kZarNoMemory;
            }
            total += unit;
        }
    }
    const uint64_t groups = sp.group_count;
    // The share of each group is rounded up, so 100 units in 3 groups make 34 each.
    const int64_t per_group = total <= 0 ? 0
                                         : static_cast<int64_t>(static_cast<uint64_t>(total) / groups +
                                                                (static_cast<uint64_t>(total) % groups != 0));
    // Words without measurable width are reported as an error here, not as an empty slot. The test
    // also protects the division by words below.
    if (total <= 0 || per_group <= 0 || words == 0) {
        return kZarInternal;
    }
    const int64_t mean = total / static_cast<int64_t>(words);
    const int64_t* u = units.data();
    int64_t made = 0;
    int64_t start = 0;
    int64_t sum = 0;
    const int64_t count = units.size();
    for (int64_t i = 0; i < count && static_cast<uint64_t>(made) < groups; ++i) {
        sum += u[i];
        // A group closes with the word that brings it up to its share, or with the last word, so
        // words are never split between groups.
        if (sum < per_group && i + 1 < count) {
            continue;
        }
        // The 12 bytes behind the header hold three groups of four bytes. A larger group_count
        // fails here as soon as a fourth group closes.
        if (4 + 4 * (made + 1) > 16) {
            return kZarInternal;
        }
        const int64_t g = i - start + 1;
        int64_t rises = 0, shorts = 0, longs = 0;
        for (int64_t j = 0; j < g; ++j) {
            const int64_t unit = u[start + j];
            // A rise is a word above the mean right after one below it, and the first two words of
            // a group cannot be one. Short means at most half the mean, long at least one and a
            // half times: with a mean of 7 that is up to 3 and from 10. A long word may also be a
            // rise.
            const bool rise = j >= 2 && u[start + j - 1] < mean && unit > mean;
            rises += rise;
            shorts += !rise && unit <= mean / 2;
            longs += unit >= (3 * mean) / 2;
        }
        auto cap = [](int64_t v) { return static_cast<uint8_t>(v > 255 ? 255 : v); };
        uint8_t* at = out + 4 + 4 * made;
        // The first byte holds the group's words in tens, the others are shares in tenths: 3 long
        // words out of 12 give 1 and 2. Only the first can need the cap, as the shares do not
        // exceed 10.
        at[0] = cap(g / 10);
        at[1] = cap(longs * 10 / g);
        at[2] = cap(shorts * 10 / g);
        at[3] = cap(rises * 10 / g);
        ++made;
        start = i + 1;
        sum = 0;
    }
    return Hand(slot, out, 16);
}

// Puts the list in a repeatable order in two passes. The second sorts by coordinates in a frame
// spanned by three of the centres, chosen from the order the first pass left. When no such frame
// can be chosen, or memory runs out in the second pass, the earlier order stands, and the caller
// is not told.
void Expert::OrderShapes(ContourList* contours) const {
    const int64_t n = contours->size();
    if (n == 0) {
        return;
    }
    double mean = 0;
    for (const ContourHandle& c : *contours) {
        mean += c->centre_x();
    }
    mean /= static_cast<double>(n);
    auto distance = [mean](const Contour& c) {
        const double dx = c.centre_x() - mean;
        const double dy = c.centre_y() - mean;
        return dx * dx + dy * dy;
    };
    // Only equally distant contours are ordered by the comparison; otherwise the right head wins.
    MergeSortHandles(allocator_, contours, [&](const Contour& a, const Contour& b) {
        const double d = distance(a) - distance(b);
        if (fabs(d) < kEps) {
            return CountOrder(a, b);
        }
        return d > 0 ? 1 : 0;
    });
    if (n < 3) {
        return;
    }
    const ContourHandle* list = contours->data();
    const PointPair p = Centre(*list[0]);
    // Looks for the first centre that differs from p, since contours sharing one centre cannot
    // span a frame.
    int64_t qi = -1;
    for (int64_t i = 0; i < n; ++i) {
        const PointPair c = Centre(*list[i]);
        if (c.x != p.x || c.y != p.y) {
            qi = i;
            break;
        }
    }
    // Either all centres coincide, or none is left after q to serve as the third point.
    if (qi < 0 || qi == n - 1) {
        return;
    }
    const PointPair q = Centre(*list[qi]);
    int64_t si = qi + 1;
    PointPair s = Centre(*list[si]);
    // Both x gaps are divisors of the slopes below.
    if (fabs(p.x - q.x) < kEps || fabs(p.x - s.x) < kEps) {
        return;
    }
    while (true) {
        const double m1 = (p.y - q.y) / (p.x - q.x);
        const double m2 = (p.y - s.y) / (p.x - s.x);
        if (!(fabs(m1 - m2) < kEps && fabs(m1 + m2) < kEps)) {
            break;
        }
        if (si + 1 >= n) {
            break;
        }
        s = Centre(*list[++si]);
        // A newly chosen s has to pass the same test, because the next round divides by its x gap
        // again.
        if (fabs(p.x - s.x) < kEps) {
            return;
        }
    }
    // In this frame p lies at (1, 0), q at (0, 1) and s at (0, 0). With p = (4, 0), q = (0, 2) and
    // s = (0, 0), g is 8 and the point (2, 1) gets 0.5 for both coordinates. For the same three
    // contours the coordinates do not change when the whole picture is moved or scaled.
    const double g = (q.y - s.y) * (p.x - s.x) - (q.x - s.x) * (p.y - s.y);
    auto t_of = [&](PointPair x) { return ((q.y - s.y) * (x.x - s.x) - (q.x - s.x) * (x.y - s.y)) / g; };
    auto s_of = [&](PointPair x) { return ((x.y - s.y) * (p.x - s.x) - (x.x - s.x) * (p.y - s.y)) / g; };
    MergeSortHandles(allocator_, contours, [&](const Contour& a, const Contour& b) {
        const PointPair ca = Centre(a);
        const PointPair cb = Centre(b);
        const double dt = t_of(ca) - t_of(cb);
        // Unlike the first pass, this comparison returns both signs, so the order ascends by the
        // first coordinate, then the second, then the size.
        if (fabs(dt) >= kEps) {
            return dt > 0 ? 1 : -1;
        }
        const double ds = s_of(ca) - s_of(cb);
        if (fabs(ds) >= kEps) {
            return ds > 0 ? 1 : -1;
        }
        return CountOrder(a, b);
    });
}

// Whether another contour strictly encloses the box of the one at the index and the box covers
// more than containment_percent of it. An encloser is larger in both directions and, to cover
// that share, at most 100 / (percent + 1) times the area, so only contours in that band of
// areas, found by bisection in the area order, need a look.
bool Expert::Contained(const ContourList& list, int64_t index, const wobl::array<int64_t>& by_area) const {
    const ContourHandle* items = list.data();
    const Contour& c = *items[index];
    const int32_t area = BoxArea(c);
    auto encloses = [&](const Contour& o) {
        return o.x0 < c.x0 && o.y0 < c.y0 && o.x1 > c.x1 && o.y1 > c.y1 &&
               area * 100 / BoxArea(o) > containment_percent;
    };
    // With a negative limit the share test holds for any encloser, and the band formula would
    // divide by zero at -1, so every contour is tried.
    if (containment_percent < 0) {
        for (int64_t i = 0; i < list.size(); ++i) {
            if (i != index && encloses(*items[i])) {
                return true;
            }
        }
        return false;
    }
    // A strict encloser is at least one pixel larger on each of the four sides. For a 30 x 30 box
    // and 80 percent the band runs from 32 * 32 = 1024 to 90000 / 81 = 1111.
    const int64_t smallest = (int64_t{c.width()} + 2) * (int64_t{c.height()} + 2);
    const int64_t largest = int64_t{area} * 100 / (int64_t{containment_percent} + 1);
    const int64_t* order = by_area.data();
    int64_t lo = 0, hi = by_area.size();
    // Finds the first position whose area is not below smallest; by_area must be sorted by
    // ascending area for this.
    while (lo < hi) {
        const int64_t mid = (lo + hi) / 2;
        if (BoxArea(*items[order[mid]]) < smallest) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    for (int64_t i = lo; i < by_area.size() && BoxArea(*items[order[i]]) <= largest; ++i) {
        if (encloses(*items[order[i]])) {
            return true;
        }
    }
    return false;
}

int Expert::MakeShapeSequence(Signature* slot) {
    *slot = {0, nullptr};
    ContourList& shapes = raster_analyzer.shape_contours;
    if (shapes.size() == 0) {
        return kZarOk;
    }
    // Reorders the raster analyser's own list in place. It must come before by_area is filled,
    // because that array holds positions in this list and they would point at other contours after
    // a reordering.
    OrderShapes(&shapes);
    wobl::array<int64_t> by_area(allocator_);
    if (by_area.Resize(shapes.size()) != VEX_OK) {
        return kZarNoMemory;
    }
    for (int64_t i = 0; i < shapes.size(); ++i) {
        by_area.data()[i] = i;
    }
    // Which of equal areas comes first does not matter to the containment test.
    const ContourHandle* items = shapes.data();
    std::sort(by_area.begin(), by_area.end(),
              [items](int64_t a, int64_t b) { return BoxArea(*items[a]) < BoxArea(*items[b]); });
    Bytes records(allocator_);
    Segments parts(allocator_);
    for (int64_t i = 0; i < shapes.size(); ++i) {
        if (Contained(shapes, i, by_area)) {
            continue;
        }
        if (const int code = AnalyzeContour(allocator_, *shapes.data()[i], &parts); code != kZarOk) {
            return code;
        }
        // A contour without segments leaves no record, so a count of 0 does not occur in the
        // sequence.
        if (parts.size() > 0 && AppendRecord(&records, parts, nullptr) != kZarOk) {
            return kZarNoMemory;
        }
    }
    if (records.size() == 0) {
        return kZarOk;
    }
    return Hand(slot, records.data(), static_cast<uint32_t>(records.size()));
}

// Unlike MakeShapeSequence, this takes sized_contours in the order they are stored, keeps
// contained contours and adds each centre to its record.
int Expert::MakeShapeSequenceWithCentres(Signature* slot) {
    *slot = {0, nullptr};
    Bytes records(allocator_);
    Segments parts(allocator_);
    for (const ContourHandle& c : raster_analyzer.sized_contours) {
        if (const int code = AnalyzeContour(allocator_, *c, &parts); code != kZarOk) {
            return code;
        }
        if (parts.size() > 0 && AppendRecord(&records, parts, c.get()) != kZarOk) {
            return kZarNoMemory;
        }
    }
    if (records.size() == 0) {
        return kZarOk;
    }
    return Hand(slot, records.data(), static_cast<uint32_t>(records.size()));
}

// The allocator has to be the one the texts were made with. Clearing the array afterwards leaves
// no pointers to freed texts behind.
void Expert::ReleaseShapeTexts(const VEXAllocator* allocator, wobl::array<ShapeText>* texts) {
    for (ShapeText& t : *texts) {
        if (t.text != nullptr) {
            VEXFree(allocator, t.text);
        }
    }
    texts->Clear();
}

// On success, entry i of both arrays belongs to the same contour. After an error the entries made
// so far remain, and texts may be one longer than points, so the caller still has to release them.
int Expert::GetShapeTexts(wobl::array<ShapeText>* texts, wobl::array<wobl::array<uint32_t>>* points) {
    ReleaseShapeTexts(allocator_, texts);
    points->Clear();
    Segments parts(allocator_);
    Text segment_text(allocator_);
    for (const ContourHandle& c : raster_analyzer.sized_contours) {
        if (const int code = AnalyzeContour(allocator_, *c, &parts); code != kZarOk) {
            return code;
        }
        if (parts.size() == 0) {
            continue;
        }
        if (const int code = SegmentsToText(allocator_, parts, &segment_text); code != kZarOk) {
            return code;
        }
        const size_t room = static_cast<size_t>(4 * parts.size() + 1 + 12);
        char* line = vex::NewArray<char>(allocator_, room);
        if (line == nullptr) {
            return kZarNoMemory;
        }
        // The output is cut to the room available. That is why the length stored below is measured
        // with strlen: the return value of snprintf would be the length before cutting.
        snprintf(line, room, "[%s,%u,%u]", segment_text.data(), static_cast<uint32_t>(c->centre_x()),
                 static_cast<uint32_t>(c->centre_y()));
        // The line belongs to the array only once Append has succeeded; until then it has to be
        // freed here.
        if (texts->Append(ShapeText{static_cast<uint32_t>(strlen(line)), line}) != VEX_OK) {
            VEXFree(allocator_, line);
            return kZarNoMemory;
        }
        // A VEXErrorException raised while the points are copied is turned into a return code, so
        // callers see this failure like the others.
        try {
            wobl::array<uint32_t>& copy = points->EmplaceBack(allocator_);
            if (copy.Reserve(c->points.size()) != VEX_OK) {
                return kZarNoMemory;
            }
            for (const Point& p : c->points) {
                // Packs x into the low and y into the high 16 bits: (3, 2) becomes 0x00020003.
                // Without the step through uint16_t a negative x would spread its sign bits over
                // y.
                copy.PushBack(static_cast<uint32_t>(static_cast<uint16_t>(p.x)) |
                              static_cast<uint32_t>(static_cast<uint16_t>(p.y)) << 16);
            }
        } catch (const VEXErrorException&) {
            return kZarNoMemory;
        }
    }
    return kZarOk;
}

}  // namespace ZAR
