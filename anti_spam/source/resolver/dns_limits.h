#pragma once

// How much of a DNS answer the resolver keeps and how hard one pass may press the servers. Answers
// come from any server a message's names lead to; each bound keeps a hostile one within its record.

#include <cstddef>

// Room for a name in a request record, with its end: a longer answer name is cut to fit.
inline constexpr size_t kDnsNameRoom = 256;

// Room for a TXT or SPF answer text in a request record, with its end: a longer text is cut to fit.
inline constexpr size_t kDnsTextRoom = 512;

// The UDP answer size the queries offer to take; a server with more sends it truncated.
inline constexpr int kDnsUdpAnswerBytes = 512;

// Queries of one pass on the wire at once: a larger burst overflows the socket buffers and loses answers.
inline constexpr int kQueriesInFlight = 64;
