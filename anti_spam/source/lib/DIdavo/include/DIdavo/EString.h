#pragma once

// TEString: the engine's growable, NUL-terminated string, bound for life to the VEXAllocator it
// was made with; TEStringStream: a text builder over it that formats numbers. Non-throwing
// operations return engine error code 3 when memory runs out and leave the string as it was; the
// throwing ones throw VEXErrorException. Lengths are signed 64-bit; a negative length means "up to
// the first NUL". One object belongs to one thread at a time.

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"

#define VEX_ESTRING_SOURCE "lib/DIdavo/include/DIdavo/EString"

// The read-only view of an engine string; TEString adds everything that changes it.
template <class C>
class ConstTEString {
public:
    virtual ~ConstTEString() {}
    virtual int64_t Capacity() const { return capacity_; }

    // Null when the string owns no buffer.
    const C* Data() const { return data_; }
    int64_t Length() const { return length_; }
    const VEXAllocator* GetAllocator() const { return allocator_; }

protected:
    explicit ConstTEString(const VEXAllocator* allocator) : allocator_(allocator) {}

    C* data_ = nullptr;
    int64_t length_ = 0;    // data_[length_] is 0 whenever data_ is set
    int64_t capacity_ = 0;  // in characters
    const VEXAllocator* allocator_;
};

template <class C>
class TEString : public ConstTEString<C> {
    using Base = ConstTEString<C>;

public:
    // The order of engine strings in ordered maps: the bytes as unsigned, a proper prefix first.
    // Whole texts are compared, so keys holding a NUL keep a strict order.
    struct Less {
        using is_transparent = void;
        bool operator()(const ConstTEString<C>& a, const ConstTEString<C>& b) const {
            if (&a == &b) return false;
            const int64_t na = a.Length();
            const int64_t nb = b.Length();
            const int64_t n = na < nb ? na : nb;
            if (n > 0) {
                const int c = memcmp(a.Data(), b.Data(), static_cast<size_t>(n) * sizeof(C));
                if (c != 0) return c < 0;
            }
            return na < nb;
        }
    };

    explicit TEString(const VEXAllocator* allocator) : Base(allocator) {}

    TEString(const VEXAllocator* allocator, const C* text, int64_t n) : Base(allocator) {
        if (text == nullptr) return;
        n = Resolve(text, n);
        if (n == 0) return;
        int rc = Assign(text, n);
        if (rc != VEX_OK) throw VEXErrorException(rc);
    }

    // Takes the source's allocator.
    explicit TEString(const ConstTEString<C>& source) : Base(source.GetAllocator()) {
        if (source.Length() == 0 || source.Data() == nullptr) return;
        if (!Reserve(source.Length() + 1)) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        CopyIn(source.Data(), source.Length());
    }

    TEString(const TEString& source) : Base(source.allocator_) {
        if (source.length_ == 0) return;
        int rc = Assign(source.data_, source.length_);
        if (rc != VEX_OK) throw VEXErrorException(rc);
    }

    // Copying is AssignOrThrow, spelled out; a shallow copy would free the buffer twice.
    TEString& operator=(const TEString&) = delete;

    ~TEString() override {
        if (this->data_ != nullptr) VEXFree(this->allocator_, this->data_);
    }

