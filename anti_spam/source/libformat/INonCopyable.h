#pragma once

// Base of interfaces whose objects are owned in one place and never copied.
class INonCopyable {
public:
    INonCopyable() = default;
    INonCopyable(const INonCopyable&) = delete;
    INonCopyable& operator=(const INonCopyable&) = delete;
    virtual ~INonCopyable() = default;
};
