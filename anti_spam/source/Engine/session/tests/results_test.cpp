/*
 * Runs small Lua rule sets through the engine and checks what comes back through its C-style
 * result structures and the objects it offers to rules. A harness opens a base from rule text, a
 * session is created over it, and the test then calls the engine or evaluates an expression in the
 * session's own Lua state. Both routes share that state, so a global changed by an expression is
 * what the engine's next call reads. Result texts and lists carry the harness allocator and are
 * released by the test with the matching free functions.
 */
#include <gtest/gtest.h>

#include <string>

#include "LuaSession.h"
#include "engine_harness.h"
#include "uspoofing.h"

#include <lua.hpp>

namespace sessiontest {
namespace {

// What a chunk run in the session's rule state leaves as its one result, or the error text.
std::string Eval(Session& s, const std::string& expression) {
    // "return " is put in front, so only an expression can be passed. Statements have to be
    // wrapped in a function that is called on the spot, as in (function() dkim = {} return 1
    // end)(). The stack height is restored at the end because luaL_tolstring pushes a further
    // value and the session goes on using this state.
    lua_State* L = SessionOf(s.handle())->state().lua_session->GetLuaState();
    const int top = lua_gettop(L);
    std::string out;
    if (luaL_loadstring(L, ("return " + expression).c_str()) != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) {
        out = "error: " + std::string(lua_tostring(L, -1));
    } else {
        out = lua_isnil(L, -1) ? "nil" : luaL_tolstring(L, -1, nullptr);
    }
    lua_settop(L, top);
    return out;
}

// dkim and domains are globals, not locals, so that a test can replace them between two engine
// calls. The DKIM function returns a closure that hands out one status and text per call and ends
// the list by returning nothing.
const char kAuthRules[] =
    "function Interpret(ctx) end\n"
    "function GetDmarcAuthResult() return 3.7, 'quarantine', 't' end\n"
    "function GetSpfAuthResult() return 2, 'one', 'two' end\n"
    "dkim = {{0, 'a'}, {-9, 'b'}}\n"
    "function GetDkimAuthResults()\n"
    "  local i = 0\n"
    "  return function() i = i + 1 local item = dkim[i] if item then return item[1], item[2] end end\n"
    "end\n"
    "domains = {{raw_domain = 'Ex.com', norm_domain = 'ex.com'}}\n"
    "function GetDomainListForSGet() return domains end\n";

TEST(RuleResults, ReadsDmarcSpfAndDkimResults) {
    EngineHarness h;
    ASSERT_EQ(h.OpenBase(kAuthRules), 0);
    Session s(h);
    ASSERT_EQ(s.code(), 0);

    // The sevens are markers that show both fields are written. The rule's 3.7 must come out as
    // result 0 and 'quarantine' as policy 2.
    DmarcAuthResult dmarc{7, 7, {nullptr, 0, h.alloc()}};
    ASSERT_EQ(h.engine()->GetDmarcAuthResult(s.handle(), &dmarc), 0);
    EXPECT_EQ(dmarc.result, 0);
    EXPECT_EQ(dmarc.policy, 2);
    EXPECT_STREQ(dmarc.text.data, "t");
    FreeEngineText(&dmarc.text);

    SpfAuthResult spf{0, {nullptr, 0, h.alloc()}, {nullptr, 0, h.alloc()}};
    ASSERT_EQ(h.engine()->GetSpfAuthResult(s.handle(), &spf), 0);
    EXPECT_EQ(spf.result, 2);
    EXPECT_STREQ(spf.first.data, "one");
    EXPECT_STREQ(spf.second.data, "two");
    FreeEngineText(&spf.first);
    FreeEngineText(&spf.second);

    DkimAuthResults dkim{nullptr, 0, 0, h.alloc()};
    ASSERT_EQ(h.engine()->GetDkimAuthResults(s.handle(), &dkim), 0);
    ASSERT_EQ(dkim.count, 2u);
    // The rule statuses are translated, not copied: 0 becomes 1 and -9 becomes 5.
    EXPECT_EQ(dkim.items[0].status, 1);
    EXPECT_STREQ(dkim.items[0].text.data, "a");
    EXPECT_EQ(dkim.items[1].status, 5);
    EXPECT_STREQ(dkim.items[1].text.data, "b");
    // Once the list has been read, no global of this name may remain in the rule state.
    ASSERT_EQ(Eval(s, "next_dkim_info"), "nil");

    ASSERT_EQ(Eval(s, "(function() dkim = {} return 1 end)()"), "1");
    // The same structure goes in again while it still holds two items, and an empty list must
    // bring its count down to 0.
    ASSERT_EQ(h.engine()->GetDkimAuthResults(s.handle(), &dkim), 0);
    EXPECT_EQ(dkim.count, 0u);
    FreeDkimAuthResults(&dkim);

    EXPECT_EQ(h.engine()->GetDmarcAuthResult(nullptr, &dmarc), 1);
}

TEST(RuleResults, AFailingRuleFunctionGives255AndEmptyResults) {
    EngineHarness h;
    ASSERT_EQ(h.OpenBase("function Interpret(ctx) end\nfunction GetDmarcAuthResult() error('no') end"), 0);
    Session s(h);
    vextest::LogCapture log;
    DmarcAuthResult dmarc{7, 7, {nullptr, 0, h.alloc()}};
    EXPECT_EQ(h.engine()->GetDmarcAuthResult(s.handle(), &dmarc), 255);
    // After a failure the markers are gone too: both numbers are 0 and the text is an empty
    // string, not null, since EXPECT_STREQ tells the two apart. The caller can therefore read and
    // free the structure without looking at the code first.
    EXPECT_EQ(dmarc.result, 0);
    EXPECT_EQ(dmarc.policy, 0);
    EXPECT_STREQ(dmarc.text.data, "");
    EXPECT_TRUE(log.Contains(
        "Exception in (GetDmarcAuthResult), content (GetDmarcAuthResults returned error status)"));
    FreeEngineText(&dmarc.text);
    // No rule function at all.
    SpfAuthResult spf{0, {nullptr, 0, h.alloc()}, {nullptr, 0, h.alloc()}};
    EXPECT_EQ(h.engine()->GetSpfAuthResult(s.handle(), &spf), 255);
    FreeEngineText(&spf.first);
    FreeEngineText(&spf.second);
}

TEST(RuleResults, ExtractedDomainsAndABrokenList) {
    EngineHarness h;
    ASSERT_EQ(h.OpenBase(kAuthRules), 0);
    Session s(h);
    DomainList domains{nullptr, 0, h.alloc()};
    ASSERT_EQ(h.engine()->GetExtractedDomains(s.handle(), &domains), 0);
    ASSERT_EQ(domains.count, 1u);
    EXPECT_STREQ(domains.items[0].raw.data, "Ex.com");
    EXPECT_STREQ(domains.items[0].normalised.data, "ex.com");
    // The second entry is a number where a table is expected. The call returns 29 but leaves one
    // item in the list, so the list still has to be freed after the error.
    ASSERT_EQ(Eval(s, "(function() domains = {{raw_domain = 'a', norm_domain = 'b'}, 5} return 1 end)()"),
              "1");
    EXPECT_EQ(h.engine()->GetExtractedDomains(s.handle(), &domains), 29);
    EXPECT_EQ(domains.count, 1u);
    FreeDomainList(&domains);
    EXPECT_EQ(h.engine()->GetExtractedDomains(nullptr, &domains), 1);
}

TEST(RuleResults, SpamProbabilityAndReputationArguments) {
    EngineHarness h;
    ASSERT_EQ(h.OpenBase(kAuthRules), 0);
    Session s(h);
    vextest::LogCapture log;
    // 101 is refused and does not count as a setting. 0 is accepted but leaves the way open for a
    // later value, so the first 50 passes and only the second one is a repeat.
    EXPECT_EQ(h.engine()->SetSpamProbability(s.handle(), 101, nullptr, 0), 1);
    EXPECT_EQ(h.engine()->SetSpamProbability(s.handle(), 0, nullptr, 0), 0);
    EXPECT_EQ(h.engine()->SetSpamProbability(s.handle(), 50, nullptr, 0), 0);
    EXPECT_EQ(h.engine()->SetSpamProbability(s.handle(), 50, nullptr, 0), 1);
    EXPECT_TRUE(log.Contains("SetSpamProbability: repeated call"));
    // A completed check resets it.
    ASSERT_EQ(s.Check(kMessage), 0);
    EXPECT_EQ(h.engine()->SetSpamProbability(s.handle(), 50, nullptr, 0), 0);

    // found starts at 7 so that the 0 at the end can only come from the call itself.
    int32_t found = 7;
    EXPECT_EQ(h.engine()->CheckReputation(h.database(), nullptr, 0, &found), 1);
    EXPECT_EQ(h.engine()->CheckReputation(h.database(), "1.2.3.4", 0, nullptr), 1);
    EXPECT_EQ(h.engine()->CheckReputation(h.database(), "1.2.3.4", 0, &found), 0);
    EXPECT_EQ(found, 0);
}

TEST(RuleResults, StatisticsNeedACheck) {
    EngineHarness h;
    ASSERT_EQ(h.OpenBase(kAuthRules), 0);
    Session s(h);
    EngineText text{nullptr, 0, h.alloc()};
    // Before a check there are no statistics and the code is 255. After a check the call succeeds
    // even when the text is empty.
    EXPECT_EQ(h.engine()->GetLuaStatisticsInfo(s.handle(), &text), 255);
    ASSERT_EQ(s.Check(kMessage), 0);
    EXPECT_EQ(h.engine()->GetLuaStatisticsInfo(s.handle(), &text), 0);
    EXPECT_STREQ(text.data, "");
    FreeEngineText(&text);
}

TEST(RuleObjects, SurblParserGivesTheListedPartOrTheHost) {
    EngineHarness h;
    ASSERT_EQ(h.OpenBase("function Interpret(ctx) end"), 0);
    Session s(h);
    // With false the parser gives example.com, the listed part, and with true the whole host. The
    // last case calls the method with a dot and passes nil as the object, which is the way to
    // reach the check on self; a colon call fills that argument in.
    struct Case {
        const char* expression;
        const char* result;
    } cases[] = {
        {"SurblParser:Parse('http://a.b.example.com/x', false)", "example.com"},
        {"SurblParser:Parse('http://a.b.example.com/x', true)", "a.b.example.com"},
        {"SurblParser:Parse('not a url', false)", "nil"},
        {"SurblParser:Parse(1, 2, 3)", "error: error in function 'Parse'."},
        {"engine.ISurblParser.Parse(nil, 'http://x.example.com', true)",
         "error: invalid 'self' in function 'Parse'"},
    };
    // Argument errors go on with the argument that failed.
    for (const Case& c : cases)
        EXPECT_EQ(Eval(s, c.expression).rfind(c.result, 0), 0u) << Eval(s, c.expression);
}

TEST(RuleObjects, TheSessionsSpoofCheckerRunsTheCodePageCheck) {
    EngineHarness h;
    ASSERT_EQ(h.OpenBase("function Interpret(ctx) end"), 0);
    Session s(h);
    uspoofing::Checker* checker = SessionOf(s.handle())->state().spoof_checker;
    ASSERT_NE(checker, nullptr);
    // 805306368 is 0x30000000.
    EXPECT_EQ(checker->GetRestrictionLevel(), 805306368u);
    EXPECT_TRUE(checker->GetChecks()->Read<uspoofing::Checks::kAll>());
    EXPECT_EQ(checker->Check("paypal").bits(), 0u);
    // The bytes D0 B0 are the UTF-8 form of U+0430, the Cyrillic letter that looks like a Latin a.
    // Only bit 16 is tested, so other bits may be set as well.
    EXPECT_NE(checker->Check("p\xD0\xB0ypal").bits() & 16u, 0u);
}

}  // namespace
}  // namespace sessiontest

