#pragma once

#include <map>
#include <string>

#include "oxa/rtl/string.h"
#include "testing/oxa/host_object.h"

namespace vextest::oxa {

// The host's environment service (0x6dd4bcbb) as the SDK lays it out: slot 3 expands the
// environment references of a UTF-16 text into a UTF-16 framework string.
struct IEnvironmentService : ::oxa::IObject {
    static constexpr ::oxa::iid_t iid = 0x6dd4bcbb;
    using base_interface = ::oxa::IObject;

    virtual ::oxa::result_t ExpandEnvironmentVars(const char16_t* text, ::oxa::u16string_t* answer) = 0;

protected:
    ~IEnvironmentService() = default;
};

// Replaces one %name% reference of the whole text (pattern "([^%]*)%([^%]+)%([^%]*)") by its value
// from a small table ("DataFolder" -> "/data"); a text without a reference comes back as it is.
// Keeps the last text it was given; fails with the set code on request.
class FakeEnvironment : public HostObject<IEnvironmentService> {
public:
    FakeEnvironment();

    ::oxa::result_t ExpandEnvironmentVars(const char16_t* text, ::oxa::u16string_t* answer) override;

    void Fail(::oxa::result_t code) { failure_ = code; }
    // Answer with these units instead of the expansion (empty: expand).
    void Answer(std::u16string units) { forced_ = std::move(units); }
    const std::u16string& last_text() const { return last_text_; }

private:
    std::map<std::u16string, std::u16string> values_;
    ::oxa::result_t failure_ = 0;
    std::u16string forced_;
    std::u16string last_text_;
};

}  // namespace vextest::oxa
