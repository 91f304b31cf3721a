/*
 * Wraps the C++ list classes in C functions that work on opaque handles. A handle is an allocated
 * cell pointing at a wrapper, and the wrapper points at the list and remembers the allocator.
 * Create builds these three in that order from the outside in for the cell, then list, then
 * wrapper, and Destroy releases list, wrapper and cell. The exported functions name a wrapper type
 * and leave the work to shared templates, which reach the list through ListOf and run under
 * Guarded. The cast from the handle is unchecked, so a handle must go only to functions of the
 * kind that created it.
 */
#include "UserListsApi.h"

#include <exception>
#include <new>
#include <type_traits>

#include "DIdavo/VEXBoundary.h"
#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "DIdavo/VexMemory.h"
#include "VEXDNSBLListImpl.h"
#include "VEXIPListImpl.h"
#include "VEXRegexListImpl.h"
#include "plugin/PluginInterface.h"

namespace {

// Handed to the e-mail list's constructor as its extra argument; the other three kinds are created
// without one.
constexpr size_t kEMailAlternationLimit = 1000;

}  // namespace

// Ties a list to the allocator and context it was created with. The list pointer is fixed at
// construction, and its type lets the templates below work out which list class a wrapper holds.
template <class List>
class AbstractEngineType : public AbstractInterfaceImpl {
public:
    AbstractEngineType(const VEXAllocator* allocator, dynamic_context_t* context, List* list)
        : AbstractInterfaceImpl(allocator, context), list_(list) {}
    // The list is destroyed by the destroy function, not here.
    ~AbstractEngineType() override {}
    virtual List* GetList() { return list_; }

private:
    List* list_;
};

// A separate type for each kind of list, adding nothing but the inherited constructor.
class __VEXDNSBLListImpl : public AbstractEngineType<VEXDNSBLListImpl> {
    using AbstractEngineType::AbstractEngineType;
};
class __VEXPhraseListImpl : public AbstractEngineType<VEXPhraseListImpl> {
    using AbstractEngineType::AbstractEngineType;
};
class __VEXIPListImpl : public AbstractEngineType<VEXIPListImpl> {
    using AbstractEngineType::AbstractEngineType;
};
class __VEXEMailListImpl : public AbstractEngineType<VEXEMailListImpl> {
    using AbstractEngineType::AbstractEngineType;
};

