#pragma once

// Bytes in, code points out, one byte at a time. Never fails: a byte that cannot start or continue
// a sequence holds the bytes behind it back until eight are held, then only it is dropped and the
// rest are read again. Five- and six-byte forms, overlong forms and surrogates decode as written.
// No flush: an incomplete tail is never delivered. No allocation.

#include <cstddef>
#include <cstdint>

#include "ap/readable.h"

class Utf8Accumulator {
public:
    using Consumer = void (*)(void* object, uint32_t codePoint);

    Utf8Accumulator() = default;
    Utf8Accumulator(void* object, Consumer consumer) : object_(object), consumer_(consumer) {}

    // The member operation of `object` receives every code point.
    template <auto Member, typename T>
    void SetConsumer(T* object) {
        object_ = object;
        consumer_ = [](void* o, uint32_t c) { (static_cast<T*>(o)->*Member)(c); };
    }

    void Push(uint8_t byte);
    void PushRange(const void* bytes, size_t length);
    // Until a read gives 0 or less.
    void PushStream(ap::ReadableFileI& readable);

private:
    void Deliver(uint32_t codePoint) {
        count_ = 0;
        if (consumer_) consumer_(object_, codePoint);
    }

    uint8_t buffers_[2][8] = {};
    uint32_t current_ = 0;
    uint32_t count_ = 0;
    void* object_ = nullptr;
    Consumer consumer_ = nullptr;
};
