// The shipped cloud-client facade against the cloud emulator.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "cloud_client/IDwcClientFacade.h"
#include "cloud_client/dwc_client.h"
#include "dwc_engine/dwc_object_cache.h"
#include "updater/updater_interfaces.h"
#include "oxa/system/module_holder.h"
#include "testing/cloud/cloud_emulator.h"
#include "testing/oxa/host_object.h"
#include "testing/oxa/recording_tracer.h"
#include "testing/oxa/test_locator.h"
#include "testing/oxa_module.h"
#include "testing/temp_dir.h"
#include "url_answer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An environment that knows the one name the facade expands. Other names fail, so a facade that
// asked for a different folder would end up without an endpoint.
class DataFolder : public vextest::oxa::HostObject<updater::IUpdaterEnvironment> {
public:
    explicit DataFolder(std::string folder) : folder_(std::move(folder)) {}
    // Each byte of the folder becomes one UTF-16 unit, which is correct for ASCII paths such as a
    // temporary folder's.
    oxa::result_t Expand(const char16_t* text, oxa::u16string_t* out) override {
        if (std::u16string(text) != u"%Data%")
            return static_cast<oxa::result_t>(0x8000004c);
        *out = oxa::u16string_t(std::u16string(folder_.begin(), folder_.end()).c_str());
        return 0;
    }

private:
    std::string folder_;
};

class Facade : public ::testing::Test {
protected:
    // The folder is created here but no settings file is, so a test decides through Configure what
    // the facade finds. The tracer and the environment are provided before any object of the
    // module is made.
    Facade() : module_(std::string(VEX_DIST_DIR) + "/libdwc_facade.so"), data_((temp_.path() / "data").string()) {
        std::filesystem::create_directories(temp_.path() / "data");
        locator_.Provide(oxa::ITracer::iid, &tracer_);
        locator_.Provide(updater::IUpdaterEnvironment::iid, &data_);
    }
    ~Facade() override {
        // The three objects run code from the loaded module, so they are released while the module
        // and the locator they were given are still there.
        client_.Reset();
        urls_.Reset();
        sync_.Reset();
    }

    // Configures the client with "endpoint=<text>" (none: no settings file).
    void Configure(const std::string* endpoint) {
        // The stream truncates the file, so each call replaces the previous endpoint. A null
        // endpoint writes nothing and leaves an existing file in place; a test that wants none has
        // to remove it first.
        if (endpoint)
            std::ofstream(temp_.path() / "data" / "dwc_facade.conf") << "endpoint=" << *endpoint << "\n";
        client_ = module_.Create<dwc::IDwcClientConfigurator>(&locator_, dwc::kCloudClientClassId);
        ASSERT_TRUE(client_);
        // Must come before the first request, because the URL and sync objects take the endpoint
        // from what this call has read.
        ASSERT_EQ(client_->Configure(dwc::DwcClientConfig()), 0);
        urls_ = module_.Create<dwc::IUrlReputationService>(&locator_, dwc::kUrlReputationClassId);
        sync_ = module_.Create<IDwcClientFacade>(&locator_, dwc::kClientFacadeClassId);
        ASSERT_TRUE(urls_ && sync_);
    }
    void ConfigureEmulator() {
        const std::string endpoint = emulator_.endpoint();
        Configure(&endpoint);
    }

