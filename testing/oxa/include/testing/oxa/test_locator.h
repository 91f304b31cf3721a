#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "testing/oxa/host_object.h"

namespace vextest::oxa {

// An IServiceLocator answering GetInterface from a table of (interface id, class id) to an object
// or a failure code. Requests not in the table get the default code.
class TestServiceLocator : public HostObject<::oxa::IServiceLocator> {
public:
    explicit TestServiceLocator(::oxa::result_t missing = ::oxa::result::InterfaceNotSupported)
        : missing_(missing) {}
    TestServiceLocator(const TestServiceLocator&) = delete;
    TestServiceLocator& operator=(const TestServiceLocator&) = delete;

    ::oxa::result_t GetInterface(::oxa::iid_t id, ::oxa::clsid_t clsid, void** out) override;

    // The object is asked for the interface with QueryInterface, so it hands out the right pointer.
    void Provide(::oxa::iid_t id, ::oxa::IObject* object, ::oxa::clsid_t clsid = 0);
    void Fail(::oxa::iid_t id, ::oxa::result_t code, ::oxa::clsid_t clsid = 0);
    void Remove(::oxa::iid_t id, ::oxa::clsid_t clsid = 0);

    // References handed out by successful answers, in total and per interface id.
    size_t handed_out() const;
    size_t handed_out(::oxa::iid_t id) const;
    size_t requests(::oxa::iid_t id) const;

private:
    struct Entry {
        ::oxa::IObject* object = nullptr;
        ::oxa::result_t code = 0;
    };

    mutable std::mutex mutex_;
    ::oxa::result_t missing_;
    std::map<std::pair<::oxa::iid_t, ::oxa::clsid_t>, Entry> table_;
    std::map<::oxa::iid_t, size_t> handed_out_;
    std::map<::oxa::iid_t, size_t> requests_;
};

}  // namespace vextest::oxa
