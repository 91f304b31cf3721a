#pragma once

// Object shells: reference counting and interface queries over an implementation class.
// An implementation derives from its interfaces and from ObjectRootEx<Strategy>, and lists its
// interfaces as `using Interfaces = oxa::Interfaces<IPrimary, IOther...>;`.

#include <atomic>
#include <new>
#include <type_traits>
#include <utility>

#include "oxa/rtl/module_lock.h"
#include "oxa/rtl/object.h"

namespace oxa {

template <typename... I>
struct Interfaces {};

namespace detail {

template <typename I>
constexpr bool HasBaseInterface(...) { return false; }
template <typename I>
constexpr bool HasBaseInterface(typename I::base_interface*) { return true; }

// Whether `id` names I or an interface that I extends.
template <typename I>
constexpr bool ChainAnswers(iid_t id) {
    if (id == I::iid) return true;
    if constexpr (HasBaseInterface<I>(nullptr)) {
        if constexpr (!std::is_same_v<typename I::base_interface, IObject>) {
            return ChainAnswers<typename I::base_interface>(id);
        }
    }
    return false;
}

template <typename Self, typename First, typename... Rest>
IObject* FindInterface(Self* self, iid_t id) {
    if (id == 0 || ChainAnswers<First>(id)) return static_cast<First*>(self);
    IObject* found = nullptr;
    ((found = found ? found : (ChainAnswers<Rest>(id) ? static_cast<IObject*>(static_cast<Rest*>(self)) : nullptr)),
     ...);
    return found;
}

template <typename Self, typename List>
struct InterfaceFinder;
template <typename Self, typename... I>
struct InterfaceFinder<Self, Interfaces<I...>> {
    static IObject* Find(Self* self, iid_t id) { return FindInterface<Self, I...>(self, id); }
};

template <typename Impl>
IObject* FindImplInterface(Impl* self, iid_t id) {
    return InterfaceFinder<Impl, typename Impl::Interfaces>::Find(self, id);
}

}  // namespace detail

// The strategy of objects that take no host services.
class NoServiceStrategy {
public:
    NoServiceStrategy() = default;
    explicit NoServiceStrategy(IServiceLocator*) {}
};

template <typename Strategy>
class ObjectRootEx : public Strategy {
public:
    ObjectRootEx() = default;
    explicit ObjectRootEx(IServiceLocator* locator) : Strategy(locator) {}
};

// Factory kinds of the object shell.
struct SimpleObjectFactory {};   // plain heap object
struct LocatorObjectFactory {};  // memory from the allocator of the object's own strategy

template <typename Impl, typename Kind = SimpleObjectFactory>
class Object final : private detail::ObjectModuleAutoLock, public Impl {
public:
    template <typename... Args>
    explicit Object(Args&&... args) : Impl(std::forward<Args>(args)...) {}

    uint32_t AddRef() override { return static_cast<uint32_t>(ref_.fetch_add(1, std::memory_order_seq_cst) + 1); }

    uint32_t Release() override {
        const int32_t now = ref_.fetch_sub(1, std::memory_order_seq_cst) - 1;
        if (now == 0) Destroy();
        return static_cast<uint32_t>(now);
    }

    result_t QueryInterface(iid_t id, void** out) override {
        IObject* found = detail::FindImplInterface<Impl>(this, id);
        *out = found;
        if (!found) return result::InterfaceNotSupported;
        found->AddRef();
        return result::NoError;
    }

private:
    void Destroy() {
        if constexpr (std::is_same_v<Kind, LocatorObjectFactory>) {
            // The object may hold the last reference to the allocator its memory must go back to.
            IAllocator* allocator = this->GetAllocator();
            allocator->AddRef();
            void* memory = this;
            this->~Object();
            allocator->Free(memory);
            allocator->Release();
        } else {
            delete this;
        }
    }

    std::atomic<int32_t> ref_{1};
};

// Lighter base for objects the code makes directly (thread-pool tasks): it keeps the count itself
// and answers queries through InternalQueryInterface.
template <typename Root, typename First, typename... Rest>
class SimpleObjectBase : public Root, public First, public Rest... {
public:
    using Interfaces = oxa::Interfaces<First, Rest...>;

    uint32_t AddRef() override { return static_cast<uint32_t>(ref_.fetch_add(1, std::memory_order_seq_cst) + 1); }

    uint32_t Release() override {
        const int32_t now = ref_.fetch_sub(1, std::memory_order_seq_cst) - 1;
        if (now == 0) delete this;
        return static_cast<uint32_t>(now);
    }

    result_t QueryInterface(iid_t id, void** out) override { return InternalQueryInterface(id, out); }

    virtual ~SimpleObjectBase() = default;

protected:
    SimpleObjectBase() = default;
    // For a root whose strategy takes services from a locator.
    explicit SimpleObjectBase(IServiceLocator* locator) : Root(locator) {}

    // Leaves *out alone for an unknown id.
    virtual result_t InternalQueryInterface(iid_t id, void** out) {
        IObject* found = detail::FindInterface<SimpleObjectBase, First, Rest...>(this, id);
        if (!found) return result::InterfaceNotSupported;
        *out = found;
        found->AddRef();
        return result::NoError;
    }

private:
    detail::ObjectModuleAutoLock module_lock_;
    std::atomic<int32_t> ref_{1};
};

// An object of static lifetime: counting does nothing, queries follow the usual rules.
template <typename Impl>
class AutoObject final : public Impl {
public:
    template <typename... Args>
    explicit AutoObject(Args&&... args) : Impl(std::forward<Args>(args)...) {}

    uint32_t AddRef() override { return 0; }
    uint32_t Release() override { return 0; }

    result_t QueryInterface(iid_t id, void** out) override {
        IObject* found = detail::FindImplInterface<Impl>(this, id);
        *out = found;
        return found ? result::NoError : result::InterfaceNotSupported;
    }
};

}  // namespace oxa
