/*
 * Implements one string class for char and char16_t whose data pointer refers either to a 16-byte
 * buffer inside the object or to a heap block. Constructors and assignments set up or exchange
 * that storage, while append, insert and resize first make room through the growth helpers and
 * then write characters, the new length and the terminator. Capacity never counts the terminator,
 * so each block holds one character more. The string owns a reference to its allocator, if it has
 * one, and must free its block before it gives that reference back.
 */
#pragma once

// Framework strings: narrow (UTF-8 or locale) and UTF-16 text, storage from an optional host
// allocator (else the C heap), short texts inline. Growth keeps the old block alive until the
// copy is done, so appending or inserting a part of the string into itself is safe.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "oxa/rtl/object.h"

namespace oxa {

namespace detail {

// Byte size of `count` elements of `size` bytes, or a length_error with the caller's text.
inline size_t CheckedBytes(size_t count, size_t size, const char* what) {
    size_t bytes;
    // The builtin returns true when the product doesn't fit. For char16_t, 0x8000000000000000
    // characters times 2 would wrap to 0 and ask for a far too small block.
    if (__builtin_mul_overflow(count, size, &bytes)) throw std::length_error(what);
    return bytes;
}

inline void* AllocateBytes(IAllocator* allocator, size_t bytes) {
    void* p = allocator ? allocator->Allocate(bytes) : std::malloc(bytes);
    // An allocator reports no memory by null, as malloc does; both become one exception, so
    // callers needn't test the pointer.
    if (!p) throw std::bad_alloc();
    return p;
}

// Must get the same allocator the block came from, null meaning the C heap.
inline void FreeBytes(IAllocator* allocator, void* p) {
    if (allocator) {
        allocator->Free(p);
    } else {
        std::free(p);
    }
}

// Holds a block that must outlive a copy out of it.
class BlockGuard {
public:
    BlockGuard() = default;
    BlockGuard(const BlockGuard&) = delete;
    BlockGuard& operator=(const BlockGuard&) = delete;
    ~BlockGuard() { Drop(); }

    // Takes ownership of the block and frees any block held before. The allocator is only
    // borrowed, so it has to outlive the guard.
    void Hold(void* block, IAllocator* allocator) {
        Drop();
        block_ = block;
        allocator_ = allocator;
    }

private:
    void Drop() {
        if (block_) FreeBytes(allocator_, block_);
        block_ = nullptr;
    }

    void* block_ = nullptr;
    IAllocator* allocator_ = nullptr;
};

}  // namespace detail

template <typename C>
class basic_string_t {
    static_assert(std::is_same_v<C, char> || std::is_same_v<C, char16_t>);

public:
    using value_type = C;
    using size_type = size_t;
    static constexpr size_t npos = static_cast<size_t>(-1);
    // 15 characters for char and 7 for char16_t; the remaining one is for the terminator.
    static constexpr size_t inline_capacity = 16 / sizeof(C) - 1;
    // Growth requests of `n` characters fail when `n >= max_chars - length`.
    static constexpr size_t max_chars = std::is_same_v<C, char> ? 0xFFFFFFFFFFFFFFFEull : 0x7FFFFFFFFFFFFFFFull;

