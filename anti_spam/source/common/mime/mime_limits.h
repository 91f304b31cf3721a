#pragma once
#include <cstddef>
#include <cstdint>

// What one message may make the parser hold. Mail comes from anyone; each bound keeps a crafted
// message from taking memory or time out of proportion to what a real one needs.

// Input beyond this counts as not received.
constexpr int32_t kMimeSizeLimitKib = 51200;

// Parts beyond this end the parse, recorded as kMimeEntityLimitIssue: each part costs about 2 KB,
// and a message of nothing but delimiter lines would otherwise make millions of them.
constexpr int kMaxMimeEntities = 10000;

inline constexpr const char* kMimeEntityLimitIssue = "too many entities, the rest of the message is not parsed";

// Received fields of one part beyond this are not recorded: real paths have a few dozen hops.
constexpr int kMaxMimeReceivedFields = 256;

// Sender addresses taken from the Received fields at most: far more hops than a real path has.
constexpr size_t kMaxReceivedAddresses = 64;

// Parse issues kept at most (a last one replaces the last kept): a broken message has one per line.
constexpr int kMaxMimeIssues = 100;

// Room for one issue text with its end; longer texts are cut.
constexpr int kMimeIssueTextRoom = 127;

// Room for one header parameter value with its end; longer values are cut, as the buffer is on the stack.
constexpr int32_t kMimeParameterValueRoom = 1024;

// Header parameter names are cut to this many bytes: no real one comes near it.
constexpr int32_t kMaxMimeParameterName = 255;

// Content types, subtypes and field texts are kept to this many bytes: their fields are fixed arrays.
constexpr int32_t kMaxMimeFieldText = 254;
