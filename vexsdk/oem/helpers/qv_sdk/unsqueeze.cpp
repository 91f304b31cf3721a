/*
 * Unpacks a squeezed image from memory into the caller's buffer and returns the begin and end of
 * the data inside it. The outer header is checked before any allocation, then the content is
 * unpacked, scrambled in place and checked against its own entry header. Each failed check throws
 * through Fail.
 */
#include <cstring>

#include "oem/helpers/qv_sdk/utils.h"
#include "oxa/rtl/exceptions.h"
#include "squeeze_codec.h"

namespace qv_sdk {
namespace {

[[noreturn]] void Fail(const char* message, int line) { throw oxa::CheckFailedException(__FILE__, line) << message; }

// Assembles a little-endian number byte by byte, so p needs no alignment and host order does not
// matter: 01 02 00 00 gives 513.
uint32_t Load32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

constexpr char kUnpackFailed[] = "Error unsqueezing data: unpacked data size does not match recorded one";
constexpr char kEntryTooSmall[] = "Invalid unsqueezed file header: too small";

}  // namespace

// The returned pointers point into out, so they hold only while the caller keeps that vector alive
// and unresized.
std::pair<const char*, const char*> Unsqueeze(const void* image, size_t size, std::vector<char>& out) {
    const auto* bytes = static_cast<const uint8_t*>(image);
    if (size < squeeze::kHeaderSize) Fail("Invalid squeezed data: too small", __LINE__);
    if (std::memcmp(bytes, squeeze::kMagic, 4) != 0) Fail("Invalid squeeze header: magic does not match", __LINE__);
    // Version, header size and checksum are deliberately not looked at.
    const uint32_t unpacked = Load32(bytes + 12);
    const uint32_t packed = Load32(bytes + 16);
    // The sum is taken in 64 bits, because a recorded size near 4 GiB would wrap in 32.
    if (uint64_t{packed} + squeeze::kHeaderSize != size) {
        Fail("Invalid squeeze header: actual packed size does not match recorded one", __LINE__);
    }
    // A forged unpacked size must not size the buffer: refuse what the packed bytes cannot yield.
    if (!squeeze::UnpackedLengthPossible(unpacked, packed)) Fail(kUnpackFailed, __LINE__);
    if (unpacked == 0) Fail(kEntryTooSmall, __LINE__);

    out.assign(unpacked, '\0');
    auto* content = reinterpret_cast<uint8_t*>(out.data());
    if (!squeeze::Unpack(bytes + squeeze::kHeaderSize, packed, content, unpacked)) Fail(kUnpackFailed, __LINE__);
    // Must precede the entry checks, which read the scrambled bytes.
    squeeze::Scramble(content, unpacked);

    if (unpacked < squeeze::kEntryHeadSize) Fail(kEntryTooSmall, __LINE__);
    if (std::memcmp(content, squeeze::kEntryMagic, 4) != 0) {
        Fail("Invalid unsqueezed file header: magic does not match", __LINE__);
    }
    const uint32_t data_size = Load32(content + 4);
    const uint32_t name_length = Load32(content + 8);
    const uint64_t after_head = unpacked - squeeze::kEntryHeadSize;
    // Testing name_length first keeps the subtraction from wrapping. With 100 bytes after the head
    // and a 20-byte name, data_size must be 80.
    if (name_length > after_head || data_size != after_head - name_length) {
        Fail("Invalid Unsqueezed data: actual size does not math recorded one in file header", __LINE__);
    }
    const char* data = out.data() + squeeze::kEntryHeadSize + name_length;
    return {data, out.data() + out.size()};
}

}  // namespace qv_sdk
