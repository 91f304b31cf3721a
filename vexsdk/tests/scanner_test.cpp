/*
 * Tests the scanner directly: how the anti-spam verdict, the two anti-phishing engines and the
 * cloud's URL reputation combine, what deadlines and failures do to a scan, and how messages are
 * saved to disk. The fixture scripts the fake engine and the doubles, then MakeScanner builds a
 * scanner that keeps pointers to the fixture's cloud and settings. Settings, scripts and the cloud
 * switch are therefore put in place first, and the outcome is read from the CheckResult, the
 * doubles' records and the trace. A cloud put on hold blocks the pool threads that call it, so it
 * has to be released before the scanner goes away.
 */
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "dwc_engine/dwc_switch.h"
#include "message.h"
#include "oem/helpers/qv_sdk/to_string.h"
#include "oxa/rtl/exceptions.h"
#include "scan_fixture.h"
#include "scanner.h"
#include "sdk/check_result.h"
#include "testing/oxa/counting_allocator.h"
#include "testing/oxa/recording_tracer.h"
#include "testing/oxa/test_locator.h"
#include "testing/sdk/pool_service.h"
#include "testing/vexsdk_engine/scan_doubles.h"

// The cases of a table name only the fields that differ from the plain clean scan.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace sdk_test {
namespace {

using vextest::sdk::ScriptedDeterministicAP;
using vextest::sdk::ScriptedHeuristicAP;
using vextest::sdk::ScriptedUrlReputation;

constexpr char kTimedOutWaiting[] =
    "Timed out waiting for heuristic anti-phishing or url-reputation results; will report CLEAN status";

// A pool service that tells when a task arrives.
class SignallingPool : public vextest::sdk::FakePoolService {
public:
    // Counts after the task has been handed on, so a thread that sees the new count knows the pool
    // already has the task.
    oxa::result_t AddTask(oxa::IRunnable* task, uint64_t value) override {
        const oxa::result_t rc = FakePoolService::AddTask(task, value);
        added.fetch_add(1);
        return rc;
    }
    std::atomic<int> added{0};
};

// Keeps a pool thread busy: its call into the held cloud does not return until the cloud is
// released. The cloud is kept by reference and must outlive the task.
class Blocker : public qv_sdk::ThreadPool::Task {
public:
    Blocker(oxa::IServiceLocator* locator, ScriptedUrlReputation& gate) : Task(locator), gate_(gate) {}

private:
    void Execute() override { gate_.RequestUrlReputation({}); }
    ScriptedUrlReputation& gate_;
};

// The scanner over its own locator (tracer, allocator, the fake pool service) and the fake
// loader's anti-spam engine, with scripted anti-phishing engines and cloud.
class ScannerTest : public ScanTest {
protected:
    void SetUp() override {
        ScanTest::SetUp();
        // The services go in before the switch is built, since the switch is given this locator.
        locator_.Provide(oxa::IAllocator::iid, &allocator_);
        locator_.Provide(oxa::ITracer::iid, &tracer_);
        locator_.Provide(oxa::IObjectFactoryRegistry::iid, &registry_);
        switch_ = oxa::RefPtr<vexsdk::DwcSwitch>(new vexsdk::DwcSwitch(&locator_, true));
        // Zero means no deadline, so a slow machine cannot change a verdict; the deadline tests
        // set 50.
        settings_.timeout_ms = 0;
        Script([](State& s) {
            s.verdict_headers = {"status: not spam", "Method: none", "Rate: 5"};
            s.urls = {"http://a.example/", "http://b.example/"};
        });
    }
    void TearDown() override {
        // A test that stopped early may have left the cloud on hold, and a pool thread blocked in
        // it would outlast the objects it uses.
        cloud_.Release();
        ScanTest::TearDown();
    }

