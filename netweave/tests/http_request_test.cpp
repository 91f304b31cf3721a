// Requests over the transport against the loopback origin, made as a client would make them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "http_client/curl_proxy.h"
#include "http_client/http_request.h"
#include "oxa/rtl/exceptions.h"
#include "testing/local_server.h"
#include "testing/netweave/callbacks.h"
#include "testing/netweave/host.h"
#include "testing/oxa/host_object.h"
#include "testing/oxa/memory_io.h"
#include "testing/realtime/realtime.h"
#include "testing/temp_dir.h"
#include "testing/tls/tls_certificates.h"

namespace netweave {
namespace {

using namespace std::chrono_literals;
using vextest::netweave::Host;

// The client as the requests see it: it counts who registered and names its proxy.
class FakeOwner : public HttpRequestOwner {
public:
    void RegisterRequest(HttpRequest*) override { ++registered; }
    void UnregisterRequest(HttpRequest*) override { ++unregistered; }
    // A default proxy has an empty host, which the requests trace as "[empty]" and treat as a
    // direct connection. The field has no lock, so tests set it before they start a request.
    void GetProxySettings(HttpProxySettings* out) override { *out = proxy; }
    // Atomic because requests may be created and released on several threads at once, as in the
    // test with eight callers.
    std::atomic<int> registered{0};
    std::atomic<int> unregistered{0};
    HttpProxySettings proxy;
};

class FakeProxyProvider : public vextest::oxa::HostObject<IProxySettingsProvider> {
public:
    // The entries are appended whatever the answer is. A test that wants a failure without any
    // proxy must therefore clear the list as well as set the answer.
    oxa::result_t GetProxy(const oxa::u16string_t&, uint32_t typeMask, uint32_t, ProxyServerEntryVector* proxies) override {
        masks.push_back(typeMask);
        for (const ProxyServerEntry& entry : list) proxies->push_back(entry);
        return answer;
    }
    oxa::result_t UpdateProxy(const oxa::u16string_t&, const ProxyServerEntry&) override { return 0; }
    std::vector<ProxyServerEntry> list;
    oxa::result_t answer = 0;
    std::vector<uint32_t> masks;
};

// Each byte becomes one UTF-16 unit, so this is right for ASCII only. Text with other characters
// needs a u"" literal, as the proxy entry test uses.
oxa::u16string_t Wide(const std::string& text) { return oxa::u16string_t(std::u16string(text.begin(), text.end()).c_str()); }

std::string Narrow(const oxa::string_t& text) { return std::string(text.c_str(), text.size()); }

class HttpRequestTest : public ::testing::Test {
protected:
    HttpRequestTest()
        : origin_({"python3", VEX_TEST_ORIGIN, "--port", "{port}"}),
          facade_(oxa::RefPtr<IHttpRequestProcessor>::Adopt(NewProcessorFacade(&host_.locator))),
          pool_(oxa::RefPtr<ICallbackPool>::Adopt(NewCallbackPool(&host_.locator))) {
        // An empty proxy setting leaves curl its environment's proxies.
        for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"}) {
            // curl reads http_proxy in lower case only, so the list has no capital form of that
            // name.
            unsetenv(name);
        }
    }

    // The setup holds plain pointers to the fixture's members, so it must not outlive the test.
    // Tests change single fields of the returned copy before they use it, and one setup can serve
    // several runs.
    HttpRequestSetup Setup(const std::string& path, uint32_t type = request_type::Get) {
        HttpRequestSetup setup;
        setup.client = &owner_;
        setup.type = type;
        const std::string url = "http://127.0.0.1:" + std::to_string(origin_.port()) + path;
        setup.url = Wide(url);
        setup.processor = facade_.get();
        setup.callbackPool = pool_.get();
        setup.output = &output_;
        return setup;
    }

    // Started, waited for and released as the client does; the result.
    oxa::result_t Run(const HttpRequestSetup& setup, HttpResponseParams* response = nullptr) {
        auto request = oxa::RefPtr<HttpRequest>::Adopt(NewHttpRequest(&host_.locator, setup));
        request->Start();
        EXPECT_EQ(request->Wait(), 0);
        // Response and result are read before Cancel, so they show how the transfer itself ended.
        if (response) *response = request->GetResponse();
        const oxa::result_t result = request->GetResult();
        // Cancel is called on a finished request too. The 404 test relies on this: it expects a ":
        // cancel" trace line after the "succeeded" one.
        request->Cancel();
        return result;
    }

