#pragma once

// Typed calls of the rules' global functions, for the results the engine asks of the rules after
// a check (DMARC, SPF, DKIM). A signature such as "->nss" names the inputs and outputs by letter:
// b Boolean, n Number, s String, a Array, d Dictionary; "*" skips an output.

#include <any>
#include <cstdarg>
#include <ostream>
#include <string>

#include <lua.hpp>

#include "plugin/INonCopyable.h"

namespace LuaAPI {

class Value {
public:
    enum Kind : int { Nil = 0, Boolean = 1, Number = 2, String = 3, Array = 4, Dictionary = 5 };

    Value() = default;
    explicit Value(bool value) : kind_(Boolean), payload_(value) {}
    explicit Value(double value) : kind_(Number), payload_(value) {}
    // Throws std::logic_error for a null text.
    explicit Value(const char* text);
    // A value of a kind without a supported payload (Array, Dictionary).
    static Value OfKind(Kind kind);

    int GetKind() const { return kind_; }
    const char* GetKindName() const;
    // Each throws std::runtime_error("type mismatch") for another kind.
    bool AsBoolean() const;
    double AsNumber() const;
    std::string AsString() const;

private:
    int kind_ = Nil;
    std::any payload_;
};

std::ostream& operator<<(std::ostream& out, const Value& value);

// The error of this layer, with its code.
class Err {
public:
    explicit Err(int error_code) : code(error_code) {}
    int code;
};

enum : int {
    kOk = 0,
    kInvalidArgument = 1,
    kUnsupportedType = 2,
    kInputTypeMismatch = 3,
    kOutputTypeMismatch = 4,
    kStdException = 5,
    kPcallError = 6,
    kUnknownError = 7,
};

const char* GetErrorText(int code);

class LuaFunction : public INonCopyable {
public:
    // The name is referenced, not copied. Throws Err(1) for a null name, std::runtime_error
    // "Unknown lua function" when the global is nil, and the prologue's failures.
    LuaFunction(lua_State* L, const char* name, const char* prologue, const char* epilogue);
    virtual ~LuaFunction();

    // The Value pointers follow the signature: inputs first, then outputs. Never throws; the
    // stack is as it was afterwards.
    int Call(const char* signature, ...);

private:
    int CallWith(const char* signature, va_list list);

    lua_State* L_;
    const char* name_;
    int top_;
    std::string prologue_;
    std::string epilogue_;
};

// The boolean answer of a rule function without arguments, such as a component's switch; false
// on any failure, logged as "<name>. Something happened while calling lua".
bool CallRuleSwitch(lua_State* L, const char* name);

}  // namespace LuaAPI
