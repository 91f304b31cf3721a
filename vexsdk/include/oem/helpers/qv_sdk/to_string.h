#pragma once

// The names of the C interface's codes as the SDK's traces and result texts write them, and the
// mappings between code families. Everything but the dump is pure.

#include <cstdint>
#include <string>
#include <string_view>

#include "oxa/rtl/object.h"
#include "oxa/rtl/result.h"
#include "oxa/rtl/string.h"
#include "sdk/check_result.h"

namespace qv_sdk {

// "[NAME] explanation"; an unknown code gives "[Unknown] Unknown VEX SDK error code".
const char* GetApiResultCodeText(int32_t code);
// The C-interface code of a framework result code.
int32_t ToApiResultCode(oxa::result_t code);

const char* GetDetectionMethodName(uint32_t method);
const char* GetListTypeName(uint32_t type);
const char* GetStatusName(uint32_t status);
const char* GetEventSeverityName(uint32_t severity);
// 0, 1 and 2; any other value throws std::bad_cast.
uint32_t ToEventSeverity(int32_t value);
const char* GetEventCodeName(uint32_t code);
const char* GetEngineLogLevelName(uint32_t level);
// The engine log level (0 quiet .. 7 flood) of an SDK trace level.
uint32_t TraceLevelToEngineLogLevel(uint32_t level);

// The updater's own texts, else the framework's text of the code.
oxa::u16string_t GetUpdaterResultText(oxa::result_t code);

// The result code handed to callers for an error number; unknown numbers give 0x8000004B. Not the
// framework's table (oxa::ErrnoToPlatformResult), which the helpers use for their own failures.
oxa::result_t ErrnoToResultCode(int error);

// RFC 1321, as 32 lower-case hex digits.
std::string ComputeMd5Hex(std::string_view text);

// One scan result as level-700 trace lines; `scan_id` 0 is a synchronous scan.
void DumpScanResult(uint64_t scan_id, oxa::ITracer* tracer, const vexsdk::CheckResult& result);

}  // namespace qv_sdk