namespace {

// Runs the body and turns whatever it throws into a return code. VEXExceptionCode is called inside
// the catch block, where the current exception can still be examined.
template <class F>
int Guarded(const char* name, F&& body) {
    try {
        return body();
    } catch (...) {
        return VEXExceptionCode(name, VEX_ERROR_INTERNAL, "%hs: unknown exception");
    }
}

// Extra arguments go to the list's constructor after the allocator; the wrapper receives the
// context, the list does not.
template <class Wrapper, class List, class... Args>
VEXListHandle Create(const char* name, const VEXAllocator* allocator, dynamic_context_t* context, Args... args) {
    if (allocator == nullptr) allocator = vex_get_allocator();
    // Declared outside the try block so that the cleanup at the end can see how far creation got.
    void** cell = nullptr;
    List* list = nullptr;
    try {
        cell = static_cast<void**>(VEXMalloc(allocator, sizeof(void*)));
        if (cell == nullptr) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        *cell = nullptr;
        // The list comes before the wrapper because the wrapper's constructor takes it. Building
        // the wrapper is the last step that can fail, so the cleanup has no wrapper to release.
        list = vex::NewOrThrow<List>(allocator, allocator, args...);
        *cell = vex::NewOrThrow<Wrapper>(allocator, allocator, context, list);
        return cell;
    } catch (...) {
        // A failed creation answers a null handle whatever the code.
        (void)VEXExceptionCode(name, VEX_ERROR_INTERNAL, "%hs: unknown exception");
    }
    // Reached only after an exception. The list is deleted here because no wrapper was completed
    // to hand it to Destroy.
    vex::Delete(allocator, list);
    VEXFree(allocator, cell);
    return nullptr;
}

template <class Wrapper>
Wrapper* WrapperOf(VEXListHandle handle) {
    if (handle == nullptr) return nullptr;
    // The cell holds the pointer as void*, so it must be cast back to exactly the wrapper type
    // that Create stored.
    return static_cast<Wrapper*>(*static_cast<void**>(handle));
}

template <class Wrapper>
auto* ListOf(VEXListHandle handle) {
    Wrapper* wrapper = WrapperOf<Wrapper>(handle);
    return wrapper != nullptr ? wrapper->GetList() : nullptr;
}

// Serves all the exported get functions. The pointers are checked before the list is asked, since
// the results are written through them.
template <class Wrapper>
int GetData(const char* name, VEXListHandle handle, const void** block, size_t* size) {
    return Guarded(name, [&]() -> int {
        auto* list = ListOf<Wrapper>(handle);
        if (list == nullptr || block == nullptr || size == nullptr) return VEX_ERROR_INVALID_ARGUMENT;
        const uint8_t* data = nullptr;
        int rc = list->GetData(&data, size);
        // The caller's block pointer changes only on success. The size goes straight to the list,
        // so after a failure it should not be relied on.
        if (rc == VEX_OK) *block = data;
        return rc;
    });
}

// Only the handle is checked here; block and size reach the list unchanged, and its return code
// goes back to the caller.
template <class Wrapper>
int SetData(const char* name, VEXListHandle handle, const void* block, size_t size) {
    return Guarded(name, [&]() -> int {
        auto* list = ListOf<Wrapper>(handle);
        if (list == nullptr) return VEX_ERROR_INVALID_ARGUMENT;
        return list->SetData(block, size, true);
    });
}

// A null handle is accepted and does nothing. The code from Guarded is dropped, as the exported
// destroy functions return void.
template <class Wrapper>
void Destroy(const char* name, VEXListHandle handle) {
    Guarded(name, [&]() -> int {
        Wrapper* wrapper = WrapperOf<Wrapper>(handle);
        if (wrapper == nullptr) return 0;
        // Taken first, because the wrapper that knows the allocator is itself deleted below and
        // the cell is freed after that.
        const VEXAllocator* allocator = wrapper->GetAllocator();
        auto* list = wrapper->GetList();
        if (list != nullptr) {
            using List = std::remove_pointer_t<decltype(list)>;
            // The wrapper's destructor leaves the list alone, so it has to be released here while
            // the wrapper can still name it.
            vex::Delete(allocator, list);
        }
        vex::Delete(allocator, wrapper);
        VEXFree(allocator, handle);
        return 0;
    });
}

}  // namespace

