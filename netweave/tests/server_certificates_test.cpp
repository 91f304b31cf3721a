// The TLS side of the transport: the trust options, and CA blobs imported into the TLS contexts
// curl makes, against an HTTPS origin of the test authority.

#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "http_client/async_http_request_processor.h"
#include "http_client/processor_facade.h"
#include "http_client/server_certificates.h"
#include "oxa/rtl/object_impl.h"
#include "testing/local_server.h"
#include "testing/netweave/callbacks.h"
#include "testing/netweave/host.h"
#include "testing/tls/tls_certificates.h"

namespace netweave {
namespace {

using namespace std::chrono_literals;
using vextest::netweave::Host;

// The rows pair the three inputs of ChooseTlsOptions with the values expected for curl's two
// verification options and for the context flags. A handler turns curl's own checks from 1 and 2
// to 0 and 0 and sets VerifyCallback in their place. ImportBlobs is expected where blobs are given
// and no file is, so a handler with blobs yields both bits ored together.
TEST(ServerCertificatesTest, WithoutAHandlerThePeerAndItsNameAreAlwaysVerified) {
    const struct {
        bool handler, blobs, file;
        long peer, host;
        uint8_t flags;
    } cases[] = {
        {false, false, false, 1, 2, 0},  // the system's trust store
        {false, true, false, 1, 2, tls_context_flags::ImportBlobs},
        {false, true, true, 1, 2, 0},  // a file keeps the blobs out
        {false, false, true, 1, 2, 0},
        {true, false, false, 0, 0, tls_context_flags::VerifyCallback},
        {true, true, false, 0, 0, tls_context_flags::VerifyCallback | tls_context_flags::ImportBlobs},
        {true, true, true, 0, 0, tls_context_flags::VerifyCallback},
    };
    for (const auto& c : cases) {
        const TlsOptions options = ChooseTlsOptions(c.handler, c.blobs, c.file);
        // The three inputs are streamed as digits, so a failure names its row: 110 is a handler
        // with blobs and no file.
        EXPECT_EQ(options.verifyPeer, c.peer) << c.handler << c.blobs << c.file;
        EXPECT_EQ(options.verifyHost, c.host) << c.handler << c.blobs << c.file;
        EXPECT_EQ(options.contextFlags, c.flags) << c.handler << c.blobs << c.file;
    }
}

// Turns the asynchronous completion into something a test can block on. OnCompleted fills the
// public fields under the mutex, and a test reads result once Wait has returned true.
class Sink : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public IHttpRequestCompletion {
public:
    using Interfaces = oxa::Interfaces<IHttpRequestCompletion>;
    // The response must not be null, since its status code is read whatever rc says. Setting done
    // under the same lock as the other fields means a waiter that sees it also sees them.
    oxa::result_t OnCompleted(oxa::result_t rc, HttpResponseParams* response) override {
        std::lock_guard<std::mutex> lock(mutex_);
        result = rc;
        status = response->StatusCode;
        done = true;
        condition_.notify_all();
        return 0;
    }
    // The predicate covers a completion that arrives before the wait begins as well as spurious
    // wakeups. False means ten seconds passed without a completion.
    bool Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        return condition_.wait_for(lock, 10s, [&] { return done; });
    }
    // Starts at a value other than 0, so a request that did not complete cannot read as a success.
    oxa::result_t result = 1;
    uint16_t status = 0;
    bool done = false;

private:
    std::mutex mutex_;
    std::condition_variable condition_;
};

// Travels to ImportIntoContext as curl's raw callback pointer, so it has to outlive the transfer.
struct Import {
    DerBlobs blobs;
    oxa::ITracer* tracer;
    // Counts the callback's calls, which is how a test tells a fresh TLS context from a reused
    // connection.
    int contexts = 0;
};

// Reports CURLE_OK however the import went, so a blob that fails to parse shows up as a failed
// verification and not as a callback error.
CURLcode ImportIntoContext(CURL*, void* context, void* data) {
    auto* import = static_cast<Import*>(data);
    ++import->contexts;
    // The last argument is the id printed in the trace lines;
    // BlobsThatDoNotParseAreTracedAndSkipped formats the same address to find them.
    ImportCaBlobs(static_cast<SSL_CTX*>(context), import->blobs, import->tracer, import);
    return CURLE_OK;
}

class HttpsOriginTest : public ::testing::Test {
protected:
    HttpsOriginTest()
        : certs_(vextest::tls::Certificates::Get()),
          server_({"python3", VEX_TEST_ORIGIN, "--port", "{port}", "--cert", certs_.Pem("server").string(), "--key",
                   certs_.Key("server").string()}),
          facade_(oxa::RefPtr<IHttpRequestProcessor>::Adopt(NewProcessorFacade(&host_.locator))) {}

