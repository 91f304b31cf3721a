#pragma once

// The wrapper's engine object driven as the SDK drives it, apart from the loader's declarations,
// which name the wrapper's interfaces without their operations.

#include <cstdint>
#include <string>

#include "oxa/rtl/object.h"

struct WrapperRoad {
    uint32_t init = 0;
    uint32_t load = 0;
    uint64_t timestamp = 0;
};

// SetLogLevel, Init with the service folder, LoadDataBaseEx of the base through the version-550
// interface, then the database's timestamp; everything taken is released again.
WrapperRoad OpenBaseThroughEngine(oxa::IObject* engine, const std::u16string& service,
                                  const std::u16string& base);
