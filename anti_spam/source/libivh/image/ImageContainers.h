#pragma once

// The image containers that QR scanning reads frames through: one per format, each a single
// frame whose extractor decodes grey images on demand. Failures throw std::runtime_error with the
// format's message; out of memory throws std::bad_alloc.

#include <cstdint>
#include <memory>

#include "IImageContainer.h"
#include "plugin/INonCopyable.h"

class IImageContainerFactory : public INonCopyable {
public:
    virtual ~IImageContainerFactory() = default;
    // The container reads the bytes in place: they must outlive it.
    virtual std::shared_ptr<IImageContainer> Create(const uint8_t* bytes, uint64_t length) const = 0;
};

namespace png {
std::shared_ptr<IImageContainerFactory> CreateImageContainerFactory();
}
namespace jpg {
std::shared_ptr<IImageContainerFactory> CreateImageContainerFactory();
}
namespace gif {
std::shared_ptr<IImageContainerFactory> CreateImageContainerFactory();
}
