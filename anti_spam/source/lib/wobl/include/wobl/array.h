#pragma once

// The engine's growable array with 256 bytes of room inside the object, so that short arrays need
// no heap memory. Memory comes from the array's VEXAllocator. Items are stored by value: trivially
// copyable items (bytes, numbers, pointers) move as bytes; other items (the cloud records) are
// copy-constructed into new storage and destroyed in the old, and a copy that throws
// VEXErrorException turns into that exception's code.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"

namespace wobl {

inline constexpr const char* kArraySourcePath = "lib/wobl/include/wobl/array";

namespace detail {

// How far an array grows beyond what is asked. The engine's arrays never go below 100 items;
// the cloud records' arrays (ResizeTraits<1>) have no such floor.
template <int Kind>
struct ResizeTraits;
template <>
struct ResizeTraits<0> {
    static constexpr uint64_t kFloor = 100;
};
template <>
struct ResizeTraits<1> {
    static constexpr uint64_t kFloor = 0;
};

}  // namespace detail

template <typename T, typename Traits = detail::ResizeTraits<0>>
class array {
    static constexpr bool kTrivial = std::is_trivially_copyable_v<T>;

public:
    static constexpr int64_t kInlineCount = static_cast<int64_t>(256 / sizeof(T));
    // Item counts whose size in bytes would not fit 64 bits.
    static constexpr uint64_t kMaxCount = sizeof(T) == 1 ? uint64_t{1} << 63 : (uint64_t{1} << 63) / sizeof(T) * 2;

    explicit array(const VEXAllocator* allocator) : data_(inline_items()), allocator_(allocator) {
        Record(kInlineCount);
    }
    ~array() {
        DestroyItems();
        FreeHeap();
    }

    // Takes the source's allocator; throws VEXErrorException with the growth's code, or passes on
    // an item copy's exception after emptying the copy.
    array(const array& other) : data_(inline_items()), allocator_(other.allocator_) {
        Record(kInlineCount);
        if (const int code = Grow(other.count_); code != VEX_OK) {
            throw VEXErrorException(code);
        }
        if constexpr (kTrivial) {
            if (other.count_ > 0) {
                std::memcpy(static_cast<void*>(data_), other.data_, static_cast<size_t>(other.count_) * sizeof(T));
            }
            count_ = other.count_;
        } else {
            try {
                for (; count_ < other.count_; ++count_) {
                    new (data_ + count_) T(other.data_[count_]);
                }
            } catch (...) {
                Clear();
                throw;
            }
        }
    }

    // Keeps this array's allocator: assigns the items both hold, destroys the surplus from the
    // last, copy-constructs the rest. Throws VEXErrorException as AssignFrom reports it.
    array& operator=(const array& other) {
        if (this != &other) {
            if (const int code = AssignFrom(other); code != VEX_OK) {
                throw VEXErrorException(code);
            }
        }
        return *this;
    }

    T* data() { return data_; }
    const T* data() const { return data_; }
    T* begin() { return data_; }
    T* end() { return data_ + count_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + count_; }
    int64_t size() const { return count_; }
    int64_t capacity() const { return capacity_; }
    const VEXAllocator* allocator() const { return allocator_; }
    bool is_inline() const { return data_ == inline_items(); }
    int last_error() const { return last_error_; }
    void clear_last_error() { last_error_ = VEX_OK; }
    // The last 16 capacities the storage had, oldest first.
    int history_count() const { return history_size_; }
    int64_t history(int i) const { return history_[(history_next_ + 16 - history_size_ + i) % 16]; }