    // The results are copied out whatever the code is, so a test can also check that a failed
    // request left none.
    oxa::result_t Ask(const std::vector<std::string>& urls, std::vector<dwc::UrlReputationResult>* out,
                      uint32_t timeout_ms = 5000) {
        oxa::vector_t<dwc::UrlReputationItem> items;
        for (const std::string& url : urls) {
            dwc::UrlReputationItem item;
            item.url = oxa::string_t(url.c_str(), url.size());
            items.push_back(std::move(item));
        }
        oxa::vector_t<dwc::UrlReputationResult> results;
        const oxa::result_t rc = urls_->Request(dwc::UrlReputationRequest(), items, timeout_ms, &results);
        out->assign(results.begin(), results.end());
        return rc;
    }
    oxa::result_t Sync(const Bytes& payload, Bytes* answer, int32_t timeout_ms = 5000) {
        oxa::vector_t<uint8_t> response;
        // The payload goes in as a pair of pointers, so zero bytes inside it do not end it.
        const oxa::result_t rc =
            sync_->MakeSyncRequest(oxa::string_t("vex"), payload.data(), payload.data() + payload.size(), timeout_ms,
                                   &response);
        answer->assign(response.begin(), response.end());
        return rc;
    }
    // Picks the emulator's log lines for one service, so the number of lines is the number of
    // requests that really went out to it.
    std::vector<std::string> Exchanges(const std::string& service) const {
        std::vector<std::string> out;
        for (const std::string& line : emulator_.LogLines())
            if (line.find("\"service\": \"" + service + "\"") != std::string::npos)
                out.push_back(line);
        return out;
    }
    // Compares only the start of the line, since the rest of a refusal contains the temporary
    // path.
    bool Traced(int32_t level, const std::string& prefix) const {
        for (const auto& line : tracer_.lines())
            if (line.level == level && line.text.rfind(prefix, 0) == 0)
                return true;
        return false;
    }

    // The default script knows one URL. Its line "2 3600 p" reads as verdict 2, a ttl of 3600 and
    // the phishing flag; URLs not listed come back with no verdict.
    vextest::CloudEmulator emulator_{R"({"urls": {"http://bad.test/x": "2 3600 p"}})"};
    // Must stay above data_: members are initialized in the order of declaration, and data_ is
    // built from this folder's path.
    vextest::TempDir temp_;
    vextest::OxaModule module_;
    DataFolder data_;
    vextest::oxa::RecordingTracer tracer_;
    vextest::oxa::TestServiceLocator locator_;
    oxa::RefPtr<dwc::IDwcClientConfigurator> client_;
    oxa::RefPtr<dwc::IUrlReputationService> urls_;
    oxa::RefPtr<IDwcClientFacade> sync_;
};

TEST_F(Facade, UrlsGoOnePerLineAndTheAnswerFillsTheResults) {
    ConfigureEmulator();
    std::vector<dwc::UrlReputationResult> results;
    // The third URL contains a line break. Sent as it is, it would become two lines of the request
    // and the second would be a URL nobody asked about.
    ASSERT_EQ(Ask({"http://bad.test/x", "http://good.test/", "http://a.test/\r\nInjected"}, &results), 0);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].verdict, dwc::kBad);
    EXPECT_EQ(results[0].ttl, 3600u);
    EXPECT_TRUE(results[0].phishing);
    EXPECT_FALSE(results[0].malware);
    EXPECT_EQ(results[1].verdict, dwc::kNoVerdict);
    // The URL that was not sent still has its place in the results, so the caller can go on
    // matching results to items by index.
    EXPECT_EQ(results[2].verdict, dwc::kNoVerdict);
    const auto sent = Exchanges("url-reputation");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find(R"("items": {"urls": ["http://bad.test/x", "http://good.test/"]})"), std::string::npos)
        << sent[0];
}

TEST_F(Facade, VerdictsInTheCloudCacheAreAnsweredFromIt) {
    oxa::RefPtr<vexsdk::DwcObjectCache> cache(new vexsdk::DwcObjectCache(&locator_, 1 << 20));
    // The facade looks the cache up in the locator on each request, so providing it is enough and
    // nothing has to be configured.
    locator_.Provide(dwc::CacheIface::iid, cache.get());
    ConfigureEmulator();
    std::vector<dwc::UrlReputationResult> results;
    ASSERT_EQ(Ask({"http://bad.test/x"}, &results), 0);
    ASSERT_EQ(Ask({"http://bad.test/x"}, &results), 0);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].verdict, dwc::kBad);
    EXPECT_TRUE(results[0].phishing);
    // Two requests but one exchange: the second was answered from the text that the first had
    // stored.
    EXPECT_EQ(Exchanges("url-reputation").size(), 1u);
    // The cache belongs to this test and ends with it, while the locator lives on in the fixture,
    // so the entry is taken out first.
    locator_.Remove(dwc::CacheIface::iid);
}

