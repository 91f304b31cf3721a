#pragma once

// What the process runs on: the operating system with its kernel version, and the processor.
// Each description is read once per process (uname, sysconf) by a provider made on first use and
// destroyed at process exit; a failed reading is kept and returned to every caller, never retried.

#include <sys/utsname.h>

#include <cstdint>

#include "oxa/rtl/result.h"

namespace oxa {

enum OsKind : uint32_t {
    OsLinux = 1,
    OsFreeBsd = 2,
    OsDarwin = 3,
    OsOpenBsd = 4,
    OsOther = 5,
};

enum ProcessorArchitecture : uint32_t {
    ArchX86 = 0,
    ArchX64 = 1,
    ArchItanium = 2,
    ArchOther = 3,
};

struct OsVersion {
    int32_t major = -1;
    int32_t minor = 0;
    int32_t third = 0;
};

struct OsInformation {
    uint32_t kind = OsOther;
    OsVersion version;
    result_t init_result = result::NoError;
};

struct ProcessorInformation {
    uint32_t architecture = ArchOther;
    long processor_count = 0;
    result_t init_result = result::NoError;
};

// The seam the readings take their uname from, so that the parsing rules can be tried on any text.
using UnameFunction = int (*)(struct utsname*);

// One reading; a failing uname gives init_result UnspecifiedError.
OsInformation ReadOsInformation(UnameFunction source);
ProcessorInformation ReadProcessorInformation(UnameFunction source);

// The process-wide readings: the kept init_result when it is not 0, otherwise 0 and the fields.
// Throw oxa::SystemException (UnspecifiedError) when the provider's mutex cannot be locked or the
// provider is asked for after its destruction at exit.
class SystemInfo {
public:
    static result_t GetOsInformation(OsInformation& out);
    static result_t GetProcessorInformation(ProcessorInformation& out);
};

}  // namespace oxa
