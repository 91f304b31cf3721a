// The cloud engine over the shipped cloud-client facade and IP reputation module, against the
// cloud emulator; runs where the network module's stand-in and the dist folder come first on
// LD_LIBRARY_PATH (the recording facade not at all).

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "api/engine_table.h"
#include "inproc_engine.h"
#include "sdk_fixture.h"
#include "testing/cloud/cloud_emulator.h"
#include "testing/vexsdk_engine/doubles.h"

namespace sdk_test {
namespace {

// Judges by the text of LD_LIBRARY_PATH alone. An unset variable reads as empty and gives false,
// so the tests are skipped and do not run against the wrong libraries.
bool OverDist() {
    const char* path = std::getenv("LD_LIBRARY_PATH");
    const std::string text = path ? path : "";
    return text.find("recording_facade") == std::string::npos && text.find("netweave") != std::string::npos;
}

class DistCloud : public SdkTest {
protected:
    // GTEST_SKIP returns from SetUp, so no engine is created and the test body does not run.
    void SetUp() override {
        if (!OverDist())
            GTEST_SKIP() << "the recording facade comes first";
        std::filesystem::create_directories(std::filesystem::path(bases()) / "data");
        // The temporary stream is closed at the end of the statement, so the file with the
        // endpoint is complete before the engine is created.
        std::ofstream(std::filesystem::path(bases()) / "data" / "dwc_facade.conf")
            << "endpoint=" << emulator_.endpoint() << "\n";
        Create();
        ASSERT_EQ(VEX_DisableOption(engine_, 14), VEX_S_OK);
        ASSERT_EQ(VEX_SetTimeout(engine_, 2000), VEX_S_OK);
    }
    vexsdk::LocalInprocEngine& inproc() const {
        return dynamic_cast<vexsdk::LocalInprocEngine&>(vexsdk::EngineTable::Instance().Get(engine_).GetInprocEngine());
    }
    // Counts URL requests by the emulator's log, which shows whether a request left the process or
    // was answered locally.
    size_t UrlExchanges() const {
        size_t n = 0;
        for (const std::string& line : emulator_.LogLines())
            n += line.find("\"service\": \"url-reputation\"") != std::string::npos;
        return n;
    }

    // A member, so the emulator is already running when SetUp asks for its endpoint.
    vextest::CloudEmulator emulator_{
        R"({"urls": {"http://phish.test/login": "2 3600 p", "http://ok.test/": "1 3600", "http://bad.test/x": "2 60 m"},)"
        R"( "reputation": {"203.0.113.66": {"verdict": 3}}})"};
    vextest::sdk::ScopedRecordingUpdater updater_;
};

TEST_F(DistCloud, UrlVerdictsComeFromTheEmulatorAndThenFromTheCache) {
    ASSERT_EQ(VEX_SetCloudCacheSize(engine_, 1024), VEX_S_OK);
    ASSERT_EQ(VEX_InitializeInprocMode(engine_), VEX_S_OK);
    vexsdk::DwcEngine& dwc = *inproc().dwc();
    const std::vector<std::string> urls = {std::string("http://phish.test/login"), std::string("http://ok.test/")};
    // The second round must give the same verdict without a new exchange. Both URLs travel in one
    // request, so the total stays at 1.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto verdict = dwc.RequestUrlReputation(urls);
        EXPECT_TRUE(verdict.found);
        EXPECT_TRUE(verdict.phishing);
        EXPECT_FALSE(verdict.malware);
    }
    EXPECT_EQ(UrlExchanges(), 1u);
    EXPECT_EQ(inproc().ip_reputation()->Query("203.0.113.66"), vexsdk::kIpVerdictSpam);
}

TEST_F(DistCloud, GarbageFailsTheRequestAndSilenceAnswersClean) {
    ASSERT_EQ(VEX_InitializeInprocMode(engine_), VEX_S_OK);
    vexsdk::DwcEngine& dwc = *inproc().dwc();
    // The first rule applies once and spoils one reply; after that the silent rule takes over.
    ASSERT_TRUE(emulator_.ReplaceScript(
        R"({"rules": [{"service": "url-reputation", "times": 1, "action": {"garbage": 40}},)"
        R"( {"service": "url-reputation", "action": {"silence": true}}]})"));
    EXPECT_THROW(dwc.RequestUrlReputation({std::string("http://bad.test/x")}), oxa::ResultCodeException);
    const size_t mark = Mark();
    // No cache size is set, so the repeated URL is sent again. Without a reply it times out after
    // the 2000 ms from SetUp, and the URL comes back as not found although the emulator was set up
    // with a bad verdict.
    const auto verdict = dwc.RequestUrlReputation({std::string("http://bad.test/x")});
    EXPECT_FALSE(verdict.found);
    EXPECT_EQ(LevelOf("Timed out while sending request to url reputation service (dwc); will report 'clean' result",
                      mark),
              "WRN");
}

TEST_F(DistCloud, DestroyingTheEngineDuringAHeldRequestReturnsWithinASecond) {
    // Far longer than the one-second limit checked below, so only the shutdown can end the request
    // in time.
    ASSERT_EQ(VEX_SetTimeout(engine_, 20000), VEX_S_OK);
    ASSERT_EQ(VEX_InitializeInprocMode(engine_), VEX_S_OK);
    ASSERT_TRUE(emulator_.ReplaceScript(R"({"rules": [{"service": "url-reputation", "action": {"silence": true}}]})"));
    // Fetched before the thread starts; the thread is joined before the fixture tears the engine
    // down, so the pointer stays valid.
    vexsdk::DwcEngine* dwc = inproc().dwc();
    // The aborted exchange fails the request, as any failure of the transport does.
    std::thread scan([dwc] {
        EXPECT_THROW(dwc->RequestUrlReputation({std::string("http://bad.test/x")}), oxa::ResultCodeException);
    });
    // Waits up to 200 x 10 ms, two seconds, for the request to show in the emulator's log, so that
    // the shutdown meets a request in flight.
    for (int i = 0; i < 200 && UrlExchanges() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // What the in-process engine's teardown does to the cloud engine, with the scan still inside.
    const auto start = std::chrono::steady_clock::now();
    dwc->Shutdown();
    scan.join();
    // The measured time covers both the shutdown and the return of the scanning thread.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
}  // namespace sdk_test
