#pragma once

// Base of objects that are owned in one place and never copied. Its virtual destructor is part of
// the layout of every interface object a library registers, so it stays as it is.
class INonCopyable {
public:
    INonCopyable() = default;
    INonCopyable(const INonCopyable&) = delete;
    INonCopyable& operator=(const INonCopyable&) = delete;
    virtual ~INonCopyable() {}
};
