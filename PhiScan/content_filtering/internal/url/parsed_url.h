#pragma once

// The parse record of one link: ranges into the caller's text, which outlives it.

#include <cstdint>
#include <string_view>

namespace ap::url {

struct Range {
    const char* begin = nullptr;
    const char* end = nullptr;

    std::string_view view() const { return {begin, static_cast<size_t>(end - begin)}; }
};

enum ParsedUrlFlag : uint32_t {
    kSchemeSeparator = 0x01,
    kSchemePunctuation = 0x02,
    kUserInfo = 0x04,
    kPort = 0x08,
    kPortNotDigits = 0x10,
    kIpv4Host = 0x20,
    kIpv4Unusual = 0x40,
    kParseFailed = 0x80,
};

struct ParsedUrl {
    Range scheme;
    Range authority;
    Range userInfo;
    Range host;
    Range port;
    Range rest;
    uint32_t slashCount = 0;
    uint32_t flags = 0;
};

// Every range starts as (end, end); then the link grammar. The grammar consumes any text.
ParsedUrl ParseUrl(std::string_view link);
// Sets kIpv4Host, and kIpv4Unusual for a hexadecimal or octal part or not four parts.
void CheckIpv4Host(ParsedUrl& parsed);

}  // namespace ap::url
