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

struct SessionRoad {
    uint32_t created = 0;
    uint32_t checked = 0;
    int32_t result = -1;
    std::string method;
};

// The SDK's road on to a verdict: as OpenBaseThroughEngine, then CreateSessionEx (database slot
// 18) without a record, Check (session slot 14) of the message with a client address and sender,
// and GetResult; everything taken is released again.
SessionRoad CheckThroughEngine(oxa::IObject* engine, const std::u16string& service, const std::u16string& base,
                               const std::string& message, const char* client, const char* sender);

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
