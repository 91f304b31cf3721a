// The trace forms of proxies, byte counts and result codes, and the stream state they honour.

#include <gtest/gtest.h>

#include <functional>

#include "http_client/http_trace.h"
#include "testing/oxa/recording_tracer.h"

namespace netweave {
namespace {

// The inner block destroys the stream and then the record before the texts are read, so a case
// compares what the tracer holds once both have ended. at(0) throws if no text was recorded, which
// fails the test instead of yielding an empty string.
std::string Format(const std::function<void(oxa::TextFormatStream&)>& write) {
    vextest::oxa::RecordingTracer tracer;
    {
        oxa::TraceRecord record(&tracer, 700);
        oxa::TextFormatStream stream(record);
        write(stream);
    }
    return tracer.texts().at(0);
}

CurlProxySetting Proxy(uint32_t kind, const char* address, uint16_t port, const char* user) {
    CurlProxySetting proxy;
    proxy.authKind = kind;
    proxy.address = oxa::string_t(address);
    proxy.port = port;
    proxy.userName = oxa::string_t(user);
    // The password is set in each case, so a writer that let it out would break the exact
    // comparison.
    proxy.password = oxa::string_t("pw-never-shown");
    return proxy;
}

TEST(HttpTraceWritersTest, AProxyIsWrittenWithItsAuthenticationButNeverItsPassword) {
    // An empty address wins over the rest and gives "[empty]" although port and user are set.
    // Otherwise kind 0 gives no auth, 2 gives ntlm, and both 1 and the unlisted 7 give basic.
    // "with authstr" depends on a user name that is not empty.
    const struct {
        CurlProxySetting proxy;
        const char* form;
    } cases[] = {
        {Proxy(1, "", 8080, "u"), "[empty]"},
        {Proxy(0, "proxy.test", 3128, "u"), "[\"proxy.test:3128\", no auth]"},
        {Proxy(1, "10.0.0.1", 80, "u"), "[\"10.0.0.1:80\", basic with authstr]"},
        {Proxy(1, "10.0.0.1", 80, ""), "[\"10.0.0.1:80\", basic without authstr]"},
        {Proxy(2, "h", 1, "dom\\u"), "[\"h:1\", ntlm with authstr]"},
        {Proxy(2, "h", 65535, ""), "[\"h:65535\", ntlm without authstr]"},
        {Proxy(7, "h", 1, "u"), "[\"h:1\", basic with authstr]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Format([&](oxa::TextFormatStream& s) { WriteCurlProxy(s, c.proxy); }), c.form);
    }
    // The port follows the stream's base.
    EXPECT_EQ(Format([&](oxa::TextFormatStream& s) {
                  s.setf(oxa::TextFormatStream::hex, oxa::TextFormatStream::basefield);
                  WriteCurlProxy(s, Proxy(0, "h", 255, ""));
              }),
              "[\"h:ff\", no auth]");
}

TEST(HttpTraceWritersTest, ProgressAndResultCodesHaveTheirFixedForms) {
    // The totals stand first in the initializer but last in each written pair: 12 and 5 become
    // 5/12. The large total is 2^64 - 1, which a signed conversion would print as -1.
    const TransferProgress progress{12, 5, 18446744073709551615ull, 0};
    EXPECT_EQ(Format([&](oxa::TextFormatStream& s) { WriteTransferProgress(s, progress); }),
              "(cur/tot): 5/12 sent, 0/18446744073709551615 rcvd");
    // Three values are written with no separator: 0x80000046, then 5 padded to 0x00000005, then
    // 42. Had the hex base stayed set, the last would read 2a.
    EXPECT_EQ(Format([&](oxa::TextFormatStream& s) {
                  http_trace::Put(s, http_trace::Code{static_cast<int32_t>(0x80000046)});
                  http_trace::Put(s, http_trace::Code{5});
                  http_trace::Put(s, 42u);  // the stream is decimal again afterwards
              }),
              "0x800000460x0000000542");
}

}  // namespace
}  // namespace netweave
