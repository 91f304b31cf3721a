/*
 * Turns the bytes of a reputation answer into verdict records, and a record back into the same
 * line form. ReadUrlAnswer cuts the buffer at each LF and hands the piece before it to ReadLine;
 * one bad line fails the whole answer.
 */
#include "url_answer.h"

#include <cstring>

namespace dwc_facade {
namespace {

bool ReadLine(const uint8_t* p, const uint8_t* end, UrlVerdictLine* line) {
    // Testing the length first makes p[0] and p[1] readable; the shortest line, such as "1 0", has
    // three bytes.
    if (end - p < 3 || p[0] < '0' || p[0] > '2' || p[1] != ' ')
        return false;
    line->verdict = static_cast<uint8_t>(p[0] - '0');
    p += 2;
    uint64_t ttl = 0;
    int digits = 0;
    for (; p != end && *p >= '0' && *p <= '9'; ++p) {
        // Ten digits cannot overflow 64 bits, so the range test can wait until after the loop:
        // 4294967296 passes here and is refused there.
        if (++digits > 10)
            return false;
        ttl = ttl * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (digits == 0 || ttl > 0xffffffffu)
        return false;
    line->ttl = static_cast<uint32_t>(ttl);
    if (p == end)
        return true;
    if (*p++ != ' ')
        return false;
    for (; p != end; ++p) {
        // The order of the letters is free, so "xp" reads like "px"; a flag that is already set
        // means a repeated letter.
        bool* flag = *p == 'p' ? &line->phishing : *p == 'm' ? &line->malware : *p == 'x' ? &line->excluded : nullptr;
        if (flag == nullptr || *flag)
            return false;
        *flag = true;
    }
    return true;
}

}  // namespace

bool IsSendableUrl(const char* url, size_t size) {
    return std::memchr(url, '\r', size) == nullptr && std::memchr(url, '\n', size) == nullptr;
}

bool ReadUrlAnswer(const uint8_t* bytes, size_t size, size_t count, std::vector<UrlVerdictLine>* out) {
    out->clear();
    const uint8_t* p = bytes;
    const uint8_t* const end = bytes + size;
    while (p != end) {
        const auto* newline = static_cast<const uint8_t*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        // Testing the count before parsing keeps `out` from growing past `count` when the answer
        // has extra lines.
        if (newline == nullptr || out->size() == count)
            return false;
        UrlVerdictLine line;
        if (!ReadLine(p, newline, &line))
            return false;
        out->push_back(line);
        p = newline + 1;
    }
    return out->size() == count;
}

std::string FormatUrlVerdict(const UrlVerdictLine& line) {
    std::string text = std::to_string(line.verdict) + " " + std::to_string(line.ttl);
    if (line.phishing || line.malware || line.excluded) {
        text += ' ';
        if (line.phishing)
            text += 'p';
        if (line.malware)
            text += 'm';
        if (line.excluded)
            text += 'x';
    }
    return text + "\n";
}

}  // namespace dwc_facade
