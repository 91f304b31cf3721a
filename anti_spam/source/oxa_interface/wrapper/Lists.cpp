/*
 * Moves a list's compiled block between an engine list and the host, with one implementation for
 * four kinds of list. A ListKind supplies the engine calls, BaseVexOxaList holds the handle and
 * the fetched block, and the public classes add the typed Add. Init has to succeed before the
 * other operations, since they pass the handle straight to the engine. The import functions go the
 * other way: they read a host list's block and load it into a new engine list for a check.
 */
#include "Lists.h"

#include <cstring>

#include "DataBase.h"
#include "MethodResult.h"
#include "OxaBridges.h"

namespace vex_engine {

BaseVexOxaList::BaseVexOxaList(const ListKind& kind, oxa::IAllocator* own_allocator)
    : kind_(kind), record_(MakeOxaAllocatorRecord(own_allocator)) {}

// Members are destroyed after this body, so the database reference and the allocator are still
// held while the engine destroys its list.
BaseVexOxaList::~BaseVexOxaList() {
    // The kept block belongs to the engine list and goes with it.
    if (handle_ != nullptr)
        kind_.destroy(handle_);
}

method_result_t BaseVexOxaList::Init(CVEXDataBase* database, oxa::IAllocator* allocator) {
    database_.Reset(static_cast<vex_engine590::IVEXDataBase*>(database));
    // Without a host allocator the engine gets a null record, even though record_ already wraps
    // the object's own allocator.
    const VEXAllocator* record = nullptr;
    if (allocator != nullptr) {
        record_.user = allocator;
        load_allocator_.Reset(allocator);
        record = &record_;
    }
    handle_ = kind_.create(database->GetHandle(), record);
    return handle_ == nullptr ? kNoMemory : kOk;
}

// Asks the engine once and keeps the pointer and size. A failure is not remembered, so the next
// call asks again.
method_result_t BaseVexOxaList::Fetch() {
    if (fetched_)
        return kOk;
    const void* data = nullptr;
    size_t size = 0;
    const int rc = kind_.get_data(handle_, &data, &size);
    if (rc != 0)
        return EngineResult(rc);
    data_ = data;
    size_ = size;
    fetched_ = true;
    return kOk;
}

// Gives the host its own copy, taken from its allocator or, when that is null, from the object's.
// If the allocation fails, the size has already been written and the data pointer is null.
method_result_t BaseVexOxaList::GetData(oxa::IAllocator* own_allocator, oxa::IAllocator* allocator,
                                        void** data, uint64_t* size) {
    if (data == nullptr || size == nullptr)
        return kInvalidArgument;
    const method_result_t fetched = Fetch();
    if (Failed(fetched))
        return fetched;
    *size = size_;
    void* copy = OXAMalloc(allocator != nullptr ? allocator : own_allocator, size_);
    *data = copy;
    if (copy == nullptr)
        return kNoMemory;
    memcpy(copy, data_, size_);
    return kOk;
}

method_result_t BaseVexOxaList::SetData(const void* data, uint64_t size) {
    return EngineResult(kind_.set_data(handle_, data, size));
}

// Lends the engine's block without copying it, so the caller must not free it or use it after this
// list is gone.
method_result_t BaseVexOxaList::GetListData(const void** data, uint64_t* size) {
    if (data == nullptr || size == nullptr)
        return kInvalidArgument;
    const method_result_t fetched = Fetch();
    if (Failed(fetched))
        return fetched;
    *data = data_;
    *size = size_;
    return kOk;
}

method_result_t CVEXEMailList::Add(const char* entry) {
    return EngineResult(VEXEMailListAdd(list_.handle(), entry));
}

method_result_t CVEXIPList::Add(const char* entry) {
    return EngineResult(VEXIPListAdd(list_.handle(), entry));
}

method_result_t CVEXDNSBLList::Add(const char* entry, uint32_t weight) {
    return EngineResult(VEXDNSBLListAdd(list_.handle(), entry, weight));
}

method_result_t CVEXPhraseList::Add(const char* entry, uint32_t weight) {
    return EngineResult(VEXPhraseListAdd(list_.handle(), entry, weight));
}

namespace {

// A null host list returns success without writing the output, so the caller must set it to null
// beforehand.
method_result_t ImportList(const ListKind& kind, const VEXAllocator* record, void** database,
                           oxa::IObject* host_list, void** out) {
    if (host_list == nullptr)
        return kOk;
    // The handle is published before any step that can return an error, so the caller can destroy
    // it on each path.
    void* handle = kind.create(database, record);
    *out = handle;
    oxa::RefPtr<IVexOxaList> list;
    // The host object must offer IVexOxaList. A failed query or read is reported ahead of a failed
    // create, because the handle is checked last.
    const oxa::result_t queried = oxa::Query(host_list, list);
    if (queried < 0)
        return static_cast<method_result_t>(queried);
    const void* data = nullptr;
    uint64_t size = 0;
    const method_result_t read = list->GetListData(&data, &size);
    if (Failed(read))
        return read;
    // A list the check silently went without would let the check pass as if it had been there.
    if (handle == nullptr)
        return kNoMemory;
    return EngineResult(kind.set_data(handle, data, size));
}

}  // namespace

// The four import functions differ in the ListKind they pass; the kind must match the list the
// host built, as nothing here compares them.
method_result_t ImportDNSBLList(const VEXAllocator* record, void** database, oxa::IObject* host_list,
                                void** out) {
    return ImportList(kDNSBLKind, record, database, host_list, out);
}

method_result_t ImportEMailList(const VEXAllocator* record, void** database, oxa::IObject* host_list,
                                void** out) {
    return ImportList(kEMailKind, record, database, host_list, out);
}

method_result_t ImportIPList(const VEXAllocator* record, void** database, oxa::IObject* host_list,
                             void** out) {
    return ImportList(kIPKind, record, database, host_list, out);
}

method_result_t ImportPhraseList(const VEXAllocator* record, void** database, oxa::IObject* host_list,
                                 void** out) {
    return ImportList(kPhraseKind, record, database, host_list, out);
}

}  // namespace vex_engine
