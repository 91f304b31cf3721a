// The check of one message in a session: feeding, the rule run under the time limit, the verdict
// and the results read back from the check context.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "CFLibraryInterface.h"
#include "ContentFilter.h"
#include "ContentFilterCallsAdapter.h"
#include "DIdavo/VEXBoundary.h"
#include "DIdavo/VEXError.h"
#include "DIdavo/digest_utils.h"
#include "DIdavo/vex_log.h"
#include "Database.h"
#include "DIdavo/VexMemory.h"
#include "EngineInterface.h"
#include "EngineSession.h"
#include "LuaSession.h"
#include "Dkim.h"
#include "SpamProbability.h"
#include "UniqueStringsBuffer.h"
#include "VEXCloudTransportClient.h"
#include "VEXEnvelope.h"
#include "VEXHeaders.h"
#include "content_entity.h"
#include "content_interpreter.h"
#include "lua_modules.h"
#include "sigdb.h"
#include "tolua/call.h"
#include "tolua/tolua.h"

#include <lua.hpp>

// Builds the check's option list from the database when the host gives none. `failure` is a log
// format with a %d for the return code. On success the pairs belong to the caller, which is why
// ResetSessionOptions marks them as owned.
int BaseOptionList(const VEXAllocator* allocator, Database* database, CheckOptionList* out,
                   const char* failure);

namespace {

// Passed to vex_log_error_indication with a number that differs from call to call, so a logged
// memory failure can be traced to its allocation.
constexpr const char* kCheckSource = "Engine/vex_check";
// The mail format's limit for one line, without the CR LF at its end. HeaderText cuts the whole
// text, name and value together, to this many bytes.
constexpr size_t kMaxHeaderText = 998;

// Follows two pointers and checks the outer one before reading through it; a null at either level
// gives null. The callers differ on that: ResetSessionOptions fails with VEX_ERROR_INVALID_DATA
// when it needs the base's options, while NewCheckContext goes on with null bases.
Database* SessionDatabase(SessionCheckState& state) {
    return state.database != nullptr && *state.database != nullptr
               ? static_cast<Database*>(*state.database)->Self()
               : nullptr;
}

// Copies `length` bytes and adds the terminator itself, so the source may be a piece of a longer
// text or lack a terminator. The caller owns the copy and must free it with the same allocator;
// null means that memory ran out.
char* CopyText(const VEXAllocator* allocator, const char* text, size_t length) {
    auto* copy = static_cast<char*>(VEXMalloc(allocator, length + 1));
    if (copy == nullptr)
        return nullptr;
    memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

// True as well for a size of zero. Check uses it to tell whether an address field of the envelope
// was filled in, as an all-zero address counts as not given.
bool AllZero(const void* bytes, size_t size) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < size; ++i) {
        if (p[i] != 0)
            return false;
    }
    return true;
}

// Publishes the options as the Lua global `Options`, an array of tables with the fields opt_id and
// opt_value. The global is replaced as a whole, so values of an earlier check do not linger.
// Without a Lua state or stack room it returns quietly and the global keeps its old content.
void PassOptionsToLua(lua_State* L, const CheckOptionList& options) {
    if (L == nullptr || !lua_checkstack(L, 4))
        return;
    lua_createtable(L, static_cast<int>(options.count), 0);
    for (uint32_t i = 0; i < options.count; ++i) {
        const CheckOptionPair& pair = options.pairs[i];
        vex_log_debug("Passing option to lua, %u = %i", pair.id, pair.value);
        lua_createtable(L, 0, 2);
        // Pushed as a lua_Number because the id is unsigned 32-bit: a double holds that whole
        // range exactly, whatever the width of lua_Integer.
        lua_pushnumber(L, static_cast<lua_Number>(pair.id));
        lua_setfield(L, -2, "opt_id");
        lua_pushinteger(L, pair.value);
        lua_setfield(L, -2, "opt_value");
        // Lua arrays start at 1, so pair 0 goes to index 1. The call pops the inner table and
        // leaves the outer one on top for the next round and for lua_setglobal.
        lua_rawseti(L, -2, static_cast<lua_Integer>(i) + 1);
    }
    lua_setglobal(L, "Options");
}

// Settles which options the next check uses and hands them to Lua. With `options` given, only the
// struct is copied: the pairs stay the host's and must outlive every read of them, which for a
// message fed in parts means until the last part has come. With null, the list is built from the
// database and owned by the session.
int ResetSessionOptions(EngineSession* session, CheckOptionList* options) {
    SessionCheckState& state = session->state();
    const VEXAllocator* allocator = session->GetAllocator();
    // Only a list built here may be freed; one from the host is merely dropped. The flag is what
    // tells the two apart.
    if (state.option_list_owned != 0 && state.check_option_list.pairs != nullptr) {
        VEXFree(allocator, state.check_option_list.pairs);
    }
    // Emptied before the new list is made, so that an error return below leaves neither a freed
    // pointer nor a stale owned flag for the next call to free again.
    state.check_option_list = CheckOptionList{nullptr, 0};
    state.option_list_owned = 0;
    if (options != nullptr) {
        state.check_option_list = *options;
    } else {
        Database* database = SessionDatabase(state);
        if (database == nullptr)
            return VEX_ERROR_INVALID_DATA;
        CheckOptionList built{nullptr, 0};
        const int rc = BaseOptionList(allocator, database, &built,
                                      "Recheck failed -- GetFilterOptionsList returned [%d]");
        if (rc == VEX_ERROR_NO_MEMORY) {
            vex_log_error("%hs out of memory during ConvertOptions2CheckOptions", "ResetSessionOptions");
            return rc;
        }
        if (rc != VEX_OK)
            return rc;
        state.check_option_list = built;
        state.option_list_owned = 1;
    }
    PassOptionsToLua(state.lua_session->GetLuaState(), state.check_option_list);
    return VEX_OK;
}

}  // namespace

