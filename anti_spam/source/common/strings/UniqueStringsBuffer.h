#pragma once

// A set of unique strings with one value each, kept in one ByteBuffer and indexed by offset, so
// the buffer may move without rehashing. Offset 0 holds a sentinel, so no string has offset 0.

#include "ByteBuffer.h"
#include "StringsHash.h"

class UniqueStringsBuffer {
public:
    class ThisStringsHashKeysAccessor : public StringsHashKeysAccessor {
    public:
        explicit ThisStringsHashKeysAccessor(ByteBuffer* buffer) : buffer_(buffer) {}
        const char* GetKey(uintptr_t stored) override { return ByteBuffer::KeyAt(buffer_, stored); }
        uintptr_t StoreKey(const char* key) override {
            return static_cast<uintptr_t>(ByteBuffer::OffsetOf(buffer_, key));
        }

    private:
        ByteBuffer* buffer_;
    };

    static constexpr uint64_t kNoOffset = ByteBuffer::kNoOffset;
    static constexpr char kSentinel[] = "UniqueStringsBuffer";

    // Throws VEXErrorException code 3 when the table or the sentinel cannot be allocated.
    UniqueStringsBuffer(const VEXAllocator* allocator, uint64_t initialSize, uint64_t growthStep, uint64_t keepLimit,
                        uint32_t bits);
    ~UniqueStringsBuffer();
    UniqueStringsBuffer(const UniqueStringsBuffer&) = delete;
    UniqueStringsBuffer& operator=(const UniqueStringsBuffer&) = delete;

    // The offset of the string (added when absent; a present string keeps its value), or
    // kNoOffset when memory runs out.
    uint64_t Add(const char* string, void* value);
    // As Add, but a present string takes the new value.
    uint64_t Set(const char* string, void* value);
    // 0 when the string's first index entry was removed, -1 when absent; its bytes stay.
    int Remove(const char* string);
    const char* StringAt(uint64_t offset) const { return ByteBuffer::KeyAt(&buffer_, offset); }
    int Find(const char* string, uint64_t* offset, void** value) const;
    // In bucket order, which differs from one process to the next.
    void Rewind() { StringsHash::ResetCursor(&cursor_); }
    int Next(const char** string, void** value) { return StringsHash::Next(&hash_, string, value, &cursor_); }
    // Back to the state after construction, keeping the buffer's capacity and item count.
    void Clear();

    const uint8_t* Data() const { return ByteBuffer::Data(&buffer_); }
    uint64_t Size() const { return ByteBuffer::Size(&buffer_); }
    // Appends without indexing.
    uint64_t AppendString(const char* string) { return ByteBuffer::AppendString(&buffer_, string); }

private:
    ByteBuffer buffer_;
    StringsHash hash_;
    StringsHashCursor cursor_;
    ThisStringsHashKeysAccessor accessor_;
};
