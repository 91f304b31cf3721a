// TE_HTML with every reader and a features holder over hostile bytes in a code page picked by the
// first byte; the style-sheet and declaration parsers over the same bytes as text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "DIdavo/vex_log.h"
#include "Extractor.h"
#include "css/CssReader.h"
#include "iconv_transcoder.h"
#include "testing/engine/context_builder.h"

namespace {

int16_t Drop(TExtractor*, const char*, size_t) { return 0; }

constexpr uint32_t kPages[] = {22, 22, 4, 5, 13, 102, 7, 0};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every line is formatted and dropped, so the formatting of hostile texts is reached too.
    vex_set_log_level(VEX_LOG_FLOOD);
    vex_set_log_callback(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static libformat_test::IconvTranscoder transcoder;
    static vextest::ContextBuilder builder;
    static dynamic_context_t* context = builder.Interface(TRANSCODE_INTERFACE_ID, transcoder.as_registered()).get();
    const uint8_t selector = data[0];
    uint32_t options = kPages[selector & 7] | TE_OPT_NO_DETECTION;
    if ((selector & 0x08) != 0) options |= TE_OPT_DETECT;
    if ((selector & 0x10) != 0) options |= TE_OPT_HTML_1;
    if ((selector & 0x20) != 0) options |= TE_OPT_HTML_2;
    if ((selector & 0x40) != 0) options |= TE_OPT_REPLACEMENT;
    AllocatedObject<Features::IFormatFeaturesFactory> factory = CreateFormatFeaturesFactory(vex_get_allocator());
    FeaturesHolder holder{factory.get(), vex_get_allocator()};
    TExtractor* extractor =
        TExtractor::Create(vex_get_allocator(), context, options, TE_FORMAT_TXT | TE_FORMAT_HTML, nullptr, &holder);
    if (extractor != nullptr) {
        extractor->SetTextHandler(&Drop);
        // The detection reads the same buffer; run it before the parse moves the position.
        extractor->Process(data + 1, size - 1);
        TExtractor::ProcessAndDestroy(extractor, nullptr, 0);
    }
    AllocatedObject<Features::IHtmlFeatures>::Destroy(holder.html, holder.html_allocator);

    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    zel::CssStyle style;
    zel::ParseCssDeclarations(text.data(), static_cast<int64_t>(text.size()), &style);
    if (zel::CssStyleSheet* sheet = zel::CssStyleSheet::Create(vex_get_allocator())) {
        std::string copy = text;
        zel::BlankStyleComments(copy.data(), static_cast<int64_t>(copy.size()));
        try {
            zel::ParseCssStyleSheet(sheet, copy.data(), static_cast<int64_t>(copy.size()));
            zel::ComputeElementStyle(sheet, "div", copy.c_str(), copy.c_str(), copy.c_str());
        } catch (...) {
        }
        zel::CssStyleSheet::Release(sheet);
    }
    return 0;
}
