#pragma once

// The SURBL URL parser and the host environment as the rule scripts see them ("SurblParser",
// "OxaEnvironment"), with the openers of their Lua modules.

#include "DIdavo/DynamicContext.h"
#include "DIdavo/VEXAllocator.h"
#include "plugin/INonCopyable.h"

struct lua_State;

namespace engine {

class ISurblParser : public INonCopyable {
public:
    // With `second` the host itself, else the part SURBL zones list; null when no host is found.
    // The text stays the parser's until its next call.
    virtual const char* Parse(const char* text, bool second) = 0;
};

// Implemented by the host: expands the host's environment references in a text.
class IEnvironment : public INonCopyable {
public:
    virtual const char* GetEnvironmentVar(const char* text) = 0;
};

}  // namespace engine

class SurblParserImpl : public engine::ISurblParser {
public:
    SurblParserImpl(const dynamic_context_t* context, const VEXAllocator* allocator)
        : context_(context), allocator_(allocator) {}
    const char* Parse(const char* text, bool second) override;

private:
    static constexpr size_t kBufferSize = 1025;
    const dynamic_context_t* context_;
    const VEXAllocator* allocator_;
    char first_[kBufferSize];
    char second_[kBufferSize];
};

// Made on the allocator; throws VEXErrorException (3) when out of memory.
void* CreateSurblParser(const void* library_context, const VEXAllocator* allocator);
void DestroySurblParser(void* parser, const VEXAllocator* allocator);

// Registration functions of "surbl_parser_tolua" and "environment", and their openers (1, or 0
// after logging the failure).
int tolua_surbl_parser_tolua_register(lua_State* L);
int tolua_environment_register(lua_State* L);
int OpenSurblParserLuaModule(lua_State* L);
int OpenEnvironmentLuaModule(lua_State* L);