TEST_F(Facade, BadAnswersAndSilenceFailTheUrlRequest) {
    ConfigureEmulator();
    // The first two rows reach the facade as successful exchanges and fail in the reader: random
    // bytes, and a line that is well formed up to its unknown flag z. The third fails in the
    // exchange itself.
    const struct {
        const char* action;
        oxa::result_t code;
    } cases[] = {
        {R"({"garbage": 64})", static_cast<oxa::result_t>(0x8000004b)},
        {R"({"answer": "322033363030207a0a"})", static_cast<oxa::result_t>(0x8000004b)},  // "2 3600 z\n"
        {R"({"silence": true})", dwc::kTimedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        ASSERT_TRUE(emulator_.ReplaceScript(std::string(R"({"rules": [{"service": "url-reputation", "action": )") +
                                            c.action + "}]}"));
        std::vector<dwc::UrlReputationResult> results;
        // The limit of 300 ms keeps the silent row short. No cache is provided here, so each row
        // really reaches the emulator.
        EXPECT_EQ(Ask({"http://bad.test/x"}, &results, 300), c.code);
        EXPECT_TRUE(results.empty());
    }
}

TEST_F(Facade, SyncRequestsCarryTheBytesBothWays) {
    ConfigureEmulator();
    // Zero bytes, both line break characters and bytes above 0x7f: a payload that was treated as
    // text at any point would arrive changed.
    const Bytes payload = {0x01, 0x00, 0x00, 0xff, 0x00, 0x0a, 0x0d, 0x80};
    // The rules are used up in order: the first call gets the five bytes, the second the empty
    // answer, and from then on the last rule applies. It announces 1048577 bytes, one more than
    // kAnswerLimit.
    ASSERT_TRUE(emulator_.ReplaceScript(
        R"({"rules": [{"service": "vex", "times": 1, "action": {"answer": "00ff0a0d9a"}},)"
        R"( {"service": "vex", "times": 1, "action": {"empty": true}},)"
        R"( {"service": "vex", "action": {"announce": 1048577}}]})"));
    Bytes answer;
    ASSERT_EQ(Sync(payload, &answer), 0);
    EXPECT_EQ(answer, (Bytes{0x00, 0xff, 0x0a, 0x0d, 0x9a}));
    const auto sent = Exchanges("vex");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find(R"("payload": "010000ff000a0d80")"), std::string::npos) << sent[0];

    // Filled beforehand, so that an empty answer can be told from one that was never written.
    answer = {1};
    EXPECT_EQ(Sync(payload, &answer), 0);
    EXPECT_TRUE(answer.empty());
    // Only failure as such is checked; the code for an oversized answer is covered by the loopback
    // client's own test.
    EXPECT_LT(Sync(payload, &answer), 0);
}

TEST_F(Facade, OnlyLoopbackEndpointsAreAcceptedAndNoneSendsNothing) {
    // An address outside loopback, a loopback address without a port, and a name. localhost is
    // refused as well, since only literal addresses pass.
    for (const std::string endpoint : {"192.0.2.1:443", "127.0.0.1", "localhost:80"}) {
        SCOPED_TRACE(endpoint);
        // Cleared on each turn, so a refusal traced for the previous endpoint cannot satisfy the
        // check.
        tracer_.Clear();
        Configure(&endpoint);
        EXPECT_TRUE(Traced(300, "dwc_facade: endpoint refused in '"));
        Bytes answer;
        EXPECT_EQ(Sync({1, 2}, &answer), static_cast<oxa::result_t>(0x80000063));
    }
    // The last refused endpoint is still in the file, and Configure(nullptr) would leave it there
    // and test the wrong case.
    std::filesystem::remove(temp_.path() / "data" / "dwc_facade.conf");
    Configure(nullptr);
    std::vector<dwc::UrlReputationResult> results;
    // The two services differ without an endpoint: a URL request succeeds with no results, while a
    // sync request fails with kNoEndpoint.
    EXPECT_EQ(Ask({"http://bad.test/x"}, &results), 0);
    EXPECT_TRUE(results.empty());
    Bytes answer;
    EXPECT_EQ(Sync({1}, &answer), static_cast<oxa::result_t>(0x80000063));
    EXPECT_TRUE(Exchanges("url-reputation").empty());
    EXPECT_TRUE(Exchanges("vex").empty());
}

