// Found image signatures over arbitrary description and names sections: rendering must stay
// within the sections' bytes whatever counts and record numbers they hold.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "DIdavo/VEXAllocator.h"
#include "IVHCheckContext.h"

namespace {

// Reads the whole range it is given, so a pointer or length that leaves a section shows up as a
// bad read. The sum goes into the text so that the reads have a use.
class CountingRenderer : public IVHLibraryInterface {
public:
    using IVHLibraryInterface::IVHLibraryInterface;
    int IVHSignature2TXT(const VEXAllocator* allocator, const uint8_t* bytes, uint64_t length, char** text) override {
        uint32_t sum = 0;
        for (uint64_t i = 0; i < length; ++i) sum += bytes[i];  // touches every byte handed over
        *text = VEXStrdup(allocator, std::to_string(sum).c_str());
        return *text != nullptr ? 0 : 3;
    }
};

// Little-endian: bytes 05 01 give 261. With fewer than two bytes left it returns 0 and consumes
// nothing.
uint16_t TakeLength(const uint8_t*& data, size_t& size) {
    if (size < 2) return 0;
    const uint16_t n = static_cast<uint16_t>(data[0] | (data[1] << 8));
    data += 2;
    size -= 2;
    return n;
}

}  // namespace

// The first byte picks the kind, then come the records and the names, each behind a two-byte
// length, and the rest is the found signature.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const int kinds[] = {10, 12, 13};
    const int kind = kinds[data[0] % 3];
    ++data;
    --size;
    // std::min takes size by reference, so the limit is what remains after the prefix: with 10
    // bytes left and a prefix of 300, records get 8.
    const size_t records_size = std::min<size_t>(TakeLength(data, size), size);
    std::string records(reinterpret_cast<const char*>(data), records_size);
    data += records_size;
    size -= records_size;
    const size_t names_size = std::min<size_t>(TakeLength(data, size), size);
    std::string names(reinterpret_cast<const char*>(data), names_size);
    data += names_size;
    size -= names_size;
    std::string found_bytes(reinterpret_cast<const char*>(data), size);

    const VEXAllocator* allocator = vex_default_allocator();
    CountingRenderer library(allocator, nullptr);
    IVHFoundSignature found;
    found.data = reinterpret_cast<uint8_t*>(found_bytes.data());
    found.length = static_cast<uint32_t>(found_bytes.size());
    char* text = nullptr;
    // Exact-size copies, so that ASan sees any read past a section.
    PrintIvhDescription(&library, allocator, kind, reinterpret_cast<const uint8_t*>(records.data()), records.size(),
                        reinterpret_cast<const uint8_t*>(names.data()), names.size(), found, &text);
    // The text came from this allocator, so it goes back to it.
    VEXFree(allocator, text);
    return 0;
}
