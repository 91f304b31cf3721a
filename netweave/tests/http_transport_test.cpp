// The HTTP transport's processor and facade with raw curl handles against a loopback origin:
// results and responses, removal and cancelling, the facade's end, and its failures.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "http_client/async_http_request_processor.h"
#include "http_client/processor_facade.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/factory.h"
#include "oxa/rtl/object_impl.h"
#include "testing/local_server.h"
#include "testing/netweave/host.h"
#include "testing/tls/tls_certificates.h"

namespace netweave {
namespace {

using namespace std::chrono_literals;
using vextest::netweave::Host;

// Keeps what OnCompleted was given, and the order sinks were completed in.
class RecordingSink : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public IHttpRequestCompletion {
public:
    using Interfaces = oxa::Interfaces<IHttpRequestCompletion>;
    // The order vector is borrowed and may be null. Sinks that share one push their tags into it,
    // so it has to outlive their completions.
    RecordingSink(std::vector<int>* order = nullptr, int tag = 0) : order_(order), tag_(tag) {}

    // Copies what the tests need out of the response under the mutex, so they do not depend on how
    // long the response lives. The response is read without a null check, so a failed or cancelled
    // request has to deliver one too, with status 0. Counting the calls lets a test notice a
    // second completion.
    oxa::result_t OnCompleted(oxa::result_t result, HttpResponseParams* response) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++calls;
        this->result = result;
        status = response->StatusCode;
        type = std::string(response->DataContentType.c_str(), response->DataContentType.size());
        address = std::string(response->ServerAddress.c_str(), response->ServerAddress.size());
        if (order_) order_->push_back(tag_);
        done_.notify_all();
        return 0;
    }
    // The predicate looks at the call count, so a completion that came before the wait still
    // counts and a spurious wakeup does not. With a timeout of 0ms it asks whether the sink is
    // already completed at this moment. Taking the mutex also makes the recorded fields visible to
    // the waiting thread.
    bool WaitDone(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return done_.wait_for(lock, timeout, [&] { return calls > 0; });
    }

    int calls = 0;
    // Starts at a value other than 0, so an expected success has to come from OnCompleted.
    oxa::result_t result = 1;
    uint16_t status = 0;
    std::string type, address;

private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::vector<int>* order_;
    int tag_;
};

using Sink = oxa::Object<RecordingSink>;

class Easy {
public:
    explicit Easy(const std::string& url) : handle_(curl_easy_init()) {
        curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
        // Claiming the full size tells curl that the body was consumed; a smaller return value
        // would end the transfer with a write error, and without a callback the body would go to
        // stdout. The unary plus turns the lambda into a plain function pointer, which the
        // variadic curl_easy_setopt needs.
        curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) {
            return size * count;
        });
    }
    // libcurl expects an easy handle to have left its multi handle before this cleanup, so a test
    // must not let an Easy die while its transfer runs.
    ~Easy() { curl_easy_cleanup(handle_); }
    CURL* get() const { return handle_; }

private:
    CURL* handle_;
};

class Origin {
public:
    Origin() : server_({"python3", VEX_TEST_ORIGIN, "--port", "{port}"}) {}
    // HTTPS with the test server certificate (IP:127.0.0.1), signed by the test authority.
    explicit Origin(const vextest::tls::Certificates& certs)
        : server_({"python3", VEX_TEST_ORIGIN, "--port", "{port}", "--cert", certs.Pem("server").string(), "--key",
                   certs.Key("server").string()}),
          scheme_("https") {}
    std::string Url(const std::string& path) const {
        return scheme_ + "://127.0.0.1:" + std::to_string(server_.port()) + path;
    }

private:
    vextest::LocalServer server_;
    std::string scheme_ = "http";
};

// Linux keeps one directory per thread under /proc/self/task, and the iterator skips the dot
// entries, so the distance is the number of threads in the process.
size_t Threads() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                             std::filesystem::directory_iterator()));
}

