#pragma once

// One engine session: what a scanning thread checks messages with, created on an opened
// database. It owns everything worth keeping from one message to the next and the results of the
// last check. Used by one thread at a time; nothing in it is locked.

#include <cstdint>

#include "EngineRecords.h"
#include "LocalBaseSearch.h"
#include "VEXMsgCheckContext.h"
#include "VexUtf8.h"
#include "plugin/PluginInterface.h"

class ContentFilterCallsAdapter;
class ContentInterpreter;
class Database;
class LuaSession;
class SpamProbability;
class SurblParserImpl;
struct fstorage;
struct VEXEnvelope;
struct VEXDNSResolver;

namespace DnsResolver {
class IResolver;
}
namespace Dkim {
class ISignaturesParser;
}
namespace IpAnalyzer {
class IIpAnalyzer;
}
namespace lantrel {
class ProviderProxy;
}
namespace uspoofing {
class Checker;
}
namespace oxa {
struct IObject;
}

using CheckContext = VEXMsgCheckContext;

struct SessionCheckState {
    void** database;
    ResolverRecord* resolver_record;
    void* resolver;
    uint8_t owns_resolver;
    CheckOptionList base_options;
    void* filtration;
    DnsResolver::IResolver* async_resolver;
    VEXEnvelope* envelope;
    ContentInterpreter* interpreter;
    // The filtration calls the content interpreter makes; none without a filter database.
    ContentFilterCallsAdapter* filter_calls;
    EngineCheckOptions* check_options;
    CheckOptionList check_option_list;
    uint8_t option_list_owned;
    void* user_lists;
    void* string_list;
    EngineCheckResult result;
    EngineServiceResult service;
    MimeInfoRecord mime_info;
    CheckContext* check_context;
    // The base's options with the check's values, as the check context keeps them.
    CheckOptionList merged_options;
    VEXInternalAttributes merged_attributes;
    SpamProbability* spam_probability;
    Dkim::ISignaturesParser* dkim;
    const char* check_text;
    char cloud_path[4096];
    LuaSession* lua_session;
    lantrel::ProviderProxy* lantrel_proxy;
    LantrelSessionContext* lantrel_context;
    uint8_t mass_mail;
    void* ivh_library;  // the image library's work buffers of this session
    IpAnalyzer::IIpAnalyzer* ip_analyzer;
    fstorage* storage_clone;
    // What "CheckLocalBase" searches: the database's local shingle base.
    LocalBaseSearch local_search;
    oxa::IObject* shingles_searcher;
    uspoofing::Checker* spoof_checker;
    vex_utf8::VexUtf8Holder* idn_converter;
    // The MIME set of check options for messages handed to the MIME operations.
    EngineCheckOptions mime_options;
};

class EngineSession : public AbstractInterfaceImpl {
public:
    // Throws VEXErrorException when the rule-script session cannot be made.
    EngineSession(const VEXAllocator* allocator, dynamic_context_t* context, void** database,
                  void* rule_value, oxa::IObject* service_locator);
    ~EngineSession() override;

    virtual SessionCheckState* GetCheckState() { return &state_; }  // 4

    // The shingles searcher, made through the service locator when first asked; 0, 1 or the code.
    int GetShinglesSearcher(oxa::IObject** searcher);

    SessionCheckState& state() { return state_; }

private:
    SessionCheckState state_{};
    void* spare_ = nullptr;
    DnsResolver::IResolver* async_resolver_ = nullptr;
    LuaSession* lua_session_ = nullptr;
    oxa::IObject* service_locator_ = nullptr;
    oxa::IObject* shingles_searcher_ = nullptr;
};

// What a session handle points at.
struct SessionCell {
    EngineSession* session;
    const VEXAllocator* allocator;
};

// The session a handle leads to, or null.
EngineSession* SessionOf(void** handle);

// Seams for the default resolver (the tests replace them to see a failing destroy).
struct DefaultResolverHooks {
    int (*init)(dynamic_context_t* context, const VEXAllocator* allocator, DnsResolver::IResolver* resolver,
                VEXDNSResolver** out);
    int (*destroy)(dynamic_context_t* context, const VEXAllocator* allocator, VEXDNSResolver* handle);
};
void SetDefaultResolverHooks(const DefaultResolverHooks* hooks);  // null: the real ones

// Makes the Lua session services of the engine's own modules known to the rule sessions.
void InstallEngineLuaServices();

// Frees the texts and arrays of a result record and a service result.
void FreeCheckResult(const VEXAllocator* allocator, EngineCheckResult* result);
void FreeServiceResult(const VEXAllocator* allocator, EngineServiceResult* service);
void FreeFoundTerms(const VEXAllocator* allocator, FoundTermRecord*& terms, uint32_t& count);
void FreeEntityTerms(const VEXAllocator* allocator, EngineServiceResult& service);
void FreeMimeInfo(const VEXAllocator* allocator, MimeInfoRecord* info);
void FreeTextList(const VEXAllocator* allocator, TextList* list);
