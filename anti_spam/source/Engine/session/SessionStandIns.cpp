// STAND-INS; see SessionStandIns.h.

#include "SessionStandIns.h"

#include <new>

#include "DIdavo/VEXError.h"
#include "DIdavo/VexMemory.h"
#include "tolua/call.h"

#include <lua.hpp>

namespace {

class DisabledSignaturesParser final : public Dkim::ISignaturesParser {
public:
    int Process(const void*, size_t, bool) override { return 0; }
    bool IsFinished() override { return true; }
};

}  // namespace

int CreateSignaturesParser(Dkim::ISignaturesParser** out, lua_State* L, const char* name,
                           const VEXAllocator* allocator) {
    if (out == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    *out = vex::New<DisabledSignaturesParser>(allocator);
    if (*out == nullptr)
        return VEX_ERROR_NO_MEMORY;
    if (L != nullptr && name != nullptr && lua_checkstack(L, 1)) {
        lua_pushlightuserdata(L, *out);
        lua_setglobal(L, name);
    }
    return VEX_OK;
}

void DestroySignaturesParser(Dkim::ISignaturesParser* parser, const VEXAllocator* allocator) {
    if (parser == nullptr)
        return;
    vex::Delete(allocator, parser);
}

int CreateIpAnalyzer(IpAnalyzer::IpAnalyzer** out, lua_State*, const VEXAllocator* allocator, const char*) {
    if (out == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    try {
        *out = vex::New<IpAnalyzer::IpAnalyzer>(allocator, allocator);
    } catch (...) {
        return VEX_ERROR_NO_MEMORY;
    }
    return *out != nullptr ? VEX_OK : VEX_ERROR_NO_MEMORY;
}

void DestroyIpAnalyzer(IpAnalyzer::IpAnalyzer* analyzer, const VEXAllocator* allocator) {
    if (analyzer == nullptr)
        return;
    vex::Delete(allocator, analyzer);
}

bool IsIpAnalyzerEnabled(lua_State* L) {
    if (L == nullptr || !lua_checkstack(L, 2))
        return false;
    lua_getglobal(L, "IsIpAnalyzerEnabled");
    if (!lua_isfunction(L, -1)) {
        lua_pop(L, 1);
        return false;
    }
    if (CallLua(L, 0, 1) != LUA_OK) {
        lua_pop(L, 1);
        return false;
    }
    const bool enabled = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    return enabled;
}
