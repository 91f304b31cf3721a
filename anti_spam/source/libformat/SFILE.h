#pragma once

// A byte source over a content buffer with one byte of push-back.

#include <cstddef>
#include <cstdint>

class SFILE {
public:
    SFILE() = default;
    virtual void Reset() {
        data_ = nullptr;
        position_ = 0;
        size_ = 0;
        pushback_ = -1;
    }
    // size 0 takes the bytes up to the first zero byte, looked for within `bound` bytes only.
    virtual void Open(const uint8_t* data, size_t size, size_t bound);
    virtual ~SFILE() = default;

    // The next byte, or -1 at the end.
    int Get() {
        if (pushback_ >= 0) {
            const int c = pushback_;
            pushback_ = -1;
            return c;
        }
        return position_ < size_ ? data_[position_++] : -1;
    }
    void Unget(int c) { pushback_ = c; }
    bool Exhausted() const { return position_ >= size_ && pushback_ < 0; }
    size_t Size() const { return size_; }
    size_t Left() const { return size_ - position_ + (pushback_ >= 0 ? 1 : 0); }
    // Skips n bytes; false, with the source at its end, when fewer are left.
    bool Skip(uint64_t n);

private:
    const uint8_t* data_ = nullptr;
    size_t position_ = 0;
    size_t size_ = 0;
    int pushback_ = -1;
};