    basic_string_t() { InitEmpty(nullptr); }
    explicit basic_string_t(IAllocator* allocator) { InitEmpty(allocator); }
    basic_string_t(const C* text, IAllocator* allocator = nullptr)
        : basic_string_t(text, text ? Length(text) : 0, allocator) {}
    basic_string_t(const C* text, size_t length, IAllocator* allocator = nullptr) {
        // For char only npos is refused, because length + 1 would wrap to 0. For char16_t any
        // length with the top bit set is refused. The throw comes before InitEmpty, so no
        // allocator reference has to be undone.
        const bool negative = std::is_same_v<C, char> ? length == npos : static_cast<int64_t>(length) < 0;
        if (negative) throw std::length_error("oxa::basic_string_t constructor");
        InitEmpty(allocator);
        try {
            if (length > inline_capacity) {
                data_ = AllocateChars(length + 1, "oxa::basic_string_t constructor");
                // An exact fit: 20 characters get capacity 20, whereas the copy constructor goes
                // through append and ends up with 30 for char.
                capacity_ = length;
            }
        } catch (...) {
            // The destructor doesn't run for an object whose constructor throws, so the reference
            // taken by InitEmpty is given back here.
            ReleaseAllocator();
            throw;
        }
        // Skipped at length 0, which is what makes a null text acceptable with that length.
        if (length) std::memcpy(data_, text, length * sizeof(C));
        length_ = length;
        data_[length_] = 0;
    }
    basic_string_t(const basic_string_t& other) {
        InitEmpty(other.allocator_);
        try {
            append(other.data_, other.length_);
        } catch (...) {
            ReleaseAllocator();
            throw;
        }
    }
    basic_string_t(basic_string_t&& other) noexcept {
        InitEmpty(nullptr);
        // The allocator reference moves without being counted. The source is left with no
        // allocator, so if it is used again it grows on the C heap.
        allocator_ = std::exchange(other.allocator_, nullptr);
        TakeStorage(other);
    }
    ~basic_string_t() {
        // The block has to go first, since freeing it still needs the allocator.
        FreeStorage();
        ReleaseAllocator();
    }

    basic_string_t& operator=(const basic_string_t& other) { return assign(other); }
    basic_string_t& operator=(basic_string_t&& other) noexcept {
        // Without this test a self-move would free the characters and then take over an empty
        // string.
        if (this != &other) {
            FreeStorage();
            ReleaseAllocator();
            allocator_ = std::exchange(other.allocator_, nullptr);
            TakeStorage(other);
        }
        return *this;
    }

    // Accessors.
    const C* data() const { return data_; }
    C* data() { return data_; }
    const C* c_str() const { return data_; }
    size_t size() const { return length_; }
    size_t length() const { return length_; }
    size_t capacity() const { return capacity_; }
    bool empty() const { return length_ == 0; }
    bool is_inline() const { return data_ == inline_; }
    IAllocator* allocator() const { return allocator_; }
    // Unchecked. Index length() is allowed and reads the terminator.
    const C& operator[](size_t i) const { return data_[i]; }
    C& operator[](size_t i) { return data_[i]; }
    const C& at(size_t i) const {
        if (i >= length_) throw std::out_of_range("oxa::basic_string_t::at()");
        return data_[i];
    }
    const C* begin() const { return data_; }
    const C* end() const { return data_ + length_; }
    std::basic_string<C> str() const { return std::basic_string<C>(data_, length_); }

    // Growth.
    void reserve_extra(detail::BlockGuard* guard, size_t n) {
        // Length never exceeds capacity, so the subtraction can't wrap, whereas length_ + n could.
        if (capacity_ - length_ >= n) return;
        if (n >= max_chars - length_) throw std::length_error("oxa::basic_string_t::reserve_extra()");
        // With char, capacity 15, length 10 and n = 10, the new capacity is max(30, 20) = 30. The
        // copy leaves out the terminator, so the caller has to write one after adding its
        // characters.
        Reallocate(guard, std::max(Doubled(capacity_), length_ + n), "oxa::basic_string_t::reserve_extra()",
                   [&](C* block) { CopyChars(block, data_, length_); });
    }

