// Arbitrary bytes through each container's Create and every Extract it allows.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "ImageContainers.h"

// Each input goes to all three factories, whatever its format. Standard exceptions count as a
// normal refusal, so what remains to be found is crashes, sanitizer reports and hangs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t length) {
    static const std::shared_ptr<IImageContainerFactory> factories[] = {
        png::CreateImageContainerFactory(), jpg::CreateImageContainerFactory(), gif::CreateImageContainerFactory()};
    for (const auto& factory : factories) {
        try {
            std::shared_ptr<IImageContainer> container = factory->Create(bytes, length);
            IImageExtractor* frame = container->GetFrame(0);
            // The product is taken in 64 bits so it cannot wrap. The side limit then keeps the
            // buffer within 9,000,000 bytes.
            const uint64_t size = uint64_t{frame->GetWidth()} * frame->GetHeight();
            // The sides QR reading accepts.
            if (frame->GetWidth() > 3000 || frame->GetHeight() > 3000 || size == 0)
                continue;
            std::vector<uint8_t> buffer(size);
            // The cap of 50 frames keeps a long animation from dominating the run.
            for (int i = 0; i < 50 && frame->Extract(buffer.data()); ++i) {
            }
        } catch (const std::exception&) {
        }
    }
    return 0;
}
