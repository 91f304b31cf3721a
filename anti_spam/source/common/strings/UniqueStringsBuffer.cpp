/*
 * Keeps each string once in a byte buffer and finds it again through a hash whose stored keys are
 * buffer offsets. Add and Set look a string up first and append its bytes only when it is not
 * indexed. Every key comparison reads the text back through the accessor, so buffer and hash must
 * be cleared together.
 */
#include "UniqueStringsBuffer.h"

#include <string.h>

#include "DIdavo/VEXError.h"

UniqueStringsBuffer::UniqueStringsBuffer(const VEXAllocator* allocator, uint64_t initialSize, uint64_t growthStep,
                                         uint64_t keepLimit, uint32_t bits)
    : accessor_(&buffer_) {
    ByteBuffer::Init(&buffer_, allocator, initialSize, growthStep, keepLimit);
    StringsHash::Init(&hash_, allocator, bits, &accessor_, strcmp);
    StringsHash::ResetCursor(&cursor_);
    if (ByteBuffer::AppendString(&buffer_, kSentinel) == kNoOffset) {
        // A constructor that throws runs no destructor, so the table is freed by hand.
        StringsHash::Destroy(&hash_);
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
}

UniqueStringsBuffer::~UniqueStringsBuffer() {
    ByteBuffer::Clear(&buffer_);
    StringsHash::Destroy(&hash_);
    ByteBuffer::Free(&buffer_);
}

uint64_t UniqueStringsBuffer::Add(const char* string, void* value) {
    uintptr_t stored = 0;
    if (StringsHash::Find(&hash_, string, 0, &stored, nullptr)) return stored;
    // Remove leaves the bytes behind, so adding a removed string again appends a second copy under
    // a new offset.
    const uint64_t offset = ByteBuffer::AppendString(&buffer_, string);
    if (offset == kNoOffset) return kNoOffset;
    // The key text is read back from the buffer, so the stored key is the new offset.
    if (StringsHash::Insert(&hash_, ByteBuffer::KeyAt(&buffer_, offset), value) == 0) return kNoOffset;
    return offset;
}

uint64_t UniqueStringsBuffer::Set(const char* string, void* value) {
    uintptr_t stored = 0;
    if (!StringsHash::Find(&hash_, string, 0, &stored, nullptr)) return Add(string, value);
    // Removal touches only the index, so the text at the stored offset is still there to be
    // indexed again.
    while (StringsHash::Remove(&hash_, string, 0)) {
    }
    if (StringsHash::Insert(&hash_, ByteBuffer::KeyAt(&buffer_, stored), value) == 0) return kNoOffset;
    return stored;
}

int UniqueStringsBuffer::Remove(const char* string) { return StringsHash::Remove(&hash_, string, 0) ? 0 : -1; }

int UniqueStringsBuffer::Find(const char* string, uint64_t* offset, void** value) const {
    uintptr_t stored = 0;
    void* found = nullptr;
    if (!StringsHash::Find(&hash_, string, 0, &stored, &found)) return 0;
    if (offset != nullptr) *offset = stored;
    if (value != nullptr) *value = found;
    return 1;
}

void UniqueStringsBuffer::Clear() {
    StringsHash::Clear(&hash_);
    // Cuts back to 20 bytes, the 19 letters of the sentinel and its NUL; offsets handed out
    // earlier no longer hold.
    ByteBuffer::Truncate(&buffer_, sizeof(kSentinel));
    StringsHash::ResetCursor(&cursor_);
}