    // Makes room for n characters (normally length + 1), growing to 16 or by doubling, and
    // shrinking by halving (not below 16) when n + 1 is under half the capacity. The text is never
    // cut: a shrink stops where it still fits. False only when the allocator refuses; the string
    // is then unchanged.
    bool Reserve(int64_t n) {
        if (n <= 0) {
            Release();
            return true;
        }
        int64_t capacity = this->capacity_;
        int64_t target;
        if (n + 1 < capacity / 2) {
            if (capacity <= 16) return true;
            int64_t floor = n > this->length_ + 1 ? n : this->length_ + 1;
            target = capacity / 2;
            while (target > 16 && floor + 1 < target / 2) target /= 2;
            if (floor + 1 > target) return true;  // the text needs what there is
        } else if (n < capacity) {
            return true;
        } else {
            target = capacity == 0 ? 16 : capacity * 2;
            if (capacity == 0 && n > 15) target = 32;
            while (target <= n) {
                if (target > INT64_MAX / 2 / static_cast<int64_t>(sizeof(C))) return Refused();
                target *= 2;
            }
        }
        if (target == capacity) return true;
        size_t bytes = static_cast<size_t>(target) * sizeof(C);
        void* block = this->data_ != nullptr ? VEXRealloc(this->allocator_, this->data_, bytes)
                                             : VEXCalloc(this->allocator_, bytes);
        if (block == nullptr) return Refused();
        this->data_ = static_cast<C*>(block);
        this->capacity_ = target;
        return true;
    }

    // A null text frees the buffer. A non-null empty text leaves a 16-character buffer.
    int Assign(const C* text, int64_t n) {
        if (text == nullptr) {
            Release();
            return VEX_OK;
        }
        n = Resolve(text, n);
        if (Inside(text)) {
            // Our own bytes: move them to the front before the buffer may move or shrink.
            memmove(this->data_, text, static_cast<size_t>(n) * sizeof(C));
            this->length_ = n;
            this->data_[n] = 0;
            Reserve(n + 1);
            return VEX_OK;
        }
        int64_t kept = this->length_;
        this->length_ = 0;  // the old text need not survive a shrink
        if (!Reserve(n + 1)) {
            this->length_ = kept;
            return VEX_ERROR_NO_MEMORY;
        }
        CopyIn(text, n);
        return VEX_OK;
    }

    int Append(const C* text, int64_t n) {
        if (text == nullptr) return VEX_OK;
        n = Resolve(text, n);
        if (n == 0) return VEX_OK;
        if (this->length_ + n >= this->capacity_) {
            int64_t offset = Inside(text) ? text - this->data_ : -1;
            if (!Reserve(this->length_ + n + 1)) return VEX_ERROR_NO_MEMORY;
            if (offset >= 0) text = this->data_ + offset;
        }
        memmove(this->data_ + this->length_, text, static_cast<size_t>(n) * sizeof(C));
        this->length_ += n;
        this->data_[this->length_] = 0;
        return VEX_OK;
    }

    // Removes count characters from position on (count -1: to the end).
    void Erase(int64_t position, int64_t count) {
        if (position < 0 || count < -1) throw VEXErrorException(VEX_ERROR_INVALID_ARGUMENT);
        if (this->data_ == nullptr || position >= this->length_ || count == 0) return;
        int64_t kept = position;
        if (count != -1 && count < this->length_ - position) {
            memmove(this->data_ + position, this->data_ + position + count,
                    static_cast<size_t>(this->length_ - position - count) * sizeof(C));
            kept = this->length_ - count;
        }
        this->length_ = kept;
        this->data_[kept] = 0;
        if (!Reserve(kept + 1)) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }

    // Takes over a NUL-terminated buffer that came from this string's allocator (a converter's
    // output), freeing the old text.
    void Adopt(C* buffer, int64_t length, int64_t capacity) {
        Release();
        this->data_ = buffer;
        this->length_ = length;
        this->capacity_ = capacity;
    }

    // 0 when the text equals the C string byte for byte (two empty texts are equal).
    int Compare(const C* text) const {
        const int64_t n = text != nullptr ? Resolve(text, -1) : 0;
        if (n != this->length_) return 1;
        if (n == 0) return 0;
        return memcmp(this->data_, text, static_cast<size_t>(n) * sizeof(C)) == 0 ? 0 : 1;
    }

