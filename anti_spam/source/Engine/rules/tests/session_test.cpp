/*
 * Tests how a Lua session is created from the bases, what its state offers to rule code, and which
 * codes come back when chunks, calls or allocations fail. The fixture holds the allocator, the
 * bases and the session; Create builds a session from them, and TearDown destroys it before
 * requiring that no block is left. A test that changes the bases or makes the allocator refuse
 * does so before Create, and lifts the refusals again before going on. The last tests work on a
 * Lua state without a session.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "DIdavo/VEXError.h"
#include "dns_checker_probe.h"
#include "lua_modules.h"
#include "test_bases.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"

using namespace enginetest;

namespace {

class LuaSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetLuaSessionServices(TestServices());
        bases_.SetUpdates({Chunk("update")});
        bases_.sections[kRuleSection] = Chunk("rules");
        // The chunk list is built once updates and sections are in place; a test that changes
        // either builds it again before Create.
        bases_.BuildChunkList();
    }
    void TearDown() override {
        // Destroyed first, because the blocks of a live session would count as leaks below.
        // session_ is null here in tests where creation failed.
        LuaSession::Destroy(session_);
        session_ = nullptr;
        EXPECT_EQ(alloc_.live_blocks(), 0u) << alloc_.LeakReport();
        EXPECT_EQ(surbl_parsers_alive, 0);
        // The services are global to the process, so they are reset for the next test.
        SetLuaSessionServices(LuaSessionServices{});
    }

    int Create(void* environment = nullptr) {
        // Static, so that the address passed on stays valid after this function returns.
        static int library_context = 0;
        return CreateLuaSession(&session_, alloc_, &bases_, &library_context, nullptr, environment);
    }
    lua_State* L() { return session_->GetLuaState(); }

    vextest::CountingAllocator alloc_;
    TestBases bases_;
    LuaSession* session_ = nullptr;
};

TEST_F(LuaSessionTest, RunsTheBasesAndPreprocessDNSInALockedDownState) {
    vextest::LogCapture log;
    ASSERT_EQ(Create(), 0);
    const dns_checker* checker = session_->GetDNSPreprocessContext().GetChecker();
    ASSERT_NE(checker, nullptr);
    EXPECT_EQ(CheckerListCount(checker, 1), 1u);
    EXPECT_EQ(CheckerListCount(checker, 2) + CheckerListCount(checker, 3), 0u);
    const ZoneList zones = CheckerZones(checker, 1, 0);
    // Stops the test when the size is wrong, since the next line reads element 10.
    ASSERT_EQ(zones.size(), 11u);
    EXPECT_EQ(zones[10], std::make_pair(std::string("zone11.example"), 11u));
    EXPECT_EQ(EnabledSenderChecks(alloc_, checker), kIpFromCheck);
    EXPECT_EQ(session_->GetDNSPreprocessContext().GetPendingCapacity(), 20u);
    EXPECT_EQ(session_->GetDNSPreprocessContext().GetPendingCount(), 0u);

    // The chain of os functions gives nil only if each of them is absent. table.maxn returns the
    // largest numeric key, here 10, and passes over the hole and the key x. Precompiled chunks
    // from string.dump are refused by load and loadstring alike, because only the text mode is
    // allowed. The missing OxaEnvironment is the counterpart of the next test.
    struct Case {
        const char* expression;
        const char* value;
    } cases[] = {
        {"rule_runs", "2"},
        {"update_runs", "1"},
        {"update_saw_execute", "false"},
        {"update_saw_dofile", "false"},
        {"update_saw_sethook", "false"},
        {"io", "nil"},
        {"package", "nil"},
        {"require", "nil"},
        {"coroutine", "nil"},
        {"utf8", "nil"},
        {"dofile", "nil"},
        {"loadfile", "nil"},
        {"debug.sethook", "nil"},
        {"debug.getregistry", "nil"},
        {"debug.setmetatable", "nil"},
        {"debug.upvaluejoin", "nil"},
        {"type(debug.traceback)", "function"},
        {"type(debug.getinfo)", "function"},
        {"os.execute or os.exit or os.remove or os.rename or os.setlocale or os.tmpname", "nil"},
        {"type(os.time)", "function"},
        {"type(rex_pcre)", "table"},
        {"_G[''] == _G", "true"},
        {"unpack == table.unpack", "true"},
        {"table.maxn({1, 2, nil, 7, [10] = 1, x = 3})", "10"},
        {"loadstring('return 1 + 1')()", "2"},
        {"load(string.dump(function() end))", "nil"},
        {"select(2, loadstring(string.dump(function() end)))", "attempt to load a binary chunk (mode is 't')"},
        {"math.pow(2, 10)", "1024.0"},
        {"type(IpUtils.is_equal)", "function"},
        {"type(DNSPreprocessContext)", "table"},
        {"type(Database)", "userdata"},
        {"type(SurblParser)", "userdata"},
        {"type(tolua.takeownership)", "function"},
        {"OxaEnvironment", "nil"},
        {"Resolver", "nil"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EvalLua(L(), c.expression), c.value) << c.expression;
    }

    // print reaches the engine log, not standard output, which carries the mail-server protocol.
    fflush(stdout);
    // Buffered output was flushed just before, so the capture holds nothing but what this print
    // might write.
    testing::internal::CaptureStdout();
    EXPECT_EQ(RunLua(L(), "print('x', 1, nil)"), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // As with Lua's own print, arguments are joined by tabs and nil is written as a word.
    EXPECT_TRUE(log.Contains("x\t1\tnil"));
}

TEST_F(LuaSessionTest, PublishesTheEnvironmentWhenGiven) {
    // Any non-null pointer will do: the test looks at the type of the global and does not use the
    // object.
    int environment = 0;
    ASSERT_EQ(Create(&environment), 0);
    EXPECT_EQ(EvalLua(L(), "type(OxaEnvironment)"), "userdata");
}

TEST_F(LuaSessionTest, FailuresGiveTheirCodesAndLeaveNothingAllocated) {
    // A session without a PreprocessDNS function fails with 29, as does one whose function raises.
    // Both rows with code 7 fail in lua_load, before any of the chunk runs.
    struct Case {
        const char* what;
        std::vector<std::string> updates;
        const char* rules;  // null: no rule section
        int code;
        std::vector<std::string> logs;
    } cases[] = {
        {"no chunks at all", {}, nullptr, 29, {"No lua to open", "LuaFunction: no function with name PreprocessDNS"}},
        {"a garbage rule chunk", {}, "\x1bLua garbage", 7, {"LoadLua: lua_load failed("}},
        {"PreprocessDNS raises", {}, "raising", 29, {"LuaFunction: lua_pcall returned 2(", "no zones today"}},
        {"a rule chunk that does not run", {}, "text:error('broken')", 7, {"LoadLua: lua_load failed("}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vextest::LogCapture log;
        // Removes the rule section that SetUp stored, so that a null rules entry really means no
        // section.
        bases_.sections.clear();
        bases_.SetUpdates(c.updates);
        if (c.rules != nullptr) {
            const std::string rules = c.rules;
            // "raising" names a prepared chunk, and "text:" is cut off to leave plain Lua source,
            // so "text:error('broken')" becomes "error('broken')". Other text is used as the
            // chunk's bytes unchanged.
            bases_.sections[kRuleSection] = rules == "raising" ? Chunk("raising")
                                            : rules.rfind("text:", 0) == 0 ? rules.substr(5)
                                                                           : rules;
        }
        bases_.BuildChunkList();
        EXPECT_EQ(Create(), c.code);
        EXPECT_EQ(session_, nullptr);
        for (const std::string& line : c.logs) {
            EXPECT_TRUE(log.Contains(line)) << line;
        }
        // Checked inside the loop as well as in TearDown, so that a leak is reported with the row
        // that caused it.
        EXPECT_EQ(alloc_.live_blocks(), 0u) << alloc_.LeakReport();
    }
    vextest::LogCapture log;
    bases_.sections.clear();
    bases_.BuildChunkList();
    EXPECT_EQ(Create(), 29);
    for (const auto& line : log.lines()) {
        if (line.text == "No lua to open") {
            // Bases without Lua are logged at debug level, not as an error. The first row above
            // already requires that the line appears.
            EXPECT_EQ(line.level, VEX_LOG_DEBUG);
        }
    }
}

// Every allocation of one creation refused in turn, and all after it: the creation gives a code
// and never reaches the panic handler.
TEST_F(LuaSessionTest, RefusedAllocationsGiveCodesNeverAnAbort) {
    vextest::LogCapture quiet(VEX_LOG_QUIET);
    // One undisturbed creation, destroyed again, shows how many allocator calls there are to
    // refuse.
    ASSERT_EQ(Create(), 0);
    LuaSession::Destroy(session_);
    session_ = nullptr;
    const uint64_t calls = alloc_.alloc_calls() + alloc_.realloc_calls();
    ASSERT_GT(calls, 100u);
    // Refusing one call alone is mostly absorbed by Lua's emergency collection; refusing all
    // from one call on reaches every failure path.
    for (uint64_t n = 1; n <= 2 * (calls + 1); ++n) {
        // Two sweeps share the loop. With 150 calls, n from 1 to 151 refuses everything from call
        // n on, and n from 152 to 302 refuses the single calls 1 to 151. The extra step in each
        // sweep lies just past the counted calls.
        const uint64_t call = n <= calls + 1 ? n : n - (calls + 1);
        alloc_.ResetCounts();
        if (n <= calls + 1) {
            alloc_.FailFrom(call);
        } else {
            alloc_.FailNth(call);
        }
        const int code = Create();
        // Refusals end before the session is destroyed and before messages for a failed check are
        // built.
        alloc_.FailNone();
        // 0 is accepted because a refused call can be absorbed by a collection and a retry.
        EXPECT_TRUE(code == 0 || code == 3 || code == 16 || code == 29) << "call " << call << " gave " << code;
        LuaSession::Destroy(session_);
        session_ = nullptr;
        // An assertion that stops the test, so the first leak is reported with its call number and
        // later rounds do not pile onto it.
        ASSERT_EQ(alloc_.live_blocks(), 0u) << "call " << call << "\n" << alloc_.LeakReport();
    }
}

TEST_F(LuaSessionTest, ReadsTheRulesDomainList) {
    ASSERT_EQ(Create(), 0);
    // The output list is filled beforehand, so the failing rows can show that it is left
    // untouched.
    const LuaDomainList old = {{"old.example", "OLD.example"}};
    // A list entry holds norm_domain first and raw_domain second, and numbers are turned into
    // text. One incomplete entry rejects the whole answer: the row with 'b' keeps the old list
    // although its first entry is good. The string with a zero byte is built with length 3, as a
    // plain literal would end after x. The outer table with a raising __index still gives code 0
    // and an empty list, so that metamethod has no effect there.
    struct Case {
        const char* answer;  // Lua code setting domain_answer; null removes the function
        int code;
        LuaDomainList list;
    } cases[] = {
        {nullptr, 29, old},
        {"domain_answer = {}", 0, {}},
        {"domain_answer = 'text'", 29, old},
        {"domain_answer = {{raw_domain = 'A.example', norm_domain = 'a.example'}, {raw_domain = 'b'}}", 29, old},
        {"domain_answer = {{raw_domain = 12, norm_domain = 3.5}}", 0, {{"3.5", "12"}}},
        {"domain_answer = {{raw_domain = 'WWW.Example', norm_domain = 'www.example'}, "
         "{raw_domain = 'x\\0y', norm_domain = 'x'}}",
         0,
         {{"www.example", "WWW.Example"}, {"x", std::string("x\0y", 3)}}},
        {"domain_answer = setmetatable({}, {__index = function() error('boom') end, __len = function() return 2 end})"
         "; rawset(domain_answer, 5, 1)",
         0,
         {}},
        {"domain_answer = {setmetatable({}, {__index = function() error('boom') end})}", 29, old},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer != nullptr ? c.answer : "no function");
        vextest::LogCapture log;
        if (c.answer == nullptr) {
            // The function is saved under another name, so that it can be put back for the
            // following rows.
            ASSERT_EQ(RunLua(L(), "saved_get = GetDomainListForSGet; GetDomainListForSGet = nil"), "");
        } else {
            ASSERT_EQ(RunLua(L(), c.answer), "");
        }
        LuaDomainList list = old;
        // The stack height is compared after the call, so the exception path must leave the stack
        // balanced too.
        const int top = lua_gettop(L());
        int code = 0;
        // GetDomainListForSGet reports failure by throwing, so code stays 0 when it returns
        // normally.
        try {
            session_->GetDomainListForSGet(&list);
        } catch (const VEXErrorException& error) {
            code = error.code;
        }
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(list, c.list);
        EXPECT_EQ(lua_gettop(L()), top);
        if (c.answer == nullptr) {
            EXPECT_TRUE(log.Contains("LuaFunction: no function with name GetDomainListForSGet"));
            ASSERT_EQ(RunLua(L(), "GetDomainListForSGet = saved_get"), "");
        }
        // This row has an entry without norm_domain, and the log must say so.
        if (c.answer != nullptr && std::string(c.answer).find("{raw_domain = 'b'}") != std::string::npos) {
            EXPECT_TRUE(log.Contains("Apply broken table struct"));
        }
    }
}

// Rule code from the bases is hostile input: each of these ends with a code, never a crash.
TEST_F(LuaSessionTest, HostileRuleCodeGivesCodes) {
    ASSERT_EQ(Create(), 0);
    vextest::LogCapture quiet(VEX_LOG_QUIET);
    // The rows cover endless recursion and error values that are not text: a table, nil, and an
    // object whose own __tostring raises. The last one passes nil as self to a native function.
    struct Case {
        const char* code;
        int result;
    } cases[] = {
        {"local function f() return 1 + f() end f()", 29},
        {"error({})", 29},
        {"error(nil)", 29},
        {"error(setmetatable({}, {__tostring = function() error('again') end}))", 29},
        {"InterpreterAPI = nil; DNSPreprocessContext.DNSChecker_AddRBL(nil, 'x', 1)", 29},
    };
    for (const Case& c : cases) {
        const LuaChunkBuffer chunk{c.code, std::strlen(c.code)};
        EXPECT_EQ(AddBufferToLua(L(), chunk, "hostile"), c.result) << c.code;
        // A failed chunk must leave neither its function nor its error value on the stack.
        EXPECT_EQ(lua_gettop(L()), 0) << c.code;
    }
    // Memory running out while a rule grows a string.
    const char grow[] = "local s = 'x' while true do s = s .. s end";
    alloc_.ResetCounts();
    // The script never ends by itself; the refused allocations stop it long before the doubling
    // string could use up real memory.
    alloc_.FailFrom(40);
    // The length leaves out the terminating zero of the array.
    EXPECT_EQ(AddBufferToLua(L(), LuaChunkBuffer{grow, sizeof grow - 1}, "grow"), 29);
    alloc_.FailNone();
    // The state has to stay usable after running out of memory.
    EXPECT_EQ(EvalLua(L(), "1 + 1"), "2");
    EXPECT_EQ(CallWithObject(L(), "PreprocessDNS", nullptr, "DNSPreprocessContext"), 29);
}

TEST_F(LuaSessionTest, SessionFromUpdateChunksAlone) {
    const std::string rules = Chunk("rules");
    const LuaChunkBuffer chunks[] = {{rules.data(), rules.size()}};
    // This overload takes chunks without bases. rule_runs is then 1, not the 2 seen in the first
    // test, and the Database global is not published.
    ASSERT_EQ(CreateLuaSession(&session_, alloc_, chunks, 1), 0);
    EXPECT_EQ(EvalLua(L(), "rule_runs"), "1");
    EXPECT_EQ(EvalLua(L(), "Database"), "nil");
}

TEST(LuaModulesTest, OpenersReportFailuresInsteadOfAborting) {
    vextest::CountingAllocator alloc;
    vextest::LogCapture quiet(VEX_LOG_QUIET);
    LuaHolder holder(alloc);
    lua_State* L = holder.GetState();
    alloc.ResetCounts();
    // Refusals start once the holder has its state, so they strike the openers alone.
    alloc.FailAll();
    // The openers are called directly, with no protected call around them, so a Lua error escaping
    // from one would end the process. They return the number of results they left on the stack, 0
    // on failure.
    EXPECT_EQ(tolua_InterpreterAPI_open(L), 0);
    EXPECT_EQ(tolua_iputils_open(L), 0);
    alloc.FailNone();
    EXPECT_EQ(lua_gettop(L), 0);
    // The same state opens both modules once memory is back, so the failed attempts did no lasting
    // harm.
    EXPECT_EQ(tolua_InterpreterAPI_open(L), 1);
    EXPECT_EQ(luaopen_DNSPreprocessContext(L), 1);
}

}  // namespace

namespace {

// The session supplies what Debian's Lua build leaves out; a changed build shows up here.
TEST(LuaBuildTest, CompatibilityFunctionsOfTheDebianBuild) {
    // A plain state with the standard libraries, made without the session code, so the values
    // below describe the Lua library itself.
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    struct Case {
        const char* expression;
        const char* value;
    } cases[] = {
        {"type(math.pow)", "function"},
        {"type(math.ldexp)", "function"},
        {"type(math.cosh)", "function"},
        {"type(unpack)", "nil"},
        {"type(loadstring)", "nil"},
        {"type(table.maxn)", "nil"},
        {"type(setfenv)", "nil"},
        {"_VERSION", "Lua 5.3"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EvalLua(L, c.expression), c.value) << c.expression;
    }
    lua_close(L);
}

}  // namespace
