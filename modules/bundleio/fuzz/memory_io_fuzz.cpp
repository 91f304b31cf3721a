// A memory stream driven by Seek and Read calls taken from the input: the first byte sizes the
// stream, then each call is three bytes (kind, and a little-endian 16-bit offset or count). The
// position must stay within the bytes and every Read must give what lies there.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bundle_io.h"
#include "testing/oxa/plain_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static vextest::oxa::PlainHost host;
    const size_t length = data[0];
    bundleio::ByteBuffer bytes;
    if (!bytes.Resize(length)) return 0;
    for (size_t i = 0; i < length; ++i) bytes.data()[i] = static_cast<uint8_t>(i * 31);
    oxa::IIO* io = nullptr;
    if (bundleio::BundleMemoryIo::Create(&host, bytes, &io) != 0) return 0;
    uint8_t buffer[65536];
    for (size_t at = 1; at + 3 <= size; at += 3) {
        const uint32_t value = uint32_t{data[at + 1]} | (uint32_t{data[at + 2]} << 8);
        uint64_t before = 0;
        io->Tell(&before);
        if (data[at] & 1) {
            int32_t got = -1;
            const oxa::result_t rc = io->Read(buffer, value, &got);
            if (got < 0 || static_cast<uint64_t>(got) > length - before || (rc == 0) != (got > 0)) std::abort();
            for (int32_t i = 0; i < got; ++i) {
                if (buffer[i] != static_cast<uint8_t>((before + static_cast<uint64_t>(i)) * 31)) std::abort();
            }
        } else {
            const int32_t origin = (data[at] >> 1) % 4;
            const int64_t offset = static_cast<int16_t>(value);
            uint64_t position = 0;
            io->Seek(origin, static_cast<uint64_t>(offset), &position);
        }
        uint64_t after = 0;
        io->Tell(&after);
        if (after > length) std::abort();
    }
    io->Release();
    return 0;
}