class HttpTransportTest : public ::testing::Test {
protected:
    HttpTransportTest() : facade_(oxa::RefPtr<IHttpRequestProcessor>::Adopt(NewProcessorFacade(&host_.locator))) {}

    static oxa::RefPtr<Sink> NewSink(std::vector<int>* order = nullptr, int tag = 0) {
        return oxa::RefPtr<Sink>::Adopt(new Sink(order, tag));
    }

    // The order of these members matters: the facade is declared last, so it is built when the
    // host exists and ends before the origin and the host whose locator it was given.
    Host host_;
    Origin origin_;
    oxa::RefPtr<IHttpRequestProcessor> facade_;
};

TEST_F(HttpTransportTest, ATransferEndsWithItsResultStatusAndContentType) {
    // The result tells how the transfer went and the status what the server said, so a 404 is
    // still result 0. A free port with no listener gives the code for a refused connection, and an
    // unknown scheme fails without a server; both leave the status at 0.
    const struct {
        std::string url;
        oxa::result_t result;
        uint16_t status;
    } cases[] = {
        {origin_.Url("/status/404"), 0, 404},
        {origin_.Url("/redirect/0"), 0, 200},
        {"http://127.0.0.1:" + std::to_string(vextest::FreePort(vextest::Protocol::kTcp)) + "/", oxa::result::Code(0xa0010006), 0},
        {"nosuchscheme://127.0.0.1/", oxa::result::Unexpected, 0},
    };
    for (const auto& c : cases) {
        Easy easy(c.url);
        auto sink = NewSink();
        facade_->AddRequest(easy.get(), sink.get());
        ASSERT_TRUE(sink->WaitDone()) << c.url;
        EXPECT_EQ(sink->calls, 1) << c.url;
        EXPECT_EQ(sink->result, c.result) << c.url;
        EXPECT_EQ(sink->status, c.status) << c.url;
        // Without a response there is no content type or server address to compare.
        if (c.status) {
            EXPECT_EQ(sink->type, "text/html") << c.url;
            EXPECT_EQ(sink->address, "127.0.0.1") << c.url;
        }
    }
}

TEST_F(HttpTransportTest, RemovingARunningTransferCompletesItAsCancelledOnce) {
    Easy easy(origin_.Url("/slow/5000"));
    auto sink = NewSink();
    facade_->AddRequest(easy.get(), sink.get());
    // Gives the transfer time to get under way, so that the removal meets a running request and
    // not one that has just been queued.
    std::this_thread::sleep_for(100ms);
    facade_->RemoveRequest(easy.get());
    // A wait of 0ms demands that RemoveRequest completed the sink before it returned. After that
    // the caller may destroy its handle and sink.
    ASSERT_TRUE(sink->WaitDone(0ms));
    EXPECT_EQ(sink->result, oxa::result::OperationCancelled);
    EXPECT_EQ(sink->status, 0);
    // Removing a handle that is no longer registered has to do nothing; a second completion would
    // raise the count to 2.
    facade_->RemoveRequest(easy.get());
    EXPECT_EQ(sink->calls, 1);
}

TEST_F(HttpTransportTest, EndingTheFacadeCancelsWhatRunsTheLastAddedFirst) {
    std::vector<int> order;
    // Handles and sinks are kept in vectors outside the loop because they must outlive the
    // facade's end, which still completes the sinks.
    std::vector<std::unique_ptr<Easy>> handles;
    std::vector<oxa::RefPtr<Sink>> sinks;
    for (int i = 0; i < 3; ++i) {
        handles.push_back(std::make_unique<Easy>(origin_.Url("/slow/5000")));
        sinks.push_back(NewSink(&order, i));
        facade_->AddRequest(handles.back()->get(), sinks.back().get());
    }
    std::this_thread::sleep_for(100ms);
    const auto started = std::chrono::steady_clock::now();
    // Drops the fixture's reference and with it the facade. The order and the results are read
    // below without waiting, so the cancelling has to be finished when Reset returns, and the
    // one-second bound shows that it did not sit out the slow responses.
    facade_.Reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    // Tags 0, 1 and 2 were added in that order, so cancelling from the newest gives 2, 1, 0.
    EXPECT_EQ(order, (std::vector<int>{2, 1, 0}));
    for (const auto& sink : sinks) EXPECT_EQ(sink->result, oxa::result::OperationCancelled);
}

