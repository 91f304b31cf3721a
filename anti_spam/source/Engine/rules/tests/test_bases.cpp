/*
 * Supplies rule-session tests with in-memory bases, stub services and helpers to run Lua text.
 * SetUpdates only writes sections; BuildChunkList must follow before the chunk list shows them,
 * while GetRuleChunk reads the sections directly.
 */
#include "test_bases.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include "DIdavo/VEXError.h"
#include "tolua/tolua.h"

namespace enginetest {

int surbl_parsers_alive = 0;

void TestBases::SetUpdates(const std::vector<std::string>& updates) {
    // The first four bytes stay zero and the count fills the last four in the machine's byte
    // order, as BuildChunkList reads it back.
    std::string index(8, '\0');
    const uint32_t count = static_cast<uint32_t>(updates.size());
    std::memcpy(&index[4], &count, 4);
    sections[kUpdateIndexSection] = index;
    // Sections left by a longer earlier call are not erased, but the new count keeps them out of
    // the list.
    for (uint32_t i = 0; i < count; ++i) {
        sections[kUpdateSection + i] = updates[i];
    }
}

void TestBases::BuildChunkList() {
    chunks_.clear();
    auto index = sections.find(kUpdateIndexSection);
    if (index != sections.end() && index->second.size() >= 8) {
        uint32_t count = 0;
        std::memcpy(&count, index->second.data() + 4, 4);
        for (uint32_t i = 0; i < count; ++i) {
            auto chunk = sections.find(kUpdateSection + i);
            // A counted chunk with no section is skipped, so the list may be shorter than the
            // count.
            if (chunk != sections.end()) {
                chunks_.push_back(chunk->second);
            }
        }
    }
    auto rules = sections.find(kRuleSection);
    if (rules != sections.end()) {
        // The rule chunk goes last, after the updates.
        chunks_.push_back(rules->second);
    }
}

bool TestBases::GetRuleChunk(LuaChunkBuffer* chunk) const {
    auto rules = sections.find(kRuleSection);
    if (rules == sections.end()) {
        return false;
    }
    *chunk = {rules->second.data(), rules->second.size()};
    return true;
}

std::string ReadFile(const std::string& path) {
    // A file that cannot be opened gives an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Chunk(const std::string& name) {
    return ReadFile(std::string(VEX_TEST_BINARY_DIR) + "/" + name + ".luac");
}

namespace {

int OpenTypeModule(lua_State* L, const char* type) {
    tolua::open(L);
    tolua::usertype(L, type);
    tolua::beginmodule(L, nullptr);
    tolua::cclass(L, type, type, "", nullptr);
    tolua::endmodule(L);
    return 0;
}

}  // namespace

LuaSessionServices TestServices() {
    LuaSessionServices services;
    services.open_database = [](lua_State* L) { return OpenTypeModule(L, "IDatabaseToLua"); };
    services.open_surbl_parser = [](lua_State* L) { return OpenTypeModule(L, "ISurblParser"); };
    services.open_environment = [](lua_State* L) { return OpenTypeModule(L, "IEnvironment"); };
    services.create_surbl_parser = [](const void*, const VEXAllocator* allocator) -> void* {
        void* parser = VEXMalloc(allocator, 16);
        if (parser == nullptr) {
            throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        }
        // Counted only once the memory is there, so a failed creation leaves the counter as it
        // was.
        ++surbl_parsers_alive;
        return parser;
    };
    services.destroy_surbl_parser = [](void* parser, const VEXAllocator* allocator) {
        --surbl_parsers_alive;
        VEXFree(allocator, parser);
    };
    return services;
}

std::string RunLua(lua_State* L, const std::string& code) {
    const int top = lua_gettop(L);
    std::string error;
    if (luaL_loadstring(L, code.c_str()) != LUA_OK || lua_pcall(L, 0, 0, 0) != LUA_OK) {
        // Loading and calling both leave their error on top of the stack. It need not be a string,
        // since Lua can raise any value.
        error = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "(not a text)";
    }
    // Drops the error, so the stack is as deep as before on either path.
    lua_settop(L, top);
    return error;
}

std::string EvalLua(lua_State* L, const std::string& expression) {
    // The value travels through a global because RunLua discards the results of the chunk.
    const std::string error = RunLua(L, "eval_result = tostring(" + expression + ")");
    if (!error.empty()) {
        return "error: " + error;
    }
    lua_getglobal(L, "eval_result");
    std::string value = lua_tostring(L, -1);
    lua_pop(L, 1);
    return value;
}

}  // namespace enginetest
