#pragma once

// Object factories and the pieces of a module's two exports.

#include <atomic>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

#include "oxa/rtl/exception_policy.h"
#include "oxa/rtl/module_lock.h"
#include "oxa/rtl/object.h"
#include "oxa/rtl/object_impl.h"
#include "oxa/rtl/spin_lock.h"

namespace oxa {

// Signatures of the module exports `oxaGetObjectFactory` and `oxaCanUnloadModule`.
using GetObjectFactoryFunction = uint32_t (*)(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out);
using CanUnloadModuleFunction = uint32_t (*)();

constexpr char kConstructionFailedPrefix[] = "Exception during object construction: ";
constexpr char kCreateFailedPrefix[] = "Can't create object";

// A kind-1 object in memory from `allocator`, constructed with `args`; throws what construction
// throws (std::bad_alloc for no memory), after giving the memory back.
template <typename Impl, typename... Args>
Object<Impl, LocatorObjectFactory>* NewLocatorObject(IAllocator* allocator, Args&&... args) {
    using Shell = Object<Impl, LocatorObjectFactory>;
    void* memory = allocator->Allocate(sizeof(Shell));
    if (!memory) throw std::bad_alloc();
    try {
        return new (memory) Shell(std::forward<Args>(args)...);
    } catch (...) {
        allocator->Free(memory);
        throw;
    }
}

// Kind 1: the object's memory comes from the locator's allocator, and its strategy frees it there.
template <typename Impl, typename Policy = FrameworkExceptionPolicy>
result_t CreateLocatorObject(IServiceLocator* locator, iid_t id, void** out) {
    RefPtr<IAllocator> allocator;
    const result_t rc = GetService(locator, allocator);
    if (rc < 0) return rc;
    if (!allocator) return result::Unexpected;
    Object<Impl, LocatorObjectFactory>* object = nullptr;
    try {
        object = NewLocatorObject<Impl>(allocator.get(), locator);
    } catch (...) {
        return Policy::TraceCurrentExceptionVia(locator, kConstructionFailedPrefix);
    }
    allocator.Reset();
    const result_t query = object->QueryInterface(id, out);
    object->Release();
    return query;
}

// Kind 2: a heap object whose constructor takes its own services from the locator.
template <typename Impl, typename Policy = FrameworkExceptionPolicy>
result_t CreateHeapObject(IServiceLocator* locator, iid_t id, void** out) {
    Object<Impl, SimpleObjectFactory>* object = nullptr;
    try {
        object = new Object<Impl, SimpleObjectFactory>(locator);
    } catch (...) {
        if (locator) return Policy::TraceCurrentExceptionVia(locator, kCreateFailedPrefix);
        return Policy::CurrentExceptionToResultCode();
    }
    const result_t query = object->QueryInterface(id, out);
    object->Release();
    return query;
}

// The factory of one class; it keeps nothing between calls.
template <typename Impl, typename Kind = LocatorObjectFactory, typename Policy = FrameworkExceptionPolicy>
class GenericObjectFactory : public ObjectRootEx<NoServiceStrategy>, public IObjectFactory {
public:
    using Interfaces = oxa::Interfaces<IObjectFactory>;

    result_t CreateInstance(IServiceLocator* locator, iid_t id, void** out) override {
        if constexpr (std::is_same_v<Kind, LocatorObjectFactory>) {
            return CreateLocatorObject<Impl, Policy>(locator, id, out);
        } else {
            return CreateHeapObject<Impl, Policy>(locator, id, out);
        }
    }
};

// A new heap factory for the caller, who owns the only reference.
template <typename Factory, typename Policy = FrameworkExceptionPolicy>
result_t HandOutFactory(IServiceLocator* locator, IObjectFactory** out) {
    Object<Factory>* factory = nullptr;
    try {
        factory = new Object<Factory>();
    } catch (...) {
        return Policy::TraceCurrentExceptionVia(locator, kConstructionFailedPrefix);
    }
    const result_t query = factory->QueryInterface(IObjectFactory::iid, reinterpret_cast<void**>(out));
    factory->Release();
    return query;
}

// The module-level instance of T: built once, under the static-init spin lock, and destroyed when
// the module goes.
template <typename T>
AutoObject<T>* AutoObjectInstance() {
    static constinit std::atomic<AutoObject<T>*> instance{nullptr};
    alignas(AutoObject<T>) static unsigned char storage[sizeof(AutoObject<T>)];
    AutoObject<T>* p = instance.load(std::memory_order_acquire);
    if (p) return p;
    StaticInitSpinLock lock;
    p = instance.load(std::memory_order_relaxed);
    if (!p) {
        p = new (storage) AutoObject<T>();
        // A static's destructor is registered with the module's own handle, so it runs when this
        // module is unloaded, also under sanitizers that rewrite atexit.
        struct Destroyer {
            ~Destroyer() { instance.load()->~AutoObject<T>(); }
        };
        static Destroyer destroyer;
        instance.store(p, std::memory_order_release);
    }
    return p;
}

// Hands out the module-level factory: the same address every time, counting does nothing.
template <typename Factory, typename Policy = FrameworkExceptionPolicy>
result_t HandOutAutoFactory(IServiceLocator* locator, IObjectFactory** out) {
    AutoObject<Factory>* factory = nullptr;
    try {
        factory = AutoObjectInstance<Factory>();
    } catch (...) {
        return Policy::TraceCurrentExceptionVia(locator, kConstructionFailedPrefix);
    }
    IObjectFactory* p = factory;
    p->AddRef();
    *out = p;
    return result::NoError;
}

// One row of a module's class table.
struct ClassEntry {
    clsid_t clsid;
    result_t (*hand_out)(IServiceLocator* locator, IObjectFactory** out);
};

// The body of oxaGetObjectFactory over a class table: an unknown class id gives NotImplemented and null.
template <size_t N>
uint32_t GetObjectFactoryFromTable(const ClassEntry (&table)[N], IServiceLocator* locator, clsid_t clsid,
                                   IObjectFactory** out) {
    for (const ClassEntry& entry : table) {
        if (entry.clsid == clsid) return static_cast<uint32_t>(entry.hand_out(locator, out));
    }
    *out = nullptr;
    return static_cast<uint32_t>(result::NotImplemented);
}

// The body of oxaCanUnloadModule: 0 when no object of the module is alive, else 1.
inline uint32_t CanUnloadModule() { return ModuleHasLiveObjects() ? 1 : 0; }

}  // namespace oxa