TEST_F(HttpTransportTest, AHandleTheMultiHandleRefusesCompletesAtOnceBesideTheFirst) {
    Easy easy(origin_.Url("/slow/200"));
    auto first = NewSink();
    auto second = NewSink();
    facade_->AddRequest(easy.get(), first.get());
    // curl refuses to add an easy handle that is already in a multi handle. The second sink must
    // hear of it before AddRequest returns, hence the 0ms wait, while the first transfer on the
    // same handle runs on to its 200.
    facade_->AddRequest(easy.get(), second.get());
    ASSERT_TRUE(second->WaitDone(0ms));
    EXPECT_EQ(second->result, oxa::result::Unexpected);
    ASSERT_TRUE(first->WaitDone());
    EXPECT_EQ(first->result, 0);
    EXPECT_EQ(first->status, 200);
}

// With 1,100 descriptors open the transfers' sockets lie beyond what a select set can hold.
TEST_F(HttpTransportTest, SequentialTransfersOnHighDescriptorsDoNotWaitOutPollingTimeouts) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // The soft limit can be raised only up to the hard one without privileges, so a lower hard
    // limit skips the test instead of failing it.
    if (limit.rlim_max < 1200) GTEST_SKIP() << "the descriptor limit is " << limit.rlim_max;
    const rlimit saved = limit;
    // 1200 leaves room for the 1100 held descriptors and those of the transfers; max keeps a soft
    // limit that is already higher.
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 1200);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<int> held;
    for (int i = 0; i < 1100; ++i) held.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    // open gives the lowest free number, so once the last one is 1024 or more, the numbers below
    // are taken and new sockets land above them. A failed open gives -1 and is caught here as
    // well.
    ASSERT_GE(held.back(), 1024);
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        Easy easy(origin_.Url("/status/200"));
        auto sink = NewSink();
        facade_->AddRequest(easy.get(), sink.get());
        ASSERT_TRUE(sink->WaitDone());
        EXPECT_EQ(sink->status, 200);
    }
    // Twenty transfers in one second leave 50 ms for each on average, so a polling timeout waited
    // out in every transfer would show.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    // Descriptors and limit belong to the whole process, so they are given back for the tests that
    // run after this one.
    for (int fd : held) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
}

// This clock adds up the CPU time of all threads in the process, so the work of the processor
// thread shows even when read from the test's thread.
double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

TEST_F(HttpTransportTest, AnIdleProcessorThreadTakesNoCpu) {
    const double before = ProcessCpuSeconds();
    std::this_thread::sleep_for(500ms);
    // 10 ms out of 500 ms is 2% of one core. A spinning thread would use close to the full half
    // second.
    EXPECT_LT(ProcessCpuSeconds() - before, 0.010);
}

TEST(HttpTransportFacadeTest, EachFacadeRunsItsOwnProcessorThreadUntilItEnds) {
    Host host;
    // The baseline is taken after the host exists, so the differences below come from the facades
    // alone: two more while both live, and none once the block has ended, which requires that
    // ending a facade also ends its thread.
    const size_t threads = Threads();
    {
        auto first = oxa::RefPtr<IHttpRequestProcessor>::Adopt(NewProcessorFacade(&host.locator));
        auto second = oxa::RefPtr<IHttpRequestProcessor>::Adopt(NewProcessorFacade(&host.locator));
        EXPECT_EQ(Threads(), threads + 2);
    }
    EXPECT_EQ(Threads(), threads);
    EXPECT_EQ(oxa::CanUnloadModule(), 0u);
}

