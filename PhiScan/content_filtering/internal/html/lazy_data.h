#pragma once

// The content of a "data:" URL, decoded only when asked for. Create reads the header and the first
// content byte, so a usable URL is told from any other text cheaply.

#include <memory>
#include <string>

namespace utils {

class LazyData {
public:
    class Handler {
    public:
        virtual void OnByte(char b) = 0;
        virtual ~Handler() = default;
    };

    // [begin, end) is the whole URL; each character counts as its low 8 bits. The object keeps a
    // range into that text, which must outlive it. On success the header's media type is written to
    // mediaType; on any failure the result is empty and mediaType unchanged.
    static std::shared_ptr<LazyData> Create(const wchar_t* begin, const wchar_t* end, std::string& mediaType);

    // Each meant to be called once; both give the content from its first byte.
    virtual std::string GetData() = 0;
    virtual void Stream(Handler& handler) = 0;
    virtual ~LazyData() = default;
};

}  // namespace utils