#include "SurblParser.h"

namespace sessiontest {
namespace {

// Stands in for the host's environment. The answer is kept in a member because the caller gets a
// bare pointer, which stays valid until the next call; a local string would be gone on return. A
// null answer must reach the rules as nil.
class FakeEnvironment : public engine::IEnvironment {
public:
    const char* GetEnvironmentVar(const char* text) override {
        if (std::string(text) == "%NONE%")
            return nullptr;
        answer_ = std::string("expanded ") + text;
        return answer_.c_str();
    }

private:
    std::string answer_;
};

TEST(RuleObjects, TheHostEnvironmentReachesTheRules) {
    EngineHarness h;
    ASSERT_EQ(h.OpenBase("function Interpret(ctx) end"), 0);
    // Declared before the session is created and destroyed after SessionDestroy, so the rules can
    // call it for the session's whole life.
    FakeEnvironment environment;
    EngineSessionParameters parameters{};
    // The cast settles the pointer as the address of the IEnvironment part before it is stored in
    // the parameters.
    parameters.rule_value = static_cast<engine::IEnvironment*>(&environment);
    void* handle = nullptr;
    ASSERT_EQ(h.engine()->SessionCreate(h.database(), &parameters, &handle), 0);
    struct Case {
        const char* expression;
        const char* result;
    } cases[] = {
        {"OxaEnvironment:GetEnvironmentVar('%HOME%')", "expanded %HOME%"},
        {"OxaEnvironment:GetEnvironmentVar('%NONE%')", "nil"},
        {"OxaEnvironment:GetEnvironmentVar(5, 6)", "error: error in function 'GetEnvironmentVar'."},
        {"engine.IEnvironment.GetEnvironmentVar(nil, 'x')",
         "error: invalid 'self' in function 'GetEnvironmentVar'"},
    };
    lua_State* L = SessionOf(static_cast<void**>(handle))->state().lua_session->GetLuaState();
    for (const Case& c : cases) {
        std::string out;
        if (luaL_loadstring(L, ("return " + std::string(c.expression)).c_str()) != LUA_OK ||
            lua_pcall(L, 0, 1, 0) != LUA_OK) {
            out = "error: " + std::string(lua_tostring(L, -1));
        } else {
            out = lua_isnil(L, -1) ? "nil" : lua_tostring(L, -1);
        }
        // Clears the whole stack, so that neither a result nor an error text is left for the next
        // expression.
        lua_settop(L, 0);
        EXPECT_EQ(out.rfind(c.result, 0), 0u) << out;
    }
    EXPECT_EQ(h.engine()->SessionDestroy(static_cast<void**>(handle)), 0);
}

}  // namespace
}  // namespace sessiontest
