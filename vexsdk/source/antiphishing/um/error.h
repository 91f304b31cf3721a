#pragma once

// Errors of the URL-masks library. Loaders raise the coded ones; the database turns them into its
// small results. Every other error is a plain um::Error with a text.

#include <stdexcept>
#include <string>

namespace um {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// A compact structure would need a field wider than its layout allows.
class OutOfRangeError : public Error {
public:
    OutOfRangeError() : Error("out of range") {}
};

namespace db {

// 1 wrong magic or major version, 2 a header or section check failed, 4 no masks attached.
class Error : public um::Error {
public:
    explicit Error(int code, const std::string& message = std::string()) : um::Error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

}  // namespace db

namespace intl {

// 1 a read failed, 2 a read came back short.
class FileIOError : public um::Error {
public:
    explicit FileIOError(int code) : um::Error(std::string()), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

}  // namespace intl
}  // namespace um
