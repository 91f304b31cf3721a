/*
 * Gives Lua scripts one object for converting domain labels and lower-casing UTF-8, with the
 * conversions themselves done by the code-page interface. A script call goes through a C function
 * that checks its arguments, calls the C++ method and pushes the result or notes the failure in an
 * Outcome, which Finish turns into a Lua error. RegisterVexUtf8 creates the object in the caller's
 * holder and then publishes it in a protected call. The Lua value carries just a pointer, so the
 * holder must keep the object alive for as long as scripts can use it.
 */
#include "VexUtf8.h"

#include <lua.hpp>

#include <new>
#include <stdexcept>

#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "DIdavo/VexMemory.h"
#include "tolua/call.h"
#include "transcode_interface.h"

namespace vex_utf8 {

namespace {

constexpr size_t kWorkSize = 1020;
constexpr size_t kAsciiCapacity = 255;
// The registry key of the metatable: Publish creates it under this name and Self accepts only
// values that carry it.
constexpr const char* kMetatable = "vex_utf8::VexUtf8";

}  // namespace

VexUtf8::VexUtf8(const VEXAllocator* allocator, transcode_interface* codepages)
    : allocator_(allocator), work_(Text::allocator_type(allocator)), codepages_(codepages) {
    // Sized once here, so the label conversions write straight into it and never resize it.
    work_.resize(kWorkSize);
}

// The returned view points into work_, so the next label conversion in either direction overwrites
// it; copy the text to keep it. An empty name gives an empty view without a conversion.
std::string_view VexUtf8::ConvertToALabel(std::string_view name) {
    if (name.empty()) return {};
    int n = codepages_->IdnToAscii(allocator_, name.data(), static_cast<int>(name.size()), work_.data(),
                                   kAsciiCapacity);
    // The result is used as a length into work_, so a value below 1 or above the capacity passed
    // in counts as failure.
    if (n < 1 || static_cast<size_t>(n) > kAsciiCapacity) throw std::runtime_error("vex_idn_to_ascii failed");
    return std::string_view(work_.data(), static_cast<size_t>(n));
}

std::string_view VexUtf8::ConvertToULabel(std::string_view name) {
    if (name.empty()) return {};
    int n = codepages_->AsciiToIdn(allocator_, name.data(), static_cast<int>(name.size()), work_.data(), kWorkSize);
    if (n < 1 || static_cast<size_t>(n) > kWorkSize) throw std::runtime_error("vex_ascii_to_idn failed");
    return std::string_view(work_.data(), static_cast<size_t>(n));
}

VexUtf8::Text VexUtf8::ConvertToLower(std::string_view text, const std::string* replacement) {
    Text result{Text::allocator_type(allocator_)};
    if (text.empty()) return result;
    // Reserves at least 4 bytes, the longest UTF-8 sequence, for each character, or the length of
    // the replacement if that is longer. Ten characters get (10 + 1) * 4 = 44 bytes, or 66 with a
    // 6-byte replacement.
    size_t per_char = replacement != nullptr && replacement->size() > 4 ? replacement->size() : 4;
    size_t chars = codepages_->Utf8CountChars(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    result.resize((chars + 1) * per_char);
    const char* with = replacement != nullptr ? replacement->c_str() : nullptr;
    size_t n = codepages_->Utf8ToLower(text.data(), text.size(), result.data(), result.size(), with);
    // A returned length above the buffer size is taken as the size needed, and the conversion is
    // run again from the start with that much room.
    if (n > result.size()) {
        result.resize(n);
        n = codepages_->Utf8ToLower(text.data(), text.size(), result.data(), result.size(), with);
    }
    result.resize(n);
    return result;
}

void VexUtf8Deleter::operator()(VexUtf8* object) const {
    if (object == nullptr) return;
    // Read before the deletion, because the allocator is known only through the object itself.
    const VEXAllocator* allocator = object->GetAllocator();
    vex::Delete(allocator, object);
}

namespace {

// What a method leaves for the Lua side; errors are raised only once no C++ object is alive.
struct Outcome {
    bool failed = false;
    // A plain array, so that lua_error can leave the function without a destructor being passed
    // over. Longer messages are cut to 255 characters.
    char message[256] = {};
};

void SetMessage(Outcome* outcome, const char* text) {
    outcome->failed = true;
    snprintf(outcome->message, sizeof outcome->message, "%s", text);
}

void DecodeError(Outcome* outcome, int index, const char* expected, lua_State* L) {
    char text[200];
    snprintf(text, sizeof text, "%s expected, got %s", expected, luaL_typename(L, index));
    outcome->failed = true;
    snprintf(outcome->message, sizeof outcome->message, "Error decoding argument #%d: %s", index, text);
}

VexUtf8* Self(lua_State* L, Outcome* outcome) {
    // luaL_testudata returns null for a wrong value where luaL_checkudata would raise at once.
    // Calling with a dot instead of a colon puts a string first and yields "VexUtf8 expected, got
    // string" for argument 1.
    auto* slot = static_cast<VexUtf8**>(luaL_testudata(L, 1, kMetatable));
    if (slot == nullptr || *slot == nullptr) {
        DecodeError(outcome, 1, "VexUtf8", L);
        return nullptr;
    }
    return *slot;
}

bool StringArg(lua_State* L, int index, std::string_view* out, Outcome* outcome) {
    // Numbers are refused, although lua_tolstring would accept them and change the stack value
    // into a string. The view points into Lua's own string and holds while the argument stays on
    // the stack.
    if (lua_type(L, index) != LUA_TSTRING) {
        DecodeError(outcome, index, "string", L);
        return false;
    }
    size_t n = 0;
    const char* s = lua_tolstring(L, index, &n);
    *out = std::string_view(s, n);
    return true;
}

int Finish(lua_State* L, const Outcome& outcome) {
    if (outcome.failed) {
        lua_pushstring(L, outcome.message);
        // lua_error does not return, so callers reach this with their C++ objects already
        // destroyed.
        return lua_error(L);
    }
    return 1;
}

void Push(lua_State* L, std::string_view value, Outcome* outcome) {
    if (!lua_checkstack(L, 1)) {
        SetMessage(outcome, "stack overflow");
        return;
    }
    // Lua makes its own copy, so the view into work_ may be overwritten afterwards.
    lua_pushlstring(L, value.data(), value.size());
}

// The member pointer is a template argument, so each conversion gets its own plain C function to
// register.
template <std::string_view (VexUtf8::*Method)(std::string_view)>
int Label(lua_State* L) {
    Outcome outcome;
    {
        std::string_view name;
        VexUtf8* self = Self(L, &outcome);
        if (self != nullptr && StringArg(L, 2, &name, &outcome)) {
            try {
                Push(L, (self->*Method)(name), &outcome);
            } catch (const std::exception& e) {
                SetMessage(&outcome, e.what());
            }
        }
    }
    return Finish(L, outcome);
}

int Lower(lua_State* L) {
    Outcome outcome;
    {
        std::string_view text;
        VexUtf8* self = Self(L, &outcome);
        if (self != nullptr && StringArg(L, 2, &text, &outcome)) {
            std::string_view with;
            bool has_replacement = false;
            // A missing or nil third argument means no replacement. Any other value must be a
            // string, or the call fails before the conversion starts.
            if (!lua_isnoneornil(L, 3)) has_replacement = StringArg(L, 3, &with, &outcome);
            if (!outcome.failed) {
                try {
                    std::string replacement(with);
                    VexUtf8::Text lowered = self->ConvertToLower(text, has_replacement ? &replacement : nullptr);
                    Push(L, std::string_view(lowered.data(), lowered.size()), &outcome);
                } catch (const VEXErrorException&) {
                    SetMessage(&outcome, "not enough memory");
                } catch (const std::exception& e) {
                    SetMessage(&outcome, e.what());
                }
            }
        }
    }
    return Finish(L, outcome);
}

const luaL_Reg kMethods[] = {
    {"ConvertToALabel", Label<&VexUtf8::ConvertToALabel>},
    {"ConvertToULabel", Label<&VexUtf8::ConvertToULabel>},
    {"ConvertToLower", Lower},
    {nullptr, nullptr},
};

// Runs in protected mode: the class table as the global, its metatable in the registry, then the
// global replaced by the instance.
int Publish(lua_State* L) {
    // The object arrives as a light userdata, the single argument of the protected call.
    auto* object = static_cast<VexUtf8*>(lua_touserdata(L, 1));
    lua_newtable(L);
    luaL_setfuncs(L, kMethods, 0);
    // lua_setglobal pops its value, so a copy is pushed and the table stays for the __index step
    // below.
    lua_pushvalue(L, -1);
    lua_setglobal(L, "VexUtf8");
    // On a later registration this returns the metatable already stored under the name, and its
    // __index is then pointed at the new table.
    luaL_newmetatable(L, kMetatable);
    lua_pushvalue(L, -2);
    lua_setfield(L, -2, "__index");
    lua_pop(L, 2);
    if (object == nullptr) {
        lua_pushnil(L);
    } else {
        auto* slot = static_cast<VexUtf8**>(lua_newuserdata(L, sizeof(VexUtf8*)));
        *slot = object;  // not owned: collecting the value leaves the object alone
        luaL_getmetatable(L, kMetatable);
        lua_setmetatable(L, -2);
    }
    // The global now names the instance instead of the table; scripts still find the methods
    // through __index.
    lua_setglobal(L, "VexUtf8");
    return 0;
}

}  // namespace

}  // namespace vex_utf8

int RegisterVexUtf8(vex_utf8::VexUtf8Holder* holder, transcode_interface* codepages, lua_State* L,
                    const VEXAllocator* allocator) {
    using vex_utf8::VexUtf8;
    try {
        // The new object is built before reset lets go of the held one, so a throw leaves the old
        // object in place.
        holder->reset(vex::NewOrThrow<VexUtf8, ThrowBadAlloc>(allocator, allocator, codepages));
    } catch (const std::bad_alloc&) {
        vex_log_error("%hs out of memory", "CreateVexUtf8");
        return VEX_ERROR_NO_MEMORY;
    } catch (const VEXErrorException& e) {
        if (e.code == VEX_ERROR_NO_MEMORY) {
            vex_log_error("%hs out of memory", "CreateVexUtf8");
            return VEX_ERROR_NO_MEMORY;
        }
        vex_log_error("%hs %hs", "CreateVexUtf8", e.what());
        return VEX_ERROR_INTERNAL;
    } catch (const std::exception& e) {
        vex_log_error("%hs %hs", "CreateVexUtf8", e.what());
        return VEX_ERROR_INTERNAL;
    } catch (...) {
        vex_log_error("%hs unknown internal error occured", "CreateVexUtf8");
        return VEX_ERROR_INTERNAL;
    }
    lua_pushcfunction(L, vex_utf8::Publish);
    lua_pushlightuserdata(L, holder->get());
    // On failure the error value is left on the stack; both branches below pop it once they no
    // longer need its text.
    int rc = CallLua(L, 1, 0);
    if (rc == LUA_ERRMEM) {
        lua_pop(L, 1);
        vex_log_error("%hs out of memory", "CreateVexUtf8");
        return VEX_ERROR_NO_MEMORY;
    }
    if (rc != LUA_OK) {
        const char* text = lua_tostring(L, -1);
        vex_log_error("%hs %hs", "CreateVexUtf8", text != nullptr ? text : "");
        lua_pop(L, 1);
        return VEX_ERROR_INTERNAL;
    }
    return 0;
}
