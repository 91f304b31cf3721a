#pragma once

// A growable byte array whose items are addressed by offset, so they stay valid when the storage
// moves. A plain record, embedded by value in its owners; all memory through its allocator.

#include <stddef.h>
#include <stdint.h>

#include "DIdavo/VEXAllocator.h"

struct ByteBuffer {
    static constexpr uint64_t kNoOffset = ~static_cast<uint64_t>(0);

    uint8_t* data;
    uint64_t capacity;
    uint64_t size;
    uint64_t itemCount;
    uint64_t initialSize;
    uint64_t growthStep;  // never 0
    uint64_t keepLimit;   // a clear frees storage above it; 0 = always keep
    const VEXAllocator* allocator;

    static void Init(ByteBuffer* buffer, const VEXAllocator* allocator, uint64_t initialSize, uint64_t growthStep,
                     uint64_t keepLimit);
    // The offset where the bytes (zeros for a null source) start, kNoOffset when memory runs out.
    static uint64_t Append(ByteBuffer* buffer, const void* source, uint64_t length);
    static uint64_t AppendString(ByteBuffer* buffer, const char* string);
    static uint64_t AppendZeros(ByteBuffer* buffer, uint64_t length);
    static uint8_t* DataAt(const ByteBuffer* buffer, uint64_t offset);
    static const char* KeyAt(const ByteBuffer* buffer, uint64_t offset);
    static uint64_t OffsetOf(const ByteBuffer* buffer, const void* pointer);
    static uint8_t* Data(const ByteBuffer* buffer) { return buffer->data; }
    static uint64_t Size(const ByteBuffer* buffer) { return buffer->size; }
    static uint64_t ItemCount(const ByteBuffer* buffer) { return buffer->itemCount; }
    static void Truncate(ByteBuffer* buffer, uint64_t size);
    static void Clear(ByteBuffer* buffer);
    static void Reset(ByteBuffer* buffer);
    // Frees the storage and leaves the fields: for an owner about to go away.
    static void Free(ByteBuffer* buffer);
};
