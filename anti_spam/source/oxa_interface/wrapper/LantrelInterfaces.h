#pragma once

// The real-time delivery object's interfaces, through which the SDK's real-time driver starts,
// stops and watches real-time delivery. Results are the wrapper's codes (0x20000000 success).

#include <cstdint>

#include "LantrelStartParams.h"
#include "WrapperInterfaces.h"
#include "oxa/rtl/object.h"
#include "oxa/rtl/string.h"

namespace vex_engine {

struct IVEXLantrel : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x96cea61b;
    using base_interface = oxa::IObject;

    // 0x20000026 when another instance already runs on the working directory.
    virtual method_result_t Start(const LantrelStartParams& params, const LantrelHostServices* services) = 0;
    virtual method_result_t Stop() = 0;
    // Always succeeds; an error answers 1 (restart).
    virtual method_result_t NeedRestart(uint8_t* answer) = 0;
    // The engine log level, 0 quiet .. 7 flood, taken by the next start.
    virtual method_result_t SetLogLevel(uint32_t level) = 0;

protected:
    ~IVEXLantrel() = default;
};

namespace vex_engine554 {
struct IVEXLantrel : vex_engine::IVEXLantrel {
    static constexpr oxa::iid_t iid = 0x6d5d54f9;
    using base_interface = vex_engine::IVEXLantrel;

protected:
    ~IVEXLantrel() = default;
};
}  // namespace vex_engine554

}  // namespace vex_engine
