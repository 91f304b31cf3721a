/*
 * Keeps one tolua scope open around each test, with the module opened before the scope and the
 * scope ended while the Lua state still exists. NextCheck swaps that scope for a new one on the
 * same state, so script globals carry over.
 */
#include "binding_fixture.h"

#include "lua_modules.h"

namespace bindingtest {

void BindingTest::SetUp() {
    enginetest::LuaSessionTest::SetUp();
    ASSERT_EQ(tolua_InterpreterAPI_open(L), 1);
    ASSERT_EQ(tolua::begin_scope_protected(L), LUA_OK);
    in_scope_ = true;
}

void BindingTest::TearDown() {
    // An assertion that fails in SetUp leaves the flag false, and TearDown still runs then.
    if (in_scope_) {
        EXPECT_EQ(tolua::end_scope_protected(L), LUA_OK);
    }
    lua_gc(L, LUA_GCCOLLECT, 0);
    enginetest::LuaSessionTest::TearDown();
}

void BindingTest::NextCheck() {
    ASSERT_EQ(tolua::end_scope_protected(L), LUA_OK);
    lua_gc(L, LUA_GCCOLLECT, 0);
    ASSERT_EQ(tolua_InterpreterAPI_open(L), 1);
    ASSERT_EQ(tolua::begin_scope_protected(L), LUA_OK);
}

void BindingTest::SetGlobal(const char* name, const void* object, const char* type) {
    // The cast drops const because the push takes a plain pointer; constness travels in the type
    // name, as in "const Attachment".
    tolua::push_usertype(L, const_cast<void*>(object), type);
    lua_setglobal(L, name);
}

}  // namespace bindingtest
