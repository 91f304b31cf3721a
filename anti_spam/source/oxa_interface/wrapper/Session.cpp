/*
 * Runs one engine check session for a host: it turns the host's versioned records into the
 * engine's, calls the engine and copies its findings back. InitWith has to succeed first, since it
 * attaches the database, fills the session parameters and creates the engine session that the
 * later calls hand over. The Check and Recheck versions go through RunCheck or RunRecheck, which
 * prepare the lists, options and strings held in members before they call the engine. CheckNext
 * feeds a further piece to the same session, and the getters copy the engine's records into the
 * caller's.
 */
#include "Session.h"

#include <cstring>
#include <new>

#include "HostCallbacks.h"
#include "DataBase.h"
#include "Lists.h"
#include "MethodResult.h"
#include "OxaBridges.h"
#include "VEXEngineCalls.h"

namespace vex_engine {

namespace {

// AttachCloud asks the service locator for these two interfaces; finding either one is enough to
// give the engine cloud callbacks.
constexpr oxa::iid_t kCloudClientFacade = 0xeafd34bf;
constexpr oxa::iid_t kCloudStatistics = 0x850e5478;
constexpr int32_t kLevelError = 300;
constexpr int32_t kLevelInfo = 700;

// Callers pass their text without testing the level: when Open returns null the record is left
// uncommitted and nothing is written.
void Trace(oxa::ITracer* tracer, int32_t level, const char* text) {
    TraceRecord record;
    if (TraceRecord::Open(&record, tracer, level) != nullptr)
        record.Commit(text);
}

// The host's lists in the engine's slot order, with the engine calls of each slot's kind.
using ImportFunction = method_result_t (*)(const VEXAllocator*, void**, oxa::IObject*, void**);
// Ties a host list, its engine slot and its importer together, so that PrepareUserLists can build
// eight lists of four kinds in one loop. The pointers are untyped, so a row with the wrong
// importer would still compile.
struct ListSlot {
    oxa::IObject* UserLists::*host;
    void* VEXUserLists::*engine;
    ImportFunction import;
};

// The order in which the lists are built; each still goes into its own slot.
constexpr ListSlot kListSlots[] = {
    {&UserLists::user_dnsbl, &VEXUserLists::user_dnsbl, ImportDNSBLList},
    {&UserLists::user_surbl, &VEXUserLists::user_surbl, ImportDNSBLList},
    {&UserLists::black_email, &VEXUserLists::black_email, ImportEMailList},
    {&UserLists::white_email, &VEXUserLists::white_email, ImportEMailList},
    {&UserLists::black_ip, &VEXUserLists::black_ip, ImportIPList},
    {&UserLists::white_ip, &VEXUserLists::white_ip, ImportIPList},
    {&UserLists::black_phrases, &VEXUserLists::black_phrases, ImportPhraseList},
    {&UserLists::white_phrases, &VEXUserLists::white_phrases, ImportPhraseList},
};

// The order in which the engine lists are destroyed: the slots' own order, by kind.
constexpr void (*kDestroyBySlot[])(void*) = {VEXDNSBLListDestroy, VEXDNSBLListDestroy, VEXIPListDestroy,
                                               VEXIPListDestroy,    VEXEMailListDestroy, VEXEMailListDestroy,
                                               VEXPhraseListDestroy, VEXPhraseListDestroy};
// DestroyUserLists walks the struct as a plain array and pairs index i with entry i of
// kDestroyBySlot, so the struct must hold exactly eight pointers. That index is not the row of
// kListSlots: index 2 is destroyed as an IP list, while row 2 imports an e-mail list.
static_assert(sizeof(VEXUserLists) == 8 * sizeof(void*));

// Gives raw zeroed memory and runs no constructor, so it suits only plain records for which all
// zero bytes is a valid start. Returns null when the allocator has no memory; the caller turns
// that into kNoMemory.
template <typename T>
T* AllocateZeroed(oxa::IAllocator* allocator) {
    void* memory = allocator->Allocate(sizeof(T));
    if (memory != nullptr)
        memset(memory, 0, sizeof(T));
    return static_cast<T*>(memory);
}

// Counterpart of AllocateZeroed: runs no destructor and needs the allocator the record came from.
// The pointer is taken by reference and cleared, so a second call on the same member does nothing.
template <typename T>
void FreeRecord(oxa::IAllocator* allocator, T*& record) {
    if (record != nullptr)
        allocator->Free(record);
    record = nullptr;
}

}  // namespace

// The engine allocator starts on the session's own allocator; InitWith redirects it when the
// caller brings another.
CVEXSession::CVEXSession(oxa::IServiceLocator* locator)
    : ObjectRoot(locator),
      engine_allocator_(MakeOxaAllocatorRecord(GetAllocator())),
      cloud_context_(GetServiceLocator()) {}

// Teardown order matters. The engine session goes before the parameters, callbacks and database it
// was created with. The caller's allocator is released last, because SetStrings and
// DestroyEnvironment may still free memory through it.
CVEXSession::~CVEXSession() {
    DestroyUserLists();
    FreeEntityList();
    // Stays null when initialisation stopped early, so there is nothing to destroy then. A
    // destructor has no result to return, so a failure is only traced.
    if (engine_session_ != nullptr && VEXSessionDestroy(static_cast<void**>(engine_session_)) != 0)
        Trace(GetTracer(), kLevelError, "CVEXSession dtor, VEXSessionDestroy failed");
    engine_session_ = nullptr;
    oxa::IAllocator* allocator = GetAllocator();
    FreeRecord(allocator, caller_record_);
    FreeRecord(allocator, notification_);
    FreeRecord(allocator, cloud_);
    FreeRecord(allocator, environment_);
    FreeRecord(allocator, pairs_.pairs);
    SetStrings(nullptr);
    database_.Reset();
    DestroyEnvironment();
    caller_sink_.Reset();
    caller_allocator_.Reset();
}

method_result_t CVEXSession::Init(CVEXDataBase* database, const SessionInitRecord* record) {
    return InitWith(database, record, false);
}

method_result_t CVEXSession::InitBatched(CVEXDataBase* database, const SessionInitRecord* record) {
    return InitWith(database, record, true);
}

// Builds everything the engine session needs and creates that session last. An early return leaves
// the members built so far in place, and the destructor frees them. A null record, or one without
// allocator or sink, is accepted and keeps the defaults.
method_result_t CVEXSession::InitWith(CVEXDataBase* database, const SessionInitRecord* record, bool batched) {
    if (database == nullptr)
        return kInvalidArgument;
    oxa::IAllocator* allocator = GetAllocator();
    if (record != nullptr && record->allocator != nullptr) {
        // The record itself is allocated from the session's own allocator, not from the caller's,
        // so FreeRecord can always return it to GetAllocator().
        FreeRecord(allocator, caller_record_);
        caller_record_ = AllocateZeroed<VEXAllocator>(allocator);
        if (caller_record_ == nullptr)
            return kNoMemory;
        *caller_record_ = MakeOxaAllocatorRecord(record->allocator);
        // Only the user pointer changes; the functions set in the constructor stay. This comes
        // before AttachDatabase so that the environment proxy is already allocated through the
        // caller's allocator.
        engine_allocator_.user = record->allocator;
        caller_allocator_.Reset(record->allocator);
    }
    if (record != nullptr && record->sink != nullptr) {
        FreeRecord(allocator, notification_);
        notification_ = AllocateZeroed<NotificationCallback>(allocator);
        if (notification_ == nullptr)
            return kNoMemory;
        if (batched) {
            // The notification record keeps the address of this context, so it has to be a member
            // and not a local. It falls back to the session's allocator when the caller gave none.
            sink_context_ = {caller_allocator_ ? caller_allocator_.get() : allocator, record->sink};
            *notification_ = {NotifyBatched, &sink_context_};
        } else {
            *notification_ = {NotifyEach, record->sink};
        }
        caller_sink_.Reset(record->sink);
    }
    const method_result_t attached = AttachDatabase(database);
    if (Failed(attached))
        return attached;
    return EngineResult(VEXSessionCreate(database_handle_, environment_, &engine_session_));
}

// Keeps a reference to the database for as long as its handle is in use: the handle goes to
// VEXSessionCreate and later to each list import. The parameters record must exist before
// AttachEnvironment and AttachCloud, as both write into it.
method_result_t CVEXSession::AttachDatabase(CVEXDataBase* database) {
    database_.Reset(database);
    database_handle_ = database->GetHandle();
    if (environment_ == nullptr) {
        environment_ = AllocateZeroed<EngineSessionParameters>(GetAllocator());
        if (environment_ == nullptr)
            return kNoMemory;
    }
    environment_->allocator = caller_record_;
    // The engine reads its second parameter as the session's DNS resolver, which the notification
    // record is not: left empty, the engine makes its own.
    environment_->resolver = nullptr;
    AttachEnvironment();
    environment_->service_locator = GetServiceLocator();
    return AttachCloud(database);
}

// Gives the engine a proxy for the host's environment service. The service is optional: without
// it, or without memory for the proxy, rule_value becomes null and initialisation goes on.
void CVEXSession::AttachEnvironment() {
    oxa::RefPtr<IHostEnvironment> service;
    engine::IEnvironment* proxy = nullptr;
    if (oxa::GetService(GetServiceLocator(), service) < 0 || !service) {
        Trace(GetTracer(), kLevelInfo, "CVEXSession::CVEXSession() GetInterface IEnvironment failed");
    } else if (void* memory = VEXMalloc(&engine_allocator_, sizeof(EnvironmentProxy)); memory == nullptr) {
        Trace(GetTracer(), kLevelError, "CVEXSession::InitEnvironmentCallback out of memory");
    } else {
        // The old proxy is destroyed only once memory for the new one is there. The allocator is
        // copied beside the proxy, so the later free uses the one that made it even if
        // engine_allocator_ is redirected in between.
        DestroyEnvironment();
        environment_proxy_ = new (memory) EnvironmentProxy(service.get(), GetTracer());
        proxy_allocator_ = engine_allocator_;
        proxy = environment_proxy_;
    }
    environment_->rule_value = proxy;
}

// Sets a callback only for the service that was found: with the facade alone, request is set and
// notify stays null. With neither, it returns kOk and leaves the cloud field of the parameters as
// it was.
method_result_t CVEXSession::AttachCloud(CVEXDataBase* database) {
    oxa::IServiceLocator* locator = GetServiceLocator();
    oxa::RefPtr<oxa::IObject> facade;
    oxa::RefPtr<oxa::IObject> statistics;
    // A lookup counts only when the code is not negative and a pointer came back as well.
    const bool has_facade = locator->GetInterface(kCloudClientFacade, 0, facade.OutVoid()) >= 0 && facade;
    const bool has_statistics = locator->GetInterface(kCloudStatistics, 0, statistics.OutVoid()) >= 0 && statistics;
    if (!has_facade && !has_statistics)
        return kOk;
    FreeRecord(GetAllocator(), cloud_);
    cloud_ = AllocateZeroed<CloudTransportCallbacks>(GetAllocator());
    if (cloud_ == nullptr)
        return kNoMemory;
    cloud_->request = has_facade ? OXACloudTransportCallback : nullptr;
    cloud_->notify = has_statistics ? OXACloudTransportNotifyCallback : nullptr;
    // The callbacks get the address of the member that holds the service locator, not the locator
    // itself, so the session must outlive their use.
    cloud_->user_data = &cloud_context_;
    cloud_database_ = database;
    environment_->resolver_extra = cloud_;
    return kOk;
}

// The proxy was built by placement new in VEXMalloc memory, so its destructor is called by hand
// and the memory goes back through VEXFree; delete would use the wrong heap.
void CVEXSession::DestroyEnvironment() {
    if (environment_proxy_ == nullptr)
        return;
    environment_proxy_->~EnvironmentProxy();
    VEXFree(&proxy_allocator_, environment_proxy_);
    environment_proxy_ = nullptr;
}

// Each slot is cleared after its list is destroyed, so the call can be repeated and also cleans up
// after a build that stopped halfway.
void CVEXSession::DestroyUserLists() {
    void** slots = reinterpret_cast<void**>(&engine_lists_);
    for (size_t i = 0; i < 8; ++i) {
        if (slots[i] != nullptr)
            kDestroyBySlot[i](slots[i]);
        slots[i] = nullptr;
    }
}

// With no list given, the engine lists of an earlier check stay in the member, and only the false
// flag keeps the callers from passing them on. When at least one is given, all old lists are
// destroyed first and the importer runs for every slot, including those whose host list is null.
method_result_t CVEXSession::PrepareUserLists(const UserLists* lists, bool* present) {
    *present = false;
    if (lists == nullptr)
        return kOk;
    bool any = false;
    for (const ListSlot& slot : kListSlots)
        any = any || lists->*slot.host != nullptr;
    if (!any)
        return kOk;
    DestroyUserLists();
    *present = true;
    for (const ListSlot& slot : kListSlots) {
        const method_result_t built =
            slot.import(&engine_allocator_, database_handle_, lists->*slot.host, &(engine_lists_.*slot.engine));
        // Lists built before the failure stay in their slots until the next DestroyUserLists.
        if (Failed(built))
            return built;
    }
    return kOk;
}

// Builds an array of pointers to the callers' characters without copying the text, so the strings
// must live through the engine call. Null or an empty list leaves an empty address book; that path
// cannot throw, which the destructor relies on. Other failures throw std::bad_alloc, and the check
// paths call this inside Boundary.
void CVEXSession::SetStrings(const oxa::vector_t<oxa::string_t>* strings) {
    if (strings_.emails != nullptr)
        VEXFree(&engine_allocator_, const_cast<const char**>(strings_.emails));
    strings_ = VEXAddressBook{};
    if (strings == nullptr || strings->size() == 0)
        return;
    // Keeps the byte size within 32 bits: with 8-byte pointers the limit is 536870911 strings, or
    // 4294967288 bytes.
    if (strings->size() > UINT32_MAX / sizeof(char*))
        throw std::bad_alloc();
    auto** texts = static_cast<const char**>(VEXMalloc(&engine_allocator_, strings->size() * sizeof(char*)));
    if (texts == nullptr)
        throw std::bad_alloc();
    uint32_t count = 0;
    for (const oxa::string_t& text : *strings)
        texts[count++] = text.c_str();
    strings_ = VEXAddressBook{texts, count};
}

// The limit keeps the byte size within 32 bits. The copy is bytewise, so a pointer inside a pair
// would be shared with the original. The caller owns the result and frees it through
// GetAllocator().
OptionPair* CVEXSession::CopyPairs(const oxa::vector_t<OptionPair>& pairs) {
    if (pairs.size() == 0 || pairs.size() > UINT32_MAX / sizeof(OptionPair))
        return nullptr;
    auto* copy = static_cast<OptionPair*>(GetAllocator()->Allocate(pairs.size() * sizeof(OptionPair)));
    if (copy != nullptr)
        memcpy(copy, pairs.data(), pairs.size() * sizeof(OptionPair));
    return copy;
}

// The option is phrased as "off" and the engine call as "use", so the value is inverted: 0 gives
// 1, anything else gives 0. It is sent before each check so that the choice of an earlier call
// does not linger.
method_result_t CVEXSession::SwitchMassMail(const CheckOptions& options) {
    return EngineResult(VexUseMassMail(GetEngineSession(), options.mass_mail_off == 0 ? 1 : 0));
}

// Converts all inputs, then starts a check with the first piece of a message. The converted data
// lives in members and so remains after the return, until a later check replaces it. Any failure
// before VEXCheck returns without starting the check.
method_result_t CVEXSession::RunCheck(const CheckEnvelope* envelope, const CheckMessageData* message,
                                      const CheckInputs& inputs) {
    bool lists = false;
    method_result_t rc = PrepareUserLists(inputs.lists, &lists);
    if (Failed(rc))
        return rc;
    if (envelope != nullptr) {
        rc = ConvertEnvelope(*envelope, &engine_envelope_);
        if (Failed(rc))
            return rc;
    }
    engine_options_ = ConvertCheckOptions(*inputs.options);
    SetStrings(inputs.strings);
    FreeRecord(GetAllocator(), pairs_.pairs);
    pairs_.pairs = CopyPairs(*inputs.pairs);
    pairs_.count = pairs_.pairs != nullptr ? static_cast<uint32_t>(inputs.pairs->size()) : 0;
    rc = SwitchMassMail(*inputs.options);
    if (Failed(rc))
        return rc;
    // Absent parts go in as null: no envelope, no pairs, no lists. The string book is always
    // passed, empty or not. Any nonzero last_piece becomes 1.
    return EngineResult(VEXCheck(envelope != nullptr ? &engine_envelope_ : nullptr, message->data, message->size,
                                 message->last_piece != 0 ? 1 : 0, GetEngineSession(), &engine_options_,
                                 inputs.pairs->size() != 0 ? &pairs_ : nullptr, lists ? &engine_lists_ : nullptr,
                                 &strings_, inputs.check_text));
}

// Takes no message or envelope, as the engine works on what the session already has. Its pairs are
// a local copy freed right after the call, so those kept by RunCheck are left alone.
method_result_t CVEXSession::RunRecheck(const CheckInputs& inputs) {
    bool lists = false;
    method_result_t rc = PrepareUserLists(inputs.lists, &lists);
    if (Failed(rc))
        return rc;
    engine_options_ = ConvertCheckOptions(*inputs.options);
    SetStrings(inputs.strings);
    CheckOptionList pairs{CopyPairs(*inputs.pairs), 0};
    pairs.count = pairs.pairs != nullptr ? static_cast<uint32_t>(inputs.pairs->size()) : 0;
    rc = SwitchMassMail(*inputs.options);
    if (!Failed(rc))
        rc = EngineResult(VEXRecheck(GetEngineSession(), &engine_options_, pairs.count != 0 ? &pairs : nullptr,
                                     lists ? &engine_lists_ : nullptr, &strings_, inputs.check_text));
    // Reached on failure of SwitchMassMail too, so the copy is freed on both paths.
    FreeRecord(GetAllocator(), pairs.pairs);
    return rc;
}

// What each version reads of a CheckParams: the string list from 590 on, the check text in 610.
CVEXSession::CheckInputs CVEXSession::Inputs(const CheckParams& params, Reads reads) {
    return {&params.options, &params.pairs, params.lists, reads != kFirstThree ? &params.strings : nullptr,
            reads == kAll ? params.check_text.c_str() : ""};
}

// Serves the V1 and V2 parameters, whose older options and envelope are first brought to the
// current form. These versions carry no string list, so null is passed for it. The upgraded
// options are a local that lives until RunCheck returns.
template <typename Params>
method_result_t CVEXSession::CheckUpgraded(const CheckEnvelopeV1* envelope, const CheckMessageData* message,
                                           const Params* params) {
    if (message == nullptr || params == nullptr)
        return kInvalidArgument;
    return Boundary("Check", [&] {
        const CheckOptions options = UpgradeCheckOptions(params->options);
        if (envelope != nullptr)
            UpgradeEnvelope(*envelope, &upgraded_envelope_);
        return RunCheck(envelope != nullptr ? &upgraded_envelope_ : nullptr, message,
                        {&options, &params->pairs, params->lists, nullptr, ""});
    });
}

template <typename Params>
method_result_t CVEXSession::RecheckUpgraded(const Params* params) {
    if (params == nullptr)
        return kInvalidArgument;
    return Boundary("Recheck", [&] {
        const CheckOptions options = UpgradeCheckOptions(params->options);
        return RunRecheck({&options, &params->pairs, params->lists, nullptr, ""});
    });
}

// Serves the three versions that share CheckParams; reads decides how much of it is used, so a
// caller of an older version is not held to fields it may not have filled.
method_result_t CVEXSession::CheckCurrent(const CheckEnvelope* envelope, const CheckMessageData* message,
                                          const CheckParams* params, Reads reads) {
    if (message == nullptr || params == nullptr)
        return kInvalidArgument;
    return Boundary("Check", [&] { return RunCheck(envelope, message, Inputs(*params, reads)); });
}

method_result_t CVEXSession::RecheckCurrent(const CheckParams* params, Reads reads) {
    if (params == nullptr)
        return kInvalidArgument;
    return Boundary("Recheck", [&] { return RunRecheck(Inputs(*params, reads)); });
}

method_result_t CVEXSession::Check(const CheckEnvelopeV1* envelope, const CheckMessageData* message,
                                   const CheckParamsV1* params) {
    return CheckUpgraded(envelope, message, params);
}

method_result_t CVEXSession::Check(const CheckEnvelopeV1* envelope, const CheckMessageData* message,
                                   const CheckParamsV2* params) {
    return CheckUpgraded(envelope, message, params);
}

method_result_t CVEXSession::Check(const CheckEnvelope* envelope, const CheckMessageData* message,
                                   const CheckParams* params) {
    return CheckCurrent(envelope, message, params, kFirstThree);
}

method_result_t CVEXSession::CheckWithStrings(const CheckEnvelope* envelope, const CheckMessageData* message,
                                              const CheckParams* params) {
    return CheckCurrent(envelope, message, params, kStrings);
}

method_result_t CVEXSession::CheckWithText(const CheckEnvelope* envelope, const CheckMessageData* message,
                                           const CheckParams* params) {
    return CheckCurrent(envelope, message, params, kAll);
}

method_result_t CVEXSession::Recheck(const CheckParamsV1* params) {
    return RecheckUpgraded(params);
}

method_result_t CVEXSession::Recheck(const CheckParamsV2* params) {
    return RecheckUpgraded(params);
}

method_result_t CVEXSession::Recheck(const CheckParams* params) {
    return RecheckCurrent(params, kFirstThree);
}

method_result_t CVEXSession::RecheckWithStrings(const CheckParams* params) {
    return RecheckCurrent(params, kStrings);
}

method_result_t CVEXSession::RecheckWithText(const CheckParams* params) {
    return RecheckCurrent(params, kAll);
}

// Passes only the next piece; options, lists and strings are not given again, so it relies on the
// Check that began the message.
method_result_t CVEXSession::CheckNext(const CheckMessageData* message) {
    if (message == nullptr)
        return kInvalidArgument;
    return EngineResult(
        VEXCheckNext(message->data, message->size, message->last_piece != 0 ? 1 : 0, GetEngineSession()));
}

// The caller's flag is written only when the engine call succeeds; otherwise it keeps its value.
method_result_t CVEXSession::IsCheckNextNeeded(bool* needed) {
    if (needed == nullptr)
        return kInvalidArgument;
    int32_t value = 0;
    const int rc = VEXIsCheckNextNeeded(GetEngineSession(), &value);
    if (rc == 0)
        *needed = value != 0;
    return EngineResult(rc);
}

method_result_t CVEXSession::SetSpamProbability(uint8_t probability, const int32_t* rule_ids, uint32_t count) {
    return Boundary(
        "SetSpamProbability",
        [&] { return EngineResult(VexSetSpamProbability(GetEngineSession(), probability, rule_ids, count)); },
        kUnspecified);
}

namespace {

// The engine's record of one call copied into the caller's; the engine code when the call fails.
template <typename Record, typename Target, typename Call>
method_result_t CopyBack(const char* name, Target* target, Call&& call, void (*copy)(const Record&, Target*)) {
    // The engine hands out a pointer to its own record, which is only read here. Success with a
    // null record is reported as an invalid argument. The copy runs inside Boundary, and the
    // target is untouched when the engine call fails.
    Record* from = nullptr;
    const int rc = call(&from);
    if (rc != 0 || from == nullptr)
        return EngineResult(rc != 0 ? rc : VEX_ERROR_INVALID_ARGUMENT);
    return Boundary(name, [&] {
        copy(*from, target);
        return kOk;
    });
}

}  // namespace

method_result_t CVEXSession::GetResult(SessionCheckResult* result) {
    if (result == nullptr)
        return kInvalidArgument;
    return CopyBack<EngineCheckResult>(
        "GetResult", result, [&](EngineCheckResult** from) { return VEXGetResult(GetEngineSession(), from); },
        CopyCheckResult);
}

method_result_t CVEXSession::SrvGetResult(SessionServiceResult* result) {
    if (result == nullptr)
        return kInvalidArgument;
    return CopyBack<EngineServiceResult>(
        "SrvGetResult", result, [&](EngineServiceResult** from) { return VEXSrvGetResult(GetEngineSession(), from); },
        CopyServiceResult);
}

method_result_t CVEXSession::SrvGetMIMEInfoFromLastCheck(SessionMimeInfo* info) {
    if (info == nullptr)
        return kInvalidArgument;
    return CopyBack<MimeInfoRecord>(
        "SrvGetMIMEInfoFromLastCheck", info,
        [&](MimeInfoRecord** from) { return VEXSrvGetMIMEInfoFromLastCheck(GetEngineSession(), from); },
        CopyMimeInfo);
}

// Examines the given bytes instead of the last check, which is why it needs data where its sibling
// does not.
method_result_t CVEXSession::SrvGetMIMEInfoFromMIME(const void* data, uint32_t size, SessionMimeInfo* info) {
    if (data == nullptr || info == nullptr)
        return kInvalidArgument;
    return CopyBack<MimeInfoRecord>(
        "SrvGetMIMEInfoFromMIME", info,
        [&](MimeInfoRecord** from) { return VEXSrvGetMIMEInfoFromMIME(GetEngineSession(), data, size, from); },
        CopyMimeInfo);
}

}  // namespace vex_engine
