#include "oem/helpers/qv_sdk/xml_config.h"

#include <boost/format.hpp>
#include <boost/regex.hpp>

#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "oxa/rtl/conversion.h"
#include "oxa/rtl/exceptions.h"

namespace qv_sdk {
namespace {

// Configuration text is UTF-8; bytes that are not are kept one character each.
void AppendConfigText(oxa::Exception& e, const std::string& text) {
    oxa::u16string_t wide;
    if (oxa::Succeeded(oxa::Utf8ToUtf16Converter::AppendTo(text.data(), text.data() + text.size(), wide))) {
        e.AppendText(wide);
        return;
    }
    for (unsigned char c : text) wide.push_back(c);
    e.AppendText(wide);
}

std::string ToUpper(const std::string& text) {
    const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
    std::string upper(text);
    for (char& c : upper) c = ctype.toupper(c);
    return upper;
}

// Whole-text comparison, case folded as ToUpper does.
bool SameWord(const std::string& upper, const char* word) { return upper == ToUpper(word); }

// Decimal digits as a 64-bit number; false when they do not fit.
bool ParseDigits(const std::string& digits, uint64_t& value) {
    value = 0;
    for (char c : digits) {
        if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, uint64_t(c - '0'), &value)) {
            return false;
        }
    }
    return true;
}

[[noreturn]] void InvalidInteger(const char* what, const std::string& text, const std::string& digits) {
    throw std::runtime_error(
        (boost::format("Configuration file error: Invalid %s value ('%s'): Invalid integer: '%s'") % what % text % digits)
            .str());
}

// The whole text against the syntax, or the runtime error that names the expected form.
boost::smatch MatchValue(const std::string& text, const boost::regex& syntax, const char* what, const char* expected) {
    boost::smatch match;
    if (!boost::regex_match(text, match, syntax)) {
        throw std::runtime_error(
            (boost::format("Configuration file error: Invalid %s value ('%s'): Expected %s") % what % text % expected)
                .str());
    }
    return match;
}

}  // namespace

bool ParseBool(const std::string& text) {
    const std::string upper = ToUpper(text);
    for (const char* word : {"1", "on", "true", "enable", "enabled", "yes"}) {
        if (SameWord(upper, word)) return true;
    }
    for (const char* word : {"0", "off", "false", "disable", "disabled", "no"}) {
        if (SameWord(upper, word)) return false;
    }
    oxa::CheckFailedException e(__FILE__, __LINE__);
    e << "Invalid boolean value: '";
    AppendConfigText(e, text);
    throw e << "'";
}

uint64_t ParseSize(const std::string& text) {
    static const boost::regex kSyntax("(\\d+)((b)|(kb)|(mb)|(gb))", boost::regex::perl | boost::regex::icase);
    const boost::smatch match = MatchValue(text, kSyntax, "size", "<number>(B|KB|MB|GB) format (like: '100KB' or '3MB')");
    uint64_t value = 0;
    if (!ParseDigits(match[1].str(), value)) InvalidInteger("size", text, match[1].str());
    const int shift = match[3].matched ? 0 : match[4].matched ? 10 : match[5].matched ? 20 : 30;
    if (value > (std::numeric_limits<uint64_t>::max() >> shift)) InvalidInteger("size", text, match[1].str());
    return value << shift;
}

uint32_t ParseTimeout(const std::string& text) {
    static const boost::regex kSyntax("(\\d+)((ms)|(sec))", boost::regex::perl | boost::regex::icase);
    const boost::smatch match = MatchValue(text, kSyntax, "timeout", "<number>(ms|sec) format (like: '300ms' or '10sec')");
    uint64_t value = 0;
    const bool fits =
        ParseDigits(match[1].str(), value) && (match[3].matched || !__builtin_mul_overflow(value, 1000u, &value));
    if (!fits || value > std::numeric_limits<uint32_t>::max()) InvalidInteger("timeout", text, match[1].str());
    return static_cast<uint32_t>(value);
}

uint16_t ParseLogLevel(const std::string& text) {
    static constexpr std::pair<const char*, uint16_t> kLevels[] = {
        {"NON", 0}, {"ERR", 300}, {"WRN", 500}, {"INF", 700}, {"DBG", 800}, {"ANY", 1000},
    };
    const std::string upper = ToUpper(text);
    for (const auto& [word, level] : kLevels) {
        if (upper == word) return level;
    }
    oxa::CheckFailedException e(__FILE__, __LINE__);
    e << "Invalid log level value: '";
    AppendConfigText(e, text);
    throw e << "'. Allowed values: 'non', 'err', 'wrn', 'inf', 'dbg', 'any'";
}

std::string LogLevelName(uint16_t level) {
    switch (level) {
        case 0: return "NON";
        case 300: return "ERR";
        case 500: return "WRN";
        case 700: return "INF";
        case 800: return "DBG";
        case 1000: return "ANY";
        default: {
            std::ostringstream text;
            text << level;
            return text.str();
        }
    }
}

}  // namespace qv_sdk
