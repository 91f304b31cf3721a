// The request's curl callbacks: response headers, body streams and curl's trace.

#include <gtest/gtest.h>

#include <string>

#include "http_client/http_request_callbacks.h"
#include "netweave/http_client_records.h"
#include "testing/oxa/memory_io.h"
#include "testing/oxa/recording_tracer.h"

namespace netweave {
namespace {

std::string Text(const oxa::string_t& s) { return std::string(s.c_str(), s.size()); }

// The line is taken by value because the callback wants a writable buffer. Size 1 and a count of
// line.size() follow curl's own calling convention for header lines.
size_t Header(HttpResponseParams& response, std::string line) {
    return CollectResponseHeader(line.data(), 1, line.size(), &response);
}

TEST(HttpRequestCallbacksTest, KeepsTheHeadersOfTheLastResponseOnly) {
    HttpResponseParams response;
    // 18 characters plus CR and LF make 20. curl treats any other return value as a failed
    // transfer.
    EXPECT_EQ(Header(response, "HTTP/1.1 302 Found\r\n"), 20u);
    Header(response, "Location: /next\r\n");
    Header(response, "\r\n");
    Header(response, "HTTP/1.1 200 OK\r\n");
    Header(response, "Content-Type:   text/html\r\n");
    // Only the first colon splits name from value, so "a:b" survives whole. The whole run of line
    // ends is stripped, not just one.
    Header(response, "X-Odd: a:b\n\r\n");
    Header(response, "X-Empty:\r\n");
    Header(response, "HTTP/1.\n");  // too short to start a response
    // The 302's Location is gone because the second status line emptied the list. The short
    // "HTTP/1." line neither empties it nor adds a field, and X-Empty counts although its value is
    // empty.
    ASSERT_EQ(response.HeaderFields.size(), 3u);
    EXPECT_EQ(Text(response.HeaderFields[0].Name), "Content-Type");
    EXPECT_EQ(Text(response.HeaderFields[0].Value), "text/html");
    EXPECT_EQ(Text(response.HeaderFields[1].Name), "X-Odd");
    EXPECT_EQ(Text(response.HeaderFields[1].Value), "a:b");
    EXPECT_EQ(Text(response.HeaderFields[2].Value), "");
}

TEST(HttpRequestCallbacksTest, MovesBodiesThroughTheirStreams) {
    char buffer[16];
    EXPECT_EQ(ReadRequestBody(buffer, 1, sizeof buffer, nullptr), 0u);
    vextest::oxa::MemoryIo input("request body");
    input.set_chunk(3);
    // With the chunk set to 3, one call still returns all 12 bytes, so a short read must not be
    // taken for the end of the body.
    EXPECT_EQ(ReadRequestBody(buffer, 1, sizeof buffer, &input), 12u);
    EXPECT_EQ(std::string(buffer, 12), "request body");
    EXPECT_EQ(SeekRequestBody(&input, 8, 0), CURL_SEEKFUNC_OK);
    // After the seek to offset 8 only "body" is left. The result is 4 bytes, not 2 items of size
    // 2.
    EXPECT_EQ(ReadRequestBody(buffer, 2, 8, &input), 4u);
    EXPECT_EQ(SeekRequestBody(nullptr, 0, 0), CURL_SEEKFUNC_CANTSEEK);
    input.FailReads(oxa::result::MediaError);
    // A failed read needs the abort code, since curl takes 0 as a normal end of the body and would
    // send a truncated request.
    EXPECT_EQ(ReadRequestBody(buffer, 1, sizeof buffer, &input), static_cast<size_t>(CURL_READFUNC_ABORT));

    char body[] = "response";
    EXPECT_EQ(WriteResponseBody(body, 1, 8, nullptr), 8u);  // dropped, counted
    vextest::oxa::MemoryIo output;
    EXPECT_EQ(WriteResponseBody(body, 2, 4, &output), 8u);
    EXPECT_EQ(output.bytes(), "response");
    output.ShortWrites(8);  // every write takes nothing: the callback must not spin
    // Returning less than the 8 bytes offered makes curl end the transfer with a write error.
    EXPECT_EQ(WriteResponseBody(body, 1, 8, &output), 0u);
}

TEST(HttpRequestCallbacksTest, TracesCurlWithoutCredentials) {
    vextest::oxa::RecordingTracer tracer;
    CURL* easy = curl_easy_init();
    int request = 0;
    // The private pointer is what the trace prints as the request's id, so the expected prefix
    // below formats the same address with %p.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &request);
    std::string out = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic dTpzM2NyM3RQdw==\r\n"
                      "proxy-authorization: NTLM TlRMTVNTUAAB\r\nAccept: */*\r\n\r\n";
    std::string text = "Connected\n";
    std::string data = "\x01\xab";
    EXPECT_EQ(TraceCurlDebug(easy, CURLINFO_HEADER_OUT, out.data(), out.size(), &tracer), 0);
    TraceCurlDebug(easy, CURLINFO_TEXT, text.data(), text.size(), &tracer);
    TraceCurlDebug(easy, CURLINFO_DATA_IN, data.data(), data.size(), &tracer);
    // Without a tracer the callback still returns 0, and the count of three lines below shows that
    // nothing was recorded for it.
    EXPECT_EQ(TraceCurlDebug(easy, CURLINFO_TEXT, text.data(), text.size(), nullptr), 0);
    curl_easy_cleanup(easy);

    char id[32];
    std::snprintf(id, sizeof id, "%p", static_cast<void*>(&request));
    const std::string prefix = std::string("httpcli\tReq ") + id + " CURL: ";
    const auto lines = tracer.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].level, 800);
    // Only the final LF is dropped, which leaves a lone CR at the end. The lower-case proxy header
    // shows that names are matched without regard to case.
    EXPECT_EQ(lines[0].text, prefix + "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: <hidden>\r\n"
                                      "proxy-authorization: <hidden>\r\nAccept: */*\r\n\r");
    EXPECT_EQ(lines[0].text.find("dTpzM2NyM3RQdw"), std::string::npos);
    EXPECT_EQ(lines[1].text, prefix + "Connected");
    EXPECT_EQ(lines[2].level, 900);
    // Body bytes are traced as hex, at a higher level number than headers and text.
    EXPECT_EQ(lines[2].text, prefix + "01ab");
}

}  // namespace
}  // namespace netweave
