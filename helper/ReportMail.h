#pragma once

// The text pieces of a report mail: header lines that fit the 78-column rule, base64 bodies and
// the locale files that name the report's texts.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

// One header line with its line feed. "From" and "To" are address lists, folded between items and
// never encoded; any other value is sent as UTF-8 encoded words when it is not plain short ASCII
// or holds "=?". Control characters become blanks, so no value can start a header of its own.
std::string FormatHeaderLine(std::string_view name, std::string_view value);

// RFC 4648 base64; with a line length, every line (the last too) ends in a line feed.
std::string Base64Encode(std::string_view bytes, std::size_t lineLength);

// "#Key=Text" lines; a later key wins. A file that cannot be read gives no texts.
std::map<std::string, std::string> ReadLocaleTexts(const std::filesystem::path& path);
