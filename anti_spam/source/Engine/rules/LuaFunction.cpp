/*
 * Calls a global Lua function through a signature string and carries typed values both ways.
 * Constructing a LuaFunction runs the prologue and checks that the global exists; Call then parses
 * the signature, copies the inputs to plain structs and runs the function inside a protected C
 * function, and the destructor runs the epilogue. Steps that may raise a Lua error happen under
 * protection, so that no error jumps across C++ objects with destructors. Failures come back from
 * Call as codes, while the constructor throws.
 */
#include "LuaFunction.h"

#include <cstdarg>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "DIdavo/vex_log.h"
#include "lua_modules.h"
#include "tolua/call.h"
#include "tolua/tolua.h"

namespace LuaAPI {
namespace {

// The letters a and d are accepted by the parser, but CallWith answers kUnsupportedType for an
// input of those kinds and for an output of those kinds that is not nil.
constexpr const char kInputLetters[] = "bnsad";
constexpr const char kOutputLetters[] = "*bnsad";

// Expects a letter that IsIn has already accepted; only then does the default case mean d.
int KindOfLetter(char letter) {
    switch (letter) {
        case 'b':
            return Value::Boolean;
        case 'n':
            return Value::Number;
        case 's':
            return Value::String;
        case 'a':
            return Value::Array;
        default:
            return Value::Dictionary;
    }
}

// strchr also finds the terminating zero of the list, so without the first test the end of a
// signature would count as a letter and the scans would run past it.
bool IsIn(const char* letters, char c) {
    return c != '\0' && std::strchr(letters, c) != nullptr;
}

// The plain form of one input, pushed under protection.
struct Input {
    int kind;
    bool boolean;
    double number;
    const char* text;
};

// Lives on the C++ stack of CallWith and reaches CallImpl as a light userdata. The last two fields
// carry the outcome back: unknown for a nil global, status for an error in the called function
// itself.
struct CallArgs {
    const char* name;
    const Input* inputs;
    int input_count;
    const char* outputs;
    int result_count;
    bool unknown;
    int status;
};

// Runs under the protected call made by CallWith, so the global lookup, the stack growth and the
// string pushes may raise here. It must not own C++ objects with destructors, which a Lua error
// could skip.
int CallImpl(lua_State* L) {
    auto* args = static_cast<CallArgs*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    if (lua_getglobal(L, args->name) == LUA_TNIL) {
        args->unknown = true;
        return 0;
    }
    luaL_checkstack(L, args->input_count + args->result_count, "arguments");
    for (int i = 0; i < args->input_count; ++i) {
        const Input& input = args->inputs[i];
        if (input.kind == Value::Number) {
            lua_pushnumber(L, input.number);
        } else if (input.kind == Value::String) {
            lua_pushstring(L, input.text);
        } else {
            // Only booleans are left at this point, since CallWith rejects arrays and dictionaries
            // before the call.
            lua_pushboolean(L, input.boolean ? 1 : 0);
        }
    }
    // The function sat in slot 1 and the call replaces it and its arguments, so the results start
    // at slot 1 and are padded with nil or cut to result_count.
    args->status = CallLua(L, args->input_count, args->result_count);
    if (args->status != LUA_OK) {
        return 0;
    }
    // Numbers that become strings are converted here, where a memory error is caught.
    for (int i = 0; i < args->result_count && IsIn(kOutputLetters, args->outputs[i]); ++i) {
        // lua_tostring changes the slot in place. For the outputs "ns" and the results 5 and 7,
        // slot 1 stays the number 5 and slot 2 becomes the string "7".
        if (args->outputs[i] == 's' && lua_type(L, i + 1) == LUA_TNUMBER) {
            lua_tostring(L, i + 1);
        }
    }
    return args->result_count;
}

// Two statuses are kept because RunChunk reports a chunk that does not load differently from one
// that fails while running.
struct ChunkArgs {
    const char* code;
    size_t size;
    const char* name;
    int load_status;
    int run_status;
};

int RunChunkImpl(lua_State* L) {
    auto* args = static_cast<ChunkArgs*>(lua_touserdata(L, 1));
    args->load_status = luaL_loadbufferx(L, args->code, args->size, args->name, "t");
    if (args->load_status == LUA_OK) {
        args->run_status = CallLua(L, 0, 0);
    }
    return 0;
}

// 0 loaded and ran, 1 did not load, 2 failed to run.
int RunChunk(lua_State* L, const std::string& code, const char* name) {
    const int top = lua_gettop(L);
    ChunkArgs args{code.data(), code.size(), name, LUA_OK, LUA_OK};
    const int status = tolua::protected_run(L, RunChunkImpl, &args);
    lua_settop(L, top);
    // An error outside the chunk's own load and run, as reported by protected_run, also counts as
    // not loaded.
    if (status != LUA_OK || args.load_status != LUA_OK) {
        return 1;
    }
    return args.run_status == LUA_OK ? 0 : 2;
}

struct GlobalArgs {
    const char* name;
    int type;
};

// The lookup runs under protection because a metatable on the global table can make it raise.
int GlobalTypeImpl(lua_State* L) {
    auto* args = static_cast<GlobalArgs*>(lua_touserdata(L, 1));
    args->type = lua_getglobal(L, args->name);
    return 0;
}

}  // namespace

Value::Value(const char* text) : kind_(String) {
    if (text == nullptr) {
        throw std::logic_error("basic_string: construction from null is not valid");
    }
    payload_ = std::string(text);
}

// Sets the kind and leaves the payload empty. Used for Boolean, Number or String it would pass the
// kind check of the matching getter, and the any_cast would then throw.
Value Value::OfKind(Kind kind) {
    Value value;
    value.kind_ = kind;
    return value;
}

const char* Value::GetKindName() const {
    static const char* const kNames[] = {"Nil", "Boolean", "Number", "String", "Array", "Dictionary"};
    return kind_ >= 0 && kind_ <= Dictionary ? kNames[kind_] : "Dictionary";
}

bool Value::AsBoolean() const {
    if (kind_ != Boolean) {
        throw std::runtime_error("type mismatch");
    }
    return std::any_cast<bool>(payload_);
}

double Value::AsNumber() const {
    if (kind_ != Number) {
        throw std::runtime_error("type mismatch");
    }
    return std::any_cast<double>(payload_);
}

std::string Value::AsString() const {
    if (kind_ != String) {
        throw std::runtime_error("type mismatch");
    }
    return std::any_cast<const std::string&>(payload_);
}

// Nil, Array and Dictionary all print the same placeholder text.
std::ostream& operator<<(std::ostream& out, const Value& value) {
    switch (value.GetKind()) {
        case Value::Boolean:
            return out << (value.AsBoolean() ? "true" : "false");
        case Value::Number:
            return out << value.AsNumber();
        case Value::String:
            return out << value.AsString();
        default:
            return out << "Not supported type yet";
    }
}

const char* GetErrorText(int code) {
    switch (code) {
        case kOk:
            return "Ok";
        case kInvalidArgument:
            return "Invalid argument";
        case kUnsupportedType:
            return "Unsupported type";
        case kInputTypeMismatch:
            return "Mismatch of type of input argument";
        case kOutputTypeMismatch:
            return "Mismatch of type of output argument";
        case kStdException:
            return "Std exception caught";
        case kPcallError:
            return "pcall returnend error status";
        default:
            return "Unknown error occured";
    }
}

// The stack height is taken before the prologue runs, and the destructor returns to it. When the
// constructor throws, the destructor does not run, and so neither does the epilogue.
LuaFunction::LuaFunction(lua_State* L, const char* name, const char* prologue, const char* epilogue)
    : L_(L),
      name_(name),
      top_(lua_gettop(L)),
      prologue_(prologue != nullptr ? prologue : ""),
      epilogue_(epilogue != nullptr ? epilogue : "") {
    if (name == nullptr) {
        throw Err(kInvalidArgument);
    }
    if (!prologue_.empty()) {
        const int result = RunChunk(L_, prologue_, "prologue");
        if (result == 1) {
            throw std::runtime_error("Failed to load prologue");
        }
        if (result == 2) {
            throw std::runtime_error("Failed to execute prologue: pcall returned error status");
        }
    }
    // Looked up after the prologue, which may be what defines the function. Any value but nil
    // passes; one that can't be called shows up later as kPcallError.
    GlobalArgs args{name_, LUA_TNIL};
    const int status = tolua::protected_run(L_, GlobalTypeImpl, &args);
    lua_settop(L_, top_);
    if (status != LUA_OK || args.type == LUA_TNIL) {
        throw std::runtime_error("Unknown lua function");
    }
}

// Failures of the epilogue are only logged, as a destructor has no way to return them. The stack
// is cut back to its height at construction, so values pushed during the object's life do not
// outlast it.
LuaFunction::~LuaFunction() {
    if (!epilogue_.empty()) {
        const int result = RunChunk(L_, epilogue_, "epilogue");
        if (result == 1) {
            vex_log_error("%hs: %hs", "LuaFunction", "Failed to load epilogue");
        } else if (result == 2) {
            vex_log_error("%hs: %hs", "LuaFunction", "Failed to execute epilogue: pcall returned error status");
        }
    }
    lua_settop(L_, top_);
}

int LuaFunction::Call(const char* signature, ...) {
    if (signature == nullptr) {
        return kInvalidArgument;
    }
    const int top = lua_gettop(L_);
    int code = kOk;
    va_list list;
    va_start(list, signature);
    try {
        code = CallWith(signature, list);
    } catch (const Err& error) {
        code = error.code;
    } catch (const std::exception& error) {
        vex_log_error("%hs: Exception caught: %hs", "operator()", error.what());
        code = kStdException;
    } catch (...) {
        vex_log_error("%hs: Unknown exception caught", "operator()");
        code = kUnknownError;
    }
    // Placed after the handlers so that every path ends the list and restores the stack, which
    // also drops the results or an error message left by CallWith.
    va_end(list);
    lua_settop(L_, top);
    return code;
}

// For the signature "sn->b*s" there are two inputs, the outputs are "b*s" and three results are
// asked for. The caller passes four pointers: two inputs, the boolean and the string.
int LuaFunction::CallWith(const char* signature, va_list list) {
    size_t input_count = 0;
    while (IsIn(kInputLetters, signature[input_count])) {
        ++input_count;
    }
    // The texts of string inputs live here across the call; reserved, so they never move.
    std::vector<std::string> texts;
    texts.reserve(input_count);
    std::vector<Input> inputs;
    inputs.reserve(input_count);
    for (size_t i = 0; i < input_count; ++i) {
        const Value* value = va_arg(list, const Value*);
        const int kind = KindOfLetter(signature[i]);
        if (value->GetKind() != kind) {
            return kInputTypeMismatch;
        }
        Input input{kind, false, 0, nullptr};
        if (kind == Value::Number) {
            input.number = value->AsNumber();
        } else if (kind == Value::Boolean) {
            input.boolean = value->AsBoolean();
        } else if (kind == Value::String) {
            texts.push_back(value->AsString());
            input.text = texts.back().c_str();
        } else {
            return kUnsupportedType;
        }
        inputs.push_back(input);
    }
    const char* rest = signature + input_count;
    const char* outputs = (rest[0] == '-' && rest[1] == '>' && rest[2] != '\0') ? rest + 2 : rest;
    const int result_count = static_cast<int>(std::strlen(outputs));
    std::vector<Value*> targets;
    for (const char* q = outputs; IsIn(kOutputLetters, *q); ++q) {
        // A skipped output takes no argument from the list but keeps its place in targets, so an
        // index there still matches the result slot.
        targets.push_back(*q == '*' ? nullptr : va_arg(list, Value*));
    }

    const int top = lua_gettop(L_);
    CallArgs args{name_, inputs.data(), static_cast<int>(inputs.size()), outputs, result_count, false, LUA_OK};
    lua_pushcfunction(L_, CallImpl);
    lua_pushlightuserdata(L_, &args);
    // This outer call catches errors raised by CallImpl itself; those of the called function
    // arrive in args.status. Both end as kPcallError.
    if (CallLua(L_, 1, LUA_MULTRET) != LUA_OK) {
        return kPcallError;
    }
    // The global can have become nil since the constructor checked it. Call turns this exception
    // into kStdException.
    if (args.unknown) {
        throw std::runtime_error("Unknown lua function");
    }
    if (args.status != LUA_OK) {
        return kPcallError;
    }
    // The first result is the deepest. Only reads from here: nothing raises.
    for (size_t i = 0; i < targets.size(); ++i) {
        if (targets[i] == nullptr) {
            continue;
        }
        const int slot = top + 1 + static_cast<int>(i);
        const int type = lua_type(L_, slot);
        // A nil result is no mismatch, whatever the letter: the target becomes an empty Value, so
        // callers must check the kind before reading it.
        if (type == LUA_TNIL || type == LUA_TNONE) {
            *targets[i] = Value();
            continue;
        }
        switch (outputs[i]) {
            case 'n':
                // lua_isnumber also accepts a string that reads as a number, so the result "0.5"
                // arrives as 0.5. On a mismatch, targets already filled keep their new values.
                if (!lua_isnumber(L_, slot)) {
                    return kOutputTypeMismatch;
                }
                *targets[i] = Value(static_cast<double>(lua_tonumber(L_, slot)));
                break;
            case 's':
                if (type != LUA_TSTRING) {
                    return kOutputTypeMismatch;
                }
                *targets[i] = Value(lua_tostring(L_, slot));
                break;
            case 'b':
                if (type != LUA_TBOOLEAN) {
                    return kOutputTypeMismatch;
                }
                *targets[i] = Value(lua_toboolean(L_, slot) != 0);
                break;
            default:
                return kUnsupportedType;
        }
    }
    return kOk;
}

bool CallRuleSwitch(lua_State* L, const char* name) {
    try {
        LuaFunction function(L, name, "", "");
        Value enabled;
        // The kind is tested as well because a function that returns nothing gives kOk with a Nil
        // value, on which AsBoolean would throw.
        if (function.Call("->b", &enabled) == kOk && enabled.GetKind() == Value::Boolean) {
            return enabled.AsBoolean();
        }
    } catch (...) {
    }
    vex_log_error("%hs. Something happened while calling lua", name);
    return false;
}

}  // namespace LuaAPI