    // The request's own lines at `level`, without the processor thread's.
    std::vector<std::string> Lines(int32_t level) const {
        std::vector<std::string> out;
        for (const auto& line : host_.tracer.lines()) {
            // The level must match exactly, so asking for 600 brings neither the 500 nor the 700
            // lines.
            if (line.level == level && line.text.find("Req") != std::string::npos) out.push_back(line.text);
        }
        return out;
    }

    // The order of these members matters. The processor and the pool are created from host_'s
    // locator, so host_ has to be constructed before them and destroyed after them.
    Host host_;
    vextest::LocalServer origin_;
    oxa::RefPtr<IHttpRequestProcessor> facade_;
    oxa::RefPtr<ICallbackPool> pool_;
    FakeOwner owner_;
    vextest::oxa::MemoryIo output_;
};

TEST_F(HttpRequestTest, AGetAnswered404DeliversStatusBodyAndTheTraceLines) {
    HttpResponseParams response;
    // An HTTP error status is still a completed transfer: the result is 0 and the 404 appears only
    // in the response.
    EXPECT_EQ(Run(Setup("/status/404"), &response), 0);
    EXPECT_EQ(response.StatusCode, 404);
    EXPECT_EQ(Narrow(response.DataContentType), "text/html");
    EXPECT_EQ(output_.bytes(), "status 404");
    EXPECT_EQ(Narrow(response.ServerAddress), "127.0.0.1");
    EXPECT_EQ(owner_.registered, 1);
    EXPECT_EQ(owner_.unregistered, 1);
    const auto lines = Lines(600);
    ASSERT_GE(lines.size(), 3u);
    const std::string id = "0x[0-9a-f]+";
    // The ids are addresses and the port varies, hence the patterns. In the IOs pair the input is
    // 0x0 because a GET has no input stream, while the output is the fixture's stream.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("httpcli\tNew request \\(Req " + id + "\\): HTTP GET \"http://127\\.0\\.0\\.1:[0-9]+/status/404\" "
                                 "\\[hdrs: 0, timeouts: 0/0, redirs: 65535, auth: no, certpath: \"\"\\], IOs: 0x0/" + id +
                                 ", ciphers: , cert-hndl not set, ca blobs: 0")))
        << lines[0];
    // The 10/10 received bytes are the length of "status 404". Nothing is sent as a body, so the
    // other pair stays at 0/0.
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("httpcli\tReq " + id + " succeeded: 404, content-type: text/html, "
                                 "hdrs: [0-9]+, bytes \\(cur/tot\\): 0/0 sent, 10/10 rcvd")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("httpcli\tReq " + id + ": cancel"))) << lines[2];
    // Cutting at ": using" drops the request's varying id. If no such line was traced, at() or
    // substr() throws and the test fails.
    EXPECT_EQ(Lines(700).at(0).substr(Lines(700).at(0).find(": using")), ": using proxy: [empty]");
}

TEST_F(HttpRequestTest, APostSendsItsInputStream) {
    vextest::oxa::MemoryIo input("posted bytes");
    HttpRequestSetup setup = Setup("/echo", request_type::Post);
    setup.input = &input;
    EXPECT_EQ(Run(setup), 0);
    EXPECT_EQ(output_.bytes().rfind("POST\n", 0), 0u) << output_.bytes();
    // "posted bytes" has 12 characters. An explicit length shows that the stream's size was known
    // before the body was sent.
    EXPECT_NE(output_.bytes().find("Content-Length: 12"), std::string::npos) << output_.bytes();
    // The echo puts the request body last, so the tail of the output is compared.
    EXPECT_EQ(output_.bytes().substr(output_.bytes().size() - 12), "posted bytes");
}

