/*
 * Declares the reference-counted object that owns one opened base handle and serves as the source
 * of sessions, lists and local bases. It implements the 590 database interface, whose
 * CreateSessionEx overloads let callers ask for different session versions. Load supplies the
 * handle, and the object keeps the engine and the load allocator referenced until it is destroyed.
 */
#pragma once

// One compiled base opened by the engine library, as the host sees it.

#include "DIdavo/VEXAllocator.h"
#include "ObjectBases.h"
#include "WrapperInterfaces.h"

namespace vex_engine {

// Objects are created through NewObject and released by reference count; LoadAs runs Load on a
// fresh one and releases it if loading fails.
class CVEXDataBase : public vex_engine590::IVEXDataBase, public ObjectRoot {
public:
    using Interfaces = oxa::Interfaces<vex_engine590::IVEXDataBase>;

    explicit CVEXDataBase(oxa::IServiceLocator* locator);
    virtual ~CVEXDataBase();

    method_result_t CreateSessionEx(const SessionInitRecord* record, IVEXSession** out) override;
    method_result_t GetSURBL(int32_t index, oxa::string_t* zone, int32_t* weight) override;
    method_result_t GetSURBLCount(int32_t* count) override;
    method_result_t GetDNSBLCount(int32_t* count) override;
    method_result_t GetDNSBL(int32_t index, oxa::string_t* zone, int32_t* weight) override;
    method_result_t GetFilterOptions(oxa::vector_t<FilterOption>* options) override;
    method_result_t GetDBInfo(uint64_t* timestamp) override;
    method_result_t CreateEMailList(oxa::IAllocator* allocator, ISimpleVEXList** out) override;
    method_result_t CreateIPList(oxa::IAllocator* allocator, ISimpleVEXList** out) override;
    method_result_t CreateDNSBLList(oxa::IAllocator* allocator, IWeightBasedVEXList** out) override;
    method_result_t CreatePhraseList(oxa::IAllocator* allocator, IWeightBasedVEXList** out) override;
    method_result_t GetPluginsVersion(oxa::string_t* text) override;
    method_result_t GetVersion(EngineVersionInfo* version) override;
    method_result_t GetLocalBase(const char16_t* path, oxa::IObject** out) override;
    method_result_t CreateSessionEx(const SessionInitRecord* record,
                                    vex_engine531::IVEXSession** out) override;
    method_result_t CreateSessionEx(const SessionInitRecord* record,
                                    vex_engine550::IVEXSession** out) override;
    method_result_t CheckReputation(const char* address, uint32_t type, int32_t* listed) override;
    method_result_t CreateSessionEx(const SessionInitRecord* record,
                                    vex_engine590::IVEXSession** out) override;

    // Opens the base; called once, before the object is handed out. `engine` is kept alive.
    virtual method_result_t Load(oxa::IAllocator* allocator, const char* base_path, const char* library_dir,
                                 oxa::IObject* engine);

    // Borrowed: the destructor frees the handle, so a user of it must keep this object alive. It
    // is null until Load has filled it.
    void** GetHandle() const { return handle_; }

private:
    // Both templates are defined in the .cpp file, so they can be instantiated only there.
    template <typename I>
    method_result_t CreateSession(const SessionInitRecord* record, I** out, bool batched);
    template <typename List, typename I>
    method_result_t CreateList(const char* name, oxa::IAllocator* allocator, I** out);

    // Written by the library through its address in Load; a non-null value is what makes the
    // destructor free it.
    void** handle_ = nullptr;
    // A member and not a local of Load, since its address is given to the library and it stays
    // valid until after the handle is freed.
    VEXAllocator record_;
    // Released in the reverse order: the engine, then the load allocator.
    oxa::RefPtr<oxa::IAllocator> load_allocator_;
    // Keeps the engine object, and with it its share of the process-wide engine state, alive while
    // this base is open.
    oxa::RefPtr<oxa::IObject> engine_;
};

}  // namespace vex_engine
