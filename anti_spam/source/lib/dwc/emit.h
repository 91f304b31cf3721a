#pragma once

#include <cstdint>

#include "dwc/atom.h"

namespace dwc::detail {

// A null writer only counts; an empty write is never passed on.
inline bool Emit(const void* bytes, int64_t n, Writer writer, void* context) {
    if (writer == nullptr || n <= 0) {
        return true;
    }
    return writer(bytes, n, context) >= 0;
}

}  // namespace dwc::detail
