/*
 * Finds where the envelope ends and the message begins, passes the envelope's contents to the SDK
 * message, and turns a rating into marks. ApplyEnvelope works through the lines in order: the S
 * line with the client address in brackets, an optional A line with the HELO name, then P and R
 * lines through ApplyAddressLine. A failing SDK call is logged and reading goes on, so one refused
 * field does not hold back the rest.
 */
#include "ScanEnvelope.h"

#include <arpa/inet.h>

#include "SdkCodeNames.h"

// Looks for a line end followed directly by another. In "S\r\n\r\nHi" the first line ends at 2,
// the CR at 3 is followed by an LF, and the result is 5, the position of the H.
std::size_t FindMessageStart(std::string_view b) {
    const std::size_t n = b.size();
    // The byte after what makes a line empty, and the LF that may follow a CR there.
    const auto after = [&](std::size_t k) {
        return b[k] == '\r' && k + 1 < n && b[k + 1] == '\n' ? k + 2 : k + 1;
    };
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t end;
        if (b[i] == '\n') {
            end = i;
        } else if (b[i] == '\r' && i + 1 < n && b[i + 1] == '\n') {
            end = i + 1;
        } else if (b[i] == '\r' && i + 1 < n && b[i + 1] == '\r') {
            return after(i + 1);
        } else {
            continue;
        }
        if (end + 1 >= n) {
            return n;
        }
        if (b[end + 1] == '\n' || b[end + 1] == '\r') {
            return after(end + 1);
        }
        // Moves past the whole line end, so the LF of a CR LF pair is not taken for a second one.
        i = end;
    }
    return n;
}

namespace {

using brthelper::Logger;

// Tries IPv4 first, then IPv6; inet_pton returns 1 only for a valid address and fills 4 or 16 of
// the bytes. Text in neither form gives false without a log line.
bool SetAddress(VexMessageHandle message, const std::string& text, Logger& logger) {
    unsigned char bytes[16];
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
        const VexResultCode rc = VEX_MessageSetIp4Address(message, bytes);
        if (rc == VEX_S_OK) {
            logger.log(Logger::trace, "IP address {} set for message {}", text, message);
            return true;
        }
        logger.log(Logger::error, "Can't set IP v4 address for message {}: {} ({})", message, rc, ResultCodeName(rc));
    } else if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
        const VexResultCode rc = VEX_MessageSetIp6Address(message, bytes);
        if (rc == VEX_S_OK) {
            logger.log(Logger::trace, "IP v6 address {} set for message {}", text, message);
            return true;
        }
        logger.log(Logger::error, "Can't set IP v6 address for message {}: {} ({})", message, rc, ResultCodeName(rc));
    }
    return false;
}

void ApplyAddressLine(VexMessageHandle message, std::string_view line, Logger& logger) {
    if (line.empty() || (line[0] != 'P' && line[0] != 'R')) {
        return;
    }
    const std::size_t open = line.find('<');
    if (open == std::string_view::npos) {
        return;
    }
    const std::size_t close = line.find('>', open + 1);
    // An empty pair of brackets, as in "P<>", sets nothing.
    if (close == std::string_view::npos || close == open + 1) {
        return;
    }
    // Copied because the SDK takes a C string and a string_view need not end in a zero byte.
    // "R<bob>" adds the recipient "bob".
    const std::string address(line.substr(open + 1, close - open - 1));
    if (line[0] == 'P') {
        const VexResultCode rc = VEX_MessageSetMailFrom(message, address.c_str());
        if (rc == VEX_S_OK) {
            logger.log(Logger::trace, "MAIL FROM {} set for message {}", address, message);
        } else {
            logger.log(Logger::error, "Can't set MAIL FROM {} for message {}: {} ({})", address, message, rc,
                       ResultCodeName(rc));
        }
    } else {
        const VexResultCode rc = VEX_MessageAddRecipient(message, address.c_str());
        if (rc == VEX_S_OK) {
            logger.log(Logger::trace, "RCPT TO {} added for message {}", address, message);
        } else {
            logger.log(Logger::error, "Can't add RCPT TO {} for message {}: {} ({})", address, message, rc,
                       ResultCodeName(rc));
        }
    }
}

}  // namespace

std::string ApplyEnvelope(VexMessageHandle message, std::string_view e, Logger& logger) {
    if (e.empty() || e[0] != 'S') {
        logger.log(Logger::trace, "Skip checking message {} reputation", message);
        return {};
    }
    const std::size_t lineEnd = e.find('\n');
    if (lineEnd == std::string_view::npos || e.size() < 2) {
        return {};
    }
    const std::size_t p = e[1] == ' ' ? 2 : 1;
    if (e.find("SMTP", p) == std::string_view::npos) {
        logger.log(Logger::trace, "Skip checking message {} reputation. Not SMTP", message);
        return {};
    }
    const std::size_t open = e.find('[', p);
    // Both brackets must lie on the first line; otherwise the function returns before setting
    // anything on the message.
    if (open == std::string_view::npos || open + 1 >= lineEnd) {
        return {};
    }
    const std::size_t close = e.find(']', open + 1);
    if (close == std::string_view::npos || close >= lineEnd) {
        return {};
    }
    const std::string address(e.substr(open + 1, close - open - 1));
    const bool addressSet = SetAddress(message, address, logger);

    std::size_t cursor = lineEnd + 1;
    if (cursor < e.size() && e[cursor] == 'A') {
        // Skips the letter and one separator: in "A host\r\n", counted from the A, the name starts
        // at 2 and ends at 6. The search begins one character later, so a name has at least one.
        // With no delimiter behind it, the name and the rest are left unread.
        const std::size_t nameStart = cursor + 2;
        const std::size_t nameEnd = nameStart + 1 < e.size() ? e.find_first_of(" \r\n", nameStart + 1) : std::string_view::npos;
        if (nameEnd == std::string_view::npos) {
            return addressSet ? address : std::string();
        }
        const std::string name(e.substr(nameStart, nameEnd - nameStart));
        const VexResultCode rc = VEX_MessageSetHeloName(message, name.c_str());
        if (rc == VEX_S_OK) {
            logger.log(Logger::trace, "HELO {} set for messate {}", name, message);
        } else {
            logger.log(Logger::error, "Can't set HELO for message {}: {} ({})", message, rc, ResultCodeName(rc));
        }
        const std::size_t next = e.find('\n', nameEnd);
        if (next == std::string_view::npos) {
            return addressSet ? address : std::string();
        }
        cursor = next + 1;
    }
    while (cursor < e.size()) {
        std::size_t end = e.find('\n', cursor);
        // A last line without a line feed runs to the end of the envelope; cursor then passes
        // e.size() and the loop stops.
        if (end == std::string_view::npos) {
            end = e.size();
        }
        ApplyAddressLine(message, e.substr(cursor, end - cursor), logger);
        cursor = end + 1;
    }
    return addressSet ? address : std::string();
}

std::string JunkMarks(int32_t rating) {
    if (rating <= 0 || rating > 100) {
        return {};
    }
    // This limit is exclusive and the later ones are inclusive: 39 gives one mark, 40 and 80 two,
    // 81 three, 91 four, 96 five, and only 100 gives six.
    if (rating < 40) {
        return "X";
    }
    if (rating <= 80) {
        return "XX";
    }
    if (rating <= 90) {
        return "XXX";
    }
    if (rating <= 95) {
        return "XXXX";
    }
    if (rating <= 99) {
        return "XXXXX";
    }
    return "XXXXXX";
}
