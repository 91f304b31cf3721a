/*
 * Checks the converters of configuration values for sizes, timeouts, booleans and log levels, and
 * the names given to levels. The tests walk tables of input and expected text. Outcome turns a
 * returned value and a thrown message alike into a string, so accepted and refused inputs share
 * one table, and small helpers build the longer messages from the refused text.
 */
#include "oem/helpers/qv_sdk/xml_config.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "oem/helpers/qv_sdk/utils.h"
#include "oxa/rtl/exceptions.h"

namespace {

// Runs a converter: its value, or the text of what it threw.
template <typename F>
std::string Outcome(F convert, const std::string& text) {
    // An exception of any other type is not caught here and fails the test.
    try {
        return std::to_string(convert(text));
    } catch (const oxa::Exception& e) {
        return qv_sdk::U16StringToStdString(e.message);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

std::string SizeFormat(const std::string& v) {
    return "Configuration file error: Invalid size value ('" + v +
           "'): Expected <number>(B|KB|MB|GB) format (like: '100KB' or '3MB')";
}
// The message quotes the whole value first, then its digits without the unit.
std::string SizeInteger(const std::string& v, const std::string& digits) {
    return "Configuration file error: Invalid size value ('" + v + "'): Invalid integer: '" + digits + "'";
}
std::string TimeoutFormat(const std::string& v) {
    return "Configuration file error: Invalid timeout value ('" + v +
           "'): Expected <number>(ms|sec) format (like: '300ms' or '10sec')";
}
std::string TimeoutInteger(const std::string& v, const std::string& digits) {
    return "Configuration file error: Invalid timeout value ('" + v + "'): Invalid integer: '" + digits + "'";
}

TEST(ConfigValuesTest, Sizes) {
    // The limit is 64 bits after the unit is applied: 17179869183 GB is 2^64 - 2^30 and fits,
    // while one GB more is 2^64 and is refused as an integer. A missing unit, a sign or a space
    // breaks the format instead.
    const std::pair<std::string, std::string> cases[] = {
        {"0B", "0"},
        {"1kb", "1024"},
        {"3MB", "3145728"},
        {"2Gb", "2147483648"},
        {"17179869183GB", "18446744072635809792"},
        {"18446744073709551615b", "18446744073709551615"},
        {"100", SizeFormat("100")},
        {"1 MB", SizeFormat("1 MB")},
        {" 1KB", SizeFormat(" 1KB")},
        {"1KB ", SizeFormat("1KB ")},
        {"-1KB", SizeFormat("-1KB")},
        {"17179869184GB", SizeInteger("17179869184GB", "17179869184")},
        {"18446744073709551616B", SizeInteger("18446744073709551616B", "18446744073709551616")},
    };
    for (const auto& [text, outcome] : cases) EXPECT_EQ(Outcome(qv_sdk::ParseSize, text), outcome) << text;
}

TEST(ConfigValuesTest, Timeouts) {
    // Results are milliseconds up to 4294967295: 4294967 sec gives 4294967000 and fits, 4294968
    // sec would give 4294968000 and does not. Overflow is reported as a bad integer, a fraction or
    // an unknown unit as a bad format.
    const std::pair<std::string, std::string> cases[] = {
        {"300ms", "300"},
        {"10SEC", "10000"},
        {"4294967sec", "4294967000"},
        {"4294967295ms", "4294967295"},
        {"1.5sec", TimeoutFormat("1.5sec")},
        {"10s", TimeoutFormat("10s")},
        {"4294968sec", TimeoutInteger("4294968sec", "4294968")},
        {"4294967296ms", TimeoutInteger("4294967296ms", "4294967296")},
        {"99999999999999999999sec", TimeoutInteger("99999999999999999999sec", "99999999999999999999")},
    };
    for (const auto& [text, outcome] : cases) EXPECT_EQ(Outcome(qv_sdk::ParseTimeout, text), outcome) << text;
}

TEST(ConfigValuesTest, Booleans) {
    // Case does not matter but a leading space does, and the refused text comes back byte for
    // byte, UTF-8 included.
    const std::pair<std::string, std::string> cases[] = {
        {"true", "1"},  {"Enabled", "1"}, {"1", "1"},   {"ON", "1"},  {"yes", "1"}, {"enable", "1"},
        {"No", "0"},    {"OFF", "0"},     {"0", "0"},   {"false", "0"}, {"Disabled", "0"}, {"disable", "0"},
        {" yes", "Invalid boolean value: ' yes'"},
        {"2", "Invalid boolean value: '2'"},
        {"", "Invalid boolean value: ''"},
        {"caf\xC3\xA9", "Invalid boolean value: 'caf\xC3\xA9'"},
    };
    for (const auto& [text, outcome] : cases) EXPECT_EQ(Outcome(qv_sdk::ParseBool, text), outcome) << text;
}

TEST(ConfigValuesTest, LogLevels) {
    const std::string allowed = "'. Allowed values: 'non', 'err', 'wrn', 'inf', 'dbg', 'any'";
    // Names match in any case, without trimming, and the message repeats the text as it was given.
    const std::pair<std::string, std::string> cases[] = {
        {"dbg", "800"}, {"Any", "1000"}, {"NON", "0"}, {"err", "300"}, {"wRn", "500"}, {"inf", "700"},
        {" dbg", "Invalid log level value: ' dbg" + allowed},
        {"debug", "Invalid log level value: 'debug" + allowed},
    };
    for (const auto& [text, outcome] : cases) EXPECT_EQ(Outcome(qv_sdk::ParseLogLevel, text), outcome) << text;

    // A level without a name is written as its decimal number, so 600 gives "600" and not the
    // nearest name.
    const std::pair<uint16_t, const char*> names[] = {{0, "NON"},   {300, "ERR"}, {500, "WRN"},  {700, "INF"},
                                                      {800, "DBG"}, {1000, "ANY"}, {600, "600"}, {65535, "65535"}};
    for (const auto& [level, name] : names) EXPECT_EQ(qv_sdk::LogLevelName(level), name) << level;
}

}  // namespace