TEST_F(Facade, AConfigurationOfAnotherSizeIsRefused) {
    ConfigureEmulator();
    dwc::DwcClientConfig config;
    // Any size other than kClientConfigSize is refused, before the other fields are looked at.
    config.size = 200;
    EXPECT_EQ(client_->Configure(config), static_cast<oxa::result_t>(0x80000046));
}

TEST_F(Facade, ShutdownAbortsARequestInFlightAndWaitsForIt) {
    ConfigureEmulator();
    ASSERT_TRUE(emulator_.ReplaceScript(R"({"rules": [{"service": "vex", "action": {"silence": true}}]})"));
    auto pending = std::async(std::launch::async, [this] {
        Bytes answer;
        // The limit of 30 seconds is far beyond the one second allowed below, so an early return
        // can only come from the abort.
        return Sync({1, 2, 3}, &answer, 30000);
    });
    // Waits up to 2 seconds, 200 times 10 ms, for the request to show in the emulator's log. A
    // shutdown before that point could find nothing in flight and prove nothing.
    for (int i = 0; i < 200 && Exchanges("vex").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    oxa::RefPtr<oxa::IServiceShutdown> shutdown;
    ASSERT_EQ(client_->QueryInterface(oxa::IServiceShutdown::iid, shutdown.OutVoid()), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(shutdown->Shutdown(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // Shutdown returns once the exchange has been counted out, but the other thread still has to
    // finish its return, so it gets a moment.
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_EQ(pending.get(), static_cast<oxa::result_t>(0x80000051));
}

TEST(UrlAnswer, ReadsExactlyTheLinesAskedFor) {
    // The accepted rows mark the edges: no lines for a count of 0, the largest 32-bit ttl, and a
    // trailing space with no flags after it. The refused ones are each one step off: a line too
    // few or too many, no final line break, verdict 3, a ttl of 4294967296, a repeated or unknown
    // flag, a missing ttl, a double space, and a carriage return.
    const struct {
        const char* text;
        size_t count;
        bool ok;
    } cases[] = {
        {"2 3600 pmx\n1 0\n", 2, true}, {"0 4294967295\n", 1, true}, {"", 0, true},
        {"1 1\n", 2, false},            {"1 1\n1 1\n", 1, false},    {"1 1", 1, false},
        {"3 1\n", 1, false},            {"1 4294967296\n", 1, false}, {"1 1 pp\n", 1, false},
        {"1 1 q\n", 1, false},          {"1 \n", 1, false},          {"1 1 \n", 1, true},
        {"1  1\n", 1, false},           {"1 1\r\n", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<dwc_facade::UrlVerdictLine> lines;
        const std::string text = c.text;
        EXPECT_EQ(dwc_facade::ReadUrlAnswer(reinterpret_cast<const uint8_t*>(text.data()), text.size(), c.count,
                                            &lines),
                  c.ok);
    }
    std::vector<dwc_facade::UrlVerdictLine> lines;
    const std::string text = "2 3600 mx\n";
    ASSERT_TRUE(dwc_facade::ReadUrlAnswer(reinterpret_cast<const uint8_t*>(text.data()), text.size(), 1, &lines));
    // Formatting what was read gives back the same text. The facade's cache depends on this,
    // because it stores the formatted line and reads it again later.
    EXPECT_EQ(dwc_facade::FormatUrlVerdict(lines[0]), text);
    EXPECT_TRUE(lines[0].malware && lines[0].excluded && !lines[0].phishing);
}

}  // namespace