// The redirected row expects the method to stay POST and all 15 bytes of "kept across 302" to
// arrive at the final address. By default curl would go on with a GET after a 302.
TEST_F(HttpRequestTest, EachMethodSendsItsBodyAndTheBodyIsCountedEvenWhenDropped) {
    const struct {
        uint32_t type;
        const char* path;
        const char* body;  // null: no input stream
        bool output;
        const char* method;     // what the echo saw, "" when nothing is echoed
        const char* length;     // the Content-Length the echo saw
        // Compared only in the rows without an echo: 0 for HEAD, whose answer has no body, and 10
        // for the GET, whose "status 200" is counted although there is no output stream.
        uint64_t received;
    } cases[] = {
        {request_type::Put, "/echo", "put bytes", true, "PUT", "9", 0},
        {request_type::Post, "/to-echo", "kept across 302", true, "POST", "15", 0},
        {request_type::Post, "/echo", nullptr, true, "POST", "0", 0},
        {request_type::Delete, "/echo", nullptr, true, "DELETE", "", 0},
        {request_type::Head, "/status/200", nullptr, true, "", "", 0},
        {request_type::Get, "/status/200", nullptr, false, "", "", 10},
    };
    for (const auto& c : cases) {
        // All rows share one output stream, so the previous row's echo has to go first.
        output_.SetSize(0);
        vextest::oxa::MemoryIo input(c.body ? c.body : "");
        HttpRequestSetup setup = Setup(c.path, c.type);
        // The stream object exists in every row, but a row without a body passes null, which
        // differs from passing an empty stream.
        setup.input = c.body ? &input : nullptr;
        setup.output = c.output ? &output_ : nullptr;
        // The steps of Run are spelled out here because the progress has to be read between Wait
        // and Cancel, while the request still has its transfer.
        auto request = oxa::RefPtr<HttpRequest>::Adopt(NewHttpRequest(&host_.locator, setup));
        request->Start();
        ASSERT_EQ(request->Wait(), 0) << c.path;
        EXPECT_EQ(request->GetResult(), 0) << c.path;
        EXPECT_EQ(request->GetResponse().StatusCode, 200) << c.path;
        HttpProgressInfo progress;
        request->GetProgress(&progress);
        request->Cancel();
        const std::string echoed = output_.bytes();
        if (*c.method) {
            EXPECT_EQ(echoed.substr(0, echoed.find('\n')), c.method) << c.path;
            // The trailing newline keeps a length of 9 from matching 90. An empty expected length
            // skips the check, so the DELETE row says nothing about that header.
            if (*c.length) EXPECT_NE(echoed.find(std::string("Content-Length: ") + c.length + "\n"), std::string::npos) << echoed;
            if (c.body) EXPECT_EQ(echoed.substr(echoed.size() - strlen(c.body)), c.body) << echoed;
        } else {
            EXPECT_EQ(echoed, "") << c.path;
            EXPECT_EQ(progress.DownloadCurrentSize, c.received) << c.path;
        }
    }
}

TEST_F(HttpRequestTest, RedirectsFollowTheirLimitAndLeaveTheLastHeadersOnly) {
    // The path needs three redirects. A limit of 65535 reaches the final 200, and 0 turns
    // following off, so the 302 itself is a successful answer. A limit of 2 runs out at the third
    // redirect, which is an error and leaves the status at 0.
    const struct {
        uint16_t limit;
        oxa::result_t result;
        uint16_t status;
    } cases[] = {{65535, 0, 200}, {0, 0, 302}, {2, oxa::result::Code(0xa0010007), 0}};
    for (const auto& c : cases) {
        HttpRequestSetup setup = Setup("/redirect/3");
        setup.params.MaximumRedirectsCount = c.limit;
        HttpResponseParams response;
        EXPECT_EQ(Run(setup, &response), c.result) << c.limit;
        EXPECT_EQ(response.StatusCode, c.status) << c.limit;
        if (c.limit == 65535) {
            int hops = 0;
            for (const auto& item : response.HeaderFields) hops += Narrow(item.Name) == "X-Hop";
            // Headers of earlier responses must be discarded at each redirect. If they piled up,
            // X-Hop would be found more than once.
            EXPECT_EQ(hops, 1);
        }
    }
}

