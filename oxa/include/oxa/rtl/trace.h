#pragma once

// Trace lines built in a buffer the host's tracer lends. The formatter never allocates: it asks
// the tracer for a larger buffer, and a filtered level makes every write a no-op.

#include <cstddef>
#include <cstdint>

#include "oxa/rtl/exception_policy.h"
#include "oxa/rtl/object.h"
#include "oxa/rtl/result.h"
#include "oxa/rtl/string.h"

namespace oxa {

class TraceRecord : NonCopyable {
public:
    static constexpr size_t kInitialSize = 512;

    // Asks for a record at `level`; a refusal (or a null tracer) leaves buffer() null.
    TraceRecord(ITracer* tracer, int32_t level);
    ~TraceRecord();

    ITracer* tracer() const { return tracer_; }
    char* buffer() const { return buffer_; }
    bool active() const { return buffer_ != nullptr; }
    // Hands the buffer to the formatter that will commit it.
    char* TakeBuffer() {
        char* b = buffer_;
        buffer_ = nullptr;
        return b;
    }

private:
    ITracer* tracer_;
    char* buffer_ = nullptr;
};

class TextFormatStream : NonCopyable {
public:
    // Flag bits, as the standard stream flags have them.
    static constexpr uint32_t dec = 0x2;
    static constexpr uint32_t hex = 0x8;
    static constexpr uint32_t oct = 0x40;
    static constexpr uint32_t basefield = 0x4A;
    static constexpr uint32_t internal = 0x10;
    static constexpr uint32_t left = 0x20;
    static constexpr uint32_t right = 0x80;
    static constexpr uint32_t adjustfield = 0xB0;
    static constexpr uint32_t showbase = 0x200;
    static constexpr uint32_t skipws = 0x1000;

    TextFormatStream(ITracer* tracer, char* buffer, size_t capacity);
    // Takes the record's buffer; the record must outlive the formatter.
    explicit TextFormatStream(TraceRecord& record);
    ~TextFormatStream() { Commit(); }

    void Commit();

    TextFormatStream& WriteText(const char* text, size_t n);
    TextFormatStream& WriteCString(const char* text);
    TextFormatStream& WriteInt(int32_t value);
    TextFormatStream& WriteUnsigned(uint64_t value);
    TextFormatStream& WriteUtf16(const char16_t* units, size_t n);
    TextFormatStream& WriteU16String(const u16string_t& text) { return WriteUtf16(text.data(), text.size()); }
    TextFormatStream& WritePadded(const char* prefix, size_t prefix_length, const char* text, size_t n);

    TextFormatStream& operator<<(const char* text) { return WriteCString(text); }
    TextFormatStream& operator<<(int32_t value) { return WriteInt(value); }
    TextFormatStream& operator<<(uint32_t value) { return WriteUnsigned(value); }
    TextFormatStream& operator<<(uint64_t value) { return WriteUnsigned(value); }
    TextFormatStream& operator<<(const u16string_t& text) { return WriteU16String(text); }

    uint32_t flags() const { return flags_; }
    void setf(uint32_t bits, uint32_t mask) { flags_ = (flags_ & ~mask) | (bits & mask); }
    void set_width(size_t width) { width_ = width; }
    void set_fill(char fill) { fill_ = fill; }
    size_t width() const { return width_; }
    // Kept for writers of other types; the integer and text writers ignore it.
    size_t precision() const { return precision_; }
    void set_precision(size_t precision) { precision_ = precision; }
    size_t length() const { return length_; }
    size_t capacity() const { return capacity_; }
    bool active() const { return buffer_ != nullptr; }

private:
    // Room for n more bytes at buffer_ + length_, or null when the write is to be dropped.
    char* Reserve(size_t n);
    void PutFill(char* at, size_t n) const;
    // A write on an inactive record: nothing to format, only the width is used up.
    TextFormatStream& Dropped() {
        width_ = 0;
        return *this;
    }
    size_t TakePad(size_t content);

    ITracer* tracer_;
    char* buffer_;
    size_t capacity_;
    size_t length_ = 0;
    uint32_t flags_ = skipws | dec;
    size_t precision_ = 6;
    size_t width_ = 0;
    char fill_ = ' ';
};

// "0x" + 8 lower-case hex digits + " (" + the code's text + ")".
TextFormatStream& WriteResultCode(TextFormatStream& stream, result_t code);

// The tracer of a locator; a failing answer throws Policy's runtime error
// "GetTracer error: can't get interface".
template <typename Policy = FrameworkExceptionPolicy>
RefPtr<ITracer> GetTracer(IServiceLocator* locator) {
    RefPtr<ITracer> tracer;
    if (!locator || locator->GetInterface(ITracer::iid, 0, tracer.OutVoid()) < 0 || !tracer) {
        Policy::ThrowRuntimeError("GetTracer error: can't get interface", __FILE__, __LINE__);
    }
    return tracer;
}

// The tracer of an object, through the service locator its strategy keeps.
template <typename Policy = FrameworkExceptionPolicy, typename T>
RefPtr<ITracer> GetTracer(const T& object) {
    return GetTracer<Policy>(object.GetServiceLocator());
}

}  // namespace oxa
