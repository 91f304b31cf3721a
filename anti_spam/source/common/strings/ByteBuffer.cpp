/*
 * Stores items back to back in one block that grows in whole steps. All writing goes through
 * Append, which returns an offset; DataAt and KeyAt turn that offset into a pointer, which holds
 * only until the next append may move the block. Init must run first, since the other functions
 * read its fields, but storage is not allocated before the first append.
 */
#include "ByteBuffer.h"

#include <string.h>

void ByteBuffer::Init(ByteBuffer* buffer, const VEXAllocator* allocator, uint64_t initialSize, uint64_t growthStep,
                      uint64_t keepLimit) {
    buffer->data = nullptr;
    buffer->capacity = 0;
    buffer->size = 0;
    buffer->itemCount = 0;
    buffer->initialSize = initialSize;
    // Append divides by the step, so zero becomes 1.
    buffer->growthStep = growthStep != 0 ? growthStep : 1;
    buffer->keepLimit = keepLimit;
    buffer->allocator = allocator;
}

// The source must lie outside this buffer, because growing can move the storage before the copy.
// On failure the fields stay as they were.
uint64_t ByteBuffer::Append(ByteBuffer* buffer, const void* source, uint64_t length) {
    const uint64_t step = buffer->growthStep;
    if (buffer->data == nullptr) {
        // Rounds to the next step above length, even from an exact multiple: with step 64, 100
        // gives 128 and 64 also gives 128.
        const uint64_t capacity = length < buffer->initialSize ? buffer->initialSize : (length / step + 1) * step;
        auto* data = static_cast<uint8_t*>(VEXMalloc(buffer->allocator, capacity));
        if (data == nullptr) return kNoOffset;
        memset(data, 0, capacity);
        buffer->data = data;
        buffer->capacity = capacity;
        buffer->size = 0;
    } else if (length > buffer->capacity - buffer->size) {
        // Keeps the sum and the rounding below from wrapping.
        if (length > UINT64_MAX - buffer->size - step) return kNoOffset;
        const uint64_t capacity = ((buffer->size + length) / step + 1) * step;
        auto* data = static_cast<uint8_t*>(VEXRealloc(buffer->allocator, buffer->data, capacity));
        if (data == nullptr) return kNoOffset;
        memset(data + buffer->capacity, 0, capacity - buffer->capacity);
        buffer->data = data;
        buffer->capacity = capacity;
    }
    const uint64_t offset = buffer->size;
    if (length != 0) {
        if (source != nullptr) {
            memcpy(buffer->data + offset, source, length);
        } else {
            // Needed although new storage is zeroed, because Truncate and Clear leave old bytes
            // behind the size.
            memset(buffer->data + offset, 0, length);
        }
    }
    buffer->size += length;
    ++buffer->itemCount;
    return offset;
}

uint64_t ByteBuffer::AppendString(ByteBuffer* buffer, const char* string) {
    // The terminator is stored too, so KeyAt can return the item as a C string.
    return Append(buffer, string, strlen(string) + 1);
}

uint64_t ByteBuffer::AppendZeros(ByteBuffer* buffer, uint64_t length) { return Append(buffer, nullptr, length); }

uint8_t* ByteBuffer::DataAt(const ByteBuffer* buffer, uint64_t offset) {
    // The sign test also refuses kNoOffset, so the result of a failed append can be passed in and
    // gives null.
    if (static_cast<int64_t>(offset) < 0 || offset >= buffer->size) return nullptr;
    return buffer->data + offset;
}

const char* ByteBuffer::KeyAt(const ByteBuffer* buffer, uint64_t offset) {
    return reinterpret_cast<const char*>(DataAt(buffer, offset));
}

uint64_t ByteBuffer::OffsetOf(const ByteBuffer* buffer, const void* pointer) {
    const auto* p = static_cast<const uint8_t*>(pointer);
    if (buffer->data == nullptr || p < buffer->data || p >= buffer->data + buffer->size) return kNoOffset;
    return static_cast<uint64_t>(p - buffer->data);
}

void ByteBuffer::Truncate(ByteBuffer* buffer, uint64_t size) {
    // A larger size is ignored, and itemCount keeps its value even when items are cut off.
    if (size < buffer->size) buffer->size = size;
}

void ByteBuffer::Clear(ByteBuffer* buffer) {
    buffer->size = 0;
    buffer->itemCount = 0;
    // Storage is kept for reuse unless it has grown beyond the limit.
    if (buffer->keepLimit != 0 && buffer->capacity > buffer->keepLimit) Reset(buffer);
}

void ByteBuffer::Reset(ByteBuffer* buffer) {
    if (buffer->data != nullptr) VEXFree(buffer->allocator, buffer->data);
    buffer->data = nullptr;
    buffer->capacity = 0;
    buffer->size = 0;
    buffer->itemCount = 0;
}

void ByteBuffer::Free(ByteBuffer* buffer) {
    if (buffer->data != nullptr) VEXFree(buffer->allocator, buffer->data);
}