    // Grows the string by `extra` and shifts the tail behind pos + replaced, which must not exceed
    // the length. In "abcdef" with pos 2, replaced 1 and extra 2, "def" moves from index 3 to 5
    // and the length becomes 8. The caller must then fill indexes 2 to 4.
    void resize_extra_at(detail::BlockGuard* guard, size_t extra, size_t pos, size_t replaced) {
        const size_t tail_from = pos + replaced;
        const size_t tail = length_ - tail_from;
        if (capacity_ - length_ >= extra) {
            std::memmove(data_ + tail_from + extra, data_ + tail_from, tail * sizeof(C));
        } else {
            if (extra >= max_chars - length_) throw std::length_error("oxa::basic_string_t::resize_extra_at");
            Reallocate(guard, std::max(Doubled(capacity_), length_ + extra), "oxa::basic_string_t::resize_extra_at",
                       [&](C* block) {
                           CopyChars(block, data_, pos);
                           CopyChars(block + tail_from + extra, data_ + tail_from, tail);
                       });
        }
        length_ += extra;
        data_[length_] = 0;
    }

    // Content.
    basic_string_t& append(const C* src, size_t n) {
        // Lives until the function returns, so `src` stays readable even if it points into the
        // block being replaced.
        detail::BlockGuard guard;
        reserve_extra(&guard, n);
        CopyChars(data_ + length_, src, n);
        length_ += n;
        data_[length_] = 0;
        return *this;
    }
    // Unlike in the constructor, `text` must not be null, because Length reads it.
    basic_string_t& append(const C* text) { return append(text, Length(text)); }
    basic_string_t& append(const basic_string_t& other) { return append(other.data_, other.length_); }
    // The character comes by value, so an element of this same string can be passed.
    basic_string_t& push_back(C c) { return append(&c, 1); }
    basic_string_t& operator+=(const basic_string_t& other) { return append(other); }
    basic_string_t& operator+=(const C* text) { return append(text); }
    basic_string_t& operator+=(C c) { return push_back(c); }

    basic_string_t& insert(size_t pos, const C* src, size_t n) {
        if (pos > length_) throw std::out_of_range("oxa::basic_string_t::insert");
        // Opening the gap would shift or split a source that lies inside this string. The copy has
        // storage of its own, so the nested call doesn't come here again.
        if (Overlaps(src, n)) {
            basic_string_t copy(src, n, allocator_);
            return insert(pos, copy.data_, copy.length_);
        }
        detail::BlockGuard guard;
        resize_extra_at(&guard, n, pos, 0);
        CopyChars(data_ + pos, src, n);
        return *this;
    }
    basic_string_t& insert(size_t pos, const C* first, const C* last) { return insert(pos, first, last - first); }

    basic_string_t& erase(size_t pos = 0, size_t n = npos) {
        if (pos > length_) throw std::out_of_range("oxa::basic_string_t::erase_impl");
        // Cuts the count to what is there: erase(2) on "hello" takes n from npos to 3 and leaves
        // "he".
        n = std::min(n, length_ - pos);
        std::memmove(data_ + pos, data_ + pos + n, (length_ - pos - n) * sizeof(C));
        length_ -= n;
        data_[length_] = 0;
        return *this;
    }

    // Keeps block and capacity for reuse.
    void clear() {
        length_ = 0;
        data_[0] = 0;
    }

    // New characters are `fill`.
    void resize(size_t n, C fill = 0) {
        if (n > length_) {
            // No guard is needed, since nothing reads the old block once its characters are
            // copied.
            reserve_extra(nullptr, n - length_);
            std::fill(data_ + length_, data_ + n, fill);
        }
        length_ = n;
        data_[length_] = 0;
    }

    basic_string_t& assign(const basic_string_t& other) {
        if (this == &other) return *this;
        // With the same allocator the present storage is reused. Otherwise the copy carries the
        // other string's allocator, and the swap makes this string adopt it.
        if (allocator_ == other.allocator_) {
            if (other.length_ > length_) {
                // Replaces the whole text, so there is no tail to move: from "ab" to "hello",
                // extra is 3 and replaced is 2. A failed allocation throws before this string
                // changes.
                resize_extra_at(nullptr, other.length_ - length_, 0, length_);
            } else {
                length_ = other.length_;
            }
            CopyChars(data_, other.data_, other.length_);
            data_[length_] = 0;
        } else {
            basic_string_t copy(other);
            swap(copy);
        }
        return *this;
    }
    basic_string_t& assign(const C* src, size_t n) {
        // Built before anything changes, so `src` may lie in this string and a throw leaves the
        // old text in place. This string's allocator is kept.
        basic_string_t copy(src, n, allocator_);
        swap(copy);
        return *this;
    }

