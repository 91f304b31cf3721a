/*
 * Reads an SMTP conversation line by line and copies what it reveals about the envelope into a
 * `MessageData`. One regular expression recognises the lines of interest, and the number of the
 * group that matched selects the field to set. Fields that no line mentions keep the values they
 * came with.
 */
#include "smtp_transcript.h"

#include <arpa/inet.h>

#include <boost/regex.hpp>
#include <string_view>

#include "antispam_engine/engine_paths.h"
#include "antispam_engine/lantrel.h"
#include "oem/helpers/qv_sdk/utils.h"
#include "oxa/rtl/trace.h"

namespace vexsdk {
namespace {

// `ApplyLine` relies on the group numbers, so a group added or removed here shifts them there.
// Compiled once, on first use.
const boost::regex& LineExpression() {
    static const boost::regex expression(
        "(DATA)|(HELO +(.+))|(EHLO +(.+))|(MAIL FROM: *(.+))|(RCPT TO: *(.+))|"
        "(250.*hello ([a-zA-Z_.-]+)( +\\[([0-9a-f.:]+)\\])?).*|(250.+\\[([0-9a-f.:]+)\\]).*",
        boost::regex::perl | boost::regex::icase);
    return expression;
}

// False when the line ends the envelope part.
bool ApplyLine(oxa::ITracer* tracer, const char* first, const char* last, MessageData& data) {
    boost::cmatch match;
    // The whole line must match, in any letter case: "data" ends the envelope, "DATA x" is
    // skipped.
    if (!boost::regex_match(first, last, match, LineExpression()))
        return true;
    if (match[1].matched)
        return false;
    if (match[2].matched) {
        data.helo_name = match[3].str();
    } else if (match[4].matched) {
        data.helo_name = match[5].str();
    } else if (match[6].matched) {
        data.mail_from = match[7].str();
    } else if (match[8].matched) {
        // Recipients are added to those already present, while a repeated HELO or MAIL FROM
        // replaces the earlier value.
        data.recipients.push_back(match[9].str());
    } else if (match[10].matched) {
        // "250 mx Hello client" sets the name to "client" and leaves group 13 unmatched, so the
        // address stays as it was.
        data.client_name = match[11].str();
        if (match[13].matched)
            ApplyTranscriptAddress(tracer, match[13].str(), data);
    } else if (match[14].matched && match[14].length() > 0) {
        ApplyTranscriptAddress(tracer, match[15].str(), data);
    }
    return true;
}

}  // namespace

void ReadSmtpTranscript(oxa::ITracer* tracer, const std::string& path, MessageData& data) {
    const std::string text = qv_sdk::ReadFileToString(ToU16(path));
    ParseSmtpTranscript(tracer, text.data(), text.size(), data);
}

void ParseSmtpTranscript(oxa::ITracer* tracer, const char* bytes, size_t length, MessageData& data) {
    const std::string_view text(bytes, length);
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find("\r\n", start);
        const size_t stop = end == std::string_view::npos ? text.size() : end;
        // A last line without CR LF is still applied before the loop ends.
        if (!ApplyLine(tracer, bytes + start, bytes + stop, data) || end == std::string_view::npos)
            return;
        start = end + 2;
    }
}

void ApplyTranscriptAddress(oxa::ITracer* tracer, const std::string& text, MessageData& data) {
    // IPv6 groups have at most four digits, so a colon shows up within the first six characters;
    // dotted IPv4 has none.
    const bool v6 = text.substr(0, 6).find(':') != std::string::npos;
    unsigned char bytes[16];
    if (inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), bytes) == 1) {
        if (v6) {
            data.SetIp6(bytes);
        } else {
            data.SetIp4(bytes);
        }
    }
    if (data.family == 0)
        TraceText(tracer, 500, "Invalid IP address in SMTP server HELO/EHLO response: '" + text + "'");
}

}  // namespace vexsdk