// Shared with the MIME operations.
int ResetContext(EngineSession* session) {
    SessionCheckState& state = session->state();
    const VEXAllocator* allocator = session->GetAllocator();
    if (state.interpreter != nullptr) {
        vex::Delete(allocator, state.interpreter);
        // Cleared before the new one is made, because making it can throw. CheckNext tests this
        // pointer and refuses to go on when it is null.
        state.interpreter = nullptr;
    }
    try {
        state.interpreter = vex::New<ContentInterpreter>(allocator, allocator, session->GetContext(),
                                                         state.filtration, state.filter_calls);
    } catch (...) {
        return VEX_ERROR_NO_MEMORY;
    }
    if (state.interpreter == nullptr)
        return VEX_ERROR_NO_MEMORY;
    if (state.result.method != nullptr)
        VEXFree(allocator, state.result.method);
    state.result.method = nullptr;
    // The result keeps its headers as two separate fields, so a local list is wrapped around them
    // for FreeTextList. Freeing changes the local list only, and both fields must then be reset by
    // hand.
    TextList headers{state.result.headers, state.result.header_count};
    FreeTextList(allocator, &headers);
    state.result.headers = nullptr;
    state.result.header_count = 0;
    // Marks the message as still waiting for a verdict. IsCheckNextNeeded answers from this value,
    // and MapVerdictAndCollectHeaders replaces it when the check has run.
    state.result.code = kResultNotChecked;
    lua_State* L = state.lua_session->GetLuaState();
    // The old parser is destroyed with the Lua state it was created on, and the pointer is cleared
    // before a new one is asked for, so a failed creation cannot leave the destroyed parser in the
    // session.
    Dkim::DestroySignaturesParser(state.dkim, L);
    state.dkim = nullptr;
    const int rc = Dkim::CreateSignaturesParser(&state.dkim, L, "DkimParser");
    if (rc != VEX_OK) {
        vex_log_error("%hs: CreateSignaturesParser code %d", "ResetContext", rc);
        return rc;
    }
    state.check_text = nullptr;
    return VEX_OK;
}

// Shared with the MIME operations: a new check context over the session's current inputs; the
// MIME operations hand over no envelope, lists or option list.
int NewCheckContext(EngineSession* session, EngineCheckOptions* check_options, bool with_check_inputs) {
    SessionCheckState& state = session->state();
    delete state.check_context;
    // Cleared at once because the constructor below may throw. Recheck and SrvGetResult take null
    // to mean that there is no context to work on, and a deleted pointer would pass their tests.
    state.check_context = nullptr;
    Database* database = SessionDatabase(state);
    // The host's cloud callbacks come with the session's resolver parameters.
    const auto* transport = state.resolver_record != nullptr
                                ? static_cast<const CloudTransportCallbacks*>(state.resolver_record->resolver_extra)
                                : nullptr;
    // Set on each new context, as the session's database may have changed since the last one.
    // Without a database the search gets a null base.
    state.local_search.SetBase(database != nullptr ? database->GetLocalBase() : nullptr);
    VEXCheckEnvironment environment{session->GetAllocator(), static_cast<VEXDNSResolver*>(state.resolver), transport,
                                    VEXCloudTransportClient::Create};
    lua_State* L = state.lua_session->GetLuaState();
    try {
        state.check_context = new CheckContext(
            state.interpreter, with_check_inputs ? state.envelope : nullptr, check_options,
            with_check_inputs ? static_cast<const VEXUserLists*>(state.user_lists) : nullptr,
            with_check_inputs ? static_cast<const VEXAddressBook*>(state.string_list) : nullptr,
            with_check_inputs ? &state.merged_attributes : nullptr, 0, 0, state.filtration,
            database != nullptr ? database->GetIVHBase() : nullptr, &environment,
            state.lua_session->GetDNSPreprocessContext().GetChecker(), L, state.lantrel_context,
            session->GetContext(), &state.local_search, state.ivh_library, state.async_resolver, nullptr,
            state.spoof_checker, with_check_inputs ? state.check_text : nullptr);
    } catch (const VEXErrorException& e) {
        return e.code;
    } catch (const std::bad_alloc&) {
        return VEX_ERROR_NO_MEMORY;
    }
    return state.check_context->GetConstructionResult();
}

