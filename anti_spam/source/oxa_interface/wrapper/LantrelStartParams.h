#pragma once

// What a start of the real-time delivery object is given.

#include "oxa/rtl/object.h"
#include "oxa/rtl/string.h"

namespace vex_engine {

// The compiled bases file, the real-time working directory and the engine libraries' directory
// (empty: the bases' own).
struct LantrelStartParams {
    oxa::u16string_t base_path;
    oxa::u16string_t working_dir;
    oxa::u16string_t library_dir;
};

// What the host offers a start: only the DNS resolver is read, and it may be null.
struct LantrelHostServices {
    oxa::IObject* dns_resolver;
    oxa::IObject* transport_factory;
};

}  // namespace vex_engine
