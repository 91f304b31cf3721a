/*
 * Checks the DKIM parser as Lua scripts see it: constants, signature iteration, argument errors,
 * and the switch that turns the parser off. Each test runs on a Lua state backed by a counting
 * allocator, defines or omits IsDkimEnabled, and only then creates the parser, which takes its
 * enabled state from that function. Expressions are evaluated in Lua and compared as text, and
 * teardown requires that no block is left allocated.
 */
#include <gtest/gtest.h>

#include <string>

#include "Dkim.h"
#include "LuaSession.h"
#include "testing/engine/counting_allocator.h"
#include "tolua/call.h"

#include <lua.hpp>

namespace {

using namespace Dkim;

class DkimLua : public ::testing::Test {
protected:
    void SetUp() override {
        holder_ = new LuaHolder(alloc_);
        L = holder_->GetState();
        luaL_openlibs(L);
    }
    void TearDown() override {
        // The parser goes first because its destruction uses the Lua state that the holder owns.
        // The block count is read last, once both have released their memory. parser_ may be null
        // here, as after DisabledWhenTheRulesSayNo.
        DestroySignaturesParser(parser_, L);
        delete holder_;
        EXPECT_EQ(alloc_.live_blocks(), 0u);
    }
    // "" or the error text.
    std::string Run(const std::string& code) {
        // A failed load and a failed call both leave the error message on top of the stack, so one
        // branch reads and pops it for either case.
        if (luaL_loadstring(L, code.c_str()) != LUA_OK || CallLua(L, 0, 0) != LUA_OK) {
            std::string error = lua_tostring(L, -1);
            lua_pop(L, 1);
            return error;
        }
        return "";
    }
    std::string Eval(const std::string& expression) {
        // The conversion happens inside Lua, so nil arrives as "nil" and a float keeps its
        // fraction, as in "2.0".
        const std::string error = Run("result = tostring(" + expression + ")");
        if (!error.empty()) {
            return "error: " + error;
        }
        lua_getglobal(L, "result");
        std::string value = lua_tostring(L, -1);
        lua_pop(L, 1);
        return value;
    }
    void Create() { ASSERT_EQ(CreateSignaturesParser(&parser_, L, "DkimParser"), 0); }

    vextest::CountingAllocator alloc_;
    LuaHolder* holder_ = nullptr;
    lua_State* L = nullptr;
    ISignaturesParser* parser_ = nullptr;
};

// The two signatures differ only in their selector, which makes the walking order visible:
// "onetwo", then "one" again after Reset.
const std::string kMessage =
    "DKIM-Signature: v=1; a=rsa-sha256; d=example.org; s=one; h=from; bh=AAAA; b=AAAA\r\n"
    "DKIM-Signature: v=1; a=rsa-sha256; d=example.org; s=two; h=from; bh=AAAA; b=AAAA\r\n"
    "From: a@example.org\r\n\r\nbody\r\n";

TEST_F(DkimLua, ModuleWalksSignatures) {
    ASSERT_EQ(Run("function IsDkimEnabled() return true end"), "");
    Create();
    EXPECT_FALSE(parser_->IsDisabled());
    parser_->Process(kMessage.data(), static_cast<int>(kMessage.size()), true);
    struct Case {
        const char* expression;
        const char* value;
    } cases[] = {
        {"Dkim.DKIM_HASH_SHA256 + Dkim.DKIM_CANON_RELAXED", "5.0"},
        {"Dkim.DKIM_UNSIGNED_FROM .. Dkim.DKIM_MAX_ERROR .. Dkim.DKIM_SIGNATURE_VERIFIED_ALREADY", "-15.0-16.02.0"},
        {"Dkim.DKIM_SELECTOR_ALGORITHM_MISMATCH + Dkim.DKIM_BODY_HASH_MISMATCH", "-25.0"},
        {"(function() local it = DkimParser:GetResults() local names = '' "
         "local sig = it:GetNext() while sig do names = names .. sig:GetSelector() sig = it:GetNext() end "
         "it:Reset() return names .. it:GetNext():GetSelector() end)()",
         "onetwoone"},
        {"DkimParser:GetResults():GetNext():GetParsedSelector():GetStatus()", "0.0"},
        {"DkimParser:GetResults():GetNext():GetHashAlgorithm()", "2.0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Eval(c.expression), c.value) << c.expression;
    }
    EXPECT_NE(Run("DkimParser:GetResults():GetNext():Verify({})").find("error in function 'Verify'"),
              std::string::npos);
    // Calling with a dot instead of a colon passes nil as self, which must give a Lua error and
    // not a crash.
    EXPECT_NE(Run("local sig = DkimParser:GetResults():GetNext() sig.Verify(nil, 'x')").find(
                  "invalid 'self' in function 'Verify'"),
              std::string::npos);
    // Collects the values that the expressions dropped while the parser still exists.
    lua_gc(L, LUA_GCCOLLECT, 0);
}

TEST_F(DkimLua, DisabledWhenTheRulesSayNo) {
    for (const char* rules : {"function IsDkimEnabled() return false end", "", "function IsDkimEnabled() return 1 end"}) {
        // The Lua state is shared by all rounds, so the function is cleared first; otherwise the
        // empty rule text would still find the one from the round before. The last rule returns 1,
        // which does not count as true.
        ASSERT_EQ(Run(std::string("IsDkimEnabled = nil ") + rules), "");
        Create();
        EXPECT_TRUE(parser_->IsDisabled());
        EXPECT_EQ(parser_->Process(kMessage.data(), static_cast<int>(kMessage.size()), false), 0);
        EXPECT_EQ(parser_->GetSignaturesCount(), 0u);
        EXPECT_EQ(Eval("DkimParser:GetResults():GetNext()"), "nil");
        DestroySignaturesParser(parser_, L);
        // Cleared so that TearDown does not destroy the same parser twice.
        parser_ = nullptr;
    }
}

}  // namespace
