#pragma once

// What the reputation engine's caller hands over and gets back: the subjects of a check, the
// parameter block and the module's result codes.

#include <cstdint>

#include "oxa/rtl/result.h"
#include "oxa/rtl/string.h"

namespace repute {

// Subject kinds: 1 an IP address text, 4 read by no parser, any other an e-mail address or domain.
inline constexpr uint32_t kSubjectIpAddress = 1;
inline constexpr uint32_t kSubjectIgnored = 4;

struct ReputationSubject {
    uint32_t kind = 0;
    oxa::string_t text;
};

// Words 1 to 4 are carried to every request helper unread; the low byte of the fifth turns on
// the statistics step after a verdict.
struct ReputationRequestParams {
    uint64_t word1 = 0;
    uint64_t word2 = 0;
    uint64_t word3 = 0;
    uint64_t word4 = 0;
    uint64_t sendStatistics = 0;
};

// Verdicts.
inline constexpr int32_t kVerdictNone = 0;
inline constexpr int32_t kVerdictSpam = 3;
inline constexpr int32_t kVerdictProbableSpam = 4;
inline constexpr int32_t kVerdictClean = 6;

namespace code {
inline constexpr oxa::result_t kSuccess = oxa::result::Code(0x21210000);
// The service answered that its server timed out: no verdict.
inline constexpr oxa::result_t kServerTimeout = oxa::result::Code(0x21210001);
inline constexpr oxa::result_t kNotInitialized = oxa::result::Code(0xA1210002);
inline constexpr oxa::result_t kBadParser = oxa::result::Code(0xA1210003);
inline constexpr oxa::result_t kSubjectRefused = oxa::result::Code(0xA1210004);
// Nothing to send, an unreadable answer, or a verdict outside the table.
inline constexpr oxa::result_t kNoVerdict = oxa::result::Code(0xA1210005);
inline constexpr oxa::result_t kUnexpected = oxa::result::Code(0xA12100FF);
}  // namespace code

}  // namespace repute