// HTTPS with the test authority as CA file, from an origin that would rather speak h2.
TEST_F(HttpRequestTest, OverHttpsTheBodyAndTheLastHeadersArriveOverHttp11) {
    const auto& certs = vextest::tls::Certificates::Get();
    // The directory is declared before the origin that logs into it, so it is removed only after
    // the server object is gone.
    vextest::TempDir dir;
    const std::string log = (dir.path() / "origin.log").string();
    vextest::LocalServer origin({"python3", VEX_TEST_ORIGIN, "--port", "{port}", "--cert", certs.Pem("server").string(), "--key",
                                 certs.Key("server").string(), "--alpn", "--log", log});
    const std::string base = "https://127.0.0.1:" + std::to_string(origin.port());
    HttpRequestSetup setup = Setup("/");
    setup.params.SslCerificatesFile = Wide(certs.Pem("ca").string());
    HttpResponseParams response;
    setup.url = Wide(base + "/status/404");
    EXPECT_EQ(Run(setup, &response), 0);
    EXPECT_EQ(response.StatusCode, 404);
    EXPECT_EQ(output_.bytes(), "status 404");
    // The same setup serves a second request. output_ is not cleared in between, which is why the
    // body was compared before this point.
    setup.url = Wide(base + "/redirect/3");
    EXPECT_EQ(Run(setup, &response), 0);
    EXPECT_EQ(response.StatusCode, 200);
    std::vector<std::string> hops;
    for (const auto& item : response.HeaderFields) {
        if (Narrow(item.Name) == "X-Hop") hops.push_back(Narrow(item.Value));
    }
    // Comparing the whole list checks both that one X-Hop is left and that it came from the final
    // response.
    EXPECT_EQ(hops, std::vector<std::string>{"last"});
    std::ifstream in(log);
    const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Both checks are needed: the absence of h2 alone would also hold if no protocol had been
    // logged at all.
    EXPECT_NE(logged.find("alpn http/1.1"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("alpn h2"), std::string::npos) << logged;
}

TEST_F(HttpRequestTest, ASlowTransferTimesOutItsWaitAndIsCancelled) {
    auto request = oxa::RefPtr<HttpRequest>::Adopt(NewHttpRequest(&host_.locator, Setup("/slow/3000")));
    request->Start();
    // A timed-out wait returns its own code and does not end the request. The transfer goes on
    // until Cancel, and only then does the result become OperationCancelled.
    EXPECT_EQ(request->TimedWait(200), oxa::result::Code(0x80000221));
    EXPECT_EQ(request->Cancel(), 0);
    EXPECT_EQ(request->GetResult(), oxa::result::OperationCancelled);
    // No response had been completed, so the status keeps its zero value.
    EXPECT_EQ(request->GetResponse().StatusCode, 0);
    HttpProgressInfo progress;
    EXPECT_EQ(request->GetProgress(&progress), 0);  // detached
}

TEST_F(HttpRequestTest, AListenerIsToldOnceOnACallbackThreadEvenWhenItThrows) {
    for (bool throws : {false, true}) {
        vextest::netweave::FakeRequestListener listener;
        listener.throw_out = throws;
        HttpRequestSetup setup = Setup("/status/200");
        setup.listener = &listener;
        // An exception from the listener must stay on the callback side: the request's own result
        // is 0 in both rounds.
        EXPECT_EQ(Run(setup), 0);
        // An assertion that stops the test, because the next line reads the first recorded thread.
        // The comparison also fails if the listener was told twice.
        ASSERT_EQ(listener.successes, std::vector<uint16_t>{200});
        EXPECT_NE(listener.threads[0], std::this_thread::get_id());
    }
    vextest::netweave::FakeRequestListener listener;
    HttpRequestSetup setup = Setup("/status/200");
    // Port 1 on the loopback address is expected to have no listener, so the connection fails
    // before any HTTP status exists.
    setup.url = u"http://127.0.0.1:1/";
    setup.listener = &listener;
    EXPECT_EQ(Run(setup), oxa::result::Code(0xa0010006));
    // The listener gets the same code as the caller, and gets it exactly once.
    EXPECT_EQ(listener.failures, std::vector<oxa::result_t>{oxa::result::Code(0xa0010006)});
}

// Requests started and cancelled while the processor polls: each caller must get the processor's
// lock at its wake-up, not after the poll the processor would otherwise start again.
TEST_F(HttpRequestTest, BatchesOfConcurrentRequestsDoNotWaitOutPollingTimeouts) {
    int slow = 0;
    for (int batch = 0; batch < 20; ++batch) {
        const auto started = std::chrono::steady_clock::now();
        // All ten listeners are created up front and the vector never grows, so the addresses
        // handed to the requests stay valid.
        std::vector<vextest::netweave::FakeRequestListener> listeners(10);
        std::vector<oxa::RefPtr<HttpRequest>> requests;
        for (auto& listener : listeners) {
            HttpRequestSetup setup = Setup("/status/200");
            // Ten transfers run at once, and with the default setup they would all write to the
            // same output_.
            setup.output = nullptr;
            setup.listener = &listener;
            requests.push_back(oxa::RefPtr<HttpRequest>::Adopt(NewHttpRequest(&host_.locator, setup)));
            requests.back()->Start();
        }
        for (auto& request : requests) {
            EXPECT_EQ(request->Wait(), 0);
            EXPECT_EQ(request->GetResponse().StatusCode, 200);
            request->Cancel();
        }
        // The comparison adds 1 for a slow batch and 0 otherwise. The 90 ms mark lies just below
        // one full poll of 100 ms, so a batch that waited out even one poll is counted.
        slow += std::chrono::steady_clock::now() - started >= 90ms;
    }
    // A poll waited out takes 100 ms; a batch otherwise a few.
    EXPECT_LE(slow, 2);
}

// Run under the thread sanitizer as well: callers on many threads, cancels at random moments.
TEST_F(HttpRequestTest, ManyThreadsWithRandomCancelsCompleteEachRequestOnce) {
    constexpr int kThreads = 8, kEach = 25;
    // Both vectors get their full 200 elements here and never grow. Each thread touches only the
    // elements of its own range, so they need no lock.
    std::vector<vextest::netweave::FakeRequestListener> listeners(kThreads * kEach);
    // The slots start at 1 rather than 0, so one that was never written cannot pass for a success.
    std::vector<oxa::result_t> results(kThreads * kEach, 1);
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            // The seeds 1 to 8 give each thread its own sequence, the same in every run. Only the
            // interleaving of the threads changes.
            std::minstd_rand random(static_cast<unsigned>(t + 1));
            // Thread 2, for example, handles the requests 50 to 74.
            for (int i = t * kEach; i < (t + 1) * kEach; ++i) {
                HttpRequestSetup setup = Setup("/slow/" + std::to_string(random() % 30));
                setup.output = nullptr;
                // Only odd requests have a listener, and the check after the join uses the same
                // rule.
                if (i % 2) setup.listener = &listeners[i];
                auto request = oxa::RefPtr<HttpRequest>::Adopt(NewHttpRequest(&host_.locator, setup));
                request->Start();
                if (random() % 2) {
                    // The pause of 0 to 19 ms is set against a delay of 0 to 29 in the path, so
                    // the cancel may come before, during or after the transfer's end.
                    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
                } else {
                    EXPECT_EQ(request->Wait(), 0);
                }
                request->Cancel();
                // Read after Cancel, when the outcome is settled: either the transfer finished
                // first and keeps its 0, or the cancel won.
                results[i] = request->GetResult();
            }
        });
    }
    // The joins must come before the results and listeners are read, since nothing else orders
    // those reads after the threads' writes.
    for (auto& caller : callers) caller.join();
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_TRUE(results[i] == 0 || results[i] == oxa::result::OperationCancelled) << i << ": " << results[i];
        if (i % 2) {
            // A cancelled request must notify its listener as well. Success and failure together
            // have to come to one, never none and never two.
            EXPECT_EQ(listeners[i].successes.size() + listeners[i].failures.size(), 1u) << i;
        }
    }
    // 8 times 25 gives 200 on both counters, so no cancel path skips or repeats the unregistering.
    EXPECT_EQ(owner_.registered, kThreads * kEach);
    EXPECT_EQ(owner_.unregistered, kThreads * kEach);
}

