/*
 * Carries the public calls over to methods of the engine interface. The engine is found through
 * the object in the handle's cell, be it a database, a session or a list, so a handle is usable
 * just as long as the context behind its object. Most wrappers name the handle twice, once to find
 * the engine and once as the engine's own argument, and return the engine's code after logging it.
 * List creation and destruction have no code to return, so their failures show in the log.
 * Sessions and lists are made through a loaded database and should be destroyed before it, because
 * freeing the database destroys its context.
 */
#include "VEXEngineCalls.h"

#include "EngineBinding.h"

namespace {

using EI = EngineInterface;
using engine_binding::CallEngine;

// A success line also contains the word "error", so the log level and the number tell the two
// cases apart, not the wording.
void LogResult(const char* name, int result) {
    if (result == VEX_OK) {
        vex_log_info("%hs: error %d", name, result);
    } else {
        vex_log_error("%hs: error %d", name, result);
    }
}

// The handle serves to find the engine and is not passed on by itself, so a method that wants it
// must get it again among the arguments. The two packs are deduced separately on purpose: an
// lvalue void** gives void**& in A but void** in P, and a single pack would fail to deduce.
template <typename... P, typename... A>
int Standard(const char* name, void** handle, int (EI::*operation)(P...), A&&... args) {
    // Left unset here, so InterfaceFuncCaller has to write it on every path, including the one for
    // a null or empty handle.
    int result;
    InterfaceFuncCaller(&result, handle, operation, std::forward<A>(args)...);
    LogResult(name, result);
    return result;
}

// The session extras: the same walk, a line only for a failure.
template <typename... P, typename... A>
int Quiet(const char* name, void** handle, int (EI::*operation)(P...), A&&... args) {
    // Follows the same rule as Standard: the dispatcher must have written the result before it is
    // tested.
    int result;
    InterfaceFuncCaller(&result, handle, operation, std::forward<A>(args)...);
    if (result != VEX_OK) {
        vex_log_error("%hs: error %d", name, result);
    }
    return result;
}

// Returns the list's cell, or null for any failure. The code from CatchToCode is dropped, so a
// caller cannot tell a missing engine from a lack of memory except through the log.
void* ListCreate(const char* name, void** database, void* (EI::*operation)(const VEXAllocator*),
                 const VEXAllocator* allocator) {
    void* list = nullptr;
    CatchToCode(name, VEX_ERROR_INTERNAL, [&] {
        EI* engine = database != nullptr && *database != nullptr
                         ? engine_binding::FindEngine(engine_binding::ObjectContext(*database))
                         : nullptr;
        if (engine == nullptr) {
            vex_log_error("Engine is not initialized correctly");
            throw VEXErrorException(VEX_ERROR_ENGINE_INIT);
        }
        void* made = CallEngine(engine, operation, allocator);
        // A list is a cell that points to its object, like a database or session handle. A cell
        // without an object counts as a failure too, since the later list calls look for the
        // engine through that object.
        if (made == nullptr || *static_cast<void**>(made) == nullptr) {
            throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        }
        // Set as the last step, so an exception before this point leaves the null that callers
        // test for.
        list = made;
        return VEX_OK;
    });
    return list;
}

// The engine is found through the list's own object, so no database is passed in. That context
// goes away with the database, so lists have to be destroyed first. A null list is ignored.
void ListDestroy(const char* name, void* list, void (EI::*operation)(void*)) {
    if (list == nullptr) {
        return;
    }
    CatchToCode(name, VEX_ERROR_INTERNAL, [&] {
        // Here the list's cell is read by hand, because there is no result code for the usual
        // dispatcher to fill in. A list without an object or context is logged and left alone.
        void* object = *static_cast<void**>(list);
        dynamic_context_t* context = object != nullptr ? engine_binding::ObjectContext(object) : nullptr;
        if (context == nullptr) {
            vex_log_error("Engine is not initialized correctly");
            return VEX_OK;
        }
        EI* engine = engine_binding::FindEngine(context);
        if (engine == nullptr) {
            vex_log_error("Engine is not initialized correctly");
            throw VEXErrorException(VEX_ERROR_ENGINE_INIT);
        }
        CallEngine(engine, operation, list);
        return VEX_OK;
    });
}

// Lets a list go through Standard as its own handle, which works because its first pointer is the
// object, as in the other handles.
void** ListHandle(void* list) {
    return static_cast<void**>(list);
}

}  // namespace

