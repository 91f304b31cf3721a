/*
 * Drives the VexUtf8 object from Lua, as a script would use it. The fixture opens a Lua state,
 * registers the object in it and evaluates short expressions, turning both results and errors into
 * strings that can be compared. The holder owns the object while Lua merely refers to it, so the
 * tests also check registration, collection and allocation failure against the block count.
 */
#include <gtest/gtest.h>

#include <lua.hpp>

#include <string>

#include "VexUtf8.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "transcode_object.h"

namespace {

class VexUtf8Script : public ::testing::Test {
protected:
    VexUtf8Script() : codepages_(vex_default_allocator(), nullptr), L_(luaL_newstate()) { luaL_openlibs(L_); }
    ~VexUtf8Script() override {
        // The state is closed first because its VexUtf8 value refers to the object that holder_
        // owns.
        lua_close(L_);
        holder_.reset();
    }

    void Register() { ASSERT_EQ(RegisterVexUtf8(&holder_, &codepages_, L_, counting_.get()), 0); }

    // The chunk's single result, or "error: <message>".
    std::string Run(const std::string& chunk) {
        // The chunk is placed after "return", so it must be an expression. Syntax errors and
        // runtime errors both leave one message on the stack, and each path pops one value to keep
        // the stack balanced.
        if (luaL_loadstring(L_, ("return " + chunk).c_str()) != LUA_OK || lua_pcall(L_, 0, 1, 0) != LUA_OK) {
            std::string message = "error: " + std::string(lua_tostring(L_, -1));
            lua_pop(L_, 1);
            return message;
        }
        size_t n = 0;
        // Reading the length as well keeps zero bytes inside the string. A number is converted to
        // text, while nil or a table gives a null pointer.
        const char* s = lua_tolstring(L_, -1, &n);
        std::string value = s != nullptr ? std::string(s, n) : "<not a string>";
        lua_pop(L_, 1);
        return value;
    }

    TranscodeInterface codepages_;
    vextest::CountingAllocator counting_;
    vex_utf8::VexUtf8Holder holder_;
    lua_State* L_;
};

TEST_F(VexUtf8Script, MethodsTable) {
    Register();
    // Lua reads \255 as the single byte 0xFF, which is not valid UTF-8: it is kept by default or
    // with nil, and replaced when a second argument is given. The 250-letter label exceeds the
    // 63-byte DNS limit, so the conversion fails. In error texts argument #1 is the object itself,
    // so the first string passed with a colon is #2, and a call with a dot puts the string in the
    // object's place.
    struct Case {
        const char* chunk;
        std::string expected;
    } cases[] = {
        {"VexUtf8:ConvertToALabel('пример.рф')", "xn--e1afmkfd.xn--p1ai"},
        {"VexUtf8:ConvertToALabel('Example.COM')", "example.com"},
        {"VexUtf8:ConvertToALabel('')", ""},
        {"VexUtf8:ConvertToULabel('xn--p1ai')", "рф"},
        {"VexUtf8:ConvertToLower('A\\255B')", "a\xFF" "b"},
        {"VexUtf8:ConvertToLower('A\\255B', '?')", "a?b"},
        {"VexUtf8:ConvertToLower('A\\255B', nil)", "a\xFF" "b"},
        {"VexUtf8:ConvertToLower('')", ""},
        {"VexUtf8:ConvertToALabel(string.rep('a', 250) .. '.' .. string.rep('b', 10))",
         "error: vex_idn_to_ascii failed"},
        {"VexUtf8:ConvertToALabel({})", "error: Error decoding argument #2: string expected, got table"},
        {"VexUtf8.ConvertToALabel('x')", "error: Error decoding argument #1: VexUtf8 expected, got string"},
        {"VexUtf8:ConvertToLower('a', {})", "error: Error decoding argument #3: string expected, got table"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Run(c.chunk), c.expected) << c.chunk;
    }
    // 1000 two-byte letters stay two bytes each; the first size guess holds them.
    EXPECT_EQ(Run("tostring(#VexUtf8:ConvertToLower(string.rep('Я', 1000)))"), "2000");
    EXPECT_EQ(Run("VexUtf8:ConvertToLower(string.rep('Я', 3)) == string.rep('я', 3) and 'yes' or 'no'"), "yes");
    // The object stays usable after a failed call.
    EXPECT_EQ(Run("VexUtf8:ConvertToULabel('xn--p1ai')"), "рф");
}

TEST_F(VexUtf8Script, RegisteringTwiceKeepsOneObject) {
    Register();
    // Lua allocates its own memory elsewhere, so this number covers just the registered object and
    // what it holds.
    size_t after_first = counting_.live_blocks();
    Register();
    EXPECT_EQ(counting_.live_blocks(), after_first);
    EXPECT_NE(holder_.get(), nullptr);
    EXPECT_EQ(Run("VexUtf8:ConvertToULabel('xn--p1ai')"), "рф");
    lua_gc(L_, LUA_GCCOLLECT, 0);  // collecting the Lua value leaves the object alone
    EXPECT_EQ(counting_.live_blocks(), after_first);
    // The Lua state is still open here and is closed later by the destructor, so no script may
    // call VexUtf8 after this line.
    holder_.reset();
    EXPECT_EQ(counting_.live_blocks(), 0u);
}

TEST_F(VexUtf8Script, OutOfMemoryGivesThreeAndLogs) {
    vextest::LogCapture log;
    // Failing the second allocation is the harder case, since the object already exists by then
    // and has to be released again.
    for (uint64_t n : {1u, 2u}) {  // the object, then its work string
        counting_.FailNth(n);
        EXPECT_EQ(RegisterVexUtf8(&holder_, &codepages_, L_, counting_.get()), 3) << n;
        EXPECT_TRUE(log.Contains("CreateVexUtf8 out of memory"));
        EXPECT_EQ(counting_.live_blocks(), 0u);
        // Without clearing, the message of the first pass would satisfy the check in the second.
        log.Clear();
    }
}

}  // namespace
