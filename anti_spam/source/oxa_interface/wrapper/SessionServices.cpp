// The session's service operations: lemmatisation, parsed-entity iterators, the MIME information
// object, the rule-script state, extracted domains, authentication results and statistics.

#include <cstring>

#include "EngineBinding.h"
#include "MethodResult.h"
#include "MimeInfo.h"
#include "OxaBridges.h"
#include "ParsedEntities.h"
#include "Session.h"
#include "VEXEngineCalls.h"

namespace vex_engine {

namespace {

constexpr int32_t kLevelError = 300;

// Without an engine session the call never reaches the binding.
method_result_t NotInitialized(oxa::ITracer* tracer) {
    TraceRecord record;
    // The message is written only if a record could be opened; the result is the same either way.
    if (TraceRecord::Open(&record, tracer, kLevelError) != nullptr)
        record.Commit("Session is not properly initialized");
    return kEngineInit;
}

}  // namespace

// Serves callers of the older request, which lacks option4. The old record is the base part of the
// new one, so assigning through the base reference fills the shared fields, and option4 is set to
// 0. A null `out` is caught by the overload this calls.
method_result_t CVEXSession::SrvTermlikeLemmatizeText(const LemmatizeRequestV1* request, uint32_t language,
                                                      oxa::vector_t<uint8_t>* out) {
    if (request == nullptr)
        return kInvalidArgument;
    LemmatizeRequest full{};
    static_cast<LemmatizeRequestV1&>(full) = *request;
    full.option4 = 0;
    // Goes through the interface that declares the overload for the full request, so there is a
    // single implementation of the engine call.
    return static_cast<vex_engine554::IVEXServiceSession*>(this)->SrvTermlikeLemmatizeText(&full, language, out);
}

// Has the engine produce the text in a buffer of its own, copies that into the caller's vector and
// gives the buffer back. If the engine fails, `out` is left untouched.
method_result_t CVEXSession::SrvTermlikeLemmatizeText(const LemmatizeRequest* request, uint32_t language,
                                                      oxa::vector_t<uint8_t>* out) {
    if (request == nullptr || out == nullptr)
        return kInvalidArgument;
    return Boundary("SrvTermlikeLemmatizeText", [&] {
        char* normal = nullptr;
        size_t length = 0;
        const int rc = VEXSrvTermlikeLemmatizeText(GetEngineSession(), request->text, &normal, &length,
                                                   request->option1, request->option2, request->option3,
                                                   language, request->option4);
        if (rc != 0)
            return EngineResult(rc);
        // The engine made the buffer with its session object's allocator; it goes back there.
        struct Release {
            // What the session handle points at, read when the guard is made; ObjectAllocator
            // finds the matching allocator from it.
            void* object;
            char* buffer;
            ~Release() {
                if (buffer != nullptr)
                    VEXFree(engine_binding::ObjectAllocator(object), buffer);
            }
        } release{*GetEngineSession(), normal};
        // The guard is already in place at this point because resize can throw, and the engine's
        // buffer has to go back on that path too.
        out->resize(length);
        if (length != 0)
            std::memcpy(out->data(), normal, length);
        return kOk;
    });
}

// Returns the session's entity list to the engine and clears both fields, so a second call does
// nothing. It needs the engine session, so it has to run while that is still open.
void CVEXSession::FreeEntityList() {
    if (entities_ != nullptr && entity_count_ != 0)
        FreeMimeEntities(GetEngineSession(), entities_, entity_count_);
    entities_ = nullptr;
    entity_count_ = 0;
}

// Common path of both GetParsedEntitiesIterator overloads, which differ only in the engine call
// passed as `request`. The session holds one list at a time, and a new request replaces it even
// when the engine then fails. The iterator is created first, so a failure there leaves the earlier
// list in place.
template <typename Request>
method_result_t CVEXSession::MakeEntitiesIterator(oxa::IObject** out, Request&& request) {
    return Boundary("GetParsedEntitiesIterator", [&] {
        oxa::Object<vex_engine558::ParsedEntityIterator, oxa::LocatorObjectFactory>* iterator = nullptr;
        const oxa::result_t created =
            NewObject<vex_engine558::ParsedEntityIterator>(GetServiceLocator(), &iterator);
        if (created < 0)
            return static_cast<method_result_t>(created);
        // Has to come before the request, which writes straight into the two members; the old
        // pointer would otherwise be lost and its list never freed.
        FreeEntityList();
        const int rc = request(&entities_, &entity_count_);
        if (rc != 0) {
            // Whatever the engine left behind is not a list.
            entities_ = nullptr;
            entity_count_ = 0;
            iterator->Release();
            return EngineResult(rc);
        }
        // The iterator is given the session, not the list: the list stays the session's to free.
        iterator->SetSession(this);
        const oxa::result_t queried = iterator->QueryInterface(0, reinterpret_cast<void**>(out));
        // Drops the reference from creation whether or not the query worked. After success the
        // caller's own reference keeps the iterator alive; after failure this lets it go.
        iterator->Release();
        return static_cast<method_result_t>(queried);
    });
}

// Iterates over the entities of the message checked last, so it takes no data.
method_result_t CVEXSession::GetParsedEntitiesIterator(oxa::IObject** out) {
    if (out == nullptr)
        return kInvalidArgument;
    return MakeEntitiesIterator(out, [&](ContentEntity*** entities, uint32_t* count) {
        return VEXSrvGetMimeEntitiesFromLastCheck(GetEngineSession(), entities, count);
    });
}

// Has the engine parse the given MIME data instead of using the last check. An empty block is
// refused before the engine is asked.
method_result_t CVEXSession::GetParsedEntitiesIterator(const void* data, uint32_t size, oxa::IObject** out) {
    if (data == nullptr || size == 0 || out == nullptr)
        return kInvalidArgument;
    return MakeEntitiesIterator(out, [&](ContentEntity*** entities, uint32_t* count) {
        return VEXSrvGetMimeEntitiesFromMIME(GetEngineSession(), data, size, entities, count);
    });
}

// Hands out the pointer held in the engine's result record, not a copy. The caller does not own it
// and must not keep it past the session's next call, which ends the record's life.
method_result_t CVEXSession::GetLuaState(void** state) {
    if (state == nullptr)
        return kInvalidArgument;
    if (engine_session_ == nullptr)
        return NotInitialized(GetTracer());
    return Boundary(
        "GetLuaState",
        [&] {
            EngineServiceResult* result = nullptr;
            const int rc = VEXSrvGetResult(GetEngineSession(), &result);
            if (rc != 0)
                return EngineResult(rc);
            // The engine can report success and still have no result; the caller then gets
            // kInvalidArgument and `state` is not written.
            if (result == nullptr)
                return kInvalidArgument;
            *state = result->lua;
            return kOk;
        },
        kUnspecified);
}

// The caller's record goes to the engine unchanged.
template <typename Record>
method_result_t CVEXSession::PassRecord(const char* name, int (*call)(void**, Record*), Record* record) {
    // Tested before the session, so a null record gives kInvalidArgument even when no engine
    // session exists.
    if (record == nullptr)
        return kInvalidArgument;
    if (engine_session_ == nullptr)
        return NotInitialized(GetTracer());
    return Boundary(name, [&] { return EngineResult(call(GetEngineSession(), record)); }, kUnspecified);
}

// This and the next two operations only name the engine call. The record type is deduced from both
// the function and the argument, so a mismatched pair does not compile.
method_result_t CVEXSession::GetParsedDomainsFromLastCheck(DomainList* domains) {
    return PassRecord("GetParsedDomainsFromLastCheck", VexGetExtractedDomains, domains);
}

method_result_t CVEXSession::GetAuthResultsFromLastCheck(VexAuthResults* results) {
    return PassRecord("GetAuthResultsFromLastCheck", VexGetAuthResults, results);
}

method_result_t CVEXSession::GetLuaStatisticsInfoFromLastCheck(EngineText* statistics) {
    return PassRecord("GetLuaStatisticsInfoFromLastCheck", VexGetLuaStatisticsInfo, statistics);
}

// Creates the information object, lets it load itself from the engine session and only then hands
// it over, so the caller never sees one that is half set up.
method_result_t CVEXSession::GetMimeInfoFromLastCheck(oxa::IObject** out) {
    if (out == nullptr)
        return kInvalidArgument;
    return Boundary("GetMimeInfoFromLastCheck", [&] {
        oxa::Object<CVEXMimeInfo, oxa::LocatorObjectFactory>* info = nullptr;
        const oxa::result_t created = NewObject<CVEXMimeInfo>(GetServiceLocator(), &info);
        if (created < 0)
            return static_cast<method_result_t>(created);
        const method_result_t init = info->Init(GetEngineSession());
        if (init != 0) {
            // This path ends before the query, so `out` is not written and the new object is given
            // up here.
            info->Release();
            return init;
        }
        const oxa::result_t queried = info->QueryInterface(IVEXMimeInfo::iid, reinterpret_cast<void**>(out));
        info->Release();
        return static_cast<method_result_t>(queried);
    });
}

}  // namespace vex_engine
