/*
 * Cuts the host out of a link by searching for separators, and tests texts and addresses without
 * any lookup on the network. The cutting does not validate: the host may come back empty or hold
 * characters IsHostChar refuses.
 */
#include "internal/url/url_host.h"

#include <arpa/inet.h>

#include "internal/url/url_chars.h"

namespace ap {

std::string StripUserPort(std::string_view text) {
    const size_t at = text.find('@');
    const size_t start = at == std::string_view::npos ? 0 : at + 1;
    const size_t colon = text.find(':', start);
    return std::string(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
}

std::string UrlHost(std::string_view url) {
    const size_t slash = url.find('/');
    if (slash == std::string_view::npos) return StripUserPort(url);
    const size_t separator = url.find("://");
    size_t start = separator == std::string_view::npos ? 0 : separator + 3;
    size_t end;
    if (separator != std::string_view::npos && separator + 1 == slash) {
        end = url.find('/', start);
        if (end == std::string_view::npos) end = url.size();
    } else {
        end = slash;
        if (start > end) start = 0;
    }
    return StripUserPort(url.substr(start, end - start));
}

uint32_t ParseIpv4(const std::string& text) {
    const in_addr_t address = inet_addr(text.c_str());
    return address == INADDR_NONE ? 0 : static_cast<uint32_t>(address);
}

bool IsLocalIp(uint32_t address) {
    const uint32_t a = address & 0xFF;
    const uint32_t b = (address >> 8) & 0xFF;
    // The first octet is in the low byte. The mask 0xF0 keeps 16 to 31 for the second octet of
    // 172.
    return a == 10 || (a == 172 && (b & 0xF0) == 16) || (a == 192 && b == 168) || address == 0x0100007Fu;
}

bool IsHostChar(char c) { return url::IsAsciiAlnum(c) || c == '-' || c == '.'; }

bool IsHostLike(std::string_view text) {
    if (text.empty() || text[0] == '/' || text[0] == ':') return false;
    bool dot = false;
    bool other = false;
    for (const char c : text) {
        // What follows the host is not checked, so "a.b/?" passes.
        if (c == '/' || c == ':') break;
        if (!IsHostChar(c)) return false;
        (c == '.' ? dot : other) = true;
    }
    return dot && other;
}

bool HasWebScheme(std::wstring_view text) {
    if (text.size() <= 5) return false;
    const auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + 32) : c; };
    const auto starts = [&](std::wstring_view word) {
        if (text.size() < word.size()) return false;
        for (size_t i = 0; i < word.size(); ++i)
            if (lower(text[i]) != word[i]) return false;
        return true;
    };
    size_t n;
    if (starts(L"http")) {
        n = 4;
    } else if (starts(L"ftp")) {
        n = 3;
    } else {
        return false;
    }
    if (n < text.size() && lower(text[n]) == L's') ++n;
    return text.substr(n, 3) == L"://";
}

}  // namespace ap