    // Copies count characters from start (start < 0 counts as 0, count < 0 runs to the end) into
    // target; the target's assign result. Without text, or with start past the length, the target
    // is emptied and the result is 1.
    int Mid(TEString& target, int64_t start, int64_t count) const {
        if (this->data_ == target.data_) {
            vex_log_error("VEX_FALSE_CONDITION_INDICATION at %hs:735, condition: m_data != substr.m_data",
                          VEX_ESTRING_SOURCE);
        }
        if (start < 0) start = 0;
        if (this->data_ == nullptr || start > this->length_) {
            target.Release();
            return VEX_ERROR_INVALID_ARGUMENT;
        }
        const int64_t available = this->length_ - start;
        const int64_t n = count < 0 || count > available ? available : count;
        return target.Assign(this->data_ + start, n);
    }

    // Length n (n < 0 counts as 0); characters added beyond the old length take the fill value.
    int Resize(int64_t n, C fill) {
        if (n < 0) n = 0;
        if (!ReserveExact(n + 1)) return VEX_ERROR_NO_MEMORY;
        for (int64_t i = this->length_; i < n; ++i) this->data_[i] = fill;
        this->length_ = n;
        this->data_[n] = 0;
        return VEX_OK;
    }

    // Drops white space (TAB, LF, CR, SPACE) at both ends and turns every inner run into one SPACE.
    int Trim() {
        if (this->length_ == 0 || this->data_ == nullptr) return VEX_OK;
        C* text = this->data_;
        int64_t begin = 0;
        int64_t end = this->length_;
        while (begin < end && IsBlank(text[begin])) ++begin;
        if (begin == end) return Resize(0, 0);
        while (IsBlank(text[end - 1])) --end;
        int64_t out = 0;
        for (int64_t i = begin; i < end; ++i) {
            if (IsBlank(text[i])) {
                if (out > 0 && text[out - 1] == ' ') continue;
                text[out++] = ' ';
            } else {
                text[out++] = text[i];
            }
        }
        return Resize(out, 0);
    }

    // Reads one line up to the delimiter (not stored); with LF as delimiter CR is dropped. False
    // for a null file, one at its end or in error, or when memory runs out; at the end of the file
    // true only when something was read.
    bool ReadLine(FILE* file, int delimiter) {
        if (file == nullptr || feof(file) || ferror(file)) return false;
        if (this->data_ != nullptr) {
            this->length_ = 0;
            this->data_[0] = 0;
        }
        bool read = false;
        for (;;) {
            int c = fgetc(file);
            if (c == EOF) return ferror(file) ? true : read;
            if (c == delimiter) return true;
            read = true;
            if (delimiter == '\n' && c == '\r') continue;
            const C character = static_cast<C>(c);
            if (Append(&character, 1) != VEX_OK) return false;
        }
    }

    // The whole of an open file; standard input is read up to its first NUL.
    bool ReadFile(FILE* file) {
        if (file == nullptr) return false;
        if (file == stdin) return ReadLine(file, 0);
        if (fseek(file, 0, SEEK_END) != 0) return false;
        const long size = ftell(file);
        if (size == -1) return false;
        if (Resize(size, 0) != VEX_OK) return false;
        if (fseek(file, 0, SEEK_SET) != 0) return false;
        const size_t got = size > 0 ? fread(this->data_, sizeof(C), static_cast<size_t>(size), file) : 0;
        this->length_ = static_cast<int64_t>(got);
        this->data_[got] = 0;
        return true;
    }

    void AppendOrThrow(const C* text, int64_t n) {
        if (Append(text, n) != VEX_OK) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }

