/*
 * Formats trace text straight into a buffer lent by an ITracer. A TraceRecord opens the buffer and
 * passes it to a TextFormatStream, which enlarges it through OpenRecord and hands it back in
 * Commit. A null buffer means there is nowhere to write, and the writers then leave through
 * Dropped.
 */
#include "oxa/rtl/trace.h"

#include <algorithm>
#include <cstring>

#include "oxa/rtl/conversion.h"

namespace oxa {

TraceRecord::TraceRecord(ITracer* tracer, int32_t level) : tracer_(tracer) {
    if (!tracer_) return;
    // Kept even if the open below fails, because the destructor releases whenever tracer_ is set.
    tracer_->AddRef();
    if (tracer_->OpenRecord(level, &buffer_, kInitialSize) != 0) buffer_ = nullptr;
}

TraceRecord::~TraceRecord() {
    // The buffer is the formatter's to commit; the record only gives its tracer reference back.
    if (tracer_) tracer_->Release();
}

TextFormatStream::TextFormatStream(ITracer* tracer, char* buffer, size_t capacity)
    : tracer_(tracer), buffer_(buffer), capacity_(capacity) {}

TextFormatStream::TextFormatStream(TraceRecord& record)
    : TextFormatStream(record.tracer(), record.TakeBuffer(), TraceRecord::kInitialSize) {}

void TextFormatStream::Commit() {
    if (tracer_ && buffer_) {
        tracer_->CommitRecord(buffer_, length_);
        // Makes a second Commit do nothing and sends later writes to Dropped.
        buffer_ = nullptr;
    }
}

// Claims n bytes at the end of the text and returns their start, or null on failure. The caller
// must fill them all, as length_ already includes them. Growth at least doubles: with capacity 256
// and length 250, n = 20 asks for 512 and n = 400 asks for 650.
char* TextFormatStream::Reserve(size_t n) {
    if (!buffer_) return nullptr;
    size_t new_length;
    if (__builtin_add_overflow(length_, n, &new_length)) return nullptr;
    if (capacity_ < new_length) {
        const size_t doubled = capacity_ > SIZE_MAX / 2 ? SIZE_MAX : 2 * capacity_;
        const size_t wanted = std::max(doubled, new_length);
        // This can change buffer_, so a position from an earlier Reserve must not be used
        // afterwards.
        if (tracer_->OpenRecord(trace_level::Any, &buffer_, wanted) != 0) {
            length_ = 0;
            capacity_ = 0;
            return nullptr;
        }
        capacity_ = wanted;
    }
    char* at = buffer_ + length_;
    length_ = new_length;
    return at;
}

void TextFormatStream::PutFill(char* at, size_t n) const { std::memset(at, fill_, n); }

// The width serves one write and is then cleared. Width 8 with 5 characters gives 3 of padding;
// longer content is not cut.
size_t TextFormatStream::TakePad(size_t content) {
    const size_t pad = width_ > content ? width_ - content : 0;
    width_ = 0;
    return pad;
}

TextFormatStream& TextFormatStream::WritePadded(const char* prefix, size_t prefix_length, const char* text,
                                                size_t n) {
    if (!buffer_) return Dropped();
    const size_t pad = TakePad(prefix_length + n);
    char* out = Reserve(prefix_length + n + pad);
    if (!out) return *this;
    const uint32_t adjust = flags_ & adjustfield;
    auto put = [&out](const char* p, size_t count) {
        // The prefix is null when there is none, and memcpy must not get a null pointer even for
        // zero bytes.
        if (count) std::memcpy(out, p, count);
        out += count;
    };
    if (adjust == left) {
        put(prefix, prefix_length);
        put(text, n);
        PutFill(out, pad);
    } else if (adjust == internal) {
        put(prefix, prefix_length);
        // The fill goes between prefix and text: width 8, fill 0, prefix 0x and text ff give
        // 0x0000ff.
        PutFill(out, pad);
        out += pad;
        put(text, n);
    } else {
        PutFill(out, pad);
        out += pad;
        put(prefix, prefix_length);
        put(text, n);
    }
    return *this;
}

TextFormatStream& TextFormatStream::WriteText(const char* text, size_t n) { return WritePadded(nullptr, 0, text, n); }

TextFormatStream& TextFormatStream::WriteCString(const char* text) {
    if (!buffer_) return Dropped();
    if (!text) return WriteText("(null)", 6);
    return WriteText(text, std::strlen(text));
}

namespace {

// Digits of value in the stream's base, written backwards into the end of `digits`.
size_t FormatDigits(uint64_t value, uint32_t base, char (&digits)[24]) {
    static const char kDigits[] = "0123456789abcdef";
    size_t n = 0;
    do {
        digits[sizeof(digits) - 1 - n++] = kDigits[value % base];
        value /= base;
    } while (value);
    return n;
}

uint32_t BaseOf(uint32_t flags) {
    const uint32_t field = flags & TextFormatStream::basefield;
    return field == TextFormatStream::hex ? 16 : field == TextFormatStream::oct ? 8 : 10;
}

}  // namespace

TextFormatStream& TextFormatStream::WriteUnsigned(uint64_t value) {
    if (!buffer_) return Dropped();
    const uint32_t base = BaseOf(flags_);
    char digits[24];
    const size_t n = FormatDigits(value, base, digits);
    const char* prefix = nullptr;
    size_t prefix_length = 0;
    if (flags_ & showbase) {
        if (base == 16) {
            prefix = "0x";
            prefix_length = 2;
        } else if (base == 8) {
            prefix = "0";
            prefix_length = 1;
        }
    }
    return WritePadded(prefix, prefix_length, digits + sizeof(digits) - n, n);
}

TextFormatStream& TextFormatStream::WriteInt(int32_t value) {
    if (!buffer_) return Dropped();
    // Hex and octal show the 32-bit pattern without a sign, so -1 in hex is ffffffff.
    if (BaseOf(flags_) != 10) return WriteUnsigned(static_cast<uint32_t>(value));
    if (value >= 0) return WriteUnsigned(static_cast<uint32_t>(value));
    // Widened before negating, because the negative of INT32_MIN does not fit in 32 bits.
    const uint64_t magnitude = static_cast<uint64_t>(-static_cast<int64_t>(value));
    char digits[24];
    const size_t n = FormatDigits(magnitude, 10, digits);
    return WritePadded("-", 1, digits + sizeof(digits) - n, n);
}

TextFormatStream& TextFormatStream::WriteUtf16(const char16_t* units, size_t n) {
    if (!buffer_) return Dropped();
    size_t bytes = 0;
    for (const char16_t* p = units; p != units + n;) bytes += Utf8Length(NextCodePoint(p, units + n));
    // Padding is counted in UTF-16 units while Reserve needs bytes: 0x00E9 uses one place of the
    // width but two bytes of the buffer.
    const size_t pad = TakePad(n);
    char* out = Reserve(bytes + pad);
    if (!out) return *this;
    if ((flags_ & adjustfield) != left) {
        PutFill(out, pad);
        out += pad;
    }
    // Must decode exactly as the counting pass did, since only that many bytes were claimed.
    for (const char16_t* p = units; p != units + n;) out = PutUtf8(out, NextCodePoint(p, units + n));
    if ((flags_ & adjustfield) == left) PutFill(out, pad);
    return *this;
}

TextFormatStream& WriteResultCode(TextFormatStream& stream, result_t code) {
    char text[11] = "0x";
    static const char kDigits[] = "0123456789abcdef";
    const auto value = static_cast<uint32_t>(code);
    // Takes the highest four bits first: i = 0 shifts by 28 and i = 7 by 0.
    for (int i = 0; i < 8; ++i) text[2 + i] = kDigits[(value >> (28 - 4 * i)) & 0xF];
    // A pending width is used up by this piece, so the parts that follow are not padded.
    stream.WriteText(text, 10);
    stream.WriteText(" (", 2);
    const char16_t* description = GetResultCodeText(code);
    stream.WriteUtf16(description, u16string_t::Length(description));
    return stream.WriteText(")", 1);
}

}  // namespace oxa
