/*
 * Tests the resolver as Lua scripts use it, against a local DNS server. Each test registers
 * requests with the name of a global Lua handler and calls Resolve, which runs the pass and calls
 * the handlers by name. The handlers append a line to the global table calls, and the tests
 * compare the joined lines, so both the content and the order of the calls are checked.
 */
#include <lua.hpp>

#include "ResolverToLua.h"
#include "resolver_fixture.h"
#include "testing/engine/log_capture.h"
#include "tolua/tolua.h"

namespace resolver_test {
namespace {

// Each recorded line holds the handler's name, the domain, the type, the status and then the
// records, parted by spaces. The function keeper stores its answer and first record in globals
// beyond its call, and reader later tries them under pcall, so that each error becomes a line and
// does not end the handler.
const char kHandlers[] = R"(
calls = {}
local function record(name, answer)
  local parts = {name, answer:GetDomain(), answer:GetRequestType(), string.format("%d", answer:GetStatus())}
  for i = 0, answer:GetRecordsCount() - 1 do parts[#parts + 1] = answer:GetRecord(i):GetData() end
  calls[#calls + 1] = table.concat(parts, " ")
end
function first(answer) record("first", answer) return DnsResolver.Continue end
function second(answer) record("second", answer) return DnsResolver.Continue end
function stopper(answer) record("stopper", answer) return DnsResolver.Break end
function b_error(answer) error("handler failed") end
function c_string(answer) record("c_string", answer) return "not a number" end
function d_ok(answer) record("d_ok", answer) return DnsResolver.Continue end
function keeper(answer) kept = answer kept_record = answer:GetRecord(0) return DnsResolver.Continue end
function reader(answer)
  for _, read in ipairs({{kept, "GetStatus"}, {kept, "GetRecordsCount"}, {kept, "GetRecord", 0},
                         {kept_record, "GetData"}}) do
    local ok, text = pcall(read[1][read[2]], read[1], table.unpack(read, 3))
    calls[#calls + 1] = tostring(ok) .. " " .. tostring(text)
  end
  return DnsResolver.Continue
end
)";

// Every test gets its own Lua state, bridge, resolver and server, so calls and query counts start
// from nothing.
class ResolverLuaTest : public ::testing::Test {
protected:
    void SetUp() override {
        L_ = luaL_newstate();
        luaL_openlibs(L_);
        ASSERT_EQ(CreateDNSResolverLua(&bridge_, &resolver_, L_, "Resolver"), 0);
        ASSERT_EQ(luaL_dostring(L_, kHandlers), LUA_OK) << lua_tostring(L_, -1);
    }
    void TearDown() override {
        // The state is closed first, so no Lua code or finaliser can run once the bridge is gone.
        lua_close(L_);
        DestroyDNSResolverLua(bridge_);
    }

    // Runs a chunk and gives its one result as text.
    std::string Run(const std::string& chunk) {
        // The stack is put back to this height on every return, which lets tests check at their
        // end that the bridge left nothing behind.
        const int top = lua_gettop(L_);
        if (luaL_dostring(L_, chunk.c_str()) != LUA_OK) {
            // Copied before the stack is cut back, since Lua may free the text once it is popped.
            std::string error = std::string("error: ") + lua_tostring(L_, -1);
            lua_settop(L_, top);
            return error;
        }
        // Numbers come back as floats; whole ones are shown as integers.
        if (lua_gettop(L_) > top && lua_type(L_, top + 1) == LUA_TNUMBER) {
            const std::string result = std::to_string(static_cast<long long>(lua_tonumber(L_, top + 1)));
            lua_settop(L_, top);
            return result;
        }
        // A chunk without a result gives an empty string. The conversion pushes a second value,
        // which the next line removes together with the result.
        std::string result = lua_gettop(L_) > top ? luaL_tolstring(L_, top + 1, nullptr) : "";
        lua_settop(L_, top);
        return result;
    }
    std::string Calls() { return Run("return table.concat(calls, '|')"); }
    // A chunk run as the engine runs a message check: inside a check scope.
    std::string Check(const std::string& chunk) {
        // Run turns Lua errors into text, so the scope is closed after a failing chunk too.
        EXPECT_EQ(tolua::begin_scope_protected(L_), LUA_OK);
        std::string result = Run(chunk);
        EXPECT_EQ(tolua::end_scope_protected(L_), LUA_OK);
        return result;
    }

    // The order matters: the scope needs the address of a running server, and on destruction it
    // resets the server list before the server stops.
    vextest::DnsServer server_{ExampleZone()};
    ServerScope scope_{server_.ServerCsv()};
    DnsResolver::DNSResolver resolver_;
    ResolverToLuaDetails::DnsResolverLua* bridge_ = nullptr;
    lua_State* L_ = nullptr;
};

// A zero time-out only logs a warning: no handler is called and the registration stays for the
// second Resolve. The third finds nothing, so a delivered registration is used up.
TEST_F(ResolverLuaTest, ZeroTimeoutKeepsRegistrationsForTheNextResolve) {
    vextest::LogCapture log(VEX_LOG_WARNING);
    EXPECT_EQ(Run("return Resolver:AddRequest('host.example.test', 'A', 'first')"), "0");
    EXPECT_EQ(Run("return Resolver:Resolve(0)"), "0");
    EXPECT_TRUE(log.Contains("DoResolve timeout = 0  is set"));
    EXPECT_EQ(Calls(), "");
    EXPECT_EQ(Run("return Resolver:Resolve(2000)"), "0");
    EXPECT_EQ(Calls(), "first host.example.test A 0 192.0.2.1");
    EXPECT_EQ(Run("return Resolver:Resolve(2000)"), "0");
    EXPECT_TRUE(log.Contains("DoResolve nothing to resolve"));
}

// Requests that differ only in letter case share one query, sent in the spelling that came first,
// and both handlers see that spelling. Registering the same handler twice gives one call. The
// missing name still reaches its handler, with status 1 and no records.
TEST_F(ResolverLuaTest, OneQueryPerKeyWhateverTheLetterCase) {
    EXPECT_EQ(Run("return Resolver:AddRequest('host.example.test', 'A', 'first')"), "0");
    EXPECT_EQ(Run("return Resolver:AddRequest('HOST.EXAMPLE.TEST', 'a', 'second')"), "0");
    EXPECT_EQ(Run("return Resolver:AddRequest('host.example.test', 'A', 'first')"), "0");
    EXPECT_EQ(Run("return Resolver:AddRequest('missing.example.test', 'TXT', 'first')"), "0");
    EXPECT_EQ(Run("return Resolver:Resolve(2000)"), "0");
    EXPECT_EQ(Calls(),
              "first host.example.test A 0 192.0.2.1|second host.example.test A 0 192.0.2.1|"
              "first missing.example.test TXT 1");
    EXPECT_EQ(server_.QueryCount("host.example.test"), 1u);
    EXPECT_EQ(server_.QueryCount("HOST.EXAMPLE.TEST"), 0u);
}

// The first handler returns Break, so the answer for the second name is never delivered although
// it was asked for in the same pass.
TEST_F(ResolverLuaTest, BreakEndsEveryLaterCall) {
    EXPECT_EQ(Run("return Resolver:AddRequest('host.example.test', 'A', 'stopper')"), "0");
    EXPECT_EQ(Run("return Resolver:AddRequest('two.example.test', 'A', 'first')"), "0");
    EXPECT_EQ(Run("return Resolver:Resolve(2000)"), "0");
    EXPECT_EQ(Calls(), "stopper host.example.test A 0 192.0.2.1");
}

// One answer goes to four handlers: a name without a function, one that raises an error, one that
// returns text and a sound one. Each failure is logged and the next handler still runs. The
// handler c_string appears in the calls because it records before its bad result is looked at,
// while b_error raises before recording anything.
TEST_F(ResolverLuaTest, FailingHandlersAreLoggedAndSkipped) {
    vextest::LogCapture log(VEX_LOG_ERROR);
    for (const char* name : {"a_missing", "b_error", "c_string", "d_ok"}) {
        EXPECT_EQ(Run(std::string("return Resolver:AddRequest('host.example.test', 'A', '") + name + "')"), "0");
    }
    EXPECT_EQ(Run("return Resolver:Resolve(2000)"), "0");
    EXPECT_EQ(Calls(), "c_string host.example.test A 0 192.0.2.1|d_ok host.example.test A 0 192.0.2.1");
    for (const char* name : {"a_missing", "b_error", "c_string"}) {
        EXPECT_TRUE(log.Contains(std::string("PerformHandler Lua: something happened while calling (") + name + ")"))
            << name;
    }
    EXPECT_FALSE(log.Contains("calling (d_ok)"));
    EXPECT_TRUE(log.Contains("LuaFunction: no function with name a_missing"));
    EXPECT_TRUE(log.Contains("handler failed"));
    EXPECT_TRUE(log.Contains("LuaFunction: result has wrong type, number expected"));
    EXPECT_EQ(lua_gettop(L_), 0);
}

TEST_F(ResolverLuaTest, AKeptAnswerRaisesAnErrorOnceItsCallEnded) {
    // The read fails within the same check, so the answer becomes invalid when its handler call
    // ends and not only when the scope closes.
    EXPECT_EQ(Check("Resolver:AddRequest('host.example.test', 'A', 'keeper') Resolver:Resolve(2000) "
                    "return kept:GetDomain()"),
              "error: invalid 'self' in function 'GetDomain'");
    // The next check's answer may take the freed one's place: the kept one still reads nothing.
    EXPECT_EQ(Check("Resolver:AddRequest('two.example.test', 'A', 'reader') return Resolver:Resolve(2000)"), "0");
    EXPECT_EQ(Calls(),
              "false invalid 'self' in function 'GetStatus'|false invalid 'self' in function 'GetRecordsCount'|"
              "false invalid 'self' in function 'GetRecord'|false invalid 'self' in function 'GetData'");
    EXPECT_EQ(lua_gettop(L_), 0);
}

TEST_F(ResolverLuaTest, RefusedRequestsAndArgumentErrors) {
    vextest::LogCapture log(VEX_LOG_WARNING);
    // AAAA is not among the supported types, so the request is refused with 2 and nothing is
    // registered: Resolve finds no work and the server sees no query.
    EXPECT_EQ(Run("return Resolver:AddRequest('host.example.test', 'AAAA', 'first')"), "2");
    EXPECT_EQ(Run("return Resolver:Resolve(2000)"), "0");
    EXPECT_TRUE(log.Contains("DoResolve nothing to resolve"));
    EXPECT_EQ(server_.QueryCount(), 0u);
    // Missing arguments and arguments of the wrong type raise Lua errors, unlike a refused
    // request, which returns a code.
    EXPECT_NE(Run("return Resolver:AddRequest(1)").find("error in function 'AddRequest'."), std::string::npos);
    EXPECT_NE(Run("return Resolver:Resolve('soon')").find("error in function 'Resolve'."), std::string::npos);
    // Adding a constant that is not registered would raise an error, so one sum checks all three.
    EXPECT_EQ(Run("return string.format('%d', DnsResolver.InvalidArgument + DnsResolver.DnsError + DnsResolver.Break)"), "6");
}

}  // namespace
}  // namespace resolver_test