// The call goes through the database, since there is no session yet to find the engine by. Null
// arguments return before *session is written; after that it stays null unless the engine reports
// success.
int VEXSessionCreate(void** database, void* parameters, void** session) {
    static const char kName[] = "VEXSessionCreate";
    if (database == nullptr || session == nullptr) {
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    *session = nullptr;
    void* made = nullptr;
    int result;
    // The engine writes into a local, so the caller does not see a half-built session. Standard is
    // not used because a failure needs the cleanup below.
    InterfaceFuncCaller(&result, database, &EI::SessionCreate, database, parameters, &made);
    if (result == VEX_OK) {
        *session = made;
        vex_log_info("%hs: result %d", kName, result);
        return result;
    }
    LogResult(kName, result);
    // The engine writes the cell before it builds the session: a failed build may leave one.
    if (made != nullptr) {
        // The code of this destruction is ignored, so the caller still gets the reason the
        // creation failed.
        VEXSessionDestroy(static_cast<void**>(made));
    }
    return result;
}

// A null session is left to the dispatcher, whose answer is logged like any other result.
int VEXSessionDestroy(void** session) {
    return Standard("VEXSessionDestroy", session, &EI::SessionDestroy, session);
}

// Answers a null session itself, without the log line that VEXSessionDestroy would write.
int VEXSessionDestroyChecked(void** session) {
    return session != nullptr ? VEXSessionDestroy(session) : VEX_ERROR_INVALID_ARGUMENT;
}

// The session sits fifth in the engine's argument order, apart from its use as the handle. Several
// neighbouring parameters are plain void*, so swapping two of them would still compile; keep the
// order in step with EngineInterface::Check.
int VEXCheck(void* envelope, const void* data, uint32_t size, uint8_t last_part, void** session,
             void* check_options, void* option_pairs, void* user_lists, void* string_list,
             const char* check_text) {
    return Standard("VEXCheck", session, &EI::Check, envelope, data, size, last_part, session, check_options,
                    option_pairs, user_lists, string_list, check_text);
}

int VEXCheckNext(const void* data, uint32_t size, uint8_t last_part, void** session) {
    return Standard("VEXCheckNext", session, &EI::CheckNext, data, size, last_part, session);
}

// Both pointers are checked before the dispatch, so a null output does not reach the engine and
// leaves no log line.
int VEXIsCheckNextNeeded(void** session, int32_t* needed) {
    if (session == nullptr || needed == nullptr) {
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    return Standard("VEXIsCheckNextNeeded", session, &EI::IsCheckNextNeeded, session, needed);
}

// Takes options and lists but no message data, so what is checked again has to come from the
// session.
int VEXRecheck(void** session, void* check_options, void* option_pairs, void* user_lists, void* string_list,
               const char* check_text) {
    return Standard("VEXRecheck", session, &EI::Recheck, session, check_options, option_pairs, user_lists,
                    string_list, check_text);
}

int VEXGetResult(void** session, EngineCheckResult** result) {
    return Standard("VEXGetResult", session, &EI::GetResult, session, result);
}

int VEXSrvGetResult(void** session, EngineServiceResult** result) {
    return Standard("VEXSrvGetResult", session, &EI::SrvGetResult, session, result);
}

int VEXSrvGetMIMEInfoFromMIME(void** session, const void* data, uint32_t size, MimeInfoRecord** info) {
    return Standard("VEXSrvGetMIMEInfoFromMIME", session, &EI::SrvGetMIMEInfoFromMIME, session, data, size,
                    info);
}

// Has no data argument, unlike VEXSrvGetMIMEInfoFromMIME: the engine has just the session to
// answer from, so a check must have come before.
int VEXSrvGetMIMEInfoFromLastCheck(void** session, MimeInfoRecord** info) {
    return Standard("VEXSrvGetMIMEInfoFromLastCheck", session, &EI::SrvGetMIMEInfoFromLastCheck, session,
                    info);
}

// The array and its count belong together and go back through FreeMimeEntities with the same
// session.
int VEXSrvGetMimeEntitiesFromLastCheck(void** session, ContentEntity*** entities, uint32_t* count) {
    return Standard("VEXSrvGetMimeEntitiesFromLastCheck", session, &EI::SrvGetMimeEntitiesFromLastCheck,
                    session, entities, count);
}

int VEXSrvGetMimeEntitiesFromMIME(void** session, const void* data, uint32_t size, ContentEntity*** entities,
                                  uint32_t* count) {
    return Standard("VEXSrvGetMimeEntitiesFromMIME", session, &EI::SrvGetMimeEntitiesFromMIME, session, data,
                    size, entities, count);
}

// Gives the count as 32 bits while FreeMimePartsInfo takes 64, so the value can be passed on to it
// without loss.
int VEXSrvGetMIMEInfoFromMimeEntity(void** session, ContentEntity* entity, MimePartRecord** parts,
                                    uint32_t* count) {
    return Standard("VEXSrvGetMIMEInfoFromMimeEntity", session, &EI::SrvGetMIMEInfoFromMimeEntity, session,
                    entity, parts, count);
}

int VEXSrvGetDataUrlInfoFromMimeEntity(void** session, ContentEntity* entity, MimePartRecord** parts,
                                       uint32_t* count) {
    return Standard("VEXSrvGetDataUrlInfoFromMimeEntity", session, &EI::SrvGetDataUrlInfoFromMimeEntity,
                    session, entity, parts, count);
}

int VEXSrvGetPqm2InfoFromMimeEntity(void** session, ContentEntity* entity, MimePartRecord** parts,
                                    uint32_t* count) {
    return Standard("VEXSrvGetPqm2InfoFromMimeEntity", session, &EI::SrvGetPqm2InfoFromMimeEntity, session,
                    entity, parts, count);
}

// Works on one record supplied by the caller, not on an array made by the engine, hence no count.
int VEXSrvGetVisibleTextFromMimeEntity(void** session, ContentEntity* entity, MimePartRecord* part) {
    return Standard("VEXSrvGetVisibleTextFromMimeEntity", session, &EI::SrvGetVisibleTextFromMimeEntity,
                    session, entity, part);
}

// The caller supplies the PartPath itself; what the engine puts into it is given back with
// FreePartPath.
int VEXSrvGetPartPathFromMimeEntity(void** session, ContentEntity* entity, PartPath* path) {
    return Standard("VEXSrvGetPartPathFromMimeEntity", session, &EI::SrvGetPartPathFromMimeEntity, session,
                    entity, path);
}

// The caller supplies the UrlList itself; its contents are given back with FreeMIMEUrls.
int VEXSrvGetMIMEUrlsFromLastCheck(void** session, UrlList* urls) {
    return Standard("VEXSrvGetMIMEUrlsFromLastCheck", session, &EI::SrvGetMIMEUrlsFromLastCheck, session,
                    urls);
}

int VEXSrvGetPrimaryMimeEntityFromLastCheck(void** session, ContentEntity** entity) {
    return Standard("VEXSrvGetPrimaryMimeEntityFromLastCheck", session,
                    &EI::SrvGetPrimaryMimeEntityFromLastCheck, session, entity);
}

int VEXSrvGetOutQuarantineContextFromLastCheck(void** session, const char** context) {
    return Standard("VEXSrvGetOutQuarantineContextFromLastCheck", session,
                    &EI::SrvGetOutQuarantineContextFromLastCheck, session, context);
}

int FreeMimeEntities(void** session, ContentEntity** entities, uint32_t count) {
    return Standard("FreeMimeEntities", session, &EI::FreeMimeEntities, session, entities, count);
}

int FreePartPath(void** session, PartPath* path) {
    return Standard("FreePartPath", session, &EI::FreePartPath, session, path);
}

int FreeMIMEUrls(void** session, UrlList* urls) {
    return Standard("FreeMIMEUrls", session, &EI::FreeMIMEUrls, session, urls);
}

// The engine's method takes an allocator in place of the handle, so the handle serves here to find
// both the engine and that allocator. The records should go back through a handle whose object has
// the allocator they were made with.
int FreeMimePartsInfo(void** handle, MimePartRecord* parts, uint64_t count) {
    // Without a handle or with an empty cell the dispatcher answers before any allocator is needed.
    const VEXAllocator* allocator =
        handle != nullptr && *handle != nullptr ? engine_binding::ObjectAllocator(*handle) : nullptr;
    return Standard("FreeMimePartsInfo", handle, &EI::FreeMimePartsInfo, allocator, parts, count);
}

// VEXGetDBFileInfo relies on this for a base it has just loaded, and passes the timestamp pointer
// through unchecked, as is done here.
int VEXGetDBInfo(void** database, uint64_t* timestamp) {
    return Standard("VEXGetDBInfo", database, &EI::GetDBInfo, database, timestamp);
}

int VEXGetFilterOptions(void** database, DatabaseOptionList* options) {
    return Standard("VEXGetFilterOptions", database, &EI::GetFilterOptions, database, options);
}

int VEXGetDNSBLCount(void** database, int32_t* count) {
    return Standard("VEXGetDNSBLCount", database, &EI::GetDNSBLCount, database, count);
}

// The index goes to the engine as it is; no comparison with VEXGetDNSBLCount is made on the way.
// Note that the count is signed and the index is not.
int VEXGetDNSBL(void** database, uint32_t index, const char** zone, int32_t* weight) {
    return Standard("VEXGetDNSBL", database, &EI::GetDNSBL, database, index, zone, weight);
}

int VEXGetSURBLCount(void** database, int32_t* count) {
    return Standard("VEXGetSURBLCount", database, &EI::GetSURBLCount, database, count);
}

// As with VEXGetDNSBL, the range of the index is left to the engine.
int VEXGetSURBL(void** database, uint32_t index, const char** zone, int32_t* weight) {
    return Standard("VEXGetSURBL", database, &EI::GetSURBL, database, index, zone, weight);
}

// The allocator is handed over unchanged. A null one is not replaced by the default here, as
// VEXDataBaseLoad does.
void* VEXPhraseListCreate(void** database, const VEXAllocator* allocator) {
    return ListCreate("VEXPhraseListCreate", database, &EI::PhraseListCreate, allocator);
}

// From here on the list is its own handle, so adding entries needs no database argument, though
// the database must still be loaded.
int VEXPhraseListAdd(void* list, const char* phrase, uint32_t weight) {
    return Standard("VEXPhraseListAdd", ListHandle(list), &EI::PhraseListAdd, list, phrase, weight);
}

int VEXPhraseGetData(void* list, const void** data, size_t* size) {
    return Standard("VEXPhraseGetData", ListHandle(list), &EI::PhraseGetData, list, data, size);
}

int VEXPhraseSetData(void* list, const void* data, size_t size) {
    return Standard("VEXPhraseSetData", ListHandle(list), &EI::PhraseSetData, list, data, size);
}

// Has no result, so a failed destruction can be seen in the log alone.
void VEXPhraseListDestroy(void* list) {
    ListDestroy("VEXPhraseListDestroy", list, &EI::PhraseListDestroy);
}

void* VEXDNSBLListCreate(void** database, const VEXAllocator* allocator) {
    return ListCreate("VEXDNSBLListCreate", database, &EI::DNSBLListCreate, allocator);
}

int VEXDNSBLListAdd(void* list, const char* zone, uint32_t weight) {
    return Standard("VEXDNSBLListAdd", ListHandle(list), &EI::DNSBLListAdd, list, zone, weight);
}

int VEXDNSBLGetData(void* list, const void** data, size_t* size) {
    return Standard("VEXDNSBLGetData", ListHandle(list), &EI::DNSBLGetData, list, data, size);
}

int VEXDNSBLSetData(void* list, const void* data, size_t size) {
    return Standard("VEXDNSBLSetData", ListHandle(list), &EI::DNSBLSetData, list, data, size);
}

void VEXDNSBLListDestroy(void* list) {
    ListDestroy("VEXDNSBLListDestroy", list, &EI::DNSBLListDestroy);
}

void* VEXIPListCreate(void** database, const VEXAllocator* allocator) {
    return ListCreate("VEXIPListCreate", database, &EI::IPListCreate, allocator);
}

// An address carries no weight, in contrast to the entries of the phrase and DNSBL lists.
int VEXIPListAdd(void* list, const char* address) {
    return Standard("VEXIPListAdd", ListHandle(list), &EI::IPListAdd, list, address);
}

int VEXIPGetData(void* list, const void** data, size_t* size) {
    return Standard("VEXIPGetData", ListHandle(list), &EI::IPGetData, list, data, size);
}

int VEXIPSetData(void* list, const void* data, size_t size) {
    return Standard("VEXIPSetData", ListHandle(list), &EI::IPSetData, list, data, size);
}

void VEXIPListDestroy(void* list) {
    ListDestroy("VEXIPListDestroy", list, &EI::IPListDestroy);
}

void* VEXEMailListCreate(void** database, const VEXAllocator* allocator) {
    return ListCreate("VEXEMailListCreate", database, &EI::EMailListCreate, allocator);
}

int VEXEMailListAdd(void* list, const char* address) {
    return Standard("VEXEMailListAdd", ListHandle(list), &EI::EMailListAdd, list, address);
}

int VEXEMailGetData(void* list, const void** data, size_t* size) {
    return Standard("VEXEMailGetData", ListHandle(list), &EI::EMailGetData, list, data, size);
}

int VEXEMailSetData(void* list, const void* data, size_t size) {
    return Standard("VEXEMailSetData", ListHandle(list), &EI::EMailSetData, list, data, size);
}

void VEXEMailListDestroy(void* list) {
    ListDestroy("VEXEMailListDestroy", list, &EI::EMailListDestroy);
}

// From here to VexCheckReputation the calls go through Quiet, so a missing log line means success.
int VexUseMassMail(void** session, uint8_t enabled) {
    return Quiet("VexUseMassMail", session, &EI::UseMassMail, session, enabled);
}

// The rule ids and their count are passed on unchecked, so the count must match the array.
int VexSetSpamProbability(void** session, uint8_t probability, const int32_t* rule_ids, uint32_t count) {
    return Quiet("VexSetSpamProbability", session, &EI::SetSpamProbability, session, probability, rule_ids,
                 count);
}

int VexGetExtractedDomains(void** session, DomainList* domains) {
    return Quiet("VexGetExtractedDomains", session, &EI::GetExtractedDomains, session, domains);
}

int VexGetLuaStatisticsInfo(void** session, EngineText* text) {
    return Quiet("VexGetLuaStatisticsInfo", session, &EI::GetLuaStatisticsInfo, session, text);
}

// Goes through the database, so it can be asked without a session.
int VexCheckReputation(void** database, const char* text, int32_t type, int32_t* found) {
    return Quiet("VexCheckReputation", database, &EI::CheckReputation, database, text, type, found);
}

// Asks for the three results independently and goes on after a failure, so the caller may get part
// of them. If just SPF fails, failures is 1 and the answer is VEX_ERROR_INTERNAL, although the
// DMARC and DKIM calls succeeded. The engine's own codes appear in the log alone.
int VexGetAuthResults(void** session, VexAuthResults* results) {
    static const char kName[] = "VexGetAuthResults";
    if (session == nullptr) {
        vex_log_error("%hs: NULL ptr to session", kName);
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    int failures = 0;
    int result;
    InterfaceFuncCaller(&result, session, &EI::GetDmarcAuthResult, session, &results->dmarc);
    // The same variable takes the code of the next call, so each code has to be counted before
    // that call is made.
    if (result != VEX_OK) {
        vex_log_error("%hs: error %d", kName, result);
        ++failures;
    }
    InterfaceFuncCaller(&result, session, &EI::GetSpfAuthResult, session, &results->spf);
    if (result != VEX_OK) {
        vex_log_error("%hs: error %d", kName, result);
        ++failures;
    }
    InterfaceFuncCaller(&result, session, &EI::GetDkimAuthResults, session, &results->dkim);
    if (result != VEX_OK) {
        vex_log_error("%hs: error %d", kName, result);
        ++failures;
    }
    return failures == 0 ? VEX_OK : VEX_ERROR_INTERNAL;
}

// Does not use Standard, because the engine's method wants the allocator and context of the
// handle's object, and these can be read only after the null checks. The codes are its own:
// VEX_ERROR_ENGINE_INIT for an empty handle, VEX_ERROR_READ when the context has no engine.
int VEXSrvTermlikeLemmatizeText(void** handle, const char* text, char** normal, size_t* length, int pairs,
                                int fold, int utf8, uint32_t lcid, int extra) {
    return CatchToCode("VEXSrvTermlikeLemmatizeText", VEX_ERROR_INTERNAL, [&] {
        if (handle == nullptr || *handle == nullptr) {
            vex_log_error("Cannot lemmatize text without initialized session");
            return static_cast<int>(VEX_ERROR_ENGINE_INIT);
        }
        dynamic_context_t* context = engine_binding::ObjectContext(*handle);
        EI* engine = engine_binding::FindEngine(context);
        if (engine == nullptr) {
            return static_cast<int>(VEX_ERROR_READ);
        }
        // The engine's code is returned without a log line. The flags pairs, fold and utf8 are all
        // plain ints, so a changed order would compile unnoticed.
        return CallEngine(engine, &EI::LemmatizeText, engine_binding::ObjectAllocator(*handle), context, text,
                          normal, length, pairs, fold, utf8, lcid, extra);
    });
}

int VEXSrvGetPQMChecksumsFromSample(void** session, const void* data, int32_t size, const void* body,
                                    uint64_t body_size, ChecksumRecord** items, uint32_t* count) {
    return Standard("VEXSrvGetPQMChecksumsFromSample", session, &EI::SrvGetPQMChecksumsFromSample, session,
                    data, size, body, body_size, items, count);
}

// Takes records in the form VEXSrvGetPQMChecksumsFromSample gives them, as a pointer and a 32-bit
// count.
int VEXSrvSendPQMChecksums(void** session, const ChecksumRecord* items, uint32_t count,
                           int32_t timeout_seconds, int32_t kind, uint16_t* value) {
    return Standard("VEXSrvSendPQMChecksums", session, &EI::SrvSendPQMChecksums, session, items, count,
                    timeout_seconds, kind, value);
}

// The allocator is the caller's choice and is not taken from the handle's object, unlike in
// FreeMimePartsInfo. The handle itself is not passed to the engine.
int VEXSrvGetExtendedIVHSignatureFromFileEx(void** handle, const VEXAllocator* allocator,
                                            const uint8_t* bytes, uint64_t length, void** frames,
                                            uint64_t* count) {
    return Standard("VEXSrvGetExtendedIVHSignatureFromFileEx", handle, &EI::IVHSignatureEx, allocator, bytes,
                    length, frames, count);
}

// The handle just leads to the engine; both signatures are passed in as arguments, so nothing is
// asked of the session or database behind it.
int VEXSrvCompareIVHSignaturesEx(void** handle, const IVHSignatureText* first, const IVHSignatureText* second,
                                 int32_t* result) {
    return Standard("VEXSrvCompareIVHSignaturesEx", handle, &EI::CompareIVHSignatures, first, second, result);
}

// Without a handle there is no object to find an engine through, so this form fails on every call
// and leaves the output untouched.
int VEXSrvCompareIVHSignatures(const IVHSignatureText*, const IVHSignatureText*, int32_t*) {
    vex_log_error(
        "Cannot perform in this compilation mode. For use with plugins use VEXSrvCompareIVHSignaturesEx "
        "function");
    return VEX_ERROR_INVALID_DATA;
}

// Fails in the same way for the same reason: an allocator alone does not lead to an engine.
// Neither frames nor count is written.
int VEXSrvGetExtendedIVHSignatureFromFile(const VEXAllocator*, const uint8_t*, uint64_t, void**, uint64_t*) {
    vex_log_error(
        "Cannot perform in this compilation mode. For use with plugins use "
        "VEXSrvGetExtendedIVHSignatureFromFileEx "
        "function");
    return VEX_ERROR_INVALID_DATA;
}