    void swap(basic_string_t& other) noexcept {
        if (this == &other) return;
        basic_string_t* a = this;
        basic_string_t* b = &other;
        C a_inline[inline_capacity + 1];
        const bool a_was_inline = a->is_inline();
        // Saved first, because the next step may overwrite a's buffer while b still needs its
        // characters.
        std::memcpy(a_inline, a->inline_, sizeof(a_inline));
        C* a_data = a->data_;
        // An inline string can't hand over its pointer, which would lead into the other object;
        // its bytes are copied and data_ is set to the receiver's own buffer.
        if (b->is_inline()) {
            std::memcpy(a->inline_, b->inline_, sizeof(a_inline));
            a->data_ = a->inline_;
        } else {
            a->data_ = b->data_;
        }
        if (a_was_inline) {
            std::memcpy(b->inline_, a_inline, sizeof(a_inline));
            b->data_ = b->inline_;
        } else {
            b->data_ = a_data;
        }
        std::swap(a->length_, b->length_);
        std::swap(a->capacity_, b->capacity_);
        // Allocators travel with the blocks, so each block is later freed by the one that supplied
        // it.
        std::swap(a->allocator_, b->allocator_);
    }

    // -1, 0 or 1, comparing characters as unsigned values.
    int compare(size_t pos, size_t n, const C* s, size_t slen) const {
        if (pos > length_) throw std::out_of_range("oxa::basic_string_t::compare");
        const size_t mine = std::min(length_ - pos, n);
        const size_t common = std::min(mine, slen);
        for (size_t i = 0; i < common; ++i) {
            // Plain char may be signed; without the cast, byte 0xE9 could sort before 'z'.
            const auto x = static_cast<std::make_unsigned_t<C>>(data_[pos + i]);
            const auto y = static_cast<std::make_unsigned_t<C>>(s[i]);
            if (x != y) return x < y ? -1 : 1;
        }
        if (mine == slen) return 0;
        // All shared characters are equal here, so the shorter text comes first: "ab" against
        // "abc" gives -1.
        return mine < slen ? -1 : 1;
    }
    int compare(const basic_string_t& other) const { return compare(0, npos, other.data_, other.length_); }
    int compare(const C* text) const { return compare(0, npos, text, Length(text)); }

    friend bool operator==(const basic_string_t& a, const basic_string_t& b) { return a.compare(b) == 0; }
    friend bool operator==(const basic_string_t& a, const C* b) { return a.compare(b) == 0; }
    friend bool operator<(const basic_string_t& a, const basic_string_t& b) { return a.compare(b) < 0; }

    // Construction from other encodings (defined for the UTF-16 string; see conversion.h).
    static basic_string_t FromLocaleCString(const char* text);
    static basic_string_t FromLocaleStdString(const std::string& text);
    static basic_string_t FromLocaleText(const basic_string_t<char>& text);
    // A literal is read up to its first zero, so characters after an embedded zero are dropped.
    template <size_t N>
    static basic_string_t FromLocaleText(const char (&text)[N]) {
        return FromLocaleCString(text);
    }
    static basic_string_t FromWideString(const std::wstring& text);
    // Defined for the narrow string.
    static basic_string_t FromStdString(const std::string& text) { return basic_string_t(text.data(), text.size()); }

