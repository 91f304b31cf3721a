#pragma once

// User lists: each object owns one engine list of its kind, created for its database, and moves
// the list's compiled block between the engine and the host.

#include <cstddef>
#include <cstdint>

#include "DIdavo/VEXAllocator.h"
#include "ObjectBases.h"
#include "VEXEngineCalls.h"
#include "WrapperInterfaces.h"

namespace vex_engine {

class CVEXDataBase;

// The engine C calls of one list kind.
struct ListKind {
    void* (*create)(void** database, const VEXAllocator* allocator);
    int (*get_data)(void* list, const void** data, size_t* size);
    int (*set_data)(void* list, const void* data, size_t size);
    void (*destroy)(void* list);
};

inline constexpr ListKind kEMailKind{VEXEMailListCreate, VEXEMailGetData, VEXEMailSetData,
                                     VEXEMailListDestroy};
inline constexpr ListKind kIPKind{VEXIPListCreate, VEXIPGetData, VEXIPSetData, VEXIPListDestroy};
inline constexpr ListKind kDNSBLKind{VEXDNSBLListCreate, VEXDNSBLGetData, VEXDNSBLSetData,
                                     VEXDNSBLListDestroy};
inline constexpr ListKind kPhraseKind{VEXPhraseListCreate, VEXPhraseGetData, VEXPhraseSetData,
                                      VEXPhraseListDestroy};

// The state and operations every kind shares.
class BaseVexOxaList {
public:
    BaseVexOxaList(const ListKind& kind, oxa::IAllocator* own_allocator);
    ~BaseVexOxaList();
    BaseVexOxaList(const BaseVexOxaList&) = delete;
    BaseVexOxaList& operator=(const BaseVexOxaList&) = delete;

    method_result_t Init(CVEXDataBase* database, oxa::IAllocator* allocator);
    method_result_t GetData(oxa::IAllocator* own_allocator, oxa::IAllocator* allocator, void** data,
                            uint64_t* size);
    method_result_t SetData(const void* data, uint64_t size);
    method_result_t GetListData(const void** data, uint64_t* size);
    void* handle() const { return handle_; }

private:
    method_result_t Fetch();

    const ListKind& kind_;
    void* handle_ = nullptr;
    VEXAllocator record_;
    oxa::RefPtr<oxa::IObject> database_;
    oxa::RefPtr<oxa::IAllocator> load_allocator_;
    bool fetched_ = false;
    const void* data_ = nullptr;
    uint64_t size_ = 0;
};

template <typename Interface, const ListKind& Kind>
class CVEXListOf : public Interface, public IVexOxaList, public ObjectRoot {
public:
    using Interfaces = oxa::Interfaces<Interface, IVexOxaList>;

    explicit CVEXListOf(oxa::IServiceLocator* locator)
        : ObjectRoot(locator), list_(Kind, this->GetAllocator()) {}
    virtual ~CVEXListOf() = default;

    method_result_t GetData(oxa::IAllocator* allocator, void** data, uint64_t* size) override {
        return list_.GetData(this->GetAllocator(), allocator, data, size);
    }
    method_result_t SetData(const void* data, uint64_t size) override { return list_.SetData(data, size); }
    method_result_t GetListData(const void** data, uint64_t* size) override {
        return list_.GetListData(data, size);
    }
    virtual method_result_t Init(CVEXDataBase* database, oxa::IAllocator* allocator) {
        return list_.Init(database, allocator);
    }

protected:
    BaseVexOxaList list_;
};

class CVEXEMailList : public CVEXListOf<ISimpleVEXList, kEMailKind> {
public:
    using CVEXListOf::CVEXListOf;
    method_result_t Add(const char* entry) override;
};

class CVEXIPList : public CVEXListOf<ISimpleVEXList, kIPKind> {
public:
    using CVEXListOf::CVEXListOf;
    method_result_t Add(const char* entry) override;
};

class CVEXDNSBLList : public CVEXListOf<IWeightBasedVEXList, kDNSBLKind> {
public:
    using CVEXListOf::CVEXListOf;
    method_result_t Add(const char* entry, uint32_t weight) override;
};

class CVEXPhraseList : public CVEXListOf<IWeightBasedVEXList, kPhraseKind> {
public:
    using CVEXListOf::CVEXListOf;
    method_result_t Add(const char* entry, uint32_t weight) override;
};

// A check's engine list built from a host list object (null: nothing is made, success). The new
// handle goes to `out` as soon as it exists, and the caller destroys it whatever the result; an
// engine list that cannot be made gives 0xA0000003, a block the engine refuses its code.
method_result_t ImportDNSBLList(const VEXAllocator* record, void** database, oxa::IObject* host_list,
                                void** out);
method_result_t ImportEMailList(const VEXAllocator* record, void** database, oxa::IObject* host_list,
                                void** out);
method_result_t ImportIPList(const VEXAllocator* record, void** database, oxa::IObject* host_list,
                             void** out);
method_result_t ImportPhraseList(const VEXAllocator* record, void** database, oxa::IObject* host_list,
                                 void** out);

}  // namespace vex_engine
