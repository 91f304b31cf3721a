#pragma once

#include <algorithm>
#include <cctype>
#include <string_view>

// Equal words in any letter case (folded in the default locale): administrators write either.
inline bool SameWordIgnoringCase(std::string_view text, std::string_view word) {
    return text.size() == word.size() && std::equal(text.begin(), text.end(), word.begin(), [](char a, char b) {
               return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
           });
}