TEST(HttpTransportFacadeTest, AFailingCurlInitialisationIsTracedOnceAndLeavesNoThread) {
    Host host;
    const size_t threads = Threads();
    // The setting lasts beyond the call and would make later facades fail as well, so it is put
    // back to CURLE_OK below, before the expectations that could end the test.
    FailCurlInitializationForTesting(CURLE_FAILED_INIT);
    try {
        NewProcessorFacade(&host.locator);
        ADD_FAILURE() << "made a facade";
    } catch (const oxa::RuntimeError& e) {
        EXPECT_TRUE(e.message == oxa::u16string_t(u"Failed to initialize curl library"));
    }
    FailCurlInitializationForTesting(CURLE_OK);
    const auto lines = host.tracer.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 300);
    // CURLE_FAILED_INIT has the value 2, which is the code in the text. The trace carries it while
    // the exception message does not, and the single line shows that the failure is not traced
    // again on its way out.
    EXPECT_EQ(lines[0].text, "httpcli\tCan not create HttpClientFactory: curl initialization failed with code 2");
    EXPECT_EQ(Threads(), threads);
}

TEST(HttpTransportFacadeTest, AStoppedProcessorRefusesRequestsAndKeepsNoReference) {
    Host host;
    auto processor = oxa::RefPtr<AsyncHttpRequestProcessor>::Adopt(new AsyncHttpRequestProcessor(&host.locator));
    processor->Stop();  // never ran: returns at once
    Easy easy("http://127.0.0.1/");
    auto sink = oxa::RefPtr<Sink>::Adopt(new Sink());
    EXPECT_THROW(processor->AddRequest(easy.get(), sink.get()), oxa::CheckFailedException);
    // AddRef returns the new count: one reference held by the RefPtr plus this one makes 2. Had
    // the refused request kept one, it would be 3. The Release below balances this call.
    EXPECT_EQ(sink->AddRef(), 2u);
    sink->Release();
}

TEST(HttpTransportFacadeTest, CurlCodesMapToResults) {
    const std::pair<CURLcode, uint32_t> cases[] = {
        {CURLE_OK, 0},           {CURLE_URL_MALFORMAT, 0xa0010003}, {CURLE_COULDNT_RESOLVE_PROXY, 0xa0010004},
        {CURLE_COULDNT_RESOLVE_HOST, 0xa0010005}, {CURLE_COULDNT_CONNECT, 0xa0010006},
        {CURLE_REMOTE_ACCESS_DENIED, 0x80000045}, {CURLE_OUT_OF_MEMORY, 0x80000041},
        {CURLE_OPERATION_TIMEDOUT, 0x80000221},   {CURLE_SSL_CONNECT_ERROR, 0xa0010008},
        {CURLE_ABORTED_BY_CALLBACK, 0x80000059},  {CURLE_TOO_MANY_REDIRECTS, 0xa0010007},
        {CURLE_PEER_FAILED_VERIFICATION, 0xa0010002}, {CURLE_SSL_CACERT_BADFILE, 0xa0010001},
        {CURLE_NO_CONNECTION_AVAILABLE, 0x80000040}, {CURLE_UNSUPPORTED_PROTOCOL, 0x80000040},
    };
    // The casts let codes with the high bit set compare with the unsigned numbers of the table.
    // With the second argument true, even CURLE_OK becomes an error, as the last check shows.
    for (const auto& [code, result] : cases) EXPECT_EQ(static_cast<uint32_t>(CurlCodeToResult(code, false)), result) << code;
    EXPECT_EQ(static_cast<uint32_t>(CurlCodeToResult(CURLE_OK, true)), 0x80000051u);
}

}  // namespace
}  // namespace netweave