    // Each scanner gets a pool service of its own, which starts once.
    std::unique_ptr<vexsdk::Scanner> MakeScanner(vexsdk::Scanner::Clock clock = {}, bool with_antispam = true) {
        // The old factory is unregistered before its service is destroyed, because it points to
        // that service. For the same reason a scanner from an earlier call must no longer be in
        // use.
        registry_.UnregisterFactory(qv_sdk::kThreadPoolServiceClassId);
        service_ = std::make_unique<SignallingPool>();
        factory_ = std::make_unique<vextest::sdk::FakeFactory>(service_.get());
        registry_.RegisterFactory(qv_sdk::kThreadPoolServiceClassId, factory_.get());
        return std::make_unique<vexsdk::Scanner>(
            &locator_, oxa::RefPtr<vexsdk::DeterministicAPEngine>(deterministic_.get()),
            oxa::RefPtr<vexsdk::HeuristicAPEngine>(heuristic_.get()), with_antispam ? inproc().antispam() : nullptr,
            &cloud_, switch_.get(), &settings_, std::move(clock));
    }
    static vexsdk::ScanMessageInfo Info(const std::string& content = "body") {
        vexsdk::ScanMessageInfo info;
        info.content = content;
        // The digest covers the content alone, not the envelope, and later names the saved file.
        info.md5 = qv_sdk::ComputeMd5Hex(content);
        return info;
    }

