#pragma once

// The binary contract every module speaks: numbered, reference-counted interfaces.
// Interfaces carry no data and no virtual destructor, so their slots are exactly the ones declared.

#include <cstddef>
#include <cstdint>
#include <utility>

#include "oxa/rtl/result.h"

namespace oxa {

using iid_t = uint32_t;
using clsid_t = uint32_t;

struct IObject {
    static constexpr iid_t iid = 0;

    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
    virtual result_t QueryInterface(iid_t id, void** out) = 0;

protected:
    ~IObject() = default;
};

struct IServiceLocator;

struct IObjectFactory : IObject {
    static constexpr iid_t iid = 0x80077a33;
    using base_interface = IObject;

    virtual result_t CreateInstance(IServiceLocator* locator, iid_t id, void** out) = 0;

protected:
    ~IObjectFactory() = default;
};

struct IServiceLocator : IObject {
    static constexpr iid_t iid = 0x84b5bc07;
    using base_interface = IObject;

    // clsid 0 asks for the host's service of that interface; otherwise for an object of that class.
    virtual result_t GetInterface(iid_t id, clsid_t clsid, void** out) = 0;

protected:
    ~IServiceLocator() = default;
};

struct IAllocator : IObject {
    static constexpr iid_t iid = 0x9cca5603;
    using base_interface = IObject;

    virtual void* Allocate(size_t size) = 0;
    virtual void* Reallocate(void* block, size_t size) = 0;
    virtual void Free(void* block) = 0;

protected:
    ~IAllocator() = default;
};

namespace trace_level {
constexpr int32_t Error = 300;
constexpr int32_t Warning = 500;
constexpr int32_t Info = 700;
constexpr int32_t Debug = 800;
constexpr int32_t Any = 1000;
}  // namespace trace_level

struct ITracer : IObject {
    static constexpr iid_t iid = 0x6ef3329b;
    using base_interface = IObject;

    // 0 and a buffer of `size` bytes when a line at `level` is wanted. Called again with level 1000
    // while a record is open, it replaces *buffer by a larger one that keeps what was written.
    virtual result_t OpenRecord(int32_t level, char** buffer, size_t size) = 0;
    // Emits `length` bytes as one line and takes the buffer back.
    virtual void CommitRecord(char* buffer, size_t length) = 0;

protected:
    ~ITracer() = default;
};

struct IRunnable : IObject {
    static constexpr iid_t iid = 0xe8305a5d;
    using base_interface = IObject;

    virtual void Run() = 0;

protected:
    ~IRunnable() = default;
};

class NonCopyable {
protected:
    NonCopyable() = default;
    ~NonCopyable() = default;

public:
    NonCopyable(const NonCopyable&) = delete;
    NonCopyable& operator=(const NonCopyable&) = delete;
};

// Owning interface pointer. Assignment takes the new reference before it releases the old one.
template <typename T>
class RefPtr {
public:
    RefPtr() = default;
    RefPtr(std::nullptr_t) {}
    explicit RefPtr(T* p) : p_(p) {
        if (p_) p_->AddRef();
    }
    RefPtr(const RefPtr& other) : RefPtr(other.p_) {}
    RefPtr(RefPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ~RefPtr() {
        if (p_) p_->Release();
    }

    RefPtr& operator=(const RefPtr& other) { return Reset(other.p_); }
    RefPtr& operator=(RefPtr&& other) noexcept {
        T* old = std::exchange(p_, std::exchange(other.p_, nullptr));
        if (old) old->Release();
        return *this;
    }

    RefPtr& Reset(T* p = nullptr) {
        if (p) p->AddRef();
        T* old = std::exchange(p_, p);
        if (old) old->Release();
        return *this;
    }

    // Takes over a reference the caller already owns.
    static RefPtr Adopt(T* p) {
        RefPtr r;
        r.p_ = p;
        return r;
    }
    T* Detach() { return std::exchange(p_, nullptr); }

    // For out parameters of GetInterface and QueryInterface: releases the current target first.
    void** OutVoid() {
        Reset();
        return reinterpret_cast<void**>(&p_);
    }
    T** Out() {
        Reset();
        return &p_;
    }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// Typed service request: GetInterface(T::iid, clsid, out).
template <typename T>
result_t GetService(IServiceLocator* locator, RefPtr<T>& out, clsid_t clsid = 0) {
    return locator->GetInterface(T::iid, clsid, out.OutVoid());
}

template <typename T>
result_t Query(IObject* object, RefPtr<T>& out) {
    return object->QueryInterface(T::iid, out.OutVoid());
}

}  // namespace oxa