    // One GET with the verification curl is given without a handler, the blobs imported into
    // every context; the transfer's result.
    oxa::result_t Get(Import* import, bool reuse = true) {
        CURL* easy = curl_easy_init();
        const std::string url = "https://127.0.0.1:" + std::to_string(server_.port()) + "/status/200";
        // Without a handler the two options are 1 and 2 whether or not there are blobs. The
        // context flags go unread here, because ImportIntoContext does the import unconditionally.
        const TlsOptions options = ChooseTlsOptions(false, import && !import->blobs.empty(), false);
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, options.verifyPeer);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, options.verifyHost);
        // A forbidden reuse closes the connection after the transfer, which forces the next Get
        // into a handshake of its own.
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, reuse ? 0L : 1L);
        // curl fails a transfer whose write callback returns a different byte count than it was
        // given. The unary plus makes the lambda a plain function pointer, which the variadic
        // curl_easy_setopt needs.
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
        if (import) {
            curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, ImportIntoContext);
            curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, import);
        }
        auto sink = oxa::RefPtr<oxa::Object<Sink>>::Adopt(new oxa::Object<Sink>());
        facade_->AddRequest(easy, sink.get());
        EXPECT_TRUE(sink->Wait());
        curl_easy_cleanup(easy);
        return sink->result;
    }

    // Declared first because facade_ is built from its locator. Members are destroyed in reverse,
    // so the facade goes before the server and the host.
    Host host_;
    const vextest::tls::Certificates& certs_;
    vextest::LocalServer server_;
    oxa::RefPtr<IHttpRequestProcessor> facade_;
};

TEST_F(HttpsOriginTest, ThePeerIsTrustedThroughImportedBlobsOnly) {
    EXPECT_EQ(Get(nullptr), oxa::result::Code(0xa0010002));  // the system's store knows no test authority
    Import import{{certs_.Der("ca")}, &host_.tracer};
    // Reuse is off for both calls: a kept connection would spare the second one its handshake and
    // leave the context count at 1 instead of 2.
    EXPECT_EQ(Get(&import, false), 0);
    EXPECT_EQ(Get(&import, false), 0);
    EXPECT_EQ(import.contexts, 2);  // each new context gets the blobs
    // A different authority imported the same way must fail, which shows that the successes above
    // came from the matching certificate and not from the mere act of importing.
    Import other{{certs_.Der("ca2")}, &host_.tracer};
    EXPECT_EQ(Get(&other, false), oxa::result::Code(0xa0010002));
}

TEST_F(HttpsOriginTest, BlobsThatDoNotParseAreTracedAndSkipped) {
    // A whole certificate followed by three extra bytes, the count the first trace line has to
    // report.
    std::vector<uint8_t> trailing = certs_.Der("ca");
    trailing.insert(trailing.end(), {1, 2, 3});
    Import import{{trailing, {0x30, 0x03, 0x02, 0x01}}, &host_.tracer};
    EXPECT_EQ(Get(&import), oxa::result::Code(0xa0010002));
    std::vector<std::string> failures;
    for (const auto& line : host_.tracer.lines()) {
        if (line.level == 300) failures.push_back(line.text);
    }
    char id[32];
    std::snprintf(id, sizeof id, "%p", static_cast<void*>(&import));
    // Stops the test here, since the lines below index both entries.
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0], std::string("httpcli\t Req ") + id +
                               " #0: cert parse failure: extra trailing bytes are present, count = 3");
    // rfind from position 0 tests for a prefix, leaving the parser's own wording after it open.
    EXPECT_EQ(failures[1].rfind(std::string("httpcli\t Req ") + id + " #1: cert parse failure: ", 0), 0u) << failures[1];
}

// A GET whose server the handler judges, through the verification given.
oxa::result_t JudgedGet(IHttpRequestProcessor* facade, uint16_t port, ServerVerification& verification) {
    CURL* easy = curl_easy_init();
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/status/200";
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // With both of curl's checks off, the verdict on the server is left to what PrepareTlsContext
    // installs.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    // Each call has to shake hands anew, or the handler would not be asked again on a kept
    // connection.
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, PrepareTlsContext);
    // Passed by address, so the verification and what it points to must stay alive until the
    // transfer completes.
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &verification);
    auto sink = oxa::RefPtr<oxa::Object<Sink>>::Adopt(new oxa::Object<Sink>());
    facade->AddRequest(easy, sink.get());
    EXPECT_TRUE(sink->Wait());
    curl_easy_cleanup(easy);
    return sink->result;
}

// Adds a handler and a filled verification to the HTTPS origin. The verification holds plain
// pointers into this fixture and its base, and starts without the authority's certificate.
class JudgedOriginTest : public HttpsOriginTest {
protected:
    JudgedOriginTest() {
        verification_.handler = &handler_;
        verification_.request = &info_;
        verification_.requestId = &info_;
        verification_.tracer = &host_.tracer;
        verification_.contextFlags = ChooseTlsOptions(true, false, false).contextFlags;
    }
    // Blobs and flags change together: the constructor's flags are VerifyCallback alone, and the
    // import needs the ImportBlobs bit that this second call adds.
    void TrustTheAuthority() {
        verification_.blobs = {certs_.Der("ca")};
        verification_.contextFlags = ChooseTlsOptions(true, true, false).contextFlags;
    }

