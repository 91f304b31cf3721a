// Arbitrary bytes through a whole data creation, with QR reading on.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "DIdavo/VEXAllocator.h"
#include "IVHData.h"
#include "ImageContainers.h"
#include "QRScanner.h"

// The factories and work buffers are static and serve every input, while the scanner and
// configuration are made anew. A shared scanner would keep gathering texts from run to run, since
// its list only grows.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t length) {
    static auto png_factory = png::CreateImageContainerFactory();
    static auto jpg_factory = jpg::CreateImageContainerFactory();
    static auto gif_factory = gif::CreateImageContainerFactory();
    static IVHWorkBuffers* buffers = CreateWorkBuffers(vex_default_allocator());
    qrcode::ZXingScannerImpl scanner;
    IVHConfig* config = CreateConfig(vex_default_allocator());
    // The configuration gets raw pointers, so the factories and the scanner must outlive its use.
    config->png_factory = png_factory.get();
    config->jpg_factory = jpg_factory.get();
    config->gif_factory = gif_factory.get();
    config->qr_scanner = &scanner;
    int code = 0;
    IVHDataDestroy(vex_default_allocator(),
                   IVHDataCreate(vex_default_allocator(), bytes, length, buffers, config, &code));
    DestroyConfig(vex_default_allocator(), config);
    return 0;
}