    static size_t Length(const C* text) {
        size_t n = 0;
        while (text[n]) ++n;
        return n;
    }

private:
    void InitEmpty(IAllocator* allocator) {
        data_ = inline_;
        length_ = 0;
        capacity_ = inline_capacity;
        allocator_ = allocator;
        if (allocator_) allocator_->AddRef();
        inline_[0] = 0;
    }
    void ReleaseAllocator() {
        if (allocator_) allocator_->Release();
        allocator_ = nullptr;
    }
    void FreeStorage() {
        if (capacity_ != 0 && !is_inline()) detail::FreeBytes(allocator_, data_);
        data_ = inline_;
        capacity_ = inline_capacity;
        length_ = 0;
        inline_[0] = 0;
    }
    // Moves other's characters into this (empty, inline) string; leaves other empty.
    void TakeStorage(basic_string_t& other) noexcept {
        // Inline characters must be copied, as other's buffer goes away with other; a heap block
        // just changes owner.
        if (other.is_inline()) {
            std::memcpy(inline_, other.inline_, sizeof(inline_));
        } else {
            data_ = other.data_;
        }
        length_ = other.length_;
        capacity_ = other.capacity_;
        other.data_ = other.inline_;
        other.length_ = 0;
        other.capacity_ = inline_capacity;
        other.inline_[0] = 0;
    }
    C* AllocateChars(size_t chars, const char* what) {
        return static_cast<C*>(detail::AllocateBytes(allocator_, detail::CheckedBytes(chars, sizeof(C), what)));
    }
    template <typename Fill>
    void Reallocate(detail::BlockGuard* guard, size_t capacity, const char* what, Fill fill) {
        // `fill` writes the new block while data_ and length_ still describe the old one.
        // Allocation comes before any member changes, so a throw leaves the string intact.
        if (capacity >= max_chars) throw std::length_error(what);
        C* block = AllocateChars(capacity + 1, what);
        fill(block);
        C* old = is_inline() ? nullptr : data_;
        data_ = block;
        capacity_ = capacity;
        if (old) {
            // Pass a null guard only when nothing will read the old block after this call.
            if (guard) {
                guard->Hold(old, allocator_);
            } else {
                detail::FreeBytes(allocator_, old);
            }
        }
    }
    // Stops at max_chars - 1, the largest capacity Reallocate accepts, instead of wrapping.
    static size_t Doubled(size_t n) { return n > max_chars / 2 ? max_chars - 1 : 2 * n; }
    static void CopyChars(C* to, const C* from, size_t n) {
        // The test keeps a null source with n = 0 away from memmove.
        if (n) std::memmove(to, from, n * sizeof(C));
    }
    // Compares as integers, since ordering pointers into unrelated blocks has no defined result.
    // The range includes the terminator: with char data at 1000 and length 5 it is 1000 up to, not
    // including, 1006.
    bool Overlaps(const C* src, size_t n) const {
        auto p = reinterpret_cast<uintptr_t>(src);
        auto lo = reinterpret_cast<uintptr_t>(data_);
        auto hi = reinterpret_cast<uintptr_t>(data_ + length_ + 1);
        return n != 0 && p < hi && p + n * sizeof(C) > lo;
    }

    C* data_;
    size_t length_;
    size_t capacity_;
    IAllocator* allocator_;
    C inline_[inline_capacity + 1];
};

using string_t = basic_string_t<char>;
using u16string_t = basic_string_t<char16_t>;

// An explicit specialization must be declared before a use that would instantiate the member, so
// these declarations belong in the header.
template <>
basic_string_t<char16_t> basic_string_t<char16_t>::FromLocaleCString(const char* text);
template <>
basic_string_t<char16_t> basic_string_t<char16_t>::FromLocaleStdString(const std::string& text);
template <>
basic_string_t<char16_t> basic_string_t<char16_t>::FromLocaleText(const basic_string_t<char>& text);
template <>
basic_string_t<char16_t> basic_string_t<char16_t>::FromWideString(const std::wstring& text);

}  // namespace oxa
