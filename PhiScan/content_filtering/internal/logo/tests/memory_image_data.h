#pragma once

// An image byte source over memory, as a mail part's bytes arrive.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "internal/logo/logo_types.h"

namespace logotest {

class MemoryImageData : public ap::logo::ImageDataProviderI {
public:
    explicit MemoryImageData(std::string bytes) : bytes_(std::move(bytes)) {}
    int32_t read(void* buffer, int32_t count) override {
        if (count <= 0 || !buffer) return 0;
        const size_t n = std::min<size_t>(static_cast<size_t>(count), bytes_.size() - position_);
        std::memcpy(buffer, bytes_.data() + position_, n);
        position_ += n;
        return static_cast<int32_t>(n);
    }
    bool seek(int32_t offset) override {
        if (offset < 0 || static_cast<size_t>(offset) > bytes_.size()) return false;
        position_ = static_cast<size_t>(offset);
        return true;
    }
    int64_t tell() override { return static_cast<int64_t>(position_); }

private:
    std::string bytes_;
    size_t position_ = 0;
};

// The smallest network the detector loads: one hidden neuron over the 32 x 55 input, one output.
inline std::string SmallestNetwork() {
    std::string text = "1 1 1761 ";
    for (int i = 0; i < 1761; ++i) text += "0 ";
    return text + "1 3 0 0 0";
}

}  // namespace logotest
