#pragma once

// Reads QR codes from grey images and keeps every decoded text for the rest of one message check.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugin/INonCopyable.h"

namespace qrcode {

class IScanner : public INonCopyable {
public:
    virtual ~IScanner() = default;
    virtual uint32_t GetMinImageSide() const = 0;
    virtual uint32_t GetMaxImageSide() const = 0;
    // Throws std::invalid_argument for an image outside the sides; the reader's own exceptions pass.
    virtual int Scan(const uint8_t* pixels, uint32_t width, uint32_t height) = 0;
    virtual uint64_t GetTextsCount() const = 0;
    // The index must be below GetTextsCount.
    virtual const char* GetText(uint64_t index, uint64_t* length) const = 0;
};

class ZXingScannerImpl : public IScanner {
public:
    uint32_t GetMinImageSide() const override { return 30; }
    uint32_t GetMaxImageSide() const override { return 10000; }
    int Scan(const uint8_t* pixels, uint32_t width, uint32_t height) override;
    uint64_t GetTextsCount() const override { return texts_.size(); }
    const char* GetText(uint64_t index, uint64_t* length) const override;

private:
    void CheckImage(const uint8_t* pixels, uint32_t width, uint32_t height) const;

    std::vector<std::string> texts_;  // in the order found; only grows
};

// Throws std::bad_alloc when it cannot be made.
std::unique_ptr<IScanner> CreateScanner();

}  // namespace qrcode
