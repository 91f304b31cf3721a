#pragma once

// The loopback framing between a host and the cloud emulator: a stand-in for the HTTPS transport
// of the cloud reputation service, for 127.0.0.0/8 and ::1 only (see README.md). Nothing is
// encrypted and the peer is not checked, so no other address is ever connected to.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "oxa/rtl/result.h"

namespace cloud_loopback {

inline constexpr char kMagic[4] = {'V', 'X', 'C', '1'};
inline constexpr size_t kMaxServiceName = 64;
inline constexpr size_t kMaxPayload = 16u * 1024 * 1024;
inline constexpr size_t kAnswerHeader = 8;

// What the bytes of an answer received so far say.
enum class AnswerState {
    kNeedMore,   // the header or the payload is not whole yet
    kComplete,   // header and payload are there; the payload follows the header
    kTooLarge,   // the announced length is over the limit
    kBadMagic,   // the answer does not start with the magic
};

// A pure function over the bytes received so far; *length gets the announced payload length once
// the header is whole.
AnswerState ReadAnswer(const uint8_t* bytes, size_t size, size_t limit, size_t* length);

// True for "127.x.y.z:port" and "[::1]:port" with a port from 1 to 65535.
bool IsLoopbackEndpoint(const char* endpoint);
// True for 1 to 64 lower-case letters, digits, '-' and '.'.
bool IsServiceName(const char* service);

// One exchange: connects, sends the request frame, reads the answer frame into `answer`.
// Codes: see README.md. A time-out of 0 means no limit. Once `abort_fd` (if not -1) is readable
// the exchange ends with 0x80000051.
oxa::result_t Exchange(const char* endpoint, const char* service, const void* payload, size_t size,
                       uint32_t timeout_ms, size_t answer_limit, std::vector<uint8_t>* answer,
                       int abort_fd = -1);

}  // namespace cloud_loopback