TEST_F(HttpRequestTest, BasicCredentialsNeverReachTheTrace) {
    HttpProxyBasicAuthorization basic;
    basic.UserName = oxa::string_t("u");
    basic.Password = oxa::string_t("s3cr3tPw");
    HttpRequestSetup setup = Setup("/echo");
    // The settings field can hold different kinds of credentials, so the record is copied in along
    // with the description of its type.
    setup.params.AuthorizationSettings.CopyFrom(&basic, FindRecordDescription(record_ids::HttpProxyBasicAuthorization),
                                                &host_.allocator);
    EXPECT_EQ(Run(setup), 0);
    EXPECT_NE(output_.bytes().find("Authorization: Basic dTpzM2NyM3RQdw=="), std::string::npos);  // it was sent
    bool hidden = false;
    // Lines of every level are searched, both for the plain password and for the encoded form that
    // goes into the header.
    for (const auto& line : host_.tracer.lines()) {
        EXPECT_EQ(line.text.find("s3cr3tPw"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("dTpzM2NyM3RQdw"), std::string::npos) << line.text;
        hidden = hidden || line.text.find("Authorization: <hidden>") != std::string::npos;
    }
    // Without this check the test would also pass if the request headers were not traced at all.
    EXPECT_TRUE(hidden);
}

// A real proxy that asks for Basic credentials.
class HttpProxyTest : public HttpRequestTest {
protected:
    HttpProxyTest() : proxy_(dir_.path(), "u", "pr0xyPw") {}

    HttpProxySettings Settings(const std::string& user, const std::string& password) {
        HttpProxySettings settings;
        settings.Host = oxa::string_t("127.0.0.1");
        settings.Port = proxy_.port();
        // With an empty user the authorization stays unset, which the trace shows as "no auth".
        // The host and port are filled in either way.
        if (!user.empty()) {
            HttpProxyBasicAuthorization basic;
            basic.UserName = oxa::string_t::FromStdString(user);
            basic.Password = oxa::string_t::FromStdString(password);
            settings.AuthorizationSettings.CopyFrom(&basic, FindRecordDescription(record_ids::HttpProxyBasicAuthorization),
                                                    &host_.allocator);
        }
        return settings;
    }
    std::string ProxyForm(const std::string& auth) const {
        return "[\"127.0.0.1:" + std::to_string(proxy_.port()) + "\", " + auth + "]";
    }
    bool Traced(int32_t level, const std::string& text) const {
        for (const auto& line : host_.tracer.lines()) {
            if (line.level == level && line.text.find(text) != std::string::npos) return true;
        }
        return false;
    }

    // The proxy works in this directory, so dir_ must be declared first: it then exists before
    // proxy_ starts and outlives it.
    vextest::TempDir dir_;
    vextest::AuthProxy proxy_;
};

TEST_F(HttpProxyTest, TheClientsProxyCarriesTheTransferWithItsCredentials) {
    const struct {
        std::string user, password;
        uint16_t status;
        const char* form;
    } cases[] = {{"u", "pr0xyPw", 200, "basic with authstr"},
                 {"u", "wrong", 401, "basic with authstr"},  // this proxy's answer to refused credentials
                 {"", "", 407, "no auth"}};
    for (const auto& c : cases) {
        // Without clearing, a line from an earlier row could satisfy the check below, as the first
        // two rows expect the same form.
        host_.tracer.Clear();
        owner_.proxy = Settings(c.user, c.password);
        HttpResponseParams response;
        // Refused credentials are still an HTTP answer, so the result is 0 in all three rows and
        // only the status differs.
        EXPECT_EQ(Run(Setup("/status/200"), &response), 0) << c.password;
        EXPECT_EQ(response.StatusCode, c.status) << c.password;
        EXPECT_EQ(Narrow(response.ServerAddress), "") << c.password;  // it would be the proxy's
        EXPECT_TRUE(Traced(700, ": using proxy: " + ProxyForm(c.form))) << c.password;
        for (const auto& line : host_.tracer.lines()) EXPECT_EQ(line.text.find("pr0xyPw"), std::string::npos) << line.text;
    }
    // The proxy's own log shows that the transfer went through it and did not reach the origin
    // directly.
    EXPECT_NE(proxy_.Log().find("/status/200"), std::string::npos) << proxy_.Log();
}

TEST_F(HttpProxyTest, AProviderNamesTheProxyAndItsFailureLeavesTheTransferDirect) {
    FakeProxyProvider provider;
    provider.list.push_back(ProxyServerEntry{Wide("127.0.0.1"), proxy_.port(), 1, Wide("u"), Wide("pr0xyPw"), 1});
    owner_.proxy = Settings("u", "wrong");  // not asked when a provider answers
    HttpRequestSetup setup = Setup("/status/200");
    setup.proxyProvider = &provider;
    HttpResponseParams response;
    EXPECT_EQ(Run(setup, &response), 0);
    // With the owner's wrong password this proxy would answer 401, so a 200 means the provider's
    // entry was used.
    EXPECT_EQ(response.StatusCode, 200);
    // The whole list is compared: the provider is asked once for the request, and only for the
    // HTTP kind.
    EXPECT_EQ(provider.masks, std::vector<uint32_t>{proxy_type::HTTP});
    EXPECT_TRUE(Traced(700, ": using proxy: " + ProxyForm("basic with authstr")));
    EXPECT_NE(proxy_.Log().find("/status/200"), std::string::npos) << proxy_.Log();

    host_.tracer.Clear();
    // The fake hands out its entries even when it fails, so the list is emptied to make this a
    // failure without a proxy.
    provider.list.clear();
    provider.answer = oxa::result::Code(0x80000040);
    EXPECT_EQ(Run(setup, &response), 0);
    // The address is reported again because the connection is direct. The owner's proxy, still
    // set, is not used as a fallback after the provider's failure.
    EXPECT_EQ(Narrow(response.ServerAddress), "127.0.0.1");
    EXPECT_TRUE(Traced(500, ": ResolveProxy failed: 0x80000040"));
    EXPECT_TRUE(Traced(700, ": using proxy: [empty]"));
}

TEST_F(HttpProxyTest, AConnectRefusedWith407EndsWithThatStatus) {
    owner_.proxy = Settings("", "");
    HttpRequestSetup setup = Setup("/");
    // An https address makes curl ask the proxy for a CONNECT tunnel first. The proxy refuses for
    // lack of credentials, so port 1 is never contacted.
    setup.url = u"https://127.0.0.1:1/";
    HttpResponseParams response;
    // curl itself reports an error for the refused tunnel. The request turns that into result 0
    // with the proxy's status, so the caller sees the 407 as an ordinary answer.
    EXPECT_EQ(Run(setup, &response), 0);
    EXPECT_EQ(response.StatusCode, 407);
    EXPECT_TRUE(Traced(700, "special case for CURLE_RECV_ERROR & HTTP 4XX/5XX after CONNECT; code = 407"));
}

TEST(CurlProxyTest, EntriesAndSettingsKeepCredentialsOnlyForTheirAuthenticationKinds) {
    // Kinds 1 and 2 map to the same curl kind and keep the credentials. Kinds 0 and 5 both become
    // 0, and their user name and password are dropped although the entry has them.
    const struct {
        int32_t kind;
        uint32_t curlKind;
        const char* user;
    } entries[] = {{0, 0, ""}, {1, 1, "u"}, {2, 2, "u"}, {5, 0, ""}};
    for (const auto& e : entries) {
        const CurlProxySetting proxy = MakeCurlProxy(ProxyServerEntry{oxa::u16string_t(u"p\u00e9.test"), 3128, e.kind, Wide("u"), Wide("pw"), 1});
        EXPECT_EQ(proxy.authKind, e.curlKind) << e.kind;
        // The wide host name is converted to UTF-8, where the one character U+00E9 takes the two
        // bytes c3 a9.
        EXPECT_EQ(Narrow(proxy.address), "p\xc3\xa9.test");
        EXPECT_EQ(proxy.port, 3128);
        EXPECT_EQ(Narrow(proxy.userName), e.user) << e.kind;
        EXPECT_EQ(Narrow(proxy.password), e.curlKind ? "pw" : "") << e.kind;
    }

    Host host;
    HttpProxySettings settings;
    // Settings without a host give an empty address, which stands for no proxy.
    EXPECT_TRUE(MakeCurlProxy(settings).address.empty());
    settings.Host = oxa::string_t("proxy.test");
    settings.Port = 8080;
    EXPECT_EQ(MakeCurlProxy(settings).authKind, 0u);
    // The second round copies its record over the first one in the same settings object, so it
    // also checks that the old value is replaced.
    for (const char16_t* domain : {u"", u"dom"}) {
        HttpProxyNtlmAuthorization ntlm;
        ntlm.UserName = u"u";
        ntlm.DomainName = domain;
        ntlm.Password = u"pw";
        settings.AuthorizationSettings.CopyFrom(&ntlm, FindRecordDescription(record_ids::HttpProxyNtlmAuthorization),
                                                &host.allocator);
        const CurlProxySetting proxy = MakeCurlProxy(settings);
        EXPECT_EQ(proxy.authKind, 2u);
        EXPECT_EQ(Narrow(proxy.address), "proxy.test");
        EXPECT_EQ(proxy.port, 8080);
        // A domain is joined to the user name with a backslash. An empty domain must not leave a
        // leading backslash behind, so the name stays "u".
        EXPECT_EQ(Narrow(proxy.userName), *domain ? "dom\\u" : "u");
        EXPECT_EQ(Narrow(proxy.password), "pw");
    }
}

TEST_F(HttpRequestTest, AnUnknownRequestTypeIsRefused) {
    // The type is checked when the request is created, so the caller gets an exception and no
    // request object.
    EXPECT_THROW(NewHttpRequest(&host_.locator, Setup("/", 7)), oxa::InvalidArgumentException);
}

}  // namespace
}  // namespace netweave