namespace {

// Runs the global Lua function `Interpret` with the check context as its only argument, under the
// time limit of the check options. The verdict does not come back as a return value: the rules
// leave it in the context's registers, headers and attributes, which the collecting functions read
// afterwards. Returns kCheckTimedOut when the timer expired, even if the call also failed.
int PerformCheck(SessionCheckState& state, lua_State* L) {
    vex_log_debug("Check started");
    if (L == nullptr) {
        vex_log_error("LUA: no Lua to check");
        return VEX_ERROR_LUA;
    }
    CheckContext* context = state.check_context;
    // The InterpreterAPI binding has to be in place before the context is pushed as that type. The
    // scope opened next is closed by end_scope_protected after the call, so every path past this
    // point must reach that line.
    if (tolua_InterpreterAPI_open(L) == 0)
        return VEX_ERROR_LUA;
    if (tolua::begin_scope_protected(L) != LUA_OK)
        return VEX_ERROR_LUA;
    const uint32_t limit = state.check_options != nullptr ? state.check_options->check_timeout : 0;
    // The timer gets the Lua state before it starts and loses it again after the call, so it holds
    // the state only while the rules run.
    context->timer.SetLuaState(L);
    context->timer.Start(limit);

    int failure = VEX_OK;
    // Remembered so that whatever the call leaves on the stack can be removed in one go, on
    // success and on failure alike.
    const int top = lua_gettop(L);
    // Two slots: one for the function and one for its argument.
    if (!lua_checkstack(L, 2)) {
        vex_log_error("LuaFunction: no memory for %d arguments to make function call(%hs)", 1, "Interpret");
        failure = VEX_ERROR_NO_MEMORY;
    } else {
        lua_getglobal(L, "Interpret");
        if (!lua_isfunction(L, -1)) {
            lua_pop(L, 1);
            vex_log_error("LuaFunction: no function with name %hs", "Interpret");
            failure = VEX_ERROR_LUA;
        } else {
            // The cast to the base class comes first because the binding takes an untyped pointer
            // registered as InterpreterAPI. With a different base layout, a bare CheckContext
            // pointer could be off by the base's offset.
            tolua::push_usertype(L, static_cast<InterpreterAPI*>(context), "InterpreterAPI");
            const int status = CallLua(L, 1, 0);
            if (status != LUA_OK) {
                vex_log_error("LuaFunction: lua_pcall returned %i(%hs)", status, LuaErrorText(L, -1));
                lua_pop(L, 1);
                failure = VEX_ERROR_LUA;
            }
        }
    }
    if (failure != VEX_OK)
        vex_log_error("LuaFunction: failed to call function with name %hs", "Interpret");
    lua_settop(L, top);
    context->timer.SetLuaState(nullptr);
    tolua::end_scope_protected(L);

    // Read before the failure is judged: a rule run stopped by the timer may also show up as a Lua
    // error, and the caller should see the time-out. With no expiry, a lack of memory keeps its
    // own code and other failures become VEX_ERROR_LUA.
    const bool expired = context->timer.IsExpired();
    if (failure != VEX_OK) {
        vex_log_error("%hs. Error while calling lua", "PerformCheck");
        return expired ? kCheckTimedOut : (failure == VEX_ERROR_NO_MEMORY ? failure : VEX_ERROR_LUA);
    }
    return expired ? kCheckTimedOut : VEX_OK;
}

// An owned copy of a result-header text, cut at the longest header line.
char* HeaderText(const VEXAllocator* allocator, const char* name, const char* value) {
    constexpr char kPrefix[] = "X-Quorix-";
    constexpr size_t kPrefixLength = sizeof kPrefix - 1;
    std::string text;
    // Must be tested before the general prefix, which also matches this name and would put "Info:
    // " in front of the value.
    if (strncmp(name, "X-Quorix-Info", 13) == 0) {
        text = value;
    } else if (strncmp(name, kPrefix, kPrefixLength) == 0) {
        text.append(name + kPrefixLength).append(": ").append(value);
    } else {
        text.append(name).append(": ").append(value);
    }
    if (text.size() > kMaxHeaderText)
        text.resize(kMaxHeaderText);
    return CopyText(allocator, text.data(), text.size());
}

// Values of the service code, which the rules leave in register 18. They choose the one kind of
// term list that CollectFiltrationResults makes.
constexpr uint32_t kServiceRecentTerms = 67;
constexpr uint32_t kServiceEntityTerms = 68;
constexpr uint32_t kServiceOtherTerms = 69;
constexpr const char* kRecentTermsCategory = "Recent Terms";

// The worked terms the filter accepts, as records with their own texts; none when memory runs
// out. Takes the filter.
void CopySelectedTerms(const VEXAllocator* allocator, CheckContext& context,
                       CFLibCheckContext::TermFilter* filter, FoundTermRecord*& records, uint32_t& count) {
    // Frees the filter on every way out, including the early returns, with the allocator it was
    // made with.
    struct Release {
        const VEXAllocator* allocator;
        void operator()(CFLibCheckContext::TermFilter* f) const { DestroyAndFreeObjects(allocator, f, 1); }
    };
    std::unique_ptr<CFLibCheckContext::TermFilter, Release> held(filter, Release{allocator});
    CFLibCheckContext::TermInfoList selected(allocator);
    if (context.SelectTerms(&selected, filter) != VEX_OK || selected.Count() == 0)
        return;
    records = vex::NewZeroedArray<FoundTermRecord>(allocator, selected.Count());
    if (records == nullptr)
        return;
    for (int64_t i = 0; i < selected.Count(); ++i) {
        const CFLibCheckContext::TermInfo& term = selected[i];
        // Counted before it is filled, so that a failed text copy frees this record together with
        // the earlier ones. The array is zeroed, so a text not yet copied is null at that point.
        FoundTermRecord& record = records[count++];
        record.key = term.key;
        record.attribute = term.attribute;
        memcpy(record.flags, term.flags, sizeof record.flags);
        memcpy(record.values, term.values, sizeof record.values);
        record.not_recent = term.not_recent;
        const char* text = term.text != nullptr ? term.text : "";
        const char* category = term.category_text != nullptr ? term.category_text : "";
        record.term = CopyText(allocator, text, strlen(text));
        record.category = CopyText(allocator, category, strlen(category));
        if (record.term == nullptr || record.category == nullptr) {
            // All or nothing: one missing text drops the whole list instead of handing out a
            // shortened one.
            FreeFoundTerms(allocator, records, count);
            return;
        }
    }
}

// The samples of the signature base that each entity's text matched, in entity order, with the
// MD5 digest of each sample text as its key; what was made stays when memory runs out.
void CollectEntityTerms(const VEXAllocator* allocator, CheckContext& context, ContentInterpreter* interpreter,
                        EngineServiceResult& service) {
    CFLibraryInterface* cf = context.GetCFInterface();
    auto* filter = static_cast<ContentFilter*>(context.GetContentFilter());
    if (cf == nullptr || filter == nullptr || interpreter == nullptr)
        return;
    SamplesDatabase* samples = filter->database != nullptr ? filter->database->samples : nullptr;
    uint32_t room = 0;
    for (ContentEntity* e = interpreter->GetRootEntity(); e != nullptr; e = interpreter->NextEntity(e)) {
        uint64_t length = 0;
        const auto* set = static_cast<const SampleMatchList*>(e->GetResultSet());
        // An entity without a filtered body or without matches adds nothing, but the walk goes on
        // to the next one.
        if (e->GetFilterBody(&length) == nullptr || length == 0 || set == nullptr)
            continue;
        for (uint64_t i = 0; i < set->count; ++i) {
            const SampleMatch& item = set->items[i];
            const auto category_id = static_cast<uint16_t>(item.categoryId);
            const char* text = nullptr;
            if (cf->CategoryRateReached(filter, category_id, item.similarity) == 0 ||
                cf->LookupById(samples, static_cast<uint16_t>(item.sample), &text) != 0 || text == nullptr)
                continue;
            // Both arrays grow together by ten: the first match makes room for 10, the eleventh
            // for 20. `room` starts at zero, so the lists must have been freed before the call.
            if (service.entity_term_count == room) {
                // Each new pointer is stored as soon as its own resize succeeds, because the old
                // block may have moved. If the keys then fail, the larger record array is still
                // owned by the service result, and the count is still right for both.
                auto* records = vex::ResizeArray(allocator, service.entity_terms, room + 10);
                if (records != nullptr)
                    service.entity_terms = records;
                auto* keys = vex::ResizeArray(allocator, service.entity_term_keys, room + 10);
                if (keys != nullptr)
                    service.entity_term_keys = keys;
                if (records == nullptr || keys == nullptr)
                    return;
                room += 10;
            }
            const char* name = cf->GetCategoryName(cf->GetCategoryById(filter, category_id));
            if (name == nullptr)
                name = "";
            EntityTermRecord& record = service.entity_terms[service.entity_term_count];
            record =
                EntityTermRecord{category_id, CopyText(allocator, name, strlen(name)), item.similarity,
                                 static_cast<uint16_t>(item.sample), CopyText(allocator, text, strlen(text))};
            // One of the two copies may have succeeded, so both are released. The count has not
            // been raised yet, so the unfinished record is not part of the list.
            if (record.category == nullptr || record.term == nullptr) {
                VEXFree(allocator, record.category);
                VEXFree(allocator, record.term);
                return;
            }
            md5_buffer(text, strlen(text), service.entity_term_keys[service.entity_term_count]);
            // Raised last, when the record and its key are both complete.
            ++service.entity_term_count;
        }
    }
}

// Walks the buffer twice, first to size the array and then to copy, with a rewind before each
// pass. The old content of the list is freed first, so no findings means an empty list. The copy
// loop counts up from list->count and so relies on FreeTextList leaving that at zero.
int CopyFindings(const VEXAllocator* allocator, UniqueStringsBuffer& found, TextList* list) {
    FreeTextList(allocator, list);
    uint32_t count = 0;
    const char* text = nullptr;
    void* value = nullptr;
    found.Rewind();
    while (found.Next(&text, &value) != 0)
        ++count;
    if (count == 0)
        return VEX_OK;
    list->texts = vex::NewZeroedArray<char*>(allocator, count);
    if (list->texts == nullptr)
        return VEX_ERROR_NO_MEMORY;
    found.Rewind();
    while (list->count < count && found.Next(&text, &value) != 0) {
        char* copy = CopyText(allocator, text, strlen(text));
        if (copy == nullptr)
            return VEX_ERROR_NO_MEMORY;
        // The count follows the copies made, so after a failure the list describes just the texts
        // that exist and can be freed as usual.
        list->texts[list->count++] = copy;
    }
    return VEX_OK;
}

// A list of unsigned numbers, each meant to be followed by one blank. The array is sized by the
// blanks, so at most that many numbers are read, and reading stops at anything else.
int ReadOptionsResult(const VEXAllocator* allocator, const char* text, EngineCheckResult* result) {
    uint32_t blanks = 0;
    for (const char* p = text; *p != '\0'; ++p)
        blanks += *p == ' ' ? 1 : 0;
    if (blanks == 0)
        return VEX_OK;
    auto* values = vex::NewZeroedArray<uint32_t>(allocator, blanks);
    if (values == nullptr)
        return VEX_ERROR_NO_MEMORY;
    if (result->options_result != nullptr)
        VEXFree(allocator, result->options_result);
    result->options_result = values;
    result->options_result_count = blanks;
    const char* p = text;
    for (uint32_t i = 0; i < blanks; ++i) {
        while (*p == ' ')
            ++p;
        // strtoull would also accept a sign and turn "-1" into a huge value, so the first
        // character has to be a digit.
        if (*p < '0' || *p > '9')
            break;
        char* end = nullptr;
        // strtoull sets errno on overflow but does not clear it on success, so an older error
        // would otherwise end the reading here.
        errno = 0;
        const unsigned long long value = strtoull(p, &end, 10);
        // The first test catches values too large for 64 bits, the second those too large for the
        // 32-bit result, such as 4294967296.
        if (errno != 0 || value > UINT32_MAX)
            break;
        values[i] = static_cast<uint32_t>(value);
        p = end;
    }
    return VEX_OK;
}

// Turns the registers, headers, phrases and attributes left by the rules into the session's
// result. What an earlier check left in the headers and method is freed first, because Recheck
// comes here without going through ResetContext. The verdict is set before the first allocation,
// so it is already in place if a later copy fails.
int MapVerdictAndCollectHeaders(SessionCheckState& state, const VEXAllocator* allocator) {
    CheckContext* context = state.check_context;
    EngineCheckResult& result = state.result;
    result.code = kResultUnknown;
    const int verdict = context->GetRegister(16);
    result.quarantine = static_cast<uint32_t>(context->GetRegister(17));
    vex_log_debug("Quarantine recommended: %hs", result.quarantine != 0 ? "yes" : "no");
    static const int32_t kMap[] = {kResultTrusted,   kResultBlacklisted, kResultSpam,   kResultProbableSpam,
                                   kResultAutoReply, kResultNotSpam,     kResultNotSpam};
    // Verdicts count from 1 and the table from 0: verdict 3 reads kMap[2], kResultSpam. A value
    // outside 1 to 7 leaves kResultUnknown. Verdict 7 means not spam unless the session has mass
    // mail turned on by UseMassMail.
    if (verdict >= 1 && verdict <= 7) {
        result.code = kMap[verdict - 1];
        if (verdict == 7 && state.mass_mail != 0)
            result.code = kResultMassMail;
    }
    vex_log_debug("Result of checking %i", result.code);

    TextList headers{result.headers, result.header_count};
    FreeTextList(allocator, &headers);
    result.headers = nullptr;
    result.header_count = 0;
    if (result.method != nullptr)
        VEXFree(allocator, result.method);
    result.method = nullptr;

    uint32_t room = 0;
    VEXHeaders* added = context->GetHeaders(0);
    if (added != nullptr)
        added->SetIteratorStart();
    const char* name = nullptr;
    const char* value = nullptr;
    while (added != nullptr && added->GetNewHeader(&name, &value)) {
        if (name == nullptr || value == nullptr)
            continue;
        // The first match wins: either a header with the method's name or one whose value begins
        // with "Method: ", from which those 8 characters are cut. The header is also added to the
        // list below like the others.
        if (result.method == nullptr) {
            if (strncmp(name, "X-Quorix-Method", 15) == 0) {
                result.method = CopyText(allocator, value, strlen(value));
                if (result.method == nullptr) {
                    vex_log_error_indication(kCheckSource, 607);
                    return VEX_ERROR_NO_MEMORY;
                }
            } else if (strncmp(value, "Method: ", 8) == 0) {
                result.method = CopyText(allocator, value + 8, strlen(value) - 8);
                if (result.method == nullptr) {
                    vex_log_error_indication(kCheckSource, 616);
                    return VEX_ERROR_NO_MEMORY;
                }
            }
        }
        // `room` is the allocated size and header_count the used part. Both start at zero here, so
        // the first header allocates 20 places and the twenty-first makes it 40.
        if (result.header_count == room) {
            auto* grown =
                vex::ResizeArray(allocator, result.headers, room + 20);
            if (grown == nullptr) {
                vex_log_error_indication(kCheckSource, 628);
                return VEX_ERROR_NO_MEMORY;
            }
            result.headers = grown;
            room += 20;
        }
        char* text = HeaderText(allocator, name, value);
        if (text == nullptr) {
            vex_log_error_indication(kCheckSource, 647);
            return VEX_ERROR_NO_MEMORY;
        }
        result.headers[result.header_count++] = text;
    }
    // GetResult's readers thus find a method text after every successful check, even if the rules
    // named none.
    if (result.method == nullptr) {
        result.method = CopyText(allocator, "none", 4);
        if (result.method == nullptr) {
            vex_log_error_indication(kCheckSource, 659);
            return VEX_ERROR_NO_MEMORY;
        }
    }

    // Ties each buffer of the context to its list in the result, so one loop handles the phrases
    // and the addresses. The first failure ends it, and lists not yet reached keep what they had.
    struct Findings {
        UniqueStringsBuffer& found;
        TextList* list;
    } findings[] = {{context->GetWhitePhrasesFound(), &result.white_phrases},
                    {context->GetBlackPhrasesFound(), &result.black_phrases},
                    {context->GetWhiteEmailsFound(), &result.white_emails},
                    {context->GetBlackEmailsFound(), &result.black_emails}};
    for (Findings& f : findings) {
        if (CopyFindings(allocator, f.found, f.list) != VEX_OK)
            return VEX_ERROR_NO_MEMORY;
    }

    const char* options_result = context->GetAttribute("options_result");
    if (options_result != nullptr && ReadOptionsResult(allocator, options_result, &result) != VEX_OK) {
        return VEX_ERROR_NO_MEMORY;
    }
    result.rate = static_cast<uint32_t>(context->GetRate());
    vex_log_debug("Rate of checking %i", static_cast<int>(result.rate));
    return VEX_OK;
}

// Rebuilds the service result that SrvGetResult hands out. Each part is freed and cleared before
// it is filled again, so data from an earlier check does not mix with this one and an early return
// leaves no pointer to freed memory.
int CollectFiltrationResults(SessionCheckState& state, const VEXAllocator* allocator) {
    CheckContext* context = state.check_context;
    EngineServiceResult& service = state.service;
    service.service_code = static_cast<uint32_t>(context->GetRegister(18));
    service.register98 = static_cast<uint32_t>(context->GetRegister(98));
    service.lua = state.lua_session->GetLuaState();
    // The image part keeps no signature result yet, so there is no block to hand out.
    if (service.ivh != nullptr) {
        VEXFree(allocator, service.ivh->text);
        VEXFree(allocator, service.ivh);
        service.ivh = nullptr;
    }
    if (service.executed_rules != nullptr)
        VEXFree(allocator, service.executed_rules);
    service.executed_rules = nullptr;
    service.executed_rule_count = 0;
    const ServiceCheckContext& executed = context->GetServiceContext();
    const uint32_t rules = executed.GetExecutedRulesCount();
    if (rules > 0) {
        service.executed_rules =
            vex::NewArray<ExecutedRuleRecord>(allocator, rules);
        if (service.executed_rules == nullptr) {
            vex_log_error_indication(kCheckSource, 334);
            return VEX_ERROR_NO_MEMORY;
        }
        for (uint32_t i = 0; i < rules; ++i) {
            service.executed_rules[i] = ExecutedRuleRecord{executed.GetExecutedRules()[i].rule_id,
                                                           executed.GetExecutedRules()[i].value};
        }
        // Set once the array is filled; until then the result shows no rules.
        service.executed_rule_count = rules;
    }
    // No part of the check fills a cloud-checksum list yet, so no check has items to report; the
    // checksums of a sample (slot 25) are not the next check's.
    VEXFree(allocator, service.checksums);
    service.checksums = nullptr;
    service.checksum_count = 0;
    if (service.category != nullptr)
        VEXFree(allocator, service.category);
    service.category = nullptr;
    const char* category = context->GetAttribute("CATEGORY");
    if (category != nullptr) {
        service.category = CopyText(allocator, category, strlen(category));
        if (service.category == nullptr) {
            vex_log_error_indication(kCheckSource, 380);
            return VEX_ERROR_NO_MEMORY;
        }
    }

    // The rules ask for one kind of term list through the service code.
    FreeFoundTerms(allocator, service.recent_terms, service.recent_term_count);
    FreeFoundTerms(allocator, service.other_terms, service.other_term_count);
    FreeEntityTerms(allocator, service);
    // Worked terms are made only when asked for: most checks ask for none.
    const uint32_t code = service.service_code;
    // The order matters: the terms are worked out only after the code and the filter state have
    // been tested. If working them out fails, the check still succeeds, with empty lists.
    const bool terms = (code == kServiceRecentTerms || code == kServiceOtherTerms) && context->IsFiltered() &&
                       context->FillWorkedTerms() == VEX_OK;
    if (terms && code == kServiceRecentTerms) {
        CopySelectedTerms(allocator, *context, context->NewTermFilterByCategory(kRecentTermsCategory),
                          service.recent_terms, service.recent_term_count);
    } else if (terms) {
        CopySelectedTerms(allocator, *context, context->NewTermFilterExceptCategory(kRecentTermsCategory),
                          service.other_terms, service.other_term_count);
    } else if (code == kServiceEntityTerms && context->IsFiltered()) {
        CollectEntityTerms(allocator, *context, state.interpreter, service);
    }
    return VEX_OK;
}

// A copy of the base's options where the check's list gives other values; pairs of ids the base
// does not have stay out.
int MergeOptions(const VEXAllocator* allocator, SessionCheckState& state) {
    if (state.merged_options.pairs != nullptr)
        VEXFree(allocator, state.merged_options.pairs);
    state.merged_options = CheckOptionList{nullptr, 0};
    // Cleared along with the options because it points into the array just freed.
    state.merged_attributes = VEXInternalAttributes{nullptr, 0};
    if (state.base_options.count == 0)
        return VEX_OK;
    CheckOptionList& merged = state.merged_options;
    merged.pairs = vex::NewArray<CheckOptionPair>(allocator, state.base_options.count);
    if (merged.pairs == nullptr)
        return VEX_ERROR_NO_MEMORY;
    merged.count = state.base_options.count;
    for (uint32_t i = 0; i < merged.count; ++i) {
        merged.pairs[i] = state.base_options.pairs[i];
        for (uint32_t k = 0; k < state.check_option_list.count; ++k) {
            if (state.check_option_list.pairs[k].id == merged.pairs[i].id) {
                merged.pairs[i].value = state.check_option_list.pairs[k].value;
            }
        }
    }
    // The attributes are a view of the merged pairs, not a copy, so the two structs must keep the
    // same layout. The assert compares their sizes only; a change to the order or meaning of
    // fields has to be made in both types.
    static_assert(sizeof(CheckOptionPair) == sizeof(VEXInternalAttribute));
    state.merged_attributes =
        VEXInternalAttributes{reinterpret_cast<const VEXInternalAttribute*>(merged.pairs), merged.count};
    return VEX_OK;
}

// Runs the steps in a fixed order: merge the options, ready the context, run the rules, read the
// results. Each step needs the one before it, and the first error or time-out ends the chain. With
// `new_context` false the session must already have a context, which Recheck verifies.
int RunCheck(EngineSession* session, bool new_context) {
    SessionCheckState& state = session->state();
    const VEXAllocator* allocator = session->GetAllocator();
    int rc = MergeOptions(allocator, state);
    if (rc != VEX_OK)
        return rc;
    if (new_context) {
        rc = NewCheckContext(session, state.check_options, true);
    } else {
        rc = state.check_context->PrepareRecheck(
            &state.merged_attributes, state.check_options, static_cast<const VEXUserLists*>(state.user_lists),
            static_cast<const VEXAddressBook*>(state.string_list), state.check_text);
    }
    if (rc != VEX_OK)
        return rc;
    rc = PerformCheck(state, state.lua_session->GetLuaState());
    if (rc == VEX_OK)
        rc = MapVerdictAndCollectHeaders(state, allocator);
    if (rc == VEX_OK)
        rc = CollectFiltrationResults(state, allocator);
    // Reset only after the rules and both collecting steps have succeeded.
    if (rc == VEX_OK)
        state.spam_probability->Reset();
    return rc;
}

// The MIME parser and the signature parser consume the same bytes but may finish at different
// times, so the check waits for both. The interpreter must not be null.
bool MessageComplete(SessionCheckState& state) {
    return state.interpreter->GetMimeParser()->InputEnded() &&
           (state.dkim == nullptr || state.dkim->IsDisabled());
}

}  // namespace

