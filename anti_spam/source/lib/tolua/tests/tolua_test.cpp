/*
 * Exercises the binding layer through real Lua states: native test types are registered for each
 * fixture test, then short scripts use them and the results, error texts and object lifetimes are
 * compared. The fixture gives Lua a counting allocator that also holds the probes made natively,
 * so TearDown can check that closing the state left no block behind. The global allocator pointer
 * is set before the state exists and cleared after it closes, because a collector uses it during
 * the close. The last test needs no bindings and checks CallLua on fresh states.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "DIdavo/VEXAllocator.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "tolua/call.h"
#include "tolua/tolua.h"
#include "tolua/wrap.h"

namespace {

// Used by NativeProbe and CollectProbe, which as plain functions cannot reach the fixture; valid
// from SetUp until lua_close has finished in TearDown.
vextest::CountingAllocator* g_alloc = nullptr;
int g_rec_destroyed = 0;

struct Rec {
    int a = 0;
    int b = 0;
    ~Rec() { ++g_rec_destroyed; }
};

struct Pair {
    Rec inner;
    int tag = 0;
};

struct Probe {
    int value = 0;
    int Add(int a, int b) { return a + b; }
    const char* Echo(const char* text) { return text; }
    double Half(double x, int divisor) { return x / divisor; }
    // The pointer parameter is both an argument and an extra result: Bump(5) returns true and then
    // 6.
    bool Bump(int* counter) {
        ++*counter;
        return true;
    }
    // Null stands for a nil argument. The const parameter also takes a const object, which Poke
    // refuses.
    int ValueOf(const Probe* other) const { return other != nullptr ? other->value : -1; }
    int Poke(Probe* other) { return other != nullptr ? ++other->value : -1; }
    const Probe* AsConst() { return this; }
    Probe* Me() { return this; }
    unsigned Wrap(unsigned value) { return value; }
    // A nil argument arrives as null, and the replaced text comes back as the second result.
    bool Swap(const char** text) {
        *text = *text != nullptr ? "swapped" : "was nil";
        return true;
    }
    // The zero byte in the middle shows whether the length is used: measured as a C string the
    // result would be 1 long, not 3.
    const char* Bytes(size_t* length) {
        *length = 3;
        return "a\0b";
    }
    void Throw() { throw std::runtime_error("boom"); }
    // Leaves by exception while a local with a destructor is alive; the script sees the bare text
    // "timeout" instead of the text that Throw gives.
    void Expire() {
        std::string held(200, 'x');
        throw tolua::Timeout{};
    }
    Rec MakeRec(int a) { return Rec{a, a * 2}; }
    Pair MakePair(int a) { return Pair{Rec{a, 0}, a}; }
};

struct Derived : Probe {};

Probe g_probe;
Derived g_derived;

const char* IdentProbe(const Probe*) { return "probe"; }
const char* IdentRec(const Rec*) { return "rec"; }
// Takes its block from the counting allocator and builds the object in it; CollectProbe undoes
// this in reverse, destructor first and then VEXFree. Until a script takes ownership, Lua has just
// a view of it.
Probe* NativeProbe() {
    void* block = VEXMalloc(*g_alloc, sizeof(Probe));
    return new (block) Probe{};
}
Probe* View() { return &g_probe; }
Probe g_const_probe;
const Probe* ConstView() { return &g_const_probe; }
Derived* DerivedView() { return &g_derived; }

}  // namespace

VEX_TOLUA_TYPE(Probe, "Probe");
VEX_TOLUA_TYPE(Derived, "Derived");
VEX_TOLUA_TYPE(Rec, "Rec");
VEX_TOLUA_TYPE(Pair, "Pair");

namespace {

// The object is read from the box, so the box must still hold its pointer when a collector runs.
int CollectProbe(lua_State* L) {
    auto* probe = static_cast<Probe*>(tolua::to_object(L, 1));
    probe->~Probe();
    VEXFree(*g_alloc, probe);
    return 0;
}

// The type names are declared up front because looking up an undeclared one raises. Each
// beginmodule leaves its table on the stack as the target of the calls that follow, up to the
// matching endmodule.
int RegisterProbe(lua_State* L) {
    using namespace tolua;
    open(L);
    usertype(L, "Probe");
    usertype(L, "Derived");
    usertype(L, "Rec");
    usertype(L, "Pair");
    module(L, nullptr, true);
    beginmodule(L, nullptr);
    cclass(L, "Probe", "Probe", nullptr, CollectProbe);
    beginmodule(L, "Probe");
    function(L, "Add", method<&Probe::Add, "Add">::fn);
    function(L, "Echo", method<&Probe::Echo, "Echo">::fn);
    // The extra template argument is the default of the last parameter: Half(5) divides by 2 and
    // gives 2.5.
    function(L, "Half", method<&Probe::Half, "Half", 2>::fn);
    function(L, "Bump", method<&Probe::Bump, "Bump">::fn);
    function(L, "ValueOf", method<&Probe::ValueOf, "ValueOf">::fn);
    function(L, "Poke", method<&Probe::Poke, "Poke">::fn);
    function(L, "AsConst", method<&Probe::AsConst, "AsConst">::fn);
    function(L, "Me", method<&Probe::Me, "Me">::fn);
    function(L, "Bytes", method<&Probe::Bytes, "Bytes", 0>::fn);
    function(L, "Wrap", method<&Probe::Wrap, "Wrap">::fn);
    function(L, "Swap", method<&Probe::Swap, "Swap">::fn);
    // With no setter, assigning to p.EIGHT raises an invalid assignment error.
    variable(L, "EIGHT", value_getter<8>, nullptr);
    function(L, "Throw", method<&Probe::Throw, "Throw">::fn);
    function(L, "Expire", method<&Probe::Expire, "Expire">::fn);
    function(L, "MakeRec", method<&Probe::MakeRec, "MakeRec">::fn);
    function(L, "MakePair", method<&Probe::MakePair, "MakePair">::fn);
    constant(L, "SEVEN", 7);
    field<&Probe::value, "value">::add(L);
    endmodule(L);
    // Without a collector of its own, a Derived that Lua takes over is freed by the one found on
    // Probe.
    cclass(L, "Derived", "Derived", "Probe", nullptr);
    cclass(L, "Rec", "Rec", nullptr, collect_copy<Rec>);
    cclass(L, "Pair", "Pair", nullptr, collect_copy<Pair>);
    beginmodule(L, "Pair");
    field<&Pair::inner, "inner">::add(L);
    endmodule(L);
    beginmodule(L, "Rec");
    field<&Rec::a, "a">::add(L);
    endmodule(L);
    // The overloads differ in the class they accept; when neither fits, the error names the type
    // of the first.
    function(L, "ident", overload<method<&IdentProbe, "ident">, method<&IdentRec, "ident">>::fn);
    function(L, "native_probe", method<&NativeProbe, "native_probe">::fn);
    function(L, "view", method<&View, "view">::fn);
    function(L, "const_view", method<&ConstView, "const_view">::fn);
    function(L, "derived_view", method<&DerivedView, "derived_view">::fn);
    endmodule(L);
    return 0;
}

// Follows Lua's allocator contract: size zero frees and returns null, a null block asks for a new
// one, and anything else resizes. The old size is not needed.
void* Alloc(void* ud, void* block, size_t, size_t size) {
    auto* alloc = static_cast<const VEXAllocator*>(ud);
    if (size == 0) {
        VEXFree(alloc, block);
        return nullptr;
    }
    return block != nullptr ? VEXRealloc(alloc, block, size) : VEXMalloc(alloc, size);
}

class ToluaTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_alloc = &alloc_;
        L = lua_newstate(Alloc, const_cast<VEXAllocator*>(alloc_.get()));
        luaL_openlibs(L);
        ASSERT_EQ(tolua::protected_run(L, RegisterProbe, nullptr), LUA_OK) << lua_tostring(L, -1);
        // Pushed as a view outside a scope: Lua does not own probe_, which has to outlive the
        // state. TearDown closes the state before the members are destroyed.
        tolua::push_usertype(L, &probe_, "Probe");
        lua_setglobal(L, "p");
    }
    void TearDown() override {
        // Closing runs the outstanding finalizers, so the blocks can be counted only afterwards.
        lua_close(L);
        EXPECT_EQ(alloc_.live_blocks(), 0u) << alloc_.LeakReport();
        g_alloc = nullptr;
    }

    // Runs code; gives "" on success, else the error text.
    std::string Run(const std::string& code) {
        if (luaL_loadstring(L, code.c_str()) != LUA_OK || lua_pcall(L, 0, 0, 0) != LUA_OK) {
            std::string message = lua_tostring(L, -1) != nullptr ? lua_tostring(L, -1) : "?";
            lua_pop(L, 1);
            return message;
        }
        return "";
    }
    std::string Eval(const std::string& expression) {
        // tostring gives text to compare and uses just the first of several values. The bindings
        // return numbers as floats, hence "3.0" and not "3".
        std::string error = Run("result = tostring(" + expression + ")");
        if (!error.empty()) {
            return "error: " + error;
        }
        lua_getglobal(L, "result");
        std::string value = lua_tostring(L, -1);
        lua_pop(L, 1);
        return value;
    }

    vextest::CountingAllocator alloc_;
    Probe probe_;
    lua_State* L = nullptr;
};

}  // namespace

// Fractions are cut toward zero: 2.9 and -1.9 become 2 and -1, which add up to 1. Unsigned
// parameters wrap modulo 2^32, so -1 becomes 4294967295 and 2^63 + 2^12 keeps just 4096, while NaN
// gives 0.
TEST_F(ToluaTest, CallsConvertArgumentsAndResults) {
    struct Case {
        const char* expression;
        const char* value;
    } cases[] = {
        {"p:Add(1, 2)", "3.0"},
        {"p:Add('12', 1)", "13.0"},
        {"p:Add(2.9, -1.9)", "1.0"},
        {"p:Echo(12)", "12"},
        {"p:Echo(nil)", "nil"},
        {"p:Half(5)", "2.5"},
        {"p:Half(9, 3)", "3.0"},
        {"select(2, p:Bump(5))", "6.0"},
        {"p:Me() == p", "true"},
        {"rawequal(p:Me(), p:Me())", "true"},
        {"p:ValueOf(p:AsConst())", "0.0"},
        {"p:ValueOf(const_view())", "0.0"},
        {"const_view():ValueOf(p)", "0.0"},
        {"p:ValueOf(nil)", "-1.0"},
        {"p:ValueOf(derived_view())", "0.0"},
        {"#p:Bytes()", "3"},
        {"p:Bytes() == 'a\\0b'", "true"},
        {"select(2, p:Bytes())", "3.0"},
        {"Probe.SEVEN", "7.0"},
        {"p.EIGHT", "8.0"},
        {"p:Wrap(-1)", "4294967295.0"},
        {"p:Wrap(2^32 + 5.9)", "5.0"},
        {"p:Wrap(2^63 + 2^12)", "4096.0"},
        {"p:Wrap(0/0)", "0.0"},
        {"select(2, p:Swap('x'))", "swapped"},
        {"select(2, p:Swap(nil))", "was nil"},
        {"derived_view():Add(1, 1)", "2.0"},
        {"ident(p)", "probe"},
        {"ident(p:MakeRec(1))", "rec"},
        {"p:MakeRec(4).a", "4.0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Eval(c.expression), c.value) << c.expression;
    }
}

// The texts the rules see when a call is refused: the member's own name, and a second line with
// the argument position, the type found and the type expected.
TEST_F(ToluaTest, RefusedCallsRaiseTheConventionTexts) {
    // In a colon call self is argument 1, so the first written argument is reported as #2. Nil
    // passes the type check of an object, which is why Probe.Add(nil, 1, 2) fails later, with the
    // invalid self text.
    struct Case {
        const char* code;
        const char* error;
    } cases[] = {
        {"p:Add(1, 2, 3)", "error in function 'Add'.\n     argument #4 is 'number'; '[no object]' expected.\n"},
        {"p:Add('x', 1)", "error in function 'Add'.\n     argument #2 is 'string'; 'number' expected.\n"},
        {"p:Add(1)", "error in function 'Add'.\n     argument #3 is '[no object]'; 'number' expected.\n"},
        {"p:Half(4, nil)", "error in function 'Half'.\n     argument #3 is 'nil'; 'number' expected.\n"},
        {"p.Add(1, 2)", "error in function 'Add'.\n     argument #1 is 'number'; 'Probe' expected.\n"},
        {"p.Me()", "error in function 'Me'.\n     argument #1 is '[no object]'; 'Probe' expected.\n"},
        {"p:Poke(const_view())", "error in function 'Poke'.\n     argument #2 is 'const Probe'; 'Probe' expected.\n"},
        {"const_view():Poke(p)", "error in function 'Poke'.\n     argument #1 is 'const Probe'; 'Probe' expected.\n"},
        {"p:Echo({})", "error in function 'Echo'.\n     argument #2 is 'table'; 'string' expected.\n"},
        {"p:Poke(Probe)", "error in function 'Poke'.\n     argument #2 is 'class Probe'; 'Probe' expected.\n"},
        {"ident(1)", "error in function 'ident'.\n     argument #1 is 'number'; 'const Probe' expected.\n"},
        {"Probe.Add(nil, 1, 2)", "invalid 'self' in function 'Add'"},
        {"p:Throw()", "unexpected exception in function 'Throw'"},
        {"p:Expire()", "timeout"},
        {"p.value = 'x'", "invalid type in variable assignment.\n     value is 'string'; 'number' expected.\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Run(c.code), c.error) << c.code;
    }
    EXPECT_EQ(Run("p.value = 41; assert(p:ValueOf(p) == 41)"), "");
    EXPECT_EQ(probe_.value, 41);
}

TEST_F(ToluaTest, OwnedObjectsAreFreedByTheirCollector) {
    g_rec_destroyed = 0;
    // Two full collections: the first runs the finalizers, the second releases the userdata they
    // kept alive.
    ASSERT_EQ(Run("for i = 1, 100 do local r = p:MakeRec(i) end collectgarbage() collectgarbage()"), "");
    EXPECT_EQ(g_rec_destroyed, 100 + 100);  // each temporary in MakeRec, then each copy

    const size_t before = alloc_.live_blocks();
    // takeownership returns true, and with n cleared the probe has no reference left, so the next
    // collections have to return its block.
    ASSERT_EQ(Run("local n = native_probe() owned = tolua.takeownership(n) n = nil"), "");
    EXPECT_EQ(Eval("owned"), "true");
    ASSERT_EQ(Run("collectgarbage() collectgarbage()"), "");
    // At most, not equal: the collections may also release blocks that were live for other
    // reasons.
    EXPECT_LE(alloc_.live_blocks(), before);
    // Scripts can reach the accessors and collectors through the class tables; moved onto a
    // foreign object they refuse it instead of reading or freeing the wrong memory.
    EXPECT_EQ(Run("local inner = p:MakePair(3).inner assert(tolua.takeownership(inner) == false)"), "");
    EXPECT_EQ(Run("local get = Rec['.get'].a return get(p)"), "invalid 'self' in accessing variable 'a'");
    EXPECT_EQ(Run("Probe['.collector'] = Rec['.collector'] local v = view() tolua.takeownership(v) v = nil "
                  "collectgarbage() collectgarbage()"),
              "");
    EXPECT_EQ(g_probe.value, 0);
    // The collector reached through the metatable: by hand it frees once; on other values it
    // does nothing.
    EXPECT_EQ(Run("local r = p:MakeRec(1) local gc = getmetatable(r).__gc gc(r) gc(r) gc({}) gc(io.stdout) "
                  "assert(tolua.takeownership(io.stdout) == false) return r.a"),
              "invalid 'self' in accessing variable 'a'");
    // A view into a copy Lua owns keeps the copy alive.
    EXPECT_EQ(Run("local inner = p:MakePair(9).inner collectgarbage() collectgarbage() assert(inner.a == 9)"), "");
    // A view has no collector entry: collecting it leaves the native object alone.
    ASSERT_EQ(Run("local v = view() v = nil collectgarbage()"), "");
    EXPECT_EQ(g_probe.value, 0);
}

TEST_F(ToluaTest, ViewsEndWithTheirScope) {
    // The view is first pushed inside the scope, so end_scope cuts its pointer while the script
    // still holds the userdata in a global.
    tolua::begin_scope(L);
    ASSERT_EQ(Run("kept = view(); kept_value = kept.value"), "");
    tolua::end_scope(L);
    EXPECT_EQ(Run("kept:Add(1, 2)"), "invalid 'self' in function 'Add'");
    EXPECT_EQ(Run("return kept.value"), "invalid 'self' in accessing variable 'value'");

    // The same address now holds another kind of object: it gets its own userdata and type.
    alignas(16) static unsigned char place[sizeof(Probe) + sizeof(Rec)];
    tolua::begin_scope(L);
    // A push stores the address without reading the object, so no Probe has to be built there.
    tolua::push_usertype(L, place, "Probe");
    lua_setglobal(L, "first");
    tolua::end_scope(L);
    tolua::begin_scope(L);
    Rec* rec = new (place) Rec{5, 6};
    tolua::push_usertype(L, rec, "Rec");
    lua_setglobal(L, "second");
    EXPECT_EQ(Eval("rawequal(first, second)"), "false");
    EXPECT_EQ(Eval("second.a"), "5.0");
    tolua::end_scope(L);
    rec->~Rec();
    // Objects pushed outside a scope stay valid.
    EXPECT_EQ(Eval("p:Add(2, 2)"), "4.0");
}

TEST_F(ToluaTest, OneViewCanEndBeforeItsScope) {
    // early_const is the same userdata as early: both variants share one cache, and a plain object
    // already counts as const.
    ASSERT_EQ(Run("early = view(); early_const = early:AsConst(); other = derived_view(); "
                  "owned = native_probe(); assert(tolua.takeownership(owned))"),
              "");
    lua_getglobal(L, "owned");
    void* owned = tolua::to_object(L, -1);
    lua_pop(L, 1);
    // Just the first of the three calls ends a view: the second object is owned by Lua and the
    // third pointer is null.
    tolua::end_view(L, &g_probe, "Probe");
    tolua::end_view(L, owned, "Probe");
    tolua::end_view(L, nullptr, "Probe");
    EXPECT_EQ(Run("early:Add(1, 2)"), "invalid 'self' in function 'Add'");
    EXPECT_EQ(Run("early_const:ValueOf(p)"), "invalid 'self' in function 'ValueOf'");
    // Only that object's view ended: a fresh view of it and every other object still work.
    EXPECT_EQ(Eval("rawequal(early, view())"), "false");
    EXPECT_EQ(Eval("view():Add(2, 3)"), "5.0");
    EXPECT_EQ(Eval("other:Add(1, 1)"), "2.0");
    EXPECT_EQ(Eval("owned:Add(1, 1)"), "2.0");
    // end_view has to leave the stack as it found it, also when it ends nothing.
    EXPECT_EQ(lua_gettop(L), 0);
}

// The value below the function shows that CallLua leaves the rest of the stack alone. Success ends
// with 1 + 2 values, failure with 1 + 1, and the error object keeps its own type even when it is a
// table or a number.
TEST(CallLua, LogsTheTracebackAndLeavesOnlyTheErrorOrTheResults) {
    struct Case {
        const char* body;  // of a function called with the argument 7 and two results
        int status;
        int left_type;        // on top afterwards
        const char* logged;   // in the one logged line; null when nothing is logged
    } const cases[] = {
        {"return ..., 'two'", LUA_OK, LUA_TSTRING, nullptr},
        {"pcall(error, 'caught inside') return 1, 2", LUA_OK, LUA_TNUMBER, nullptr},
        {"local function inner() error('deep fault') end inner()", LUA_ERRRUN, LUA_TSTRING,
         "chunk\"]:1: deep fault\nstack traceback:\n\t[C]: in function 'error'\n\t[string \"chunk\"]:1: in "},
        {"error({})", LUA_ERRRUN, LUA_TTABLE, "stack traceback:"},
        {"error(42)", LUA_ERRRUN, LUA_TNUMBER, "stack traceback:"},
        {"local t = nil; return t.field", LUA_ERRRUN, LUA_TSTRING, "attempt to index"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        lua_State* L = luaL_newstate();
        luaL_openlibs(L);
        lua_pushliteral(L, "below");
        ASSERT_EQ(luaL_loadbuffer(L, c.body, std::strlen(c.body), "chunk"), LUA_OK);
        lua_pushinteger(L, 7);
        vextest::LogCapture log(VEX_LOG_ERROR);
        EXPECT_EQ(CallLua(L, 1, 2), c.status);
        const int expected_top = c.status == LUA_OK ? 3 : 2;
        EXPECT_EQ(lua_gettop(L), expected_top);
        EXPECT_EQ(lua_type(L, -1), c.left_type);
        EXPECT_STREQ(lua_tostring(L, 1), "below");
        auto texts = log.texts();
        if (c.logged == nullptr) {
            EXPECT_TRUE(texts.empty());
        } else {
            ASSERT_EQ(texts.size(), 1u);
            EXPECT_NE(texts[0].find(c.logged), std::string::npos) << texts[0];
        }
        lua_close(L);
    }
}
