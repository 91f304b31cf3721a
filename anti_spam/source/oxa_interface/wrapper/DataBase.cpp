/*
 * Wraps one base opened by the engine library and turns the library's C calls into interface
 * methods. Load fills the handle that the queries pass on, so it has to come first; the destructor
 * gives that handle back. Queries translate the library's code with EngineResult and copy returned
 * text into the caller's strings. The factory methods create a session, list or local base, tie it
 * to this object and leave the caller holding the reference obtained from QueryInterface.
 */
#include "DataBase.h"

#include <cstring>

#include "EngineInterface.h"
#include "Lists.h"
#include "LocalBase.h"
#include "MethodResult.h"
#include "OxaBridges.h"
#include "Session.h"
#include "VEXEngineCalls.h"

namespace vex_engine {

namespace {

// The engine's option description as the engine library lays it out; the engine interface only
// declares its name.
struct EngineOption {
    // Order and types must match the library's array, because GetFilterOptions steps through it
    // with this struct's size. With 8-byte pointers, `key` sits at offset 8, the three integers at
    // 16, 20 and 24, `default_text` at 32, and one entry takes 40 bytes.
    int32_t id;
    const char* key;
    int32_t default_value;
    int32_t min;
    int32_t max;
    const char* default_text;
};

// A null text becomes an empty string, so callers need no null check of their own. The length
// comes from strlen, so the copy ends at the first zero byte.
void CopyText(const char* text, oxa::string_t* target) {
    target->assign(text != nullptr ? text : "", text != nullptr ? strlen(text) : 0);
}

// Shared body of GetSURBL and GetDNSBL, which differ only in the library call passed as `call`. A
// negative index is not rejected here: the cast turns -1 into 4294967295 and the library decides
// what to answer.
method_result_t Zone(const char* name, int (*call)(void**, uint32_t, const char**, int32_t*), void** handle,
                     int32_t index, oxa::string_t* zone, int32_t* weight) {
    if (zone == nullptr || weight == nullptr)
        return kInvalidArgument;
    return Boundary(name, [&] {
        const char* text = nullptr;
        // The weight is written by the library directly, while the text comes back as a pointer
        // and reaches `zone` only after a zero code.
        const int rc = call(handle, static_cast<uint32_t>(index), &text, weight);
        if (rc != 0)
            return EngineResult(rc);
        CopyText(text, zone);
        return kOk;
    });
}

}  // namespace

CVEXDataBase::CVEXDataBase(oxa::IServiceLocator* locator)
    : ObjectRoot(locator), record_(MakeOxaAllocatorRecord(GetAllocator())) {}

CVEXDataBase::~CVEXDataBase() {
    // The handle is null when Load was not called or did not produce one. Freeing it in the
    // destructor body matters: members are destroyed afterwards, so the allocator record, the load
    // allocator and the engine still exist during the call.
    if (handle_ != nullptr)
        VEXDataBaseFree(handle_);
}

// The references are taken before the library is called, so a failed load still holds them until
// this object is destroyed. Both paths arrive already converted to UTF-8 by the engine object.
method_result_t CVEXDataBase::Load(oxa::IAllocator* allocator, const char* base_path, const char* library_dir,
                                   oxa::IObject* engine) {
    if (engine != nullptr)
        engine_.Reset(engine);
    // Without a caller's allocator the record keeps the framework allocator from the constructor.
    // Otherwise only `user` is replaced, and the reference keeps that allocator alive until after
    // the handle is freed.
    if (allocator != nullptr) {
        record_.user = allocator;
        load_allocator_.Reset(allocator);
    }
    return EngineResult(VEXDataBaseLoad(&record_, base_path, library_dir, nullptr, &handle_));
}

// A new session initialised on this base and handed out under the slot's interface: 0 on success.
template <typename I>
method_result_t CVEXDataBase::CreateSession(const SessionInitRecord* record, I** out, bool batched) {
    if (out == nullptr)
        return kInvalidArgument;
    return Boundary("CreateSessionEx", [&] {
        oxa::Object<CVEXSession, oxa::LocatorObjectFactory>* session = nullptr;
        const oxa::result_t created = NewObject<CVEXSession>(GetServiceLocator(), &session);
        if (created < 0)
            return static_cast<method_result_t>(created);
        // `batched` selects the initialiser: the 550 and 590 interfaces use InitBatched, the
        // unversioned and 531 ones use Init.
        const method_result_t init = batched ? session->InitBatched(this, record) : session->Init(this, record);
        oxa::result_t queried = 0;
        // `out` is filled only for an initialised session, so a failed Init hands nothing to the
        // caller.
        if (!Failed(init))
            queried = session->QueryInterface(I::iid, reinterpret_cast<void**>(out));
        // Drops the creation reference on both outcomes. After success the reference
        // QueryInterface placed in `out` remains with the caller.
        session->Release();
        // A failed Init takes precedence; `queried` is still 0 then and would otherwise read as
        // success.
        return Failed(init) ? init : static_cast<method_result_t>(queried);
    });
}

method_result_t CVEXDataBase::CreateSessionEx(const SessionInitRecord* record, IVEXSession** out) {
    return CreateSession(record, out, false);
}
method_result_t CVEXDataBase::CreateSessionEx(const SessionInitRecord* record, vex_engine531::IVEXSession** out) {
    return CreateSession(record, out, false);
}
method_result_t CVEXDataBase::CreateSessionEx(const SessionInitRecord* record, vex_engine550::IVEXSession** out) {
    return CreateSession(record, out, true);
}
method_result_t CVEXDataBase::CreateSessionEx(const SessionInitRecord* record, vex_engine590::IVEXSession** out) {
    return CreateSession(record, out, true);
}
// Opens a local base at `path` and attaches it to this database. `out` is written only after both
// steps succeed.
method_result_t CVEXDataBase::GetLocalBase(const char16_t* path, oxa::IObject** out) {
    if (out == nullptr)
        return kInvalidArgument;
    return Boundary("GetLocalBase", [&] {
        oxa::Object<local_base::CVexLocalBase, oxa::LocatorObjectFactory>* base = nullptr;
        const oxa::result_t created = NewObject<local_base::CVexLocalBase>(GetServiceLocator(), &base);
        if (created < 0)
            return static_cast<method_result_t>(created);
        oxa::IObject* queried = nullptr;
        const oxa::result_t query = base->QueryInterface(local_base::IVexLocalBase::iid,
                                                         reinterpret_cast<void**>(&queried));
        // From here `queried` holds the reference that keeps `base` usable in the calls below. If
        // the query failed, this release gives up the creation reference before the error is
        // returned.
        base->Release();
        if (query < 0)
            return static_cast<method_result_t>(query);
        // Adopt takes over the existing reference without adding one, so each early return below
        // releases the object.
        oxa::RefPtr<oxa::IObject> held = oxa::RefPtr<oxa::IObject>::Adopt(queried);
        // The database has to be set before OpenBase is called, and a failure here skips the
        // opening.
        method_result_t result = base->SetDataBase(this);
        if (!Failed(result))
            result = base->OpenBase(path);
        if (Failed(result))
            return result;
        *out = held.Detach();
        return kOk;
    });
}

method_result_t CVEXDataBase::GetSURBL(int32_t index, oxa::string_t* zone, int32_t* weight) {
    return Zone("GetSURBL", VEXGetSURBL, handle_, index, zone, weight);
}

method_result_t CVEXDataBase::GetDNSBL(int32_t index, oxa::string_t* zone, int32_t* weight) {
    return Zone("GetDNSBL", VEXGetDNSBL, handle_, index, zone, weight);
}

// Gives the count that goes with the indexes passed to GetSURBL.
method_result_t CVEXDataBase::GetSURBLCount(int32_t* count) {
    if (count == nullptr)
        return kInvalidArgument;
    return EngineResult(VEXGetSURBLCount(handle_, count));
}

method_result_t CVEXDataBase::GetDNSBLCount(int32_t* count) {
    if (count == nullptr)
        return kInvalidArgument;
    return EngineResult(VEXGetDNSBLCount(handle_, count));
}

method_result_t CVEXDataBase::GetFilterOptions(oxa::vector_t<FilterOption>* options) {
    if (options == nullptr)
        return kInvalidArgument;
    // Zeroed so that the library starts from a defined list.
    DatabaseOptionList list{};
    const int rc = VEXGetFilterOptions(handle_, &list);
    if (rc != 0)
        return EngineResult(rc);
    return Boundary("GetFilterOptions", [&] {
        // Replaces the size of whatever the caller's vector held; a count of 0 leaves it empty.
        // The resize and the string copies may throw, which is why they run inside Boundary.
        options->resize(list.count);
        for (uint32_t i = 0; i < list.count; ++i) {
            // `entries` has a type that only names the option struct, so the cast to the local
            // layout is what makes indexing possible.
            const auto& from = reinterpret_cast<const EngineOption*>(list.entries)[i];
            FilterOption& to = (*options)[i];
            to.id = from.id;
            CopyText(from.key, &to.key);
            to.default_value = from.default_value;
            to.min = from.min;
            to.max = from.max;
            CopyText(from.default_text, &to.default_str);
        }
        return kOk;
    });
}

method_result_t CVEXDataBase::GetDBInfo(uint64_t* timestamp) {
    if (timestamp == nullptr)
        return kInvalidArgument;
    // Goes through a local so that the caller's timestamp is unchanged when the library reports an
    // error.
    uint64_t value = 0;
    const int rc = VEXGetDBInfo(handle_, &value);
    if (rc == 0)
        *timestamp = value;
    return EngineResult(rc);
}

method_result_t CVEXDataBase::GetPluginsVersion(oxa::string_t* text) {
    if (text == nullptr)
        return kInvalidArgument;
    return Boundary("GetPluginsVersion", [&] {
        const char* version = nullptr;
        const int rc = VEXEngineGetPluginsVersion(handle_, &version);
        if (rc != 0)
            return EngineResult(rc);
        CopyText(version, text);
        return kOk;
    });
}

method_result_t CVEXDataBase::GetVersion(EngineVersionInfo* version) {
    if (version == nullptr)
        return kInvalidArgument;
    return Boundary("GetVersion", [&] {
        const char* text = nullptr;
        // The three numbers go straight into the caller's record; only the text waits for a zero
        // code.
        const int rc = VEXEngineGetVersion(handle_, &version->major, &version->minor, &version->crfix, &text);
        if (rc != 0)
            return EngineResult(rc);
        CopyText(text, &version->text);
        return kOk;
    });
}

method_result_t CVEXDataBase::CheckReputation(const char* address, uint32_t type, int32_t* listed) {
    return EngineResult(VexCheckReputation(handle_, address, static_cast<int32_t>(type), listed));
}

// Shared by the four list factories. `List` is given explicitly, while `I` is deduced from `out`,
// so the interface requested always matches the caller's pointer type.
template <typename List, typename I>
method_result_t CVEXDataBase::CreateList(const char* name, oxa::IAllocator* allocator, I** out) {
    if (out == nullptr)
        return kInvalidArgument;
    return Boundary(name, [&] {
        oxa::Object<List, oxa::LocatorObjectFactory>* list = nullptr;
        const oxa::result_t created = NewObject<List>(GetServiceLocator(), &list);
        if (created < 0)
            return static_cast<method_result_t>(created);
        oxa::RefPtr<I> asked;
        const oxa::result_t queried = list->QueryInterface(I::iid, asked.OutVoid());
        // Init is skipped when the list lacks the requested interface; kOk is just a filler then,
        // because the query error is returned first.
        const method_result_t init = queried < 0 ? kOk : list->Init(this, allocator);
        // `asked` now carries the reference. If Init failed, its destructor releases the list on
        // return; on success Detach passes that reference to the caller.
        list->Release();
        if (queried < 0)
            return static_cast<method_result_t>(queried);
        if (Failed(init))
            return init;
        *out = asked.Detach();
        return kOk;
    });
}

method_result_t CVEXDataBase::CreateEMailList(oxa::IAllocator* allocator, ISimpleVEXList** out) {
    return CreateList<CVEXEMailList>("CreateEMailList", allocator, out);
}

method_result_t CVEXDataBase::CreateIPList(oxa::IAllocator* allocator, ISimpleVEXList** out) {
    return CreateList<CVEXIPList>("CreateIPList", allocator, out);
}

method_result_t CVEXDataBase::CreateDNSBLList(oxa::IAllocator* allocator, IWeightBasedVEXList** out) {
    return CreateList<CVEXDNSBLList>("CreateDNSBLList", allocator, out);
}

method_result_t CVEXDataBase::CreatePhraseList(oxa::IAllocator* allocator, IWeightBasedVEXList** out) {
    return CreateList<CVEXPhraseList>("CreatePhraseList", allocator, out);
}

}  // namespace vex_engine
