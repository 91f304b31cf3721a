// The methods of InterpreterAPI as the rules call them: each reaches its own operation, with the
// conversions, defaults and errors of the wrapper convention.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "binding_fixture.h"
#include "lua_calls.h"
#include "spy_api.h"

namespace bindingtest {
namespace {

// Runs scripts against a spy that records which operation each call reached and with what
// arguments, exposed to Lua as the global ctx.
class InterpreterAPIMethodsTest : public BindingTest {
protected:
    void SetUp() override {
        BindingTest::SetUp();
        // The cast passes the address of the InterpreterAPI base, matching the type name given
        // beside it.
        SetGlobal("ctx", static_cast<InterpreterAPI*>(&spy_), "InterpreterAPI");
    }
    SpyAPI spy_;
};

// Puts one call per method in a single script and expects the i-th recorded call to carry order i.
// Two methods bound to each other's operations would therefore fail at both positions.
TEST_F(InterpreterAPIMethodsTest, EveryMethodReachesItsOwnOperation) {
    std::string script;
    for (const std::string& call : AllLuaCalls()) {
        script += call + "\n";
    }
    ASSERT_EQ(Run(script), "");
    std::set<int> reached;
    for (size_t i = 0; i < spy_.calls.size(); ++i) {
        EXPECT_EQ(spy_.calls[i].order, static_cast<int>(i)) << spy_.calls[i].text;
        reached.insert(spy_.calls[i].order);
    }
    // Needed besides the loop, which checks nothing when no calls were recorded: the number of
    // distinct operations shows that none was left out.
    EXPECT_EQ(reached.size(), kInterpreterAPIOperationCount);
}

TEST_F(InterpreterAPIMethodsTest, ConversionsDefaultsAndErrors) {
    // The length is explicit because the text holds a zero byte: without it the string would end
    // after the 4 characters "A: 1" instead of having 6.
    spy_.texts[13] = std::string("A: 1\0B", 6);  // GetHeadersRAW
    // Numbers come back to Lua as floats, hence "0.0", and "-1.06.0" is "-1.0" joined to "6.0".
    // Arguments are converted on the way in: 2.9 arrives as 2, -1 as 4294967295, which is 2^32 -
    // 1, and a string with a zero byte is cut there. A null call means the wrapper must fail, or
    // read a constant, without reaching any operation.
    struct Case {
        const char* code;   // a Lua expression
        const char* value;  // tostring of its value, or the start of the error
        const char* call;   // what the operation saw, when it is called
    } cases[] = {
        {"tostring(ctx:GetRate())", "0.0", "GetRate()"},
        {"ctx:GetRegister(-1)", "0.0", "GetRegister(4294967295)"},
        {"ctx:SetRate('12')", "true", "SetRate(12)"},
        {"ctx:SetRate(2.9)", "true", "SetRate(2)"},
        {"ctx:SetRate(nil)", "error: error in function 'SetRate'.", nullptr},
        {"ctx:SendToCloud(nil)", "error: error in function 'SendToCloud'.", nullptr},
        {"ctx:SetRate(1, 2)", "error: error in function 'SetRate'.", nullptr},
        {"ctx.GetRate()", "error: error in function 'GetRate'.\n     argument #1", nullptr},
        {"ctx:MatchAtLeastShingles(1, 2)", "error: error in function 'MatchAtLeastShingles'.", nullptr},
        {"ctx.MatchAtLeastShingles(1, 2, true)",
         "error: error in function 'MatchAtLeastShingles'.\n     argument #1", nullptr},
        {"InterpreterAPI.GetRate(nil)", "error: invalid 'self' in function 'GetRate'", nullptr},
        {"select('#', ctx:CallFilter())", "2", "CallFilter(false)"},
        {"select(2, ctx:CallFilter(true))", "true", "CallFilter(true)"},
        {"ctx:SendToCloud()", "0.0", "SendToCloud(0)"},
        {"ctx:PQMMakeShinglesFromMIME()", "0.0", "PQMMakeShinglesFromMIME(0)"},
        {"select('#', ctx:MsgUrlsIteratorStart())", "0", "MsgUrlsIteratorStart(true)"},
        {"select('#', ctx:MsgUrlsIteratorStart(false))", "0", "MsgUrlsIteratorStart(false)"},
        {"ctx:SetAttribute('a\\0b', 'v')", "true", "SetAttribute(a,v)"},
        {"ctx:SetAttribute(12, nil)", "true", "SetAttribute(12,null)"},
        {"ctx.MSG_PARTS_ITERATOR_TYPE_CF_RESULT", "4.0", nullptr},
        {"InterpreterAPI.MSG_PARTS_ITERATOR_TYPE_ATTACHMENT", "5.0", nullptr},
        {"SPF_RESULT_PASS", "1.0", nullptr},
        {"SPF_RESULT_INVALID .. SPF_RESULT_PERMERROR", "-1.06.0", nullptr},
        {"select('#', ctx:GetHeadersRAW(0))", "2", "GetHeadersRAW(0)"},
        {"#ctx:GetHeadersRAW(0) .. ',' .. select(2, ctx:GetHeadersRAW(0))", "6,6.0", "GetHeadersRAW(0)"},
        {"ctx:GetEpilogRAW(7)", "nil", "GetEpilogRAW(7)"},
        {"select(2, ctx:GetEpilogRAW(7))", "7.0", "GetEpilogRAW(7)"},
        {"ctx:GetHeaders(0)", "nil", "GetHeaders(0)"},
    };
    for (const Case& c : cases) {
        // Cleared for each row, so that Last() cannot return the call of an earlier row when this
        // one reaches no operation.
        spy_.calls.clear();
        const std::string got = Eval(c.code);
        // Only the start is compared, because error messages go on with details that the table
        // leaves out.
        EXPECT_EQ(got.substr(0, std::string(c.value).size()), c.value) << c.code << " gave " << got;
        EXPECT_EQ(spy_.Last(), c.call ? c.call : "") << c.code;
    }
}

// Reads the result through the C API with its length, since a comparison as a C string would stop
// at the zero byte.
TEST_F(InterpreterAPIMethodsTest, HeadersRawKeepsZeroBytes) {
    spy_.texts[13] = std::string("A: 1\0B", 6);
    ASSERT_EQ(Run("data, size = ctx:GetHeadersRAW(0)"), "");
    lua_getglobal(L, "data");
    size_t length = 0;
    const char* bytes = lua_tolstring(L, -1, &length);
    EXPECT_EQ(std::string(bytes, length), std::string("A: 1\0B", 6));
    // Popped only after the comparison, because the bytes belong to the Lua string and are sure to
    // stay valid only while it is on the stack.
    lua_pop(L, 1);
    // The size is pushed as a float, like the other numbers the wrappers return, although it
    // counts bytes.
    EXPECT_EQ(Eval("math.type(size)"), "float");
}

// Only a result handed out in this check is read back as a filtration result.
TEST_F(InterpreterAPIMethodsTest, CategoryIdsComeOnlyFromResultsOfThisCheck) {
    ASSERT_EQ(Run("result = ctx:GetMsgPartCFResult(0)"), "");
    EXPECT_EQ(Eval("type(result)"), "userdata");
    ASSERT_EQ(Run("ctx:GetCategoryIDFromMsgPartData(result, 1)"), "");
    EXPECT_EQ(spy_.Last(), "GetCategoryIDFromMsgPartData(ptr,1)");
    // Objects of other classes and nil are accepted but reach the operation as null. The number 0
    // is the exception: it is refused as an argument, so the operation is not called and the
    // checks after the continue do not apply.
    for (const char* other : {"ctx", "0", "nil", "ctx:GetReceivedIterator()"}) {
        const std::string code = std::string("ctx:GetCategoryIDFromMsgPartData(") + other + ", 1)";
        const std::string got = Run(code);
        if (std::string(other) == "0") {
            EXPECT_NE(got.find("error in function 'GetCategoryIDFromMsgPartData'"), std::string::npos);
            continue;
        }
        EXPECT_EQ(got, "") << code;
        EXPECT_EQ(spy_.Last(), "GetCategoryIDFromMsgPartData(null,1)") << code;
    }
    // Starts another check and sets ctx again, but not result, so the value handed out earlier
    // must now arrive as null where it arrived as a pointer before.
    NextCheck();
    SetGlobal("ctx", static_cast<InterpreterAPI*>(&spy_), "InterpreterAPI");
    ASSERT_EQ(Run("ctx:GetCategoryIDFromMsgPartData(result, 1)"), "");
    EXPECT_EQ(spy_.Last(), "GetCategoryIDFromMsgPartData(null,1)");
}

}  // namespace
}  // namespace bindingtest