// Starts a new message with its first part and, if that part completes it, runs the check at once.
// Otherwise it returns VEX_OK with no verdict yet, and CheckNext carries on. The envelope,
// options, lists and check text are kept as pointers, so the host must keep them alive until the
// check has run.
int EngineInterface::Check(void* envelope_record, const void* data, uint32_t size, uint8_t last_part,
                           void** handle, void* check_options, void* option_pairs, void* user_lists,
                           void* string_list, const char* check_text) {
    EngineSession* session = SessionOf(handle);
    if (session == nullptr || check_options == nullptr || data == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    auto* envelope = static_cast<VEXEnvelope*>(envelope_record);
    // The address bytes themselves show which one was given: an envelope with neither passes, and
    // so does one with either, but not one with both.
    if (envelope != nullptr && !AllZero(&envelope->client_address_v6, sizeof envelope->client_address_v6) &&
        !AllZero(&envelope->client_address, sizeof envelope->client_address)) {
        vex_log_error("Wrong arguments. If ipv6 adress is provided - ip v4 address must be empty.");
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    auto* options = static_cast<CheckOptionList*>(option_pairs);
    for (uint32_t i = 0; options != nullptr && i < options->count; ++i) {
        vex_log_debug("Option passed to check: %u = %i", options->pairs[i].id, options->pairs[i].value);
    }
    try {
        // Comes before ResetContext and the feeding, so an option list that cannot be made ends
        // the call before the state of the previous message is torn down.
        int rc = ResetSessionOptions(session, options);
        if (rc != VEX_OK) {
            vex_log_error("%hs -- ResetSessionOptions returned code [%d]", "Check", rc);
            return rc;
        }
        rc = ResetContext(session);
        if (rc != VEX_OK) {
            vex_log_error("Check failed -- ResetContext returned [%d]", rc);
            return rc;
        }
        SessionCheckState& state = session->state();
        state.check_options = static_cast<EngineCheckOptions*>(check_options);
        state.user_lists = user_lists;
        state.string_list = string_list;
        state.envelope = envelope;
        // Has to follow ResetContext, which clears this field.
        state.check_text = check_text;
        rc = state.interpreter->put_data(static_cast<const char*>(data), size, last_part != 0);
        if (rc != VEX_OK)
            return rc;
        // The signature parser gets the same raw bytes as the interpreter, including the mark of
        // the last part, since MessageComplete waits for both.
        if (state.dkim->Process(static_cast<const char*>(data), static_cast<int>(size), last_part != 0) == -1)
            return VEX_ERROR_INTERNAL;
        if (MessageComplete(state))
            return RunCheck(session, true);
        return VEX_OK;
    } catch (...) {
        return VEXExceptionCode("Check", VEX_ERROR_INTERNAL);
    }
}

// Feeds a further part of the message begun by Check and runs the check when it completes the
// message. It takes no options or lists: those stored by Check are used. A session whose
// interpreter or signature parser is missing is refused.
int EngineInterface::CheckNext(const void* data, uint32_t size, uint8_t last_part, void** handle) {
    EngineSession* session = SessionOf(handle);
    if (session == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    SessionCheckState& state = session->state();
    if (state.interpreter == nullptr || state.dkim == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    try {
        // Tested before feeding, so parts that come after the end are answered with 40 and do not
        // run the check a second time.
        if (MessageComplete(state))
            return 40;
        int rc = state.interpreter->put_data(static_cast<const char*>(data), size, last_part != 0);
        // Here 40 from the interpreter is not an error: the signature parser may still need the
        // part, so it is passed on to it.
        if (rc != VEX_OK && rc != 40)
            return rc;
        if (state.dkim->Process(static_cast<const char*>(data), static_cast<int>(size), last_part != 0) == -1)
            return VEX_ERROR_INTERNAL;
        if (MessageComplete(state))
            return RunCheck(session, true);
        return VEX_OK;
    } catch (...) {
        return VEXExceptionCode("CheckNext", VEX_ERROR_INTERNAL);
    }
}

// Answers from the result code and not from the parsers: 1 from ResetContext on until a verdict is
// mapped, then 0.
int EngineInterface::IsCheckNextNeeded(void** handle, int32_t* needed) {
    EngineSession* session = SessionOf(handle);
    if (session == nullptr || needed == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    *needed = session->state().result.code == kResultNotChecked ? 1 : 0;
    return VEX_OK;
}

// Runs the rules again over the message already fed, with new options, lists and check text. It
// does not call ResetContext, so the parsed message and the envelope from Check stay in use, and
// the existing context is prepared again instead of being replaced. A null `option_pairs` brings
// back the options of the database.
int EngineInterface::Recheck(void** handle, void* check_options, void* option_pairs, void* user_lists,
                             void* string_list, const char* check_text) {
    EngineSession* session = SessionOf(handle);
    if (session == nullptr || check_options == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    SessionCheckState& state = session->state();
    // Nothing has been checked yet, so there is nothing to check again.
    if (state.check_context == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    try {
        const int rc = ResetSessionOptions(session, static_cast<CheckOptionList*>(option_pairs));
        if (rc != VEX_OK) {
            vex_log_error("%hs -- ResetSessionOptions returned [%d]", "Recheck", rc);
            return rc;
        }
        state.check_options = static_cast<EngineCheckOptions*>(check_options);
        state.user_lists = user_lists;
        state.string_list = string_list;
        state.check_text = check_text;
        return RunCheck(session, false);
    } catch (...) {
        return VEXExceptionCode("Recheck", VEX_ERROR_INTERNAL);
    }
}

// Gives a pointer into the session, not a copy. The session keeps ownership: the texts and lists
// behind it are freed or replaced by the next Check or Recheck, so the caller must copy what it
// wants to keep.
int EngineInterface::GetResult(void** handle, EngineCheckResult** result) {
    EngineSession* session = SessionOf(handle);
    if (session == nullptr || result == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    *result = &session->state().result;
    return VEX_OK;
}

// Owned by the session in the same way as GetResult's. Before any check context exists it sets the
// pointer to null besides returning the error.
int EngineInterface::SrvGetResult(void** handle, EngineServiceResult** result) {
    EngineSession* session = SessionOf(handle);
    if (session == nullptr || result == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    if (session->state().check_context == nullptr) {
        *result = nullptr;
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    *result = &session->state().service;
    return VEX_OK;
}

// Only stores the flag; a result already made does not change. MapVerdictAndCollectHeaders reads
// it when it maps verdict 7, so it takes effect with the next check or recheck.
int EngineInterface::UseMassMail(void** handle, uint8_t enabled) {
    EngineSession* session = SessionOf(handle);
    if (session == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    session->state().mass_mail = enabled != 0 ? 1 : 0;
    return VEX_OK;
}
