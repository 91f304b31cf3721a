#include "utf8_accumulator.h"

namespace {

constexpr size_t kStreamChunk = 10240;

// Sequence length and value bits of a lead byte; 0 when it starts nothing.
struct Lead {
    uint32_t length;
    uint32_t mask;
};

constexpr Lead LeadOf(uint8_t b) {
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x1F};
    if (b >= 0xE0 && b <= 0xEF) return {3, 0x0F};
    if (b >= 0xF0 && b <= 0xF7 && b != 0xF5) return {4, 0x07};
    if (b >= 0xF8 && b <= 0xFB) return {5, 0x03};
    if (b == 0xFC || b == 0xFD) return {6, 0x01};
    return {0, 0};
}

}  // namespace

void Utf8Accumulator::Push(uint8_t byte) {
    if (count_ == 0 && byte < 0x80) {
        if (consumer_) consumer_(object_, byte);
        return;
    }
    uint8_t* held = buffers_[current_];
    held[count_++] = byte;
    const Lead lead = LeadOf(held[0]);
    // A sequence is judged once, when its last byte arrives; later bytes cannot mend it.
    if (lead.length != 0 && count_ == lead.length) {
        uint32_t value = held[0] & lead.mask;
        bool complete = true;
        for (uint32_t i = 1; i < count_ && complete; ++i) {
            complete = (held[i] & 0xC0) == 0x80;
            value = (value << 6) | (held[i] & 0x3F);
        }
        if (complete) {
            Deliver(value);
            return;
        }
    }
    if (count_ < 8) return;
    // Drop the first byte and read the other seven again from the spare buffer; seven bytes can
    // not fill it, so this goes one level deep only.
    current_ ^= 1;
    count_ = 0;
    for (uint32_t i = 1; i < 8; ++i) Push(held[i]);
}

void Utf8Accumulator::PushRange(const void* bytes, size_t length) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < length; ++i) Push(p[i]);
}

void Utf8Accumulator::PushStream(ap::ReadableFileI& readable) {
    uint8_t chunk[kStreamChunk];
    for (;;) {
        const int64_t got = readable.file_read(chunk, sizeof chunk);
        if (got <= 0) return;
        PushRange(chunk, static_cast<size_t>(got) < sizeof chunk ? static_cast<size_t>(got) : sizeof chunk);
    }
}
