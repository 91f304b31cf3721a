#pragma once

// Small host and address tests shared by the collector, the statistics and the checkers. None
// keeps state or throws; all may run on any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace ap {

// From after the first "@" (or the start) to before the next ":" (or the end).
std::string StripUserPort(std::string_view text);
// The host part of a URL text, without user and port; the case is kept.
std::string UrlHost(std::string_view url);
// inet_addr of the text (network byte order); its failure, and so 255.255.255.255, gives 0.
uint32_t ParseIpv4(const std::string& text);
// 10/8, 172.16/12, 192.168/16, or exactly 127.0.0.1.
bool IsLocalIp(uint32_t address);
bool IsHostChar(char c);
// Host characters up to the first "/" or ":", with a dot and not dots only.
bool IsHostLike(std::string_view text);
// "http", "https", "ftp" or "ftps" in any case, then "://", in a text longer than 5 characters.
bool HasWebScheme(std::wstring_view text);

}  // namespace ap
