/*
 * Tests what opening the InterpreterAPI module leaves in a Lua state: the globals and class
 * tables, the inheritance and const rules between declared types, and the repair of classes a
 * script has damaged. The module may be opened repeatedly on one state, and each opening must
 * bring back the same setup. The last test needs no session and pins the order of the operation
 * names.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "InterpreterAPI.h"
#include "LuaSession.h"
#include "lua_modules.h"
#include "test_bases.h"
#include "testing/engine/counting_allocator.h"
#include "tolua/tolua.h"

using namespace enginetest;

namespace {

class InterpreterAPIModuleTest : public LuaSessionTest {};

TEST_F(InterpreterAPIModuleTest, OpeningSetsUpTheFrameEveryTime) {
    for (int opening = 0; opening < 2; ++opening) {
        // Spoils a function, a constant and a table before each opening, so the checks below pass
        // only if opening sets them again. In the second round this damages a frame that was
        // already complete.
        ASSERT_EQ(RunLua(L, "os.execute = print ARRAY_FIRST_INDEX = 0 mime = nil"), "");
        ASSERT_EQ(tolua_InterpreterAPI_open(L), 1);
        // Opening must leave the Lua stack empty, whatever number it returns.
        ASSERT_EQ(lua_gettop(L), 0);
        struct Case {
            const char* expression;
            const char* value;
        } cases[] = {
            {"ARRAY_FIRST_INDEX", "1"},
            {"os.execute or os.exit or os.remove or os.rename or os.setlocale or os.tmpname", "nil"},
            {"type(mime.attachments) .. type(mime.files)", "functionfunction"},
            {"type(InterpreterAPI) .. type(VEXHeaders) .. type(ShinglesArr) .. type(MimeParser)", "tabletabletabletable"},
            {"type(uspoofing.Checks) .. type(uspoofing.Checker)", "tabletable"},
            {"type(mime.Stream) .. type(mime.Attachment) .. type(mime.File) .. type(mime.Archive)",
             "tabletabletabletable"},
            {"type(Features.IHtmlFeaturesReader) .. type(Features.HtmlInvisibleTextIterator)", "tabletable"},
            {"type(MimeEntity.ReceivedIterator)", "table"},
            {"getmetatable(_G) ~= nil", "true"},
            {"Features.HtmlTagIterator == Features.HtmlTagIterator", "true"},
        };
        // The row that joins six os functions with "or" is nil only when all six are gone; one
        // left over would be returned instead.
        for (const Case& c : cases) {
            EXPECT_EQ(EvalLua(L, c.expression), c.value) << c.expression;
        }
    }
    // Globals still work as plain globals in a table that reads variables.
    EXPECT_EQ(RunLua(L, "new_global = 5 assert(new_global == 5) assert(undefined_global == nil)"), "");
}

// Attachments come out as const objects, and members that take the const variant accept them.
TEST_F(InterpreterAPIModuleTest, ConstAndBaseVariantsOfTheDeclaredTypes) {
    ASSERT_EQ(tolua_InterpreterAPI_open(L), 1);
    // Only the addresses of these integers matter: the type checks go by the name given at the
    // push, so no real attachment or stream is needed.
    static int attachment = 0;
    static int stream = 0;
    tolua::push_usertype(L, &attachment, "const Attachment");
    lua_setglobal(L, "attachment");
    tolua::push_usertype(L, &stream, "Stream");
    lua_setglobal(L, "stream");
    // The comma operator pushes the global first, so index -1 in the check is the attachment. A
    // const Attachment passes as a const Stream and as a const INonCopyable, but not as a type
    // without const.
    EXPECT_TRUE((lua_getglobal(L, "attachment"), tolua::is_usertype(L, -1, "const Stream")));
    EXPECT_FALSE(tolua::is_usertype(L, -1, "Attachment"));
    EXPECT_FALSE(tolua::is_usertype(L, -1, "Stream"));
    EXPECT_TRUE(tolua::is_usertype(L, -1, "const INonCopyable"));
    lua_getglobal(L, "stream");
    EXPECT_TRUE(tolua::is_usertype(L, -1, "INonCopyable"));
    // The top of the stack is now the stream. Inheritance works upwards only, so a Stream is not
    // an Attachment.
    EXPECT_FALSE(tolua::is_usertype(L, -1, "Attachment"));
    lua_settop(L, 0);
}

// A check's rules may clobber the classes; the next opening puts them back.
TEST_F(InterpreterAPIModuleTest, ReopeningRestoresClobberedClasses) {
    ASSERT_EQ(tolua_InterpreterAPI_open(L), 1);
    // Damages the module in different ways: classes and a function are removed, and Attachment
    // loses its metatable, which is its link to the base class Stream.
    ASSERT_EQ(RunLua(L, "InterpreterAPI = nil mime.Archive = nil setmetatable(mime.Attachment, nil) "
                        "mime.attachments = nil"),
              "");
    ASSERT_EQ(tolua_InterpreterAPI_open(L), 1);
    EXPECT_EQ(EvalLua(L, "type(InterpreterAPI) .. type(mime.Archive) .. type(mime.attachments)"),
              "tabletablefunction");
    EXPECT_EQ(EvalLua(L, "getmetatable(mime.Attachment) == mime.Stream"), "true");
    static int attachment = 0;
    tolua::push_usertype(L, &attachment, "Attachment");
    // Shows that the restored link works for type checks as well: an Attachment without const is
    // accepted as a const Stream.
    EXPECT_TRUE(tolua::is_usertype(L, -1, "const Stream"));
    EXPECT_TRUE(tolua::is_usertype(L, -1, "INonCopyable"));
    lua_settop(L, 0);
}

// Positions count from 0, so index 104 is the last of 105 names. An operation inserted or moved
// ahead of a pinned index makes its comparison fail.
TEST(InterpreterAPIOperations, TheListHoldsTheOperationsInOrder) {
    EXPECT_EQ(kInterpreterAPIOperationCount, 105u);
    EXPECT_STREQ(kInterpreterAPIOperationNames[0], "SetAttribute");
    EXPECT_STREQ(kInterpreterAPIOperationNames[46], "GetReceivedIterator");
    EXPECT_STREQ(kInterpreterAPIOperationNames[93], "AddExecutedRule");
    EXPECT_STREQ(kInterpreterAPIOperationNames[104], "SetOutQuarantineContext");
    // A set drops duplicates, so a size of 105 proves that no name occurs twice.
    std::set<std::string> names(std::begin(kInterpreterAPIOperationNames), std::end(kInterpreterAPIOperationNames));
    EXPECT_EQ(names.size(), 105u);
}

}  // namespace
