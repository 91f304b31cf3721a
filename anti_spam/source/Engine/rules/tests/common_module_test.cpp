/*
 * Calls the md5, Hashes and TimeUtils bindings from Lua and compares the results with known
 * digests, known CRC values and the system clock. The fixture registers the bindings on a fresh
 * session, then each test evaluates expressions as text or runs statements and reads the globals
 * they leave. Lua numbers come back as floats, which is why whole values are expected with a
 * trailing ".0".
 */
#include <gtest/gtest.h>

#include <sys/time.h>

#include <cstdlib>
#include <string>

#include "lua_modules.h"
#include "test_bases.h"
#include "tolua/registration.h"

using namespace enginetest;

namespace {

class CommonModuleTest : public LuaSessionTest {
protected:
    void SetUp() override {
        LuaSessionTest::SetUp();
        ASSERT_EQ(RunLuaRegistration(L, tolua_TimeUtils_register, "common_tolua"), LUA_OK);
    }
};

TEST_F(CommonModuleTest, Md5MatchesRfc1321Suite) {
    struct Case {
        const char* text;
        const char* sum;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        // The text is pasted between single quotes, so a new case must hold no quote or backslash.
        EXPECT_EQ(EvalLua(L, std::string("md5.hash('") + c.text + "')"), c.sum) << c.text;
    }
    // The sum stops at the text's NUL.
    EXPECT_EQ(EvalLua(L, "md5.hash('abc\\0def')"), "900150983cd24fb0d6963f7d28e17f72");
}

// Feeding a result back in as the initial value continues the sum: '1234' then '56789' gives
// 3421780262, the CRC of '123456789'. The text ends at a zero byte here too, so 'ab\0cd' gives the
// CRC of 'ab'.
TEST_F(CommonModuleTest, Crc32MatchesZlib) {
    struct Case {
        const char* expression;
        const char* value;
    } cases[] = {
        {"Hashes.CRC32(0, '')", "0.0"},
        {"Hashes.CRC32(0, 'abc')", "891568578.0"},
        {"Hashes.CRC32(0, 'The quick brown fox jumps over the lazy dog')", "1095738169.0"},
        {"Hashes.CRC32(Hashes.CRC32(0, '1234'), '56789')", "3421780262.0"},
        {"Hashes.CRC32(0, 'ab\\0cd')", "2659403885.0"},
        // Outside the 64-bit range the initial value is the lowest one, whose low bits are 0.
        {"Hashes.CRC32(2^70, 'abc')", "891568578.0"},
        {"Hashes.CRC32(-2^70, 'abc')", "891568578.0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EvalLua(L, c.expression), c.value) << c.expression;
    }
}

TEST_F(CommonModuleTest, BufferAndClock) {
    // The buffer keeps at most 32 bytes: 40 are written and 32 read back.
    EXPECT_EQ(EvalLua(L, "(function() local s = md5.str('x') s.buffer = string.rep('z', 40) return s.buffer end)()"),
              std::string(32, 'z'));
    EXPECT_EQ(EvalLua(L, "(function() local s = md5.str('x') s.buffer = 'ab' return #s.buffer end)()"), "2");

    // Taken before the script runs, so the script's clock may already be in the next second; hence
    // the tolerance of 1.0 below.
    timeval before{};
    gettimeofday(&before, nullptr);
    ASSERT_EQ(RunLua(L, "r, sec, usec = TimeUtils.GetTickCount(0, 0)"), "");
    EXPECT_EQ(EvalLua(L, "r"), "0.0");
    const double seconds = std::strtod(EvalLua(L, "sec").c_str(), nullptr);
    EXPECT_LE(std::abs(seconds - static_cast<double>(before.tv_sec)), 1.0);
    // Whole seconds are in sec, so the microsecond part has to stay under one million.
    EXPECT_LT(std::strtod(EvalLua(L, "usec").c_str(), nullptr), 1e6);

    struct ErrorCase {
        const char* code;
        const char* error;
    } errors[] = {
        {"TimeUtils.GetTickCount()", "error in function 'GetTickCount'."},
        {"Hashes.CRC32('x', {})", "error in function 'CRC32'."},
        {"md5.str({})", "error in function 'str'."},
        {"local s = md5.str('x') s.buffer = {}", "invalid type in variable assignment."},
    };
    for (const ErrorCase& e : errors) {
        const std::string result = RunLua(L, e.code);
        // Only a fragment is looked for, as the full message can carry more detail than the table
        // lists.
        EXPECT_NE(result.find(e.error), std::string::npos) << e.code << ": " << result;
    }
}

}  // namespace
