/*
 * Feeds SMTP transcripts to ParseSmtpTranscript and checks what ends up in a MessageData that may
 * already hold values. Command lines supply the greeting name, sender and recipients, while a 250
 * reply with "Hello" supplies the client's name and address. One table covers the accepted and
 * ignored forms, and a second test bounds the time spent on a very long line.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "smtp_transcript.h"
#include "testing/oxa/recording_tracer.h"

namespace {

using vexsdk::MessageData;

constexpr char kWarning[] = "Invalid IP address in SMTP server HELO/EHLO response: '999.1.1.1'";

// Rows leave out trailing fields, which then mean an empty value; a family of 0 stands for no
// address.
struct Expected {
    std::string helo;
    std::string mail_from;
    std::vector<std::string> recipients;
    std::string client_name;
    uint32_t family = 0;
    std::vector<uint8_t> address;  // network order
    std::vector<std::string> trace;
};

// Lines end at CR LF only, so with bare line feeds the rest of the text becomes the greeting name.
// A recipient after DATA is ignored, but "DATA " with a trailing space does not end the scan. A
// bad address keeps the one set before and is traced only if there was none.
TEST(SmtpTranscript, LinesAmendTheEnvelope) {
    const struct {
        const char* name;
        std::string text;
        bool has_address;  // 198.51.100.1 set before
        Expected expected;
    } cases[] = {
        {"commands",
         "EHLO relay\r\nMAIL FROM:<alice> SIZE=100\r\nRCPT TO:<bob>\r\nDATA\r\nRCPT TO:<carol>\r\n",
         false,
         {"relay", "<alice> SIZE=100", {"<set>", "<bob>"}}},
        {"lower case", "helo relay\r\nmail from:<alice>\r\nrcpt to: <bob>", false,
         {"relay", "<alice>", {"<set>", "<bob>"}}},
        {"last one wins", "HELO a\r\nEHLO b\r\nMAIL FROM:<x>\r\nMAIL FROM:<y>", false, {"b", "<y>", {"<set>"}}},
        {"no match", "HELO\r\nDATA \r\n\r\nHELO later", false, {"later", "", {"<set>"}}},
        {"bare line feeds", "EHLO relay\nMAIL FROM:<alice>\n", false, {"relay\nMAIL FROM:<alice>\n", "", {"<set>"}}},
        {"name and address", "250-mx Hello mail.relay [192.0.2.7]", false,
         {"", "", {"<set>"}, "mail.relay", 4, {192, 0, 2, 7}}},
        {"name stops at a digit", "250-mx Hello host1.relay [192.0.2.7]", false,
         {"", "", {"<set>"}, "host"}},
        {"address alone", "250 mx Hello [192.0.2.7]", false, {"", "", {"<set>"}, "", 4, {192, 0, 2, 7}}},
        {"IPv6", "250-mx Hello client [2001:db8::5]", false,
         {"", "", {"<set>"}, "client", 6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}}},
        {"bad address", "250-mx Hello client [999.1.1.1]", false, {"", "", {"<set>"}, "client", 0, {}, {kWarning}}},
        {"bad address after one", "250-mx Hello client [999.1.1.1]", true,
         {"", "", {"<set>"}, "client", 4, {198, 51, 100, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MessageData data;
        // Set beforehand to show that parsed recipients are appended, not put in place of existing
        // ones.
        data.recipients = {"<set>"};
        if (c.has_address) {
            const uint8_t bytes[4] = {198, 51, 100, 1};
            data.SetIp4(bytes);
        }
        vextest::oxa::RecordingTracer tracer;
        vexsdk::ParseSmtpTranscript(&tracer, c.text.data(), c.text.size(), data);
        EXPECT_EQ(data.helo_name, c.expected.helo);
        EXPECT_EQ(data.mail_from, c.expected.mail_from);
        EXPECT_EQ(data.recipients, c.expected.recipients);
        EXPECT_EQ(data.client_name, c.expected.client_name);
        EXPECT_EQ(data.family, c.expected.family);
        EXPECT_EQ(data.NetworkBytes(), c.expected.address);
        EXPECT_EQ(tracer.texts(), c.expected.trace);
        // Guarded because front() on an empty list is undefined.
        if (!c.expected.trace.empty()) EXPECT_EQ(tracer.lines().front().level, 500);
    }
}

// Guards against an expression that backtracks over a long line. The heads make a reply, a command
// and a line that is neither.
TEST(SmtpTranscript, AHugeLineEndsPromptly) {
    for (const std::string& head : {std::string("250 "), std::string("EHLO "), std::string("x")}) {
        SCOPED_TRACE(head);
        std::string text = head + std::string(1 << 20, 'a');
        // Starts at 7, past the longest head of 5 characters, and scatters about 10,800 opening
        // brackets, each a possible start of an address.
        for (size_t i = 7; i < text.size(); i += 97) text[i] = '[';
        MessageData data;
        const auto start = std::chrono::steady_clock::now();
        try {
            vexsdk::ParseSmtpTranscript(nullptr, text.data(), text.size(), data);
        } catch (const std::runtime_error&) {
            // The expression gave up: the scan fails, which is allowed.
        }
        // Applies whether the scan finished or threw.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    }
}

}  // namespace
