#pragma once

// Bases for the rule-session tests: sections in memory, and the chunk list built the way the
// engine builds it (the update chunks 0x15e0010 + i, their count at byte 4 of 0x15e0000, then the
// rule chunk 0x800000). Also the services a session binds, as empty modules.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LuaSession.h"
#include "testing/engine/counting_allocator.h"

namespace enginetest {

inline constexpr uint32_t kUpdateIndexSection = 0x15e0000;
inline constexpr uint32_t kUpdateSection = 0x15e0010;
inline constexpr uint32_t kRuleSection = 0x800000;

class TestBases : public ILuaSessionBases {
public:
    std::map<uint32_t, std::string> sections;

    // Sets the update chunks and the count section.
    void SetUpdates(const std::vector<std::string>& updates);
    void BuildChunkList();

    size_t GetLuaChunkCount() const override { return chunks_.size(); }
    LuaChunkBuffer GetLuaChunk(size_t index) const override { return {chunks_[index].data(), chunks_[index].size()}; }
    bool GetRuleChunk(LuaChunkBuffer* chunk) const override;
    void* GetDatabaseToLua() override { return &database_; }

private:
    std::vector<std::string> chunks_;
    int database_ = 0;
};

std::string ReadFile(const std::string& path);
// A chunk compiled at build time from tests/data/<name>.lua.
std::string Chunk(const std::string& name);

// Services with empty "database", "surbl_parser_tolua" and "environment" modules.
LuaSessionServices TestServices();
extern int surbl_parsers_alive;

// Runs Lua text in L; "" or the error text.
std::string RunLua(lua_State* L, const std::string& code);
// tostring of an expression, or "error: ...".
std::string EvalLua(lua_State* L, const std::string& expression);

// A rule session over a chunk that only declares PreprocessDNS; it must free everything it took.
class LuaSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char rules[] = "function PreprocessDNS() end";
        const LuaChunkBuffer chunk{rules, sizeof rules - 1};
        ASSERT_EQ(CreateLuaSession(&session_, alloc_, &chunk, 1), 0);
        L = session_->GetLuaState();
    }
    void TearDown() override {
        LuaSession::Destroy(session_);
        EXPECT_EQ(alloc_.live_blocks(), 0u) << alloc_.LeakReport();
    }

    vextest::CountingAllocator alloc_;
    LuaSession* session_ = nullptr;
    lua_State* L = nullptr;
};

}  // namespace enginetest
