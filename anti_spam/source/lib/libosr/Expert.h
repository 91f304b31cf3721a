#pragma once

// The recogniser's engine: decides whether a frame shows text and makes the signatures of its
// layout, its word lengths and its larger contours. One engine serves one image.

#include <stdint.h>

#include "Contour.h"
#include "DIdavo/VEXAllocator.h"
#include "ImageFileGray.h"
#include "RasterAnalyzer.h"
#include "TextAnalyzer.h"
#include "wobl/array.h"

struct IVHConfig;

namespace ZAR {

// A signature handed out: the data belongs to the caller, from the engine's allocator.
struct Signature {
    uint32_t length;
    uint8_t* data;
};

// One contour's line of GetShapeTexts: "[segments,x,y]", from the engine's allocator.
struct ShapeText {
    uint32_t length;
    char* text;
};

struct SignatureParams {
    uint64_t min_text_percent = 60;
    uint64_t size_unit = 51200;
    uint64_t word_unit = 15;
    uint64_t min_variation = 3;
    uint64_t window_divisor = 10;
    uint64_t group_count = 3;
};

class Expert {
public:
    explicit Expert(const VEXAllocator* allocator);
    virtual ~Expert();
    Expert(const Expert&) = delete;
    Expert& operator=(const Expert&) = delete;

    void SetParams(const IVHConfig& config);
    int Recognize(const Raster* image);

    int IsTextImage(bool* out);
    int GetTextPercent(uint32_t* out);
    int GetSymbolsCount(uint64_t* out) const;
    int GetWordsCount(uint64_t* out) const;
    int GetLinesCount(uint64_t* out) const;
    int GetLineWordsCount(uint64_t line, uint64_t* out) const;
    int GetWordSymbolsCount(uint64_t line, uint64_t word, uint64_t* out) const;
    int GetImageSize(int32_t* width, int32_t* height) const;

    int MakeWindowSignature(int kind, Signature* slot);
    int MakeGroupSignature(Signature* slot);
    int MakeWordLengthText(Signature* slot);
    int MakeShapeSequence(Signature* slot);
    int MakeShapeSequenceWithCentres(Signature* slot);
    // Empties both arrays (freeing the texts) and fills them for each sized contour with parts.
    int GetShapeTexts(wobl::array<ShapeText>* texts, wobl::array<wobl::array<uint32_t>>* points);
    static void ReleaseShapeTexts(const VEXAllocator* allocator, wobl::array<ShapeText>* texts);

    // Orders the contours of a kind-12 sequence.
    void OrderShapes(ContourList* contours) const;

    BoxLimits char_box = {1, 90, 5, 40};  // configured; the raster analysis keeps its own limits
    int32_t containment_percent = 80;
    TextParams text_params;
    SignatureParams signature_params;
    RasterAnalyzer raster_analyzer;
    TextAnalyzer text_analyzer;

private:
    int CheckImage() const;
    int TextImageGate(Signature* slot, bool* is_text);
    int LayoutHeader(uint8_t kind, uint64_t divisor, uint8_t out[16], uint64_t* words) const;
    int Hand(Signature* slot, const void* data, uint32_t length) const;
    bool Contained(const ContourList& list, int64_t index, const wobl::array<int64_t>& by_area) const;

    const Raster* image_ = nullptr;
    const VEXAllocator* allocator_;
};

}  // namespace ZAR
