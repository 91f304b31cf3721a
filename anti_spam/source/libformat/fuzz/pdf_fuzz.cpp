// PDF features over hostile documents: links, images, and every image of at most 256 x 256
// decoded into a buffer of its reported size.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "PdfFeatures.h"
#include "fuzz_common.h"

// Opens each input as a PDF and tries link listing, image listing and decoding in turn, taking a
// std::exception from any of these as a normal outcome.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietFullLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<Features::IPdfFeatures> features;
    try {
        features = pdf::OpenPdfFeatures(data, size);
    } catch (const std::exception&) {
        return 0;
    }
    // A failure while listing links does not end the run; the images are still tried.
    try {
        features->GetUrls();
    } catch (const std::exception&) {
    }
    std::shared_ptr<IImageContainer> images;
    try {
        images = features->GetImages();
    } catch (const std::exception&) {
        return 0;
    }
    for (uint64_t i = 0; i < images->GetFrameCount(); ++i) {
        IImageExtractor* frame = images->GetFrame(i);
        if (frame->GetWidth() > 256 || frame->GetHeight() > 256) {
            continue;
        }
        // Extract gets only a pointer, so the buffer must match the reported size; at one byte per
        // pixel it is at most 65536 bytes.
        std::vector<uint8_t> raster(static_cast<size_t>(frame->GetWidth()) * frame->GetHeight());
        try {
            frame->Extract(raster.data());
        } catch (const std::exception&) {
        }
    }
    return 0;
}