    // Members are destroyed in reverse order, so the switch drops its reference while the locator
    // it was built on still exists.
    vextest::oxa::TestServiceLocator locator_;
    vextest::oxa::CountingAllocator allocator_;
    vextest::oxa::RecordingTracer tracer_;
    vextest::sdk::FakeFactoryRegistry registry_;
    std::unique_ptr<SignallingPool> service_;
    std::unique_ptr<vextest::sdk::FakeFactory> factory_;
    oxa::RefPtr<vexsdk::DwcSwitch> switch_;
    vexsdk::EngineSettings settings_;
    oxa::RefPtr<ScriptedDeterministicAP> deterministic_{new ScriptedDeterministicAP};
    oxa::RefPtr<ScriptedHeuristicAP> heuristic_{new ScriptedHeuristicAP};
    ScriptedUrlReputation cloud_;
};

TEST_F(ScannerTest, VerdictsCombine) {
    // The defaults describe a clean scan in which every check finds nothing, so a row shows just
    // what it changes and what follows from that.
    struct Case {
        const char* name;
        int32_t engine_status = 0;
        bool rescan = false;
        bool holding = false;
        bool anti_phishing = true;
        std::string phishing_url;
        bool heuristic = false;
        bool no_urls = false;
        bool cloud_off = false;
        // The three flags are: a verdict exists, phishing, malware. With the first one false the
        // other two are ignored, as the "no verdict" row shows.
        vexsdk::UrlReputationVerdict cloud;
        bool cloud_fails = false;
        // The engine's spam value is 1 but the result's is 2, so engine_status = 1 goes with
        // status = 2.
        uint32_t status = 0;
        std::string method = "none";
        std::vector<std::string> headers = {"status: not spam", "Method: none", "Rate: 5"};
        // False where the scan ends with the engine's verdict and asks neither the anti-phishing
        // engines nor the cloud.
        bool checks_ran = true;
    };
    const std::vector<std::string> spam = {"Status: spam", "Method: url-reputation", "Rate: 100"};
    // Takes the lines by value, so the shared spam lines stay unchanged for the next row.
    const auto with = [](std::vector<std::string> lines, const char* line) {
        lines.emplace_back(line);
        return lines;
    };
    // With anti-phishing off, a cloud verdict of {true, true, false} stays clean, and {true, true,
    // true} is spam for malware alone. With it on, {true, false, false} is still spam, but without
    // a Reason line. The "spam as left" row keeps the scripted "status: not spam" header, because
    // the engine's own headers pass through untouched.
    const Case cases[] = {
        {.name = "spam as left", .engine_status = 1, .status = 2, .checks_ran = false},
        {.name = "held back", .rescan = true, .holding = true, .cloud = {true, true, true}, .checks_ran = false},
        {.name = "rescan without holding", .rescan = true, .cloud = {true, false, true}, .status = 2,
         .method = "url-reputation", .headers = with(spam, "Reason: malware")},
        {.name = "deterministic phishing", .phishing_url = "http://b.example/", .status = 2, .method = "anti-phishing",
         .headers = {"Status: spam", "Method: anti-phishing", "Rate: 100"}},
        {.name = "heuristic phishing", .heuristic = true, .status = 2, .method = "anti-phishing",
         .headers = {"Status: spam", "Method: anti-phishing", "Rate: 100"}},
        {.name = "cloud phishing", .cloud = {true, true, false}, .status = 2, .method = "url-reputation",
         .headers = with(spam, "Reason: phishing")},
        {.name = "cloud both", .cloud = {true, true, true}, .status = 2, .method = "url-reputation",
         .headers = with(spam, "Reason: phishing, malware")},
        {.name = "cloud neither", .cloud = {true, false, false}, .status = 2, .method = "url-reputation",
         .headers = spam},
        {.name = "off, phishing only", .anti_phishing = false, .cloud = {true, true, false}},
        {.name = "off, phishing and malware", .anti_phishing = false, .cloud = {true, true, true}, .status = 2,
         .method = "url-reputation", .headers = with(spam, "Reason: malware")},
        {.name = "off, heuristic phishing", .anti_phishing = false, .heuristic = true},
        {.name = "no verdict", .cloud = {false, true, true}},
        {.name = "no URLs", .no_urls = true, .cloud = {true, true, true}},
        {.name = "cloud off", .cloud_off = true, .cloud = {true, true, true}},
        {.name = "request fails", .cloud = {true, true, true}, .cloud_fails = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings_.options[vexsdk::kAntiPhishingOption] = c.anti_phishing;
        // Without a phishing URL this list holds one empty string, which matches neither URL of
        // the message.
        deterministic_->phishing_urls = {c.phishing_url};
        deterministic_->asked.clear();
        heuristic_->phishing = c.heuristic;
        cloud_.verdict = c.cloud;
        cloud_.fails = c.cloud_fails;
        cloud_.asked.clear();
        // Must come before MakeScanner, which passes the current switch to the scanner.
        switch_ = oxa::RefPtr<vexsdk::DwcSwitch>(new vexsdk::DwcSwitch(&locator_, !c.cloud_off));
        Script([&](State& s) {
            s.verdict_status = c.engine_status;
            s.verdict_rate = c.engine_status == 1 ? 95 : 0;
            s.verdict_quarantine = c.rescan;
            s.urls = c.no_urls ? std::vector<std::string>{} : std::vector<std::string>{"http://a.example/", "http://b.example/"};
        });
        tracer_.Clear();
        auto scanner = MakeScanner();
        vexsdk::CheckResult result;
        bool rescan = false;
        scanner->Scan(Info(), result, rescan, c.holding);
        // The engine's wish for a rescan is reported whether or not the caller holds messages
        // back. Holding only decides if the URL checks are skipped.
        EXPECT_EQ(rescan, c.rescan);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.error, 0u);
        EXPECT_EQ(result.method, c.method);
        // The engine's own rating, 95 or 0, survives while no later check decides; a phishing or
        // cloud verdict replaces it with 100.
        EXPECT_EQ(result.rating, c.method == "none" ? (c.engine_status == 1 ? 95 : 0) : 100);
        EXPECT_EQ(result.service_headers, c.headers);
        EXPECT_EQ(deterministic_->asked.empty(), !c.checks_ran || !c.anti_phishing || c.no_urls);
        // The cloud is asked last and only if no anti-phishing engine has decided. A heuristic hit
        // saves the request only while anti-phishing is on.
        const bool asks_cloud = c.checks_ran && !c.no_urls && !c.cloud_off && c.phishing_url.empty() &&
                                !(c.heuristic && c.anti_phishing);
        EXPECT_EQ(cloud_.calls(), asks_cloud ? 1u : 0u);
        if (asks_cloud) {
            EXPECT_EQ(cloud_.asked.front(), (std::vector<std::string>{"http://a.example/", "http://b.example/"}));
        }
        // A failed cloud request is just traced: the scan above still ended clean with error 0.
        EXPECT_EQ(AnyStartsWith(tracer_.texts(), "Error running url-reputation (dwc/cloud) check: "), c.cloud_fails);
    }
}

TEST_F(ScannerTest, AntiPhishingFailuresFailTheScan) {
    deterministic_->code = static_cast<oxa::result_t>(0x80000046);
    auto scanner = MakeScanner();
    vexsdk::CheckResult result;
    EXPECT_THROW(scanner->Scan(Info(), result), oxa::CheckResultFailedException);
    // Cleared so that the second exception can come from the heuristic engine alone. Unlike a
    // cloud failure, an error in either engine ends the scan.
    deterministic_->code = 0;
    heuristic_->code = static_cast<oxa::result_t>(0x80000040);
    EXPECT_THROW(scanner->Scan(Info(), result), oxa::CheckResultFailedException);
}

TEST_F(ScannerTest, ACloudSlowerThanTheDeadlineLeavesTheMessageClean) {
    settings_.timeout_ms = 50;
    // The held verdict would make the message spam, so a clean status shows that the scan did not
    // wait for it.
    cloud_.verdict = {true, true, true};
    cloud_.Hold();
    auto scanner = MakeScanner();
    vexsdk::CheckResult result;
    scanner->Scan(Info(), result);
    EXPECT_EQ(result.status, 0u);
    EXPECT_TRUE(Contains(tracer_.texts(), kTimedOutWaiting));
    // The scanner is destroyed at the end of this body, before TearDown runs, so the blocked
    // request has to be let go here.
    cloud_.Release();
}

TEST_F(ScannerTest, TheDeadlinePassingDuringTheAntispamCheck) {
    settings_.timeout_ms = 50;
    for (const int32_t engine_status : {1, 0}) {
        SCOPED_TRACE(engine_status);
        Script([&](State& s) { s.verdict_status = engine_status; });
        // The clock jumps a second on every reading after the first.
        int64_t now = 1000000000;
        // Readings run 1010000000, 1020000000 and so on. Two of them are at least a second apart,
        // well beyond the 50 ms allowed, without any real waiting.
        auto scanner = MakeScanner([&] { return now += 10000000; });
        vexsdk::CheckResult result;
        // A spam verdict is final, so it stands although the time is up. A clean one would still
        // need the skipped checks, and the scan throws instead.
        if (engine_status == 1) {
            scanner->Scan(Info(), result);
            EXPECT_EQ(result.status, 2u);
            continue;
        }
        try {
            scanner->Scan(Info(), result);
            ADD_FAILURE() << "no time-out";
        } catch (const oxa::ResultCodeException& e) {
            EXPECT_EQ(qv_sdk::ToApiResultCode(e.code), VEX_E_TIMEOUT);
        }
        EXPECT_TRUE(Contains(tracer_.texts(), "Scan operation is timed out; following checks will be skipped"));
        EXPECT_TRUE(deterministic_->asked.empty());
    }
}

TEST_F(ScannerTest, AUrlRequestDroppedBeforeItRunsEndsAScanWithoutTimeOut) {
    cloud_.verdict = {true, true, true};
    cloud_.Hold();
    auto scanner = MakeScanner();
    // The blockers occupy the pool, so the scan's own URL request stays in the queue behind them.
    for (int i = 0; i < 2; ++i) {
        auto blocker = oxa::RefPtr<Blocker>::Adopt(new Blocker(&locator_, cloud_));
        ASSERT_EQ(service_->AddTask(blocker.get(), 0), 0);
    }
    vexsdk::CheckResult result;
    std::thread scan([&] { scanner->Scan(Info(), result); });
    while (service_->added.load() < 3) std::this_thread::yield();
    // The third task is the scan's request, after the two blockers. Cancelling drops it before it
    // runs, and with no deadline set the scan can end only if the dropped request wakes it.
    ASSERT_EQ(service_->CancelAll(), 0);
    scan.join();
    // The cloud's verdict would have been spam, so the dropped request counts as no verdict.
    EXPECT_EQ(result.status, 0u);
    cloud_.Release();
}

TEST_F(ScannerTest, WithoutTheAntispamEngineEveryScanFails) {
    const fs::path folder = temp_ / "mimes";
    fs::create_directories(folder);
    auto scanner = MakeScanner({}, false);
    scanner->EnableMimeSaving(oxa::u16string_t(folder.u16string().c_str()));
    vexsdk::CheckResult result;
    try {
        scanner->Scan(Info(), result);
        ADD_FAILURE() << "scanned";
    } catch (const oxa::ResultCodeException& e) {
        EXPECT_EQ(qv_sdk::ToApiResultCode(e.code), VEX_E_SERVICE_DISABLED);
    }
    // Saving was enabled, so the empty folder shows that the scan is refused before anything is
    // written.
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(ScannerTest, TheScanUsesTheAntiPhishingEnginesItStartedWith) {
    auto scanner = MakeScanner();
    oxa::RefPtr<ScriptedHeuristicAP> fresh(new ScriptedHeuristicAP);
    fresh->phishing = true;
    // The swap happens before the scan starts, so the scan takes the new pair: the fresh engine is
    // asked once and the one given at construction not at all.
    scanner->ReplaceAntiPhishing(oxa::RefPtr<vexsdk::DeterministicAPEngine>(deterministic_.get()),
                                 oxa::RefPtr<vexsdk::HeuristicAPEngine>(fresh.get()));
    vexsdk::CheckResult result;
    scanner->Scan(Info(), result);
    EXPECT_EQ(result.method, "anti-phishing");
    EXPECT_EQ(fresh->asked, 1);
    EXPECT_EQ(heuristic_->asked, 0);
}

TEST_F(Inproc, ABaseReloadReachesTheScannersAntiPhishingEngines) {
    ASSERT_EQ(VEX_InitializeInprocMode(engine_), VEX_S_OK);
    // One engine of each kind. If the scanner kept the old pair across the reload, the count would
    // be 4.
    ASSERT_EQ(vexsdk::LiveAPEngines(), 2);
    inproc().ReloadBases();
    // The scanner let the old engines go too.
    EXPECT_EQ(vexsdk::LiveAPEngines(), 2);
}

oxa::u16string_t U16(const fs::path& path) {
    return oxa::u16string_t(path.u16string().c_str());
}

TEST_F(ScannerTest, SavedMessagesHoldTheEnvelopeAndTheContent) {
    const fs::path folder = temp_ / "mimes";
    fs::create_directories(folder);
    const uint8_t v4[4] = {192, 0, 2, 1};
    const std::vector<uint8_t> v6 = Address(AF_INET6, "2001:db8::5");
    const struct {
        const char* name;
        int family;
        std::string first_line;
        // Given with and without a trailing slash; both forms must lead to the same file.
        std::string folder;
    } cases[] = {
        {"no address", 0, "IP address: ", folder.string()},
        {"IPv4", 4, "IP address: 192.0.2.1", folder.string() + "/"},
        // As Python's ipaddress writes it.
        {"IPv6", 6, "IP address: 2001:db8::5", folder.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto scanner = MakeScanner();
        scanner->EnableMimeSaving(U16(c.folder));
        vexsdk::ScanMessageInfo info = Info("Subject: x\r\n\r\nbody");
        info.envelope.recipients = {"alice", "bob"};
        if (c.family == 4) info.envelope.SetIp4(v4);
        if (c.family == 6) info.envelope.SetIp6(v6.data());
        // The umask would hide the mode the scanner asks for: with 022, a requested 0660 would
        // show as 0640. It belongs to the whole process, so it is put back right after the scan.
        const mode_t mask = ::umask(0);
        vexsdk::CheckResult result;
        scanner->Scan(info, result);
        ::umask(mask);
        const fs::path file = folder / (info.md5 + ".msg");
        // Every recipient is followed by a comma, the last one too. An empty line then separates
        // the envelope from the content, whose own CRLF line ends are kept.
        EXPECT_EQ(vextest::ReadFile(file), c.first_line +
                                               "\nClient name: \nHELO name: \nMail from: \nRecipients: alice,bob,\n\n"
                                               "Subject: x\r\n\r\nbody");
        struct stat status {};
        ASSERT_EQ(::stat(file.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0660u);
        // All rows have the same content and so the same digest: each scan replaces the previous
        // file and leaves no other file beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    }
}

TEST_F(ScannerTest, AFailedSaveLeavesTheVerdictAlone) {
    Script([](State& s) {
        s.verdict_status = 1;
        s.verdict_rate = 95;
    });
    auto scanner = MakeScanner();
    // This folder is not created, which makes the save fail.
    scanner->EnableMimeSaving(U16(temp_ / "missing"));
    vexsdk::CheckResult result;
    scanner->Scan(Info(), result);
    EXPECT_EQ(result.status, 2u);
    EXPECT_EQ(result.rating, 95);
    const auto lines = tracer_.lines();
    // rfind with position 0 matches only at the start of the line. The failure must be traced
    // once, at level 300, while status and rating stay as the engine gave them.
    const auto failed = std::count_if(lines.begin(), lines.end(), [](const auto& line) {
        return line.level == 300 && line.text.rfind("failed to save mime", 0) == 0;
    });
    EXPECT_EQ(failed, 1);
}

TEST_F(ScannerTest, ScansReadTheMimeSettingsWhileTheyChange) {
    const fs::path folder = temp_ / "mimes";
    fs::create_directories(folder);
    auto scanner = MakeScanner();
    std::atomic<bool> done{false};
    std::thread flipper([&] {
        for (int i = 0; !done.load(); ++i) {
            // The settings go round in steps of four: off, the good folder, off, the missing
            // folder. Scans thus meet successful saves, failing saves and none at all.
            if (i % 2) {
                scanner->EnableMimeSaving(U16(i % 4 == 1 ? folder : temp_ / "missing"));
            } else {
                scanner->DisableMimeSaving();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<std::thread> scans;
    for (int t = 0; t < 4; ++t) {
        scans.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                vexsdk::CheckResult result;
                // The numbers run 0 to 24, 100 to 124 and so on, so no two scans share a digest
                // and thus a file name.
                scanner->Scan(Info("message " + std::to_string(t * 100 + i)), result);
                EXPECT_EQ(result.status, 0u);
            }
        });
    }
    for (std::thread& scan : scans) scan.join();
    // Set only after the scans have joined, so the settings keep changing for as long as any scan
    // runs.
    done = true;
    flipper.join();
}

TEST(CheckResult, SetSpamReplacesTheVerdictLines) {
    vexsdk::CheckResult result;
    result.SetServiceHeaders({"status: not spam", "X-Other: 1", "Rate: 5", "Rat: 1"});
    result.SetSpam("url-reputation", 100);
    // Names match without regard to case but as a whole: "status" is rewritten, while "Rat" is not
    // taken for "Rate". No Method line is added, because only lines already present are replaced.
    EXPECT_EQ(result.service_headers, (std::vector<std::string>{"Status: spam", "X-Other: 1", "Rate: 100", "Rat: 1"}));
    // The pointers must follow the replaced strings, not the ones set before.
    EXPECT_STREQ(result.header_pointers()[2], "Rate: 100");
    EXPECT_EQ(result.status, 2u);
    EXPECT_EQ(result.method, "url-reputation");

    vexsdk::CheckResult bare;
    bare.SetSpam("anti-phishing", 100);
    // With no header lines to replace, a spam verdict does not create any.
    EXPECT_TRUE(bare.service_headers.empty());
}

}  // namespace
}  // namespace sdk_test
