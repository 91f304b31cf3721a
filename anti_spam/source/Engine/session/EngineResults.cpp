// The engine-interface operations that read what the rules computed in a session, the user-list
// forwards, the spam probability, the reputation look-up and the local base.

#include <cmath>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "CFLibraryInterface.h"
#include "DIdavo/VEXBoundary.h"
#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "DaroDCompiler.h"
#include "Database.h"
#include "DIdavo/VexMemory.h"
#include "EngineInterface.h"
#include "EngineSession.h"
#include "LuaFunction.h"
#include "LuaSession.h"
#include "SpamProbability.h"
#include "UserListsApi.h"

namespace {

// A holder without its own allocator uses the library's.
template <class Holder>
const VEXAllocator* AllocatorOf(const Holder* holder) {
    return holder->allocator != nullptr ? holder->allocator : vex_get_allocator();
}

// Replaces the caller's text; false when memory runs out (the text is then empty).
bool SetText(EngineText* text, const char* value, size_t length) {
    // The old buffer is freed before the copy is made, so the value must not point into this same
    // text. The holder's allocator field stays as it is, and the new buffer comes from the same
    // allocator that will later free it.
    FreeEngineText(text);
    const VEXAllocator* allocator = AllocatorOf(text);
    // One byte more than the length is taken for the terminator. An empty value therefore still
    // gets a one-byte buffer: data is non-null and length is 0, unlike the state after a failed
    // allocation, where data is null.
    text->data = static_cast<char*>(VEXMalloc(allocator, length + 1));
    if (text->data == nullptr)
        return false;
    memcpy(text->data, value, length);
    text->data[length] = '\0';
    text->length = length;
    return true;
}

// Passes the string's own size, so zero bytes inside it are copied and counted in the length.
bool SetText(EngineText* text, const std::string& value) {
    return SetText(text, value.data(), value.size());
}

// Drops the fraction towards zero: 2.9 gives 2 and -2.9 gives -2. NaN, infinities and values that
// do not fit give 0, because casting them to int32_t would be undefined. The lower bound is one
// below the smallest int32_t, since -2147483648.5 still truncates to a value that fits.
int32_t IntegerPart(double value) {
    if (!std::isfinite(value) || value >= 2147483648.0 || value <= -2147483649.0)
        return 0;
    return static_cast<int32_t>(value);
}

// Translates the number the rules return into the code the caller gets. The fraction is dropped
// first, so 3.7 counts as 3 and gives 0. NaN becomes 0 and so gives 1, while 2 and numbers without
// a case give -1.
int32_t DmarcResult(double number) {
    switch (IntegerPart(number)) {
        case 0:
            return 1;
        case 1:
            return 2;
        case 3:
            return 0;
        case 4:
            return 3;
        case 5:
            return 4;
        default:
            return -1;
    }
}

// Accepts -16 to 1, which is 18 values for the 18 table entries, and gives -1 for the rest. Adding
// 16 turns the status into an index: -16 reads entry 0 and gives 6, -2 reads entry 14 and gives 2,
// and both 0 and 1 give 1. Widening the range means adding table entries at the matching end and,
// for lower values, changing the offset too.
int32_t DkimStatus(double number) {
    const int32_t s = IntegerPart(number);
    if (s < -16 || s > 1)
        return -1;
    static const int32_t kStatus[] = {6, 6, 6, 6, 2, 6, 6, 5, 4, 6, 6, 6, 4, 4, 2, 4, 1, 1};
    return kStatus[s + 16];
}

// The session's Lua state after the checks of slots 41 to 43; 0 or the code.
int SessionLua(void** handle, const char* name, lua_State** L) {
    EngineSession* session = SessionOf(handle);
    if (session == nullptr) {
        vex_log_error("%hs: NULL ptr to session", name);
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    // A missing session counts as a bad argument, while a session without a Lua session or Lua
    // state counts as bad data, so the caller can tell the two apart by the code.
    LuaSession* lua = session->state().lua_session;
    if (lua == nullptr) {
        vex_log_error("%hs: NULL ptr to lua session", name);
        return VEX_ERROR_INVALID_DATA;
    }
    *L = lua->GetLuaState();
    if (*L == nullptr) {
        vex_log_error("%hs: NULL ptr to lua state", name);
        return VEX_ERROR_INVALID_DATA;
    }
    return VEX_OK;
}

// For the catch-all handlers of slots 41 to 43: the code of the exception in flight; `reset`
// clears what a standard exception left half set.
template <class Reset>
int LuaCallFailure(const char* name, Reset&& reset) {
    // Rethrows the current exception so that one set of handlers can sort it by type. This works
    // only while a catch block is active; with no exception in flight, the bare throw would end
    // the process.
    try {
        throw;
    } catch (const std::exception& e) {
        vex_log_error("Exception in (%hs), content (%hs)", name, e.what());
        // Runs for standard exceptions only. The two handlers below return their code and leave
        // the output fields as they were at the moment of the throw.
        reset();
        return VEX_ERROR_UNSPECIFIED;
    } catch (const VEXErrorException& e) {
        vex_log_error("%hs: VEXErrorException: %hs", name, e.what());
        return e.code;
    } catch (const LuaAPI::Err&) {
        return VEX_ERROR_INVALID_ARGUMENT;
    }
}

}  // namespace

// Reads data to decide whether there is something to free, so the structure must be initialised
// before its first use. The allocator is kept, which lets the text be filled again, and a second
// call finds null and frees nothing.
void FreeEngineText(EngineText* text) {
    if (text->data != nullptr)
        VEXFree(AllocatorOf(text), text->data);
    text->data = nullptr;
    text->length = 0;
}

void FreeDkimAuthResults(DkimAuthResults* results) {
    // The texts go before the array that holds them. Only the first count entries are visited;
    // slots between count and capacity have no text to release.
    for (uint32_t i = 0; results->items != nullptr && i < results->count; ++i)
        FreeEngineText(&results->items[i].text);
    if (results->items != nullptr)
        VEXFree(AllocatorOf(results), results->items);
    results->items = nullptr;
    results->count = 0;
    results->capacity = 0;
}

// Each pair owns two texts, and both are released before the array. There is no capacity to reset,
// because the array is allocated at its exact size.
void FreeDomainList(DomainList* list) {
    for (uint32_t i = 0; list->items != nullptr && i < list->count; ++i) {
        FreeEngineText(&list->items[i].raw);
        FreeEngineText(&list->items[i].normalised);
    }
    if (list->items != nullptr)
        VEXFree(AllocatorOf(list), list->items);
    list->items = nullptr;
    list->count = 0;
}

// Slots 41 to 43 answer standard exceptions themselves; an engine exception would be the
// dispatcher's, but none may leave the library, so it gives its code here.
int EngineInterface::GetDmarcAuthResult(void** handle, DmarcAuthResult* result) {
    constexpr const char* kName = "GetDmarcAuthResult";
    lua_State* L = nullptr;
    if (int rc = SessionLua(handle, kName, &L); rc != VEX_OK)
        return rc;
    if (result == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    try {
        // The Lua function has the same name as this method. The call passes no arguments and asks
        // for a number and two strings.
        LuaAPI::LuaFunction function(L, kName, nullptr, nullptr);
        LuaAPI::Value number, policy, text;
        if (function.Call("->nss", &number, &policy, &text) != 0) {
            throw std::runtime_error("GetDmarcAuthResults returned error status");
        }
        result->result = DmarcResult(number.AsNumber());
        const std::string policy_text = policy.AsString();
        // The comparison is exact and case-sensitive: "reject" gives 1, "quarantine" gives 2, and
        // other text, including an empty string, gives 0.
        result->policy = policy_text == "reject" ? 1 : policy_text == "quarantine" ? 2 : 0;
        if (!SetText(&result->text, text.AsString()))
            throw std::bad_alloc();
        return VEX_OK;
    } catch (...) {
        // Also reached when the text could not be allocated, as bad_alloc is a standard exception.
        // The result of SetText can be ignored here, since on failure it leaves a null pointer and
        // length 0.
        return LuaCallFailure(kName, [&] {
            result->result = 0;
            result->policy = 0;
            SetText(&result->text, "", 0);
        });
    }
}

int EngineInterface::GetSpfAuthResult(void** handle, SpfAuthResult* result) {
    constexpr const char* kName = "GetSpfAuthResult";
    lua_State* L = nullptr;
    if (int rc = SessionLua(handle, kName, &L); rc != VEX_OK)
        return rc;
    if (result == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    try {
        LuaAPI::LuaFunction function(L, kName, nullptr, nullptr);
        LuaAPI::Value number, first, second;
        if (function.Call("->nss", &number, &first, &second) != 0) {
            throw std::runtime_error("GetSpfAuthResult returned error status");
        }
        // The number is passed on without a translation table, unlike the DMARC and DKIM results;
        // it is only cut to an integer, with 0 for what does not fit.
        result->result = IntegerPart(number.AsNumber());
        // The second text is not tried if the first fails. The reset below then clears both, so
        // the caller does not get one new text beside an old one.
        if (!SetText(&result->first, first.AsString()) || !SetText(&result->second, second.AsString())) {
            throw std::bad_alloc();
        }
        return VEX_OK;
    } catch (...) {
        return LuaCallFailure(kName, [&] {
            result->result = 0;
            SetText(&result->first, "", 0);
            SetText(&result->second, "", 0);
        });
    }
}

int EngineInterface::GetDkimAuthResults(void** handle, DkimAuthResults* results) {
    constexpr const char* kName = "GetDkimAuthResults";
    lua_State* L = nullptr;
    if (int rc = SessionLua(handle, kName, &L); rc != VEX_OK)
        return rc;
    if (results == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    // Earlier results are dropped before the script runs, so a failure after this point does not
    // leave entries from a previous call. The failures returned above leave the caller's results
    // untouched.
    FreeDkimAuthResults(results);
    const VEXAllocator* allocator = AllocatorOf(results);
    try {
        // GetDkimAuthResults returns an iterator, which the first chunk stores in the global
        // next_dkim_info so that it can be called by name, once per signature. The last argument
        // is the chunk that sets the global back to nil.
        LuaAPI::LuaFunction next(L, "next_dkim_info", "next_dkim_info = GetDkimAuthResults()\n",
                                 "next_dkim_info = nil\n");
        for (;;) {
            LuaAPI::Value number, text;
            const int rc = next.Call("->ns", &number, &text);
            if (rc != 0)
                throw std::runtime_error(LuaAPI::GetErrorText(rc));
            // The end of the list is recognised by the kinds of the values: anything but a number
            // with a string, such as nil, stops the loop and is not an error.
            if (number.GetKind() != LuaAPI::Value::Number || text.GetKind() != LuaAPI::Value::String)
                break;
            // Room grows from 0 to 4 and then doubles to 8, 16 and so on. The array pointer and
            // capacity are replaced only after the allocation succeeded, so they keep describing
            // the same block.
            if (results->count == results->capacity) {
                const uint32_t room = results->capacity == 0 ? 4 : results->capacity * 2;
                auto* grown = vex::ResizeArray(allocator, results->items, room);
                if (grown == nullptr)
                    throw std::bad_alloc();
                results->items = grown;
                results->capacity = room;
            }
            DkimAuthResult& item = results->items[results->count];
            // The whole entry is written first because SetText frees whatever data pointer it
            // finds, and a slot that was just added may hold leftover bytes. The text gets the
            // same allocator as the array.
            item = DkimAuthResult{DkimStatus(number.AsNumber()), EngineText{nullptr, 0, allocator}};
            if (!SetText(&item.text, text.AsString()))
                throw std::bad_alloc();
            // Counted only once its text is in place. If SetText fails, the slot stays outside
            // count and holds a null text, so nothing is lost.
            ++results->count;
        }
        return VEX_OK;
    } catch (...) {
        // Nothing is reset: entries read before the failure stay in results, complete and counted,
        // and are released by FreeDkimAuthResults.
        return LuaCallFailure(kName, [] {});
    }
}

void* EngineInterface::DNSBLListCreate(const VEXAllocator* allocator) {
    // The leading :: selects the free function; without it the name would find this member
    // instead. The same holds for all the list forwards below. The engine adds its own context,
    // which the caller does not supply.
    return ::DNSBLListCreate(allocator, GetContext());
}
int EngineInterface::DNSBLListAdd(void* list, const char* zone, uint32_t weight) {
    // The handle arrives as void* and the cast checks nothing, so it must come from the create
    // call of the same kind of list. The return code is passed back unchanged.
    return ::DNSBLListAdd(static_cast<VEXListHandle>(list), zone, weight);
}
int EngineInterface::DNSBLGetData(void* list, const void** data, size_t* size) {
    return ::DNSBLGetData(static_cast<VEXListHandle>(list), data, size);
}
int EngineInterface::DNSBLSetData(void* list, const void* data, size_t size) {
    return ::DNSBLSetData(static_cast<VEXListHandle>(list), data, size);
}
void EngineInterface::DNSBLListDestroy(void* list) {
    ::DNSBLListDestroy(static_cast<VEXListHandle>(list));
}
void* EngineInterface::PhraseListCreate(const VEXAllocator* allocator) {
    return ::PhraseListCreate(allocator, GetContext());
}
int EngineInterface::PhraseListAdd(void* list, const char* phrase, uint32_t weight) {
    return ::PhraseListAdd(static_cast<VEXListHandle>(list), phrase, weight);
}
int EngineInterface::PhraseGetData(void* list, const void** data, size_t* size) {
    return ::PhraseGetData(static_cast<VEXListHandle>(list), data, size);
}
int EngineInterface::PhraseSetData(void* list, const void* data, size_t size) {
    return ::PhraseSetData(static_cast<VEXListHandle>(list), data, size);
}
void EngineInterface::PhraseListDestroy(void* list) {
    ::PhraseListDestroy(static_cast<VEXListHandle>(list));
}
void* EngineInterface::IPListCreate(const VEXAllocator* allocator) {
    return ::IPListCreate(allocator, GetContext());
}
// Takes no weight, and neither does the e-mail list; DNSBL zones and phrases are added with one.
int EngineInterface::IPListAdd(void* list, const char* address) {
    return ::IPListAdd(static_cast<VEXListHandle>(list), address);
}
int EngineInterface::IPGetData(void* list, const void** data, size_t* size) {
    return ::IPGetData(static_cast<VEXListHandle>(list), data, size);
}
int EngineInterface::IPSetData(void* list, const void* data, size_t size) {
    return ::IPSetData(static_cast<VEXListHandle>(list), data, size);
}
void EngineInterface::IPListDestroy(void* list) {
    ::IPListDestroy(static_cast<VEXListHandle>(list));
}
void* EngineInterface::EMailListCreate(const VEXAllocator* allocator) {
    return ::EMailListCreate(allocator, GetContext());
}
int EngineInterface::EMailListAdd(void* list, const char* address) {
    return ::EMailListAdd(static_cast<VEXListHandle>(list), address);
}
int EngineInterface::EMailGetData(void* list, const void** data, size_t* size) {
    return ::EMailGetData(static_cast<VEXListHandle>(list), data, size);
}
int EngineInterface::EMailSetData(void* list, const void* data, size_t size) {
    return ::EMailSetData(static_cast<VEXListHandle>(list), data, size);
}
void EngineInterface::EMailListDestroy(void* list) {
    ::EMailListDestroy(static_cast<VEXListHandle>(list));
}

int EngineInterface::GetExtractedDomains(void** handle, DomainList* domains) {
    // The name handed to the exception handler differs from the method's own name, which matters
    // when tracing a failure back to this code.
    constexpr const char* kName = "GetParsedDomains";
    if (handle == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    EngineSession* session = SessionOf(handle);
    if (session == nullptr || session->state().lua_session == nullptr)
        return VEX_ERROR_ENGINE_INIT;
    if (domains == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    try {
        LuaDomainList list;
        // The new list is fetched before the caller's old one is freed, so if this throws, the old
        // domains are still intact.
        session->state().lua_session->GetDomainListForSGet(&list);
        FreeDomainList(domains);
        const VEXAllocator* allocator = AllocatorOf(domains);
        // No domains is a success: the caller gets null items and a count of 0.
        if (list.empty())
            return VEX_OK;
        // Zeroed memory matters here, because SetText frees the old pointer first and must find
        // null in each new text.
        domains->items = vex::NewZeroedArray<DomainPair>(allocator, list.size());
        if (domains->items == nullptr)
            throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        for (const auto& [normalised, raw] : list) {
            // The pair is counted before its texts are filled. If a copy fails, FreeDomainList
            // still reaches the half-filled pair, frees the text that was made and skips the null
            // one.
            DomainPair& pair = domains->items[domains->count++];
            pair.raw.allocator = allocator;
            pair.normalised.allocator = allocator;
            if (!SetText(&pair.raw, raw) || !SetText(&pair.normalised, normalised)) {
                throw VEXErrorException(VEX_ERROR_NO_MEMORY);
            }
        }
        return VEX_OK;
    } catch (...) {
        return VEXExceptionCode(kName, VEX_ERROR_UNSPECIFIED, "%hs: unkown exception");
    }
}

int EngineInterface::GetLuaStatisticsInfo(void** handle, EngineText* text) {
    constexpr const char* kName = "GetLuaStatisticsInfo";
    if (handle == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    EngineSession* session = SessionOf(handle);
    if (session == nullptr)
        return VEX_ERROR_ENGINE_INIT;
    if (text == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    try {
        CheckContext* context = session->state().check_context;
        // Thrown rather than returned, so that a missing context goes through the same handler as
        // the other failures in this block.
        if (context == nullptr)
            throw std::runtime_error("NULL check_context pointer in Session obj");
        const char* statistics = context->GetLuaStatisticsInfo();
        // Missing statistics are reported as an empty text with success, not as an error.
        if (statistics == nullptr)
            statistics = "";
        if (!SetText(text, statistics, strlen(statistics)))
            throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        return VEX_OK;
    } catch (...) {
        return VEXExceptionCode(kName, VEX_ERROR_UNSPECIFIED, "%hs: unkown exception");
    }
}

int EngineInterface::LemmatizeText(const VEXAllocator* allocator, dynamic_context_t* context,
                                   const char* text, char** normal, size_t* length, int pairs, int fold,
                                   int utf8, uint32_t lcid, int extra) {
    auto* filtration =
        context != nullptr
            ? static_cast<CFLibraryInterface*>(context_find_interface(context, kFiltrationInterfaceId))
            : nullptr;
    // Without a context or a registered filtration interface the call stops here, and normal and
    // length are not written.
    if (filtration == nullptr)
        return VEX_ERROR_READ;
    const int rc = filtration->NormalizeTermText(allocator, context, text, normal, length, pairs, fold, utf8,
                                                 lcid, extra);
    // Every non-zero code from the interface becomes VEX_ERROR_INTERNAL, so the caller cannot see
    // which failure it was.
    return rc != 0 ? VEX_ERROR_INTERNAL : VEX_OK;
}

int EngineInterface::OpenLocalBase(void** handle, const char* path) {
    // An absent database is not an error here and nothing is opened, whereas CheckReputation
    // refuses the same handle as an invalid argument.
    if (handle == nullptr || *handle == nullptr)
        return VEX_OK;
    Database* database = static_cast<Database*>(*handle)->Self();
    if (database == nullptr)
        return VEX_ERROR_INVALID_DATA;
    return database->OpenLocalBase(path);
}

int EngineInterface::SetSpamProbability(void** handle, uint8_t probability, const int32_t* rule_ids,
                                        uint32_t count) {
    EngineSession* session = SessionOf(handle);
    if (session == nullptr || session->state().spam_probability == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    // The type is unsigned, so only the upper end needs a check: 100 passes and 101 is refused.
    // The check comes before Set, so a refused value does not reach the stored probability.
    if (probability > 100) {
        vex_log_error("SetSpamProbability: probability is out of range");
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    if (session->state().spam_probability->Set(probability, rule_ids, count) != 0) {
        vex_log_error("SetSpamProbability: repeated call");
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    return VEX_OK;
}

void* EngineInterface::CreateDaroDCompiler() {
    // The image signature interface is optional: the compiler is built with a null pointer when it
    // cannot be found. The allocator, by contrast, is required.
    auto* ivh = context_ != nullptr
                    ? static_cast<IVHLibraryInterface*>(context_find_interface(context_, kImageSignatureInterfaceId))
                    : nullptr;
    if (allocator_ != nullptr) {
        try {
            // The allocator is given twice, once to place the object and once as a constructor
            // argument. A null result and an exception from the constructor both end at the log
            // line and the null return below.
            if (auto* compiler = vex::New<darod::DaroDCompiler>(allocator_, ivh, allocator_)) return compiler;
        } catch (...) {
        }
    }
    vex_log_error("%hs: can't create darod compiler", "CreateDaroDCompiler");
    return nullptr;
}

void EngineInterface::DestroyDaroDCompiler(void* compiler) {
    if (compiler == nullptr)
        return;
    // Undoes vex::New by hand: the destructor runs first, then the memory goes back. The pointer
    // must come from CreateDaroDCompiler, and allocator_ must be the one that was used there.
    static_cast<darod::DaroDCompiler*>(compiler)->~DaroDCompiler();
    VEXFree(allocator_, compiler);
}

int EngineInterface::CheckReputation(void** handle, const char* text, int32_t type, int32_t* found) {
    // Checked before anything is looked up. found is written only when the look-up succeeds, so on
    // an error code the caller must not read it as an answer.
    if (text == nullptr || found == nullptr || handle == nullptr || *handle == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    Database* database = static_cast<Database*>(*handle)->Self();
    if (database == nullptr)
        return VEX_ERROR_INVALID_DATA;
    try {
        *found = database->CheckReputation(text, type) ? 1 : 0;
        return VEX_OK;
    } catch (const std::exception& e) {
        vex_log_error("Exception in (%hs), content (%hs)", "CheckReputation", e.what());
        return VEX_ERROR_UNSPECIFIED;
    } catch (const VEXErrorException& e) {
        vex_log_error("%hs: VEXErrorException: %hs", "CheckReputation", e.what());
        return e.code;
    }
}
