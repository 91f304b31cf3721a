/*
 * Turns the text of a setting into an integer, a truth value or milliseconds, and returns an empty
 * optional for text it cannot use. The three conversions are independent of each other and keep no
 * state.
 */
#include "ConfigValue.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// Changes only A to Z, whatever the locale, so the bytes of a UTF-8 character pass through intact.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lowered(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        c = LowerAscii(c);
    }
    return lowered;
}

// strtoll's reading: leading white space and a sign, then digits up to the first other character.
std::optional<int64_t> LeadingNumber(std::string_view text) {
    // strtoll needs a terminating null, which a string_view does not promise.
    const std::string copy(text);
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // spoil a good number.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(copy.c_str(), &end, 10);
    if (end == copy.c_str() || errno == ERANGE) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<int32_t> ConfigIntValue(std::string_view text) {
    std::istringstream in{std::string(text)};
    int32_t value = 0;
    in >> value;
    // Also set when the number does not fit, as with 2147483648.
    if (in.fail()) {
        return std::nullopt;
    }
    // "12" has already hit the end here. "12 " has not, and skipping white space gets there; "12x"
    // stops at the x and is refused.
    if (!in.eof()) {
        in >> std::ws;
        if (!in.eof()) {
            return std::nullopt;
        }
    }
    return value;
}

std::optional<bool> ConfigBoolValue(std::string_view text) {
    const std::string word = Lowered(text);
    if (word == "true" || word == "yes" || word == "on" || word == "1") {
        return true;
    }
    if (word == "false" || word == "no" || word == "off" || word == "0") {
        return false;
    }
    return std::nullopt;
}

std::optional<int64_t> ConfigDurationValue(std::string_view text) {
    const size_t first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    std::string value = Lowered(text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1));
    // The micro sign is two bytes in UTF-8, so with the s three bytes are replaced.
    if (const size_t micro = value.find("\xC2\xB5s"); micro != std::string::npos) {
        value.replace(micro, 3, "us");
    }
    const std::string_view all(value);
    std::string_view number = all;
    int64_t multiplier = 1;
    int64_t divisor = 1;
    // The two-letter units are tested before the bare s, which would otherwise match them and read
    // "5ms" as five seconds.
    if (all.ends_with('s')) {
        if (all.ends_with("ns")) {
            number = all.substr(0, all.size() - 2);
            divisor = 1'000'000;
        } else if (all.ends_with("us")) {
            number = all.substr(0, all.size() - 2);
            divisor = 1'000;
        } else if (all.ends_with("ms")) {
            number = all.substr(0, all.size() - 2);
        } else {
            number = all.substr(0, all.size() - 1);
            multiplier = 1'000;
        }
    } else if (all.ends_with('m')) {
        number = all.substr(0, all.size() - 1);
        multiplier = 60'000;
    } else if (all.ends_with('h')) {
        number = all.substr(0, all.size() - 1);
        multiplier = 3'600'000;
    }
    // Only leading digits count: "1.5s" reads as 1 and gives 1000.
    const auto parsed = LeadingNumber(number);
    if (!parsed) {
        return std::nullopt;
    }
    int64_t result = 0;
    if (__builtin_mul_overflow(*parsed, multiplier, &result)) {
        return std::nullopt;
    }
    // Division drops the fraction: "1500us" gives 1 and "999us" gives 0.
    return result / divisor;
}
