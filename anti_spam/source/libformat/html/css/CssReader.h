#pragma once

// The small style engine behind hidden-text detection: declaration blocks, style-sheet text into
// a sorted rule list, the style of one element, colours and their perceived difference. Only the
// properties that can hide text are understood.

#include <cstdint>

#include "DIdavo/VEXAllocator.h"

namespace zel {

constexpr uint32_t kCssUnsetColor = 0x1000000;
enum : uint32_t {
    kCssHidden = 0x1,
    kCssDisplayNone = 0x2,
    kCssSizeTiny = 0x10,
    kCssSizeSmall = 0x20,
    kCssSizeNormal = 0x30,
    kCssSizeMask = 0x30,
};

struct CssStyle {
    uint32_t color = kCssUnsetColor;
    uint32_t background = kCssUnsetColor;
    uint32_t flags = 0;
};

struct CssRule {
    char* selector;  // NUL-terminated, owned by the sheet
    uint64_t selector_length;
    uint32_t color;
    uint32_t background;
    uint32_t flags;
    uint64_t order;  // keeps equal selectors in the order they were met while sorting
};

class CssStyleSheet {
public:
    // Null when the allocator fails.
    static CssStyleSheet* Create(const VEXAllocator* allocator);
    static void Release(CssStyleSheet* sheet);

    int64_t size() const { return count_; }
    const CssRule& rule(int64_t i) const { return rules_[i]; }
    // The rule of this selector (whole, ASCII case-insensitive), or null.
    const CssRule* Find(const char* selector, int64_t length) const;

private:
    friend int ParseCssStyleSheet(CssStyleSheet* sheet, const char* text, int64_t length);
    CssStyleSheet(const VEXAllocator* allocator, CssRule* rules) : allocator_(allocator), rules_(rules) {}
    // Throws VEXErrorException (3) when the sheet cannot grow.
    void Add(const char* selector, int64_t length, const CssStyle& style);
    void SortAndMerge(int64_t first_new);

    const VEXAllocator* allocator_;
    CssRule* rules_;
    int64_t count_ = 0;
    int64_t capacity_ = 128;
    uint64_t next_order_ = 0;
};

// length < 0: up to the NUL. Updates only what the declarations set.
void ParseCssDeclarations(const char* text, int64_t length, CssStyle* style);
// Adds the rules of the text and re-sorts the sheet; returns 0. Out of memory throws
// VEXErrorException (3).
int ParseCssStyleSheet(CssStyleSheet* sheet, const char* text, int64_t length);
// Overwrites "//" to end of line, "/*" to "*/" and "<!--" to "-->" with spaces.
void BlankStyleComments(char* text, int64_t length);
// class, style and id may be null.
CssStyle ComputeElementStyle(const CssStyleSheet* sheet, const char* tag, const char* class_name, const char* style,
                             const char* id);

// 0xRRGGBB, or kCssUnsetColor for an empty text.
uint32_t LookupCssColor(const char* text, int64_t length);
uint32_t ParseHexColor(const char* text, int64_t length);
// Number of colour names and the name at i (sorted), for tests.
int64_t CssColorNameCount();
const char* CssColorName(int64_t i, uint32_t* value);

void ColorToLab(uint32_t rgb, double lab[3]);
double Ciede2000(const double lab1[3], const double lab2[3]);
// mode 0 CIE76, mode 1 CIEDE2000; another mode throws VEXErrorException (1).
double ColorDifference(uint32_t a, uint32_t b, int mode);

}  // namespace zel
