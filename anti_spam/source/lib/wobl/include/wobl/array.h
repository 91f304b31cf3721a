#pragma once

// The engine's growable array with 256 bytes of room inside the object, so that short arrays need
// no heap memory. Items are trivially copyable (bytes, numbers, pointers); memory comes from the
// array's VEXAllocator.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "DIdavo/VexMemory.h"

namespace wobl {

inline constexpr const char* kArraySourcePath = "lib/wobl/include/wobl/array";

template <typename T>
class array {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    static constexpr int64_t kInlineCount = static_cast<int64_t>(256 / sizeof(T));
    // Item counts whose size in bytes would not fit 64 bits.
    static constexpr uint64_t kMaxCount = sizeof(T) == 1 ? uint64_t{1} << 63 : (uint64_t{1} << 63) / sizeof(T) * 2;

    explicit array(const VEXAllocator* allocator) : data_(inline_), allocator_(allocator) {
        Record(kInlineCount);
    }
    ~array() { FreeHeap(); }
    array(const array&) = delete;
    array& operator=(const array&) = delete;

    T* data() { return data_; }
    const T* data() const { return data_; }
    int64_t size() const { return count_; }
    int64_t capacity() const { return capacity_; }
    const VEXAllocator* allocator() const { return allocator_; }
    bool is_inline() const { return data_ == inline_; }
    int last_error() const { return last_error_; }
    // The last 16 capacities the storage had, oldest first.
    int history_count() const { return history_size_; }
    int64_t history(int i) const { return history_[(history_next_ + 16 - history_size_ + i) % 16]; }

    // Room for at least `requested` items, the items kept: below 512 one and a half times the
    // request, from 512 1.1 times, never fewer than 100. 0, 1 when the size overflows, 3 when
    // memory is short; the array is unchanged on failure.
    int Reserve(int64_t requested) {
        if (requested <= capacity_) {
            return VEX_OK;
        }
        const uint64_t r = static_cast<uint64_t>(requested);
        uint64_t n;
        if (r < 512) {
            n = r + r / 2;
            if (n < 100) {
                n = 100;
            }
            if (static_cast<int64_t>(n) == capacity_) {
                return VEX_OK;
            }
        } else {
            n = r + r / 10;
            if (n < r || n > static_cast<uint64_t>(INT64_MAX) || n >= kMaxCount) {
                return VEX_ERROR_INVALID_ARGUMENT;
            }
            if (n < 100) {
                n = 100;
            }
        }
        return Replace(static_cast<int64_t>(n));
    }

    int Grow(int64_t requested) { return Reserve(requested); }

    // Count becomes n; items added are zeroed.
    int Resize(int64_t n) {
        if (n < 0) {
            return VEX_ERROR_INVALID_ARGUMENT;
        }
        if (const int code = Grow(n); code != VEX_OK) {
            return code;
        }
        if (n > count_) {
            std::memset(static_cast<void*>(data_ + count_), 0, static_cast<size_t>(n - count_) * sizeof(T));
        }
        count_ = n;
        return VEX_OK;
    }

    int Append(const T* items, int64_t n) {
        if (n <= 0) {
            return VEX_OK;
        }
        if (const int code = Grow(count_ + n); code != VEX_OK) {
            return code;
        }
        std::memcpy(static_cast<void*>(data_ + count_), items, static_cast<size_t>(n) * sizeof(T));
        count_ += n;
        return VEX_OK;
    }

    // Gives back the room beyond `size` items, back into the object when they fit there.
    int Shrink(int64_t size) {
        if (size < 0 || size >= capacity_) {
            return VEX_OK;
        }
        if (count_ > size) {
            count_ = size;
        }
        if (is_inline()) {
            return VEX_OK;
        }
        if (size <= kInlineCount) {
            std::memcpy(static_cast<void*>(inline_), data_, static_cast<size_t>(count_) * sizeof(T));
            VEXFree(allocator_, data_);
            data_ = inline_;
            capacity_ = kInlineCount;
            Record(capacity_);
            return VEX_OK;
        }
        void* block = vex::ResizeArray(allocator_, data_, static_cast<size_t>(size));
        if (block == nullptr) {
            return VEX_ERROR_NO_MEMORY;
        }
        data_ = static_cast<T*>(block);
        capacity_ = size;
        Record(capacity_);
        return VEX_OK;
    }

    // Empties the array and returns it to the room inside the object.
    void Clear() {
        if (data_ == nullptr) {
            return;
        }
        count_ = 0;
        FreeHeap();
        data_ = inline_;
        capacity_ = kInlineCount;
        Record(capacity_);
    }

    // An index beyond the count appends. 0, or the code of the failed growth.
    int InsertAt(int64_t index, const T& item) {
        if (count_ >= capacity_) {
            const int code = Grow(count_ + 1);
            if (code != VEX_OK) {
                if (code != VEX_ERROR_NO_MEMORY) {
                    vex_log_error("VEX_ERROR_INDICATION at %hs:384", kArraySourcePath);
                }
                last_error_ = code;
                return code;
            }
        }
        if (index > count_ || index < 0) {
            index = count_;
        }
        std::memmove(static_cast<void*>(data_ + index + 1), data_ + index,
                     static_cast<size_t>(count_ - index) * sizeof(T));
        data_[index] = item;
        ++count_;
        return VEX_OK;
    }

    T& operator[](int64_t index) {
        CheckIndex(index);
        return data_[index];
    }
    const T& operator[](int64_t index) const {
        CheckIndex(index);
        return data_[index];
    }

private:
    void CheckIndex(int64_t index) const {
        if (!(index < count_ && index >= 0)) {
            vex_log_error("VEX_FALSE_CONDITION_INDICATION at %hs:827, condition: nindex < ncount && nindex >= 0",
                          kArraySourcePath);
        }
    }

    int Replace(int64_t n) {
        void* block = vex::NewArray<T>(allocator_, static_cast<size_t>(n));
        if (block == nullptr) {
            return VEX_ERROR_NO_MEMORY;
        }
        std::memcpy(block, data_, static_cast<size_t>(count_) * sizeof(T));
        FreeHeap();
        data_ = static_cast<T*>(block);
        capacity_ = n;
        Record(n);
        return VEX_OK;
    }

    void FreeHeap() {
        if (data_ != nullptr && data_ != inline_) {
            VEXFree(allocator_, data_);
        }
    }

    void Record(int64_t capacity) {
        history_[history_next_] = capacity;
        history_next_ = (history_next_ + 1) % 16;
        if (history_size_ < 16) {
            ++history_size_;
        }
    }

    T inline_[kInlineCount];
    T* data_;
    int64_t count_ = 0;
    int64_t capacity_ = kInlineCount;
    const VEXAllocator* allocator_;
    int last_error_ = 0;
    int64_t history_[16] = {};
    int history_next_ = 0;
    int history_size_ = 0;
};

}  // namespace wobl