extern "C" {

VEXListHandle DNSBLListCreate(const VEXAllocator* allocator, dynamic_context_t* context) {
    return Create<__VEXDNSBLListImpl, VEXDNSBLListImpl>("DNSBLListCreate", allocator, context);
}

int DNSBLListAdd(VEXListHandle handle, const char* zone, uint32_t weight) {
    return Guarded("DNSBLListAdd", [&]() -> int {
        auto* list = ListOf<__VEXDNSBLListImpl>(handle);
        if (list == nullptr) return VEX_ERROR_INVALID_ARGUMENT;
        // A null or empty zone and a zero weight are refused by the list itself.
        return list->Add(zone, weight);
    });
}

int DNSBLGetData(VEXListHandle handle, const void** block, size_t* size) {
    return GetData<__VEXDNSBLListImpl>("DNSBLGetData", handle, block, size);
}

int DNSBLSetData(VEXListHandle handle, const void* block, size_t size) {
    return SetData<__VEXDNSBLListImpl>("DNSBLSetData", handle, block, size);
}

void DNSBLListDestroy(VEXListHandle handle) { Destroy<__VEXDNSBLListImpl>("DNSBLListDestroy", handle); }

VEXListHandle PhraseListCreate(const VEXAllocator* allocator, dynamic_context_t* context) {
    return Create<__VEXPhraseListImpl, VEXPhraseListImpl>("PhraseListCreate", allocator, context);
}

int PhraseListAdd(VEXListHandle handle, const char* phrase, uint32_t weight) {
    return Guarded("PhraseListAdd", [&]() -> int {
        auto* list = ListOf<__VEXPhraseListImpl>(handle);
        if (list == nullptr || phrase == nullptr) return VEX_ERROR_INVALID_ARGUMENT;
        // The cast keeps the weight modulo 65536: 65537 arrives as 1 and 65536 as 0.
        return list->Add(phrase, static_cast<uint16_t>(weight));
    });
}

int PhraseGetData(VEXListHandle handle, const void** block, size_t* size) {
    return GetData<__VEXPhraseListImpl>("PhraseGetData", handle, block, size);
}

int PhraseSetData(VEXListHandle handle, const void* block, size_t size) {
    return SetData<__VEXPhraseListImpl>("PhraseSetData", handle, block, size);
}

void PhraseListDestroy(VEXListHandle handle) { Destroy<__VEXPhraseListImpl>("PhraseListDestroy", handle); }

VEXListHandle IPListCreate(const VEXAllocator* allocator, dynamic_context_t* context) {
    return Create<__VEXIPListImpl, VEXIPListImpl>("IPListCreate", allocator, context);
}

int IPListAdd(VEXListHandle handle, const char* address) {
    return Guarded("IPListAdd", [&]() -> int {
        auto* list = ListOf<__VEXIPListImpl>(handle);
        if (list == nullptr) return VEX_ERROR_INVALID_ARGUMENT;
        // Null text is refused by Add, so it needs no test here.
        return list->Add(address);
    });
}

int IPGetData(VEXListHandle handle, const void** block, size_t* size) {
    return GetData<__VEXIPListImpl>("IPGetData", handle, block, size);
}

int IPSetData(VEXListHandle handle, const void* block, size_t size) {
    return SetData<__VEXIPListImpl>("IPSetData", handle, block, size);
}

void IPListDestroy(VEXListHandle handle) { Destroy<__VEXIPListImpl>("IPListDestroy", handle); }

VEXListHandle EMailListCreate(const VEXAllocator* allocator, dynamic_context_t* context) {
    return Create<__VEXEMailListImpl, VEXEMailListImpl>("EMailListCreate", allocator, context, kEMailAlternationLimit);
}

int EMailListAdd(VEXListHandle handle, const char* address) {
    return Guarded("EMailListAdd", [&]() -> int {
        auto* list = ListOf<__VEXEMailListImpl>(handle);
        if (list == nullptr) return VEX_ERROR_INVALID_ARGUMENT;
        // The caller has no say in the second argument: every address is added with 100.
        return list->Add(address, 100);
    });
}

int EMailGetData(VEXListHandle handle, const void** block, size_t* size) {
    return GetData<__VEXEMailListImpl>("EMailGetData", handle, block, size);
}

int EMailSetData(VEXListHandle handle, const void* block, size_t size) {
    return SetData<__VEXEMailListImpl>("EMailSetData", handle, block, size);
}

void EMailListDestroy(VEXListHandle handle) { Destroy<__VEXEMailListImpl>("EMailListDestroy", handle); }

}  // extern "C"

// These four hand out a borrowed pointer: the handle still owns the list, and the pointer dies
// with it.
VEXDNSBLListImpl* DNSBLListObject(VEXListHandle list) { return ListOf<__VEXDNSBLListImpl>(list); }
VEXIPListImpl* IPListObject(VEXListHandle list) { return ListOf<__VEXIPListImpl>(list); }
VEXEMailListImpl* EMailListObject(VEXListHandle list) { return ListOf<__VEXEMailListImpl>(list); }
VEXPhraseListImpl* PhraseListObject(VEXListHandle list) { return ListOf<__VEXPhraseListImpl>(list); }