    // Room for at least `requested` items, the items kept: below 512 one and a half times the
    // request, from 512 1.1 times, never fewer than the traits' floor. 0, 1 when the size
    // overflows, 3 when memory is short, or the code of an item copy that threw; the array is
    // unchanged on failure.
    int Reserve(int64_t requested) {
        if (requested <= capacity_) {
            return VEX_OK;
        }
        const uint64_t r = static_cast<uint64_t>(requested);
        uint64_t n;
        if (r < 512) {
            n = r + r / 2;
            if (n < Traits::kFloor) {
                n = Traits::kFloor;
            }
            if (static_cast<int64_t>(n) == capacity_) {
                return VEX_OK;
            }
        } else {
            n = r + r / 10;
            if (n < r || n > static_cast<uint64_t>(INT64_MAX) || n >= kMaxCount) {
                return VEX_ERROR_INVALID_ARGUMENT;
            }
            if (n < Traits::kFloor) {
                n = Traits::kFloor;
            }
        }
        return Replace(static_cast<int64_t>(n));
    }

    int Grow(int64_t requested) { return Reserve(requested); }

    // Count becomes n; items added are zeroed.
    int Resize(int64_t n)
        requires kTrivial
    {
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

    int Append(const T* items, int64_t n)
        requires kTrivial
    {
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
        while (count_ > size) {
            Pop();
        }
        if (is_inline()) {
            return VEX_OK;
        }
        if (size <= kInlineCount) {
            if (const int code = MoveInto(inline_items(), count_); code != VEX_OK) {
                return code;
            }
            VEXFree(allocator_, data_);
            data_ = inline_items();
            capacity_ = kInlineCount;
            Record(capacity_);
            return VEX_OK;
        }
        if constexpr (kTrivial) {
            void* block = VEXRealloc(allocator_, data_, static_cast<size_t>(size) * sizeof(T));
            if (block == nullptr) {
                return VEX_ERROR_NO_MEMORY;
            }
            data_ = static_cast<T*>(block);
            capacity_ = size;
            Record(capacity_);
            return VEX_OK;
        } else {
            return Replace(size);
        }
    }

    // Destroys the items from the last to the first and returns to the room inside the object.
    void Clear() {
        if (data_ == nullptr) {
            return;
        }
        DestroyItems();
        FreeHeap();
        data_ = inline_items();
        capacity_ = kInlineCount;
        Record(capacity_);
    }

    // An index beyond the count appends. 0, or the code of the failed growth (logged unless it is
    // 3) or of the item copy that threw.
    int InsertAt(int64_t index, const T& item) {
        if (index > count_ || index < 0) {
            index = count_;
        }
        if (count_ >= capacity_) {
            if (&item >= data_ && &item < data_ + count_) {
                // The item lives in the storage that is about to move.
                try {
                    T copy(item);
                    return InsertAt(index, copy);
                } catch (const VEXErrorException& e) {
                    return Failed(e.code);
                }
            }
            const int code = Grow(count_ + 1);
            if (code != VEX_OK) {
                if (code != VEX_ERROR_NO_MEMORY) {
                    vex_log_error("VEX_ERROR_INDICATION at %hs:384", kArraySourcePath);
                }
                return Failed(code);
            }
        }
        if constexpr (kTrivial) {
            std::memmove(static_cast<void*>(data_ + index + 1), data_ + index,
                         static_cast<size_t>(count_ - index) * sizeof(T));
            data_[index] = item;
            ++count_;
        } else {
            try {
                if (index == count_) {
                    new (data_ + count_) T(item);
                    ++count_;
                } else {
                    new (data_ + count_) T(data_[count_ - 1]);
                    ++count_;
                    for (int64_t i = count_ - 2; i > index; --i) {
                        data_[i] = data_[i - 1];
                    }
                    data_[index] = item;
                }
            } catch (const VEXErrorException& e) {
                return Failed(e.code);
            }
        }
        return VEX_OK;
    }

    int Insert(int64_t index, const T& item) { return InsertAt(index, item); }
    int Append(const T& item) { return InsertAt(count_, item); }

    // Appends a copy; a failure throws VEXErrorException with its code.
    void PushBack(const T& item) {
        if (const int code = InsertAt(count_, item); code != VEX_OK) {
            throw VEXErrorException(code);
        }
    }

    // Constructs an item at the end from the arguments; throws VEXErrorException when the array
    // cannot grow, and passes on what the constructor throws.
    template <typename... Args>
    T& EmplaceBack(Args&&... args) {
        if (count_ >= capacity_) {
            const int code = Grow(count_ + 1);
            if (code != VEX_OK) {
                if (code != VEX_ERROR_NO_MEMORY) {
                    vex_log_error("VEX_ERROR_INDICATION at %hs:384", kArraySourcePath);
                }
                last_error_ = code;
                throw VEXErrorException(code);
            }
        }
        T* item = new (data_ + count_) T(std::forward<Args>(args)...);
        ++count_;
        return *item;
    }

    // The items behind the index move down one place.
    void Remove(int64_t index) {
        if (index < 0 || index >= count_) {
            return;
        }
        for (int64_t i = index; i + 1 < count_; ++i) {
            data_[i] = data_[i + 1];
        }
        Pop();
    }

    // Makes this array equal to the source: reserves the source's count, assigns the items both
    // hold, destroys the surplus from the last and copy-constructs the rest at the end. 0, the
    // growth's code, or the code of an item copy that threw (the array then holds what was copied).
    int AssignFrom(const array& other) {
        if (this == &other) {
            return VEX_OK;
        }
        last_error_ = VEX_OK;
        if (const int code = Grow(other.count_); code != VEX_OK) {
            return Failed(code);
        }
        try {
            const int64_t common = count_ < other.count_ ? count_ : other.count_;
            for (int64_t i = 0; i < common; ++i) {
                data_[i] = other.data_[i];
            }
            while (count_ > other.count_) {
                Pop();
            }
            for (; count_ < other.count_; ++count_) {
                new (data_ + count_) T(other.data_[count_]);
            }
        } catch (const VEXErrorException& e) {
            return Failed(e.code);
        }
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
    T* inline_items() { return reinterpret_cast<T*>(inline_); }
    const T* inline_items() const { return reinterpret_cast<const T*>(inline_); }

    int Failed(int code) {
        last_error_ = code;
        return code;
    }

    void Pop() {
        --count_;
        if constexpr (!kTrivial) {
            data_[count_].~T();
        }
    }

    void DestroyItems() {
        while (count_ > 0) {
            Pop();
        }
    }

    void CheckIndex(int64_t index) const {
        if (!(index < count_ && index >= 0)) {
            vex_log_error("VEX_FALSE_CONDITION_INDICATION at %hs:827, condition: nindex < ncount && nindex >= 0",
                          kArraySourcePath);
        }
    }

    // Copies the n first items into the storage and destroys them in the old (last first). On
    // a throwing copy the copies made so far are destroyed and its code returned.
    int MoveInto(T* storage, int64_t n) {
        if constexpr (kTrivial) {
            if (n > 0) {
                std::memcpy(static_cast<void*>(storage), data_, static_cast<size_t>(n) * sizeof(T));
            }
        } else {
            int64_t made = 0;
            try {
                for (; made < n; ++made) {
                    new (storage + made) T(data_[made]);
                }
            } catch (const VEXErrorException& e) {
                while (made > 0) {
                    storage[--made].~T();
                }
                return e.code;
            }
            for (int64_t i = n; i > 0; --i) {
                data_[i - 1].~T();
            }
        }
        return VEX_OK;
    }

    int Replace(int64_t n) {
        void* block = VEXMalloc(allocator_, static_cast<size_t>(n) * sizeof(T));
        if (block == nullptr) {
            return VEX_ERROR_NO_MEMORY;
        }
        if (const int code = MoveInto(static_cast<T*>(block), count_); code != VEX_OK) {
            VEXFree(allocator_, block);
            return code;
        }
        FreeHeap();
        data_ = static_cast<T*>(block);
        capacity_ = n;
        Record(n);
        return VEX_OK;
    }

    void FreeHeap() {
        if (data_ != nullptr && data_ != inline_items()) {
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

    alignas(T) unsigned char inline_[kInlineCount > 0 ? kInlineCount * sizeof(T) : 1];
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
