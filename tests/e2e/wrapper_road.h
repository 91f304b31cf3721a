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

// The base compiler driven as the SDK drives it: SetLogLevel, Init with the service folder, then
// CompileDataBase without callbacks, without a rules folder and with the flags {1, 0}.
struct CompileRoad {
    uint32_t init = 0;
    uint32_t compile = 0;
};
CompileRoad CompileThroughCompiler(oxa::IObject* compiler, uint32_t log_level, const std::u16string& service,
                                   const std::u16string& update, const std::u16string& working,
                                   const std::u16string& base, const std::u16string& libraries);
