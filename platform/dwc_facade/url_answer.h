#pragma once

// The URL-reputation exchange of the facade: the request text it sends and the reader of the
// answer, which comes from the network and is read within its bounds.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dwc_facade {

struct UrlVerdictLine {
    uint8_t verdict = 0;  // 0 no verdict, 1 good, 2 bad
    uint32_t ttl = 0;
    bool phishing = false;
    bool malware = false;
    bool excluded = false;
};

// A URL that the one-per-line request cannot carry.
bool IsSendableUrl(const char* url, size_t size);

// Exactly `count` lines "<verdict> <ttl>[ <flags>]", each ended by LF; the verdict is 0, 1 or 2,
// the ttl a decimal of at most 10 digits that fits 32 bits, the flags any of "p", "m" and "x" once
// each. False for anything else; `out` is then unspecified.
bool ReadUrlAnswer(const uint8_t* bytes, size_t size, size_t count, std::vector<UrlVerdictLine>* out);

// The line a verdict is kept under in the cloud cache, in the answer's own form.
std::string FormatUrlVerdict(const UrlVerdictLine& line);

}  // namespace dwc_facade
