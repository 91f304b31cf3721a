#pragma once

#include <atomic>

#include "oxa/rtl/object.h"

namespace vextest::oxa {

// A host service seen from a module: reference counted, but owned by the test, so Release never
// destroys it and it does not count as a live object of the module under test. references() tells
// whether the code under test gave back what it took.
template <typename I>
class HostObject : public I {
public:
    uint32_t AddRef() override { return static_cast<uint32_t>(++references_); }
    uint32_t Release() override { return static_cast<uint32_t>(--references_); }
    ::oxa::result_t QueryInterface(::oxa::iid_t id, void** out) override {
        if (id == 0 || id == I::iid) {
            *out = static_cast<I*>(this);
            AddRef();
            return ::oxa::result::NoError;
        }
        *out = nullptr;
        return ::oxa::result::InterfaceNotSupported;
    }

    int32_t references() const { return references_.load(); }

protected:
    HostObject() = default;
    ~HostObject() = default;

private:
    std::atomic<int32_t> references_{0};
};

}  // namespace vextest::oxa
