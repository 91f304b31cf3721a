#pragma once

// A stand-in libvexsdk.so for tests of the program's scan service: the calls the program makes,
// with the SDK's argument checks and codes, a log of every call, scripted results, holds that
// keep a scan or an update running until the test lets it go, and events fired from a thread of
// its own. State is per process; Reset() returns to a fresh library.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexsdk.h"

#define VEXTEST_FAKE_EXPORT __attribute__((visibility("default")))

namespace vextest::fakesdk {

// What every scan answers until changed.
struct ScanOutcome {
    VexScanStatus status = VEX_STATUS_NOT_SPAM;
    int32_t rating = 0;
    // Null when absent: VEX_GetResultMethod then gives a null pointer.
    std::optional<std::string> method = std::string("none");
    // Non-zero makes the result an error (rating -1, no method).
    VexResultCode error = VEX_S_OK;
};

VEXTEST_FAKE_EXPORT void Reset();

// One line per call, as "VEX_Name(arguments)": numbers in decimal, texts in double quotes (NULL
// for a null pointer), address bytes as two-digit hexadecimal numbers; handles are left out.
VEXTEST_FAKE_EXPORT std::vector<std::string> Calls();
VEXTEST_FAKE_EXPORT void ClearCalls();
// Off: nothing is logged (for benchmarks).
VEXTEST_FAKE_EXPORT void SetRecording(bool on);

// The code the named function answers once its own argument checks have passed; VEX_S_OK again
// for VEX_S_OK.
VEXTEST_FAKE_EXPORT void SetResult(std::string_view function, VexResultCode code);
VEXTEST_FAKE_EXPORT void SetScanOutcome(const ScanOutcome& outcome);
VEXTEST_FAKE_EXPORT void SetDatabaseDate(int64_t secondsSinceEpoch);

// While on, VEX_ScanMessage (VEX_Update) waits inside the call until released. Release lets every
// held and later call through until holding is switched on again.
VEXTEST_FAKE_EXPORT void HoldScans(bool on);
VEXTEST_FAKE_EXPORT void ReleaseScans();
VEXTEST_FAKE_EXPORT bool WaitForHeldScans(std::size_t count, std::chrono::milliseconds timeout);
VEXTEST_FAKE_EXPORT void HoldUpdates(bool on);
VEXTEST_FAKE_EXPORT void ReleaseUpdates();
VEXTEST_FAKE_EXPORT bool WaitForHeldUpdates(std::size_t count, std::chrono::milliseconds timeout);

// Calls the registered event callback on a new thread and returns once it has returned. Without
// user data the callback gets a null pointer instead of the registered one.
VEXTEST_FAKE_EXPORT void FireEvent(VexEventCode code, VexEventSeverity severity, const char* text,
                                   bool withUserData = true);

VEXTEST_FAKE_EXPORT std::size_t LiveEngines();
VEXTEST_FAKE_EXPORT std::size_t LiveMessages();
VEXTEST_FAKE_EXPORT std::size_t LiveResults();

}  // namespace vextest::fakesdk