    vextest::netweave::FakeCertificateHandler handler_;
    HttpRequestInfo info_;
    ServerVerification verification_;
};

TEST_F(JudgedOriginTest, AHandlerThatAcceptsLetsAnUnknownServerThrough) {
    handler_.accept = 1;
    EXPECT_EQ(JudgedGet(facade_.get(), server_.port(), verification_), 0);
    // Asked at the leaf's signature error and again once OpenSSL has done with it.
    ASSERT_FALSE(handler_.flags_seen.empty());
    // The flag stays 0 because the chain did not verify; the test with the imported authority sees
    // 1.
    for (uint8_t flag : handler_.flags_seen) EXPECT_EQ(flag, 0);
    ASSERT_EQ(handler_.certificates.size(), 1u);
    EXPECT_EQ(handler_.certificates[0], certs_.Der("server"));
    EXPECT_FALSE(handler_.statuses[0].empty());
    bool written = false;
    for (const auto& line : host_.tracer.lines()) {
        written = written || (line.level == 700 && line.text.ends_with(": validation result: 0, 1"));
    }
    EXPECT_TRUE(written);
}

TEST_F(JudgedOriginTest, AHandlerThatRefusesFailsTheTransferAskedOnce) {
    handler_.accept = 0;
    const oxa::result_t rc = JudgedGet(facade_.get(), server_.port(), verification_);
    EXPECT_TRUE(rc == oxa::result::Code(0xa0010008) || rc == oxa::result::Code(0xa0010002)) << std::hex << rc;
    // Accepting leads to a further question, while a refusal ends the verification at the first
    // one.
    EXPECT_EQ(handler_.flags_seen.size(), 1u);
}

// Each connection's handshake is judged on its own: a failed one before does not spoil it.
TEST_F(JudgedOriginTest, ATrustedChainReachesTheHandlerServerFirstEvenAfterAFailedHandshake) {
    // No authority is imported yet, so this handshake fails and leaves its 0 as the first flag.
    EXPECT_LT(JudgedGet(facade_.get(), server_.port(), verification_), 0);
    TrustTheAuthority();
    EXPECT_EQ(JudgedGet(facade_.get(), server_.port(), verification_), 0);
    // One question per handshake: 0 from the failed one, then 1 from the one whose chain verified.
    ASSERT_EQ(handler_.flags_seen, (std::vector<uint8_t>{0, 1}));
    ASSERT_EQ(handler_.certificates.size(), 2u);
    EXPECT_EQ(handler_.certificates[0], certs_.Der("server"));
    EXPECT_EQ(handler_.certificates[1], certs_.Der("ca"));
    EXPECT_TRUE(handler_.statuses[0].empty());
    EXPECT_TRUE(handler_.statuses[1].empty());
}

// Several errors share a status: 10, 13 and 14 give 2, for example. The last four pairs, 0 among
// them, all give 1.
TEST(CertificateStatusTest, MapsVerificationErrorsToTheHandlersCodes) {
    const std::pair<int, uint8_t> cases[] = {{10, 2}, {13, 2}, {14, 2}, {4, 3}, {6, 3}, {7, 3}, {18, 4},
                                             {19, 4}, {24, 4}, {27, 4}, {20, 1}, {21, 1}, {28, 1}, {0, 1}};
    for (const auto& [error, status] : cases) EXPECT_EQ(CertificateStatus(error), status) << error;
}

// The callbacks work on an SSL_CTX that curl made, so both sides must run the same copy of
// OpenSSL; a second copy would have its own global state.
TEST(TlsBindingWithCurlTest, TheBindingAndCurlShareOneLoadedLibssl) {
    Host host;
    auto facade = oxa::RefPtr<IHttpRequestProcessor>::Adopt(NewProcessorFacade(&host.locator));
    // RTLD_NOLOAD gives a handle only if the library is already in the process, so the probe
    // cannot itself load a second copy. It still takes a reference, hence the dlclose calls.
    void* curls = dlopen("libssl.so.3", RTLD_NOW | RTLD_NOLOAD);
    void* ours = dlopen(VEX_TEST_BINARY_DIR "/libssl.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(curls, nullptr);
    // dlopen returns the same handle for the same loaded object, so equality proves that both
    // names lead to one library.
    EXPECT_EQ(ours, curls);
    EXPECT_EQ(dlsym(ours, "SSL_CTX_set_verify"), dlsym(curls, "SSL_CTX_set_verify"));
    dlclose(ours);
    dlclose(curls);
    EXPECT_GE(RequestExDataIndex(), 0);
    // The index must stay the same between calls, or data stored under one would not be found
    // under the next.
    EXPECT_EQ(RequestExDataIndex(), RequestExDataIndex());
}

}  // namespace
}  // namespace netweave
