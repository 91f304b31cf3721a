/*
 * Keeps a session's spam probability and the rule ids it is limited to; a stored value above 0
 * blocks further ones until a reset.
 */
#include "SpamProbability.h"

int SpamProbability::Set(uint8_t probability, const int32_t* ids, uint32_t count) {
    if (probability_ > 0)
        return -1;
    probability_ = static_cast<int8_t>(probability);
    for (uint32_t i = 0; ids != nullptr && i < count; ++i) {
        const uint32_t id = static_cast<uint32_t>(ids[i]);
        const int code = ids_.Append(&id, 1);
        // Running out of memory drops the id without a log entry, other failures are logged, and
        // the loop goes on either way.
        if (code != VEX_OK && code != VEX_ERROR_NO_MEMORY) {
            vex_log_error_indication(wobl::kArraySourcePath, 384);
        }
    }
    return 0;
}

int SpamProbability::HasRule(uint32_t id) const {
    if (ids_.size() == 0)
        return 1;
    for (int64_t i = 0; i < ids_.size(); ++i) {
        if (ids_.data()[i] == id)
            return 1;
    }
    return 0;
}

void SpamProbability::Reset() {
    ids_.Clear();
    probability_ = -1;
}
