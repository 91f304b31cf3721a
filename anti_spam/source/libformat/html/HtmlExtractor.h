#pragma once

// The per-format extractor for HTML content: brings the content to UTF-8, removes byte-order
// marks and runs the tokenizer with the visible-text, tags and errors readers attached.

#include <cstdint>

#include "Extractor.h"
#include "Features.h"
#include "HtmlEntities.h"

namespace zel {
class ErrorsReader;
}

class TE_HTML final : public TExtractorProc {
public:
    static constexpr int64_t kFormat = 4;

    // The reader options taken from the owner's option word.
    static uint32_t OptionsFrom(uint32_t owner_options);

    TE_HTML(const VEXAllocator* allocator, TExtractor* owner, Features::IHtmlFeaturesWriter* writer,
            uint32_t html_options);

    int64_t GetFormat() override { return kFormat; }
    int SetOwner(TExtractor*) override { return 0; }
    bool Detect() override;
    int16_t Parse() override;

    uint32_t GetCodePage() const { return code_page_; }
    uint32_t GetHtmlOptions() const { return html_options_; }

private:
    void ParseText(const uint8_t* begin, const uint8_t* end);
    void DelegateParse(const uint8_t* begin, const uint8_t* end, zel::ErrorsReader& errors);

    uint16_t code_page_;
    uint32_t html_options_;
    zel::HtmlEntityDecoder decoder_;
    Features::IHtmlFeaturesWriter* writer_;
};

// Conversion `error` to an extractor result.
int16_t CodeFromConversionStatus(int32_t error);
