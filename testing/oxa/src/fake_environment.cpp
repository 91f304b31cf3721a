/*
 * Expands a single %name% in a text from a table of values, unless a test has set a failure code
 * or a forced answer, which are tried first in that order.
 */
#include "testing/oxa/fake_environment.h"

namespace vextest::oxa {

FakeEnvironment::FakeEnvironment() {
    values_[u"DataFolder"] = u"/data";
}

::oxa::result_t FakeEnvironment::ExpandEnvironmentVars(const char16_t* text, ::oxa::u16string_t* answer) {
    last_text_ = text != nullptr ? text : u"";
    if (failure_ < 0)
        return failure_;
    std::u16string out = last_text_;
    if (!forced_.empty()) {
        out = forced_;
    } else {
        const size_t open = last_text_.find(u'%');
        const size_t close = open == std::u16string::npos ? open : last_text_.find(u'%', open + 1);
        // Exactly one pair with a non-empty name counts; other texts come back unchanged. In
        // "%DataFolder%/x" open is 0 and close is 11, so the 10-character name is looked up and
        // the answer is "/data/x".
        const bool whole = close != std::u16string::npos && close > open + 1 &&
                           last_text_.find(u'%', close + 1) == std::u16string::npos;
        if (whole) {
            const auto it = values_.find(last_text_.substr(open + 1, close - open - 1));
            if (it == values_.end())
                return static_cast<::oxa::result_t>(0x8000004C);
            out = last_text_.substr(0, open) + it->second + last_text_.substr(close + 1);
        }
    }
    answer->assign(out.data(), out.size());
    return 0;
}

}  // namespace vextest::oxa
