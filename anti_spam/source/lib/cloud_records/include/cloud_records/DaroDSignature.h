#pragma once

// A DaroD signature: its id and its parts (Lua code, shingles, an image signature). Decoded from
// an update's blob in one call; every length and count is checked against the bytes given.

#include <cstdint>
#include <vector>

#include "DIdavo/EString.h"
#include "DIdavo/VexStdAllocator.h"
#include "dwc/atom.h"

namespace dwc {

class DaroDSignaturePart {
public:
    enum : int32_t { kLuaCode = 1, kShingles = 2, kIVHSignature = 3 };

    explicit DaroDSignaturePart(const VEXAllocator* allocator);
    DaroDSignaturePart(const DaroDSignaturePart&) = default;

    int32_t Selector() const { return selected_; }

    // Whole-buffer decoding; status kCodecInputEnded when the bytes end early.
    CodecResult Decode(const uint8_t* bytes, int64_t size);

    // LuaCode, or the Value of the image signature.
    TEString<char> Octets;
    std::vector<uint32_t, VexStdAllocator<uint32_t>> Shingles;
    uint32_t IVHType = 0;

private:
    int32_t selected_ = -1;
};

class DaroDSignature : public Atom {
public:
    explicit DaroDSignature(const VEXAllocator* allocator);

    CodecResult Decode(const uint8_t* bytes, int64_t size) override;
    const char* TypeName() const override { return "DaroDSignature"; }

    uint32_t SignatureId = 0;
    std::vector<DaroDSignaturePart, VexStdAllocator<DaroDSignaturePart>> SignatureElements;
};

}  // namespace dwc
