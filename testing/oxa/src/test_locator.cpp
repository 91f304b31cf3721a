/*
 * Answers interface lookups from a table keyed by interface and class id, whose entries hold
 * either an object to query or a code to return. Requests are counted whether or not they succeed,
 * and successful hand-outs are counted apart from them. One mutex guards the table and both
 * counters.
 */
#include "testing/oxa/test_locator.h"

namespace vextest::oxa {

::oxa::result_t TestServiceLocator::GetInterface(::oxa::iid_t id, ::oxa::clsid_t clsid, void** out) {
    std::lock_guard lock(mutex_);
    ++requests_[id];
    auto it = table_.find({id, clsid});
    // An unlisted pair gives missing_, and out is not written.
    if (it == table_.end()) return missing_;
    if (!it->second.object) return it->second.code;
    const ::oxa::result_t rc = it->second.object->QueryInterface(id, out);
    // Counted by interface id alone, across class ids.
    if (rc >= 0) ++handed_out_[id];
    return rc;
}

void TestServiceLocator::Provide(::oxa::iid_t id, ::oxa::IObject* object, ::oxa::clsid_t clsid) {
    std::lock_guard lock(mutex_);
    // Replaces an earlier Provide or Fail for the same pair.
    table_[{id, clsid}] = Entry{object, 0};
}

void TestServiceLocator::Fail(::oxa::iid_t id, ::oxa::result_t code, ::oxa::clsid_t clsid) {
    std::lock_guard lock(mutex_);
    table_[{id, clsid}] = Entry{nullptr, code};
}

void TestServiceLocator::Remove(::oxa::iid_t id, ::oxa::clsid_t clsid) {
    std::lock_guard lock(mutex_);
    // Later requests for the pair get missing_; the counters keep their totals.
    table_.erase({id, clsid});
}

size_t TestServiceLocator::handed_out() const {
    std::lock_guard lock(mutex_);
    size_t total = 0;
    for (const auto& entry : handed_out_) total += entry.second;
    return total;
}

size_t TestServiceLocator::handed_out(::oxa::iid_t id) const {
    std::lock_guard lock(mutex_);
    auto it = handed_out_.find(id);
    return it == handed_out_.end() ? 0 : it->second;
}

size_t TestServiceLocator::requests(::oxa::iid_t id) const {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(id);
    return it == requests_.end() ? 0 : it->second;
}

}  // namespace vextest::oxa