    void AssignOrThrow(const ConstTEString<C>& source) {
        int rc = Assign(source.Data(), source.Length());
        if (rc != VEX_OK) throw VEXErrorException(rc);
    }

private:
    static bool IsBlank(C c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

    // Room for exactly n characters at least, keeping the text; a buffer always exists afterwards.
    bool ReserveExact(int64_t n) {
        if (n <= this->capacity_ && this->data_ != nullptr) return true;
        return Reserve(n < 1 ? 1 : n);
    }

    static int64_t Resolve(const C* text, int64_t n) {
        if (n >= 0) return n;
        int64_t length = 0;
        while (text[length] != 0) ++length;
        return length;
    }

    bool Inside(const C* text) const {
        return this->data_ != nullptr && text >= this->data_ && text < this->data_ + this->capacity_;
    }

    void CopyIn(const C* text, int64_t n) {
        memcpy(this->data_, text, static_cast<size_t>(n) * sizeof(C));
        this->data_[n] = 0;
        this->length_ = n;
    }

    void Release() {
        if (this->data_ != nullptr && this->capacity_ != 0) VEXFree(this->allocator_, this->data_);
        this->data_ = nullptr;
        this->length_ = 0;
        this->capacity_ = 0;
    }

    bool Refused() {
        vex_log_error("VEX_ERROR_INDICATION at %hs:%d", VEX_ESTRING_SOURCE, __LINE__);
        return false;
    }
};

// Builds a text by appending. Appends never fail: a fragment that does not fit is dropped.
class TEStringStream {
public:
    explicit TEStringStream(const VEXAllocator* allocator) : text_(allocator), allocator_(allocator) {}

    const TEString<char>& Text() const { return text_; }
    // The text, or "" when nothing was appended.
    const char* c_str() const { return text_.Data() != nullptr ? text_.Data() : ""; }

    // 1 makes the next number hexadecimal; the flag then drops back to 0.
    TEStringStream& SetHex(int value) {
        hex_ = value;
        return *this;
    }
    TEStringStream& AppendInt(int32_t value) { return Number(hex_ == 1 ? "0x%08x" : "%d", value); }
    TEStringStream& AppendUInt(uint32_t value) { return Number(hex_ == 1 ? "0x%08x" : "%u", value); }
    TEStringStream& AppendLong(int64_t value) { return Number(hex_ == 1 ? "0x%016lx" : "%ld", value); }
    TEStringStream& AppendULong(uint64_t value) { return Number(hex_ == 1 ? "0x%016lx" : "%lu", value); }

    TEStringStream& AppendString(const char* text) {
        if (text != nullptr) text_.Append(text, -1);
        return *this;
    }
    TEStringStream& AppendUCString(const unsigned char* text) {
        return AppendString(reinterpret_cast<const char*>(text));
    }
    // Up to the other string's first NUL, whatever its recorded length.
    TEStringStream& AppendTEString(const ConstTEString<char>& text) { return AppendString(text.Data()); }

private:
    template <class T>
    TEStringStream& Number(const char* format, T value) {
        char digits[32];
        int n = snprintf(digits, sizeof digits, format, value);
        if (n > 0) text_.Append(digits, n);
        hex_ = 0;
        return *this;
    }

    TEString<char> text_;
    [[maybe_unused]] const VEXAllocator* allocator_;
    int hex_ = 0;
};

// A text builder whose text goes to the engine log at the given level when it leaves its scope.
class ScopedLogMessage : public TEStringStream {
public:
    ScopedLogMessage(const VEXAllocator* allocator, int level) : TEStringStream(allocator), level_(level) {}
    ~ScopedLogMessage() { vex_log(level_, "%s", c_str()); }
    ScopedLogMessage(const ScopedLogMessage&) = delete;
    ScopedLogMessage& operator=(const ScopedLogMessage&) = delete;

private:
    int level_;
};

// Runs the destructors of n objects laid out one after another in block, then frees the block
// through the allocator. Deleter of shared and unique pointers to allocator-made engine objects.
template <class T>
void DestroyAndFreeObjects(const VEXAllocator* allocator, T* block, size_t n) {
    if (block == nullptr) return;
    for (size_t i = 0; i < n; ++i) block[i].~T();
    VEXFree(allocator, block);
}

template <class T>
struct ObjectWithAllocator {
    T* object;
    const VEXAllocator* allocator;
};

template <class T>
void DestroyAndFreeWithAllocator(ObjectWithAllocator<T>& holder) {
    if (holder.object == nullptr) return;
    holder.object->~T();
    VEXFree(holder.allocator, holder.object);
}
