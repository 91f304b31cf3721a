/*
 * Cuts a network entry's bytes into tokens through one fixed window. Next looks for a space in the
 * unread part, calls Refill while there is none and room is left, then copies the token out;
 * ReadUnsigned converts one such token. The unread bytes are the unread_ ones from offset_ on, and
 * end_ stays set once a read gives nothing.
 */
#include "net_token_reader.h"

#include <cstring>

#include <boost/lexical_cast.hpp>

#include "error.h"

namespace ap {

NetTokenReader::NetTokenReader(std::shared_ptr<ReadableFileI> readable) : readable_(std::move(readable)) {
    if (!readable_) ThrowError("invalid neural network: no data");
    size_ = readable_->file_size();
}

void NetTokenReader::Refill() {
    if (end_) return;
    // The two ranges can overlap, hence memmove.
    if (offset_ && unread_) std::memmove(window_, window_ + offset_, unread_);
    offset_ = 0;
    const int64_t r = readable_->file_read(window_ + unread_, kWindow - unread_);
    if (r <= 0) {
        end_ = true;
        return;
    }
    unread_ += static_cast<uint32_t>(r);
    fetched_ += static_cast<uint64_t>(r);
}

uint32_t NetTokenReader::FindSpace() const {
    const void* space = std::memchr(window_ + offset_, ' ', unread_);
    return space ? static_cast<uint32_t>(static_cast<const char*>(space) - (window_ + offset_)) : unread_;
}

bool NetTokenReader::Next(std::string& token) {
    uint32_t length = FindSpace();
    while (length == unread_ && !end_ && unread_ < kWindow) {
        Refill();
        length = FindSpace();
    }
    if (unread_ == 0) return false;
    // A full window without a space gives length 1024, so the longest token is 1023 bytes.
    if (length >= kWindow) ThrowError("invalid neural network: number too long");
    token.assign(window_ + offset_, length);
    offset_ += length;
    unread_ -= length;
    // Skips spaces across refills, so trailing ones make the next call return false instead of
    // yielding an empty token.
    for (;;) {
        while (unread_ && window_[offset_] == ' ') {
            ++offset_;
            --unread_;
        }
        if (unread_ || end_) break;
        Refill();
    }
    return true;
}

uint64_t NetTokenReader::ReadUnsigned() {
    std::string token;
    if (!Next(token)) ThrowError("invalid neural network: unexpected end of data");
    try {
        return boost::lexical_cast<uint64_t>(token);
    } catch (const boost::bad_lexical_cast& e) {
        ThrowError(e.what());
    }
}

uint64_t NetTokenReader::Remaining() const { return unread_ + (size_ > fetched_ ? size_ - fetched_ : 0); }

}  // namespace ap
