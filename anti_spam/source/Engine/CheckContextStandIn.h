#pragma once

// STAND-IN for the message check context, until VEXMsgCheckContext is merged: it keeps registers,
// attributes, the rate and the headers the rules add to part 0, and answers every other rule
// operation with nothing. The session builds it from the same inputs it will hand the real one.
// Remove this file (and BindStandInMembers) when the real context and its bindings land.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DIdavo/DynamicContext.h"
#include "EngineRecords.h"
#include "InterpreterAPI.h"

class ContentInterpreter;
class SpamProbability;
struct VEXEnvelope;
struct fstorage;

struct CheckContextInputs {
    ContentInterpreter* interpreter;
    VEXEnvelope* envelope;
    EngineCheckOptions* check_options;
    void* user_lists;
    void* string_list;
    CheckOptionList* options;
    dynamic_context_t* context;
    ResolverRecord* resolvers;
    lua_State* lua;
    uspoofing::Checker* spoof_checker;
    const char* check_text;
};

class StandInCheckContext : public InterpreterAPIEx {
public:
    explicit StandInCheckContext(const CheckContextInputs& inputs);
    virtual ~StandInCheckContext();

#define VEX_RULE_OP(order, name, result, params, args, qualifier) result name params qualifier override;
#include "InterpreterAPI.def"
#undef VEX_RULE_OP

    int error() const { return error_; }
    void SetSpamProbability(SpamProbability* probability) { spam_probability_ = probability; }
    void SetStorageClone(fstorage* storage) { storage_ = storage; }
    void Reinit(CheckOptionList* options, EngineCheckOptions* check_options, void* user_lists, void* string_list,
                const char* check_text);
    void SetOptions(CheckOptionList* options) { inputs_.options = options; }
    EngineCheckOptions* GetCheckOptions() const { return inputs_.check_options; }
    void SetCheckOptions(EngineCheckOptions* options) { inputs_.check_options = options; }
    dynamic_context_t* GetContext() const { return inputs_.context; }

    // The headers added to part 0, in the order they were added.
    void AddNewHeader(const char* name, const char* value) { added_.emplace_back(name, value); }
    const std::vector<std::pair<std::string, std::string>>& AddedHeaders() const { return added_; }
    // The four finding collections (white phrases, black phrases, white and black addresses).
    const std::vector<std::string>& Findings(int which) const { return findings_[which]; }
    const char* GetLuaStatisticsInfo() const { return nullptr; }
    void* GetOutQuarantineContext() const { return nullptr; }

private:
    CheckContextInputs inputs_;
    int error_ = 0;
    int registers_[1024] = {};
    int rate_ = 0;
    std::map<std::string, std::string> attributes_;
    std::vector<std::pair<std::string, std::string>> added_;
    // Header set 0 as the rule bindings reach it: what the rules add lands in added_.
    std::unique_ptr<VEXHeaders> headers_;
    std::vector<std::string> findings_[4];
    SpamProbability* spam_probability_ = nullptr;
    fstorage* storage_ = nullptr;
};

// Adds the stand-in's members (registers, attributes, rate, header set 0) to the "InterpreterAPI"
// class of L where that class has none; call after tolua_InterpreterAPI_open.
void BindStandInMembers(lua_State* L);
