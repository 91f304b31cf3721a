#pragma once

// Space-separated tokens of a network entry. Only 0x20 separates tokens: a line break becomes part
// of a token and makes it fail its conversion.

#include <cstdint>
#include <memory>
#include <string>

#include "readable.h"

namespace ap {

class NetTokenReader {
public:
    static constexpr uint32_t kWindow = 1024;

    // ap::Error "invalid neural network: no data" without a readable.
    explicit NetTokenReader(std::shared_ptr<ReadableFileI> readable);

    // False at the end of the data; ap::Error "invalid neural network: number too long" for a token
    // that does not fit the window with its separator.
    bool Next(std::string& token);
    // ap::Error "invalid neural network: unexpected end of data" at the end, the conversion's text
    // for a token that is no integer; "-" negates modulo 2^64.
    uint64_t ReadUnsigned();
    // Bytes not yet handed out, as far as the readable's size tells.
    uint64_t Remaining() const;

private:
    void Refill();
    uint32_t FindSpace() const;

    std::shared_ptr<ReadableFileI> readable_;
    char window_[kWindow];
    uint32_t offset_ = 0;
    uint32_t unread_ = 0;
    bool end_ = false;
    uint64_t size_;
    uint64_t fetched_ = 0;
};

}  // namespace ap
