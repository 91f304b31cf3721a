// The text extractor over hostile content: the first byte picks the format flags and options.
#include <cstddef>
#include <cstdint>

#include "Extractor.h"
#include "fuzz_common.h"
#include "testing/engine/context_builder.h"
#include "testing/transcode/fake_transcoder.h"

namespace {

int16_t Drop(TExtractor*, const char*, size_t) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietFullLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    static vextest::FakeTranscoder transcoder;
    static vextest::ContextBuilder builder;
    static dynamic_context_t* context =
        builder.Interface(TRANSCODE_INTERFACE_ID, transcoder.as_registered()).get();
    const uint8_t selector = data[0];
    // Enriched text takes any buffer, so flags 0x7F reach the other readers and 0x80 reaches it.
    const uint32_t flags = (selector & 1) != 0 ? 0x80 : 0x7F;
    uint32_t options = 0;
    if ((selector & 2) != 0) options |= TE_OPT_ONE_STEP;
    if ((selector & 4) != 0) options |= TE_OPT_CONVERT | 13;
    if ((selector & 8) != 0) options |= TE_OPT_UTF8_OUTPUT | TE_OPT_REPLACEMENT;
    AllocatedObject<Features::IFormatFeaturesFactory> factory = CreateFormatFeaturesFactory(vex_get_allocator());
    FeaturesHolder holder{factory.get(), vex_get_allocator()};
    TExtractor* extractor =
        TExtractor::Create(vex_get_allocator(), context, options, flags, nullptr, &holder);
    if (extractor != nullptr) {
        extractor->SetTextHandler(&Drop);
        // Two steps over halves of the content, then the end, as callers feed a body in steps
        const size_t half = (size - 1) / 2;
        extractor->Process(data + 1, half);
        extractor->Process(data + 1 + half, size - 1 - half);
        TExtractor::ProcessAndDestroy(extractor, nullptr, 0);
    }
    if (holder.pdf != nullptr) {
        try {
            holder.pdf->GetUrls();
        } catch (...) {
        }
        delete holder.pdf;
    }
    AllocatedObject<Features::IHtmlFeatures>::Destroy(holder.html, holder.html_allocator);
    return 0;
}
