#pragma once

// Text helpers of the protocol's lines, inside the library only.

#include <string>
#include <string_view>

namespace brthelper {

// The white space the protocol trims: space, tab, LF, VT, FF, CR.
inline std::string_view TrimWhiteSpace(std::string_view text) {
    constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
    const size_t first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

// Appends the text with every CR and LF replaced by a blank: whatever a text holds, it cannot end
// the line early and reach the mail server as a line of its own.
inline void AppendLineText(std::string& line, std::string_view text) {
    const size_t start = line.size();
    line.append(text);
    for (size_t i = start; i < line.size(); ++i) {
        if (line[i] == '\r' || line[i] == '\n') {
            line[i] = ' ';
        }
    }
}

// Equal lengths and equal characters after ASCII lower-casing.
inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace brthelper
