#include <gtest/gtest.h>

#include <sstream>

#include "Statistics.h"
#include "VexHelper.h"
#include "scan_service_support.h"

namespace {

using namespace scantest;
namespace fake = vextest::fakesdk;

// The filter over the scan service and the stand-in SDK, on string streams, counting into the
// harness folder's stats/ at a fixed time.
struct FilterRig {
    // The helper keeps working with the streams, service, config and statistics, so all of these
    // are built before it, and the statistics parameters are registered before the helper gets
    // them. The fixed time 1700000000 lies in the hour that starts at 472222 * 3600 = 1699999200,
    // which is the first field of the counter file.
    explicit FilterRig(Values values, std::string input = "")
        : harness(std::move(values)), in(std::move(input)) {
        statistics = std::make_unique<Statistics>(harness.pool.get_executor(), harness.dir.path(),
                                                  [] { return int64_t{1700000000}; });
        RegisterStatisticsParams(*statistics);
        helper = std::make_unique<VexHelper>(in, out, *harness.service, harness.config, *statistics);
    }
    ~FilterRig() { finish(); }

    // Waits for every scan, so that all replies are written.
    void finish() {
        // A test may finish early to read the output, and the destructor then comes here again;
        // the flag keeps the service from being shut down twice.
        if (!harness.shutDown) {
            harness.shutdown();
        }
    }
    std::vector<std::string> replies() {
        std::vector<std::string> lines;
        std::istringstream text(out.str());
        for (std::string line; std::getline(text, line);) {
            // Log lines share the output stream and start with "* ", so dropping them leaves the
            // protocol replies in the order they were written.
            if (line.rfind("* ", 0) != 0) {
                lines.push_back(line);
            }
        }
        return lines;
    }
    bool logged(std::string_view text) { return out.str().find(text) != std::string::npos; }
    std::string counts() { return vextest::ReadFile(harness.dir / "stats/current_hour.dat"); }

    // Destruction runs from the last member to the first: the helper goes before the statistics,
    // the streams and the harness with its service and pool, so it does not outlive what it was
    // built on.
    ServiceHarness harness;
    std::istringstream in;
    std::ostringstream out;
    std::unique_ptr<Statistics> statistics;
    std::unique_ptr<VexHelper> helper;
};

// A backslash and the letter e, as two plain characters, stand between headers, which lets several
// headers travel in one reply line. The rating 95 gives the four marks.
constexpr const char* kSpamHeaders = "X-Junk-Score: 95 [XXXX]\\eX-VEX-Status: VEX_STATUS_SPAM\\eX-VEX-Method: m";

// Just the policy words REJECT and Error change the reply to a timeout. An unset, empty or unknown
// policy lets the message pass with an error header, and an empty header name falls back to
// X-VEX-Error.
TEST(VexHelperReplies, ScanOutcomeAndFailurePolicyGiveTheReply) {
    fake::ScanOutcome spam;
    spam.status = VEX_STATUS_SPAM;
    spam.rating = 95;
    spam.method = "m";
    fake::ScanOutcome timeout;
    timeout.error = VEX_E_TIMEOUT;
    const struct {
        Values values;
        fake::ScanOutcome outcome;
        std::string reply;
    } cases[] = {
        {{}, spam, std::string("ADDHEADER \"") + kSpamHeaders + "\" OK"},
        {{{"main.failure_policy", "REJECT"}}, timeout, "REJECTED VEX_E_TIMEOUT"},
        {{{"main.failure_policy", "Error"}}, timeout, "ERROR VEX_E_TIMEOUT"},
        {{}, timeout, "ADDHEADER \"X-VEX-Error: VEX_E_TIMEOUT\" OK"},
        {{{"main.failure_policy", ""}}, timeout, "ADDHEADER \"X-VEX-Error: VEX_E_TIMEOUT\" OK"},
        {{{"main.failure_policy", "drop"}}, timeout, "ADDHEADER \"X-VEX-Error: VEX_E_TIMEOUT\" OK"},
        {{{"main.error_header", ""}}, timeout, "ADDHEADER \"X-VEX-Error: VEX_E_TIMEOUT\" OK"},
        {{{"main.error_header", "X-Scan-Failed"}}, timeout, "ADDHEADER \"X-Scan-Failed: VEX_E_TIMEOUT\" OK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // Declared before the rig and so destroyed after it: the queue file still exists while the
        // rig's destructor waits for scans.
        vextest::TempDir queue;
        FilterRig rig(c.values, "1 FILE " + queue.Write("q", "S SMTP [192.0.2.1]\n\nbody\n").string() + "\n");
        ASSERT_TRUE(rig.helper->init());
        fake::SetScanOutcome(c.outcome);
        rig.helper->run();
        rig.finish();
        EXPECT_EQ(rig.replies(), std::vector<std::string>{"1 " + c.reply});
    }
}

// The scan starts under the default policy, which would add a header, and the policy changes while
// the scan is held. A REJECTED reply therefore shows that the policy is read when the result
// arrives, not when the request does.
TEST(VexHelperReplies, PolicyInForceWhenTheResultArrivesDecides) {
    vextest::TempDir queue;
    FilterRig rig(Values{}, "1 FILE " + queue.Write("q", "\nbody\n").string() + "\n");
    ASSERT_TRUE(rig.helper->init());
    fake::ScanOutcome timeout;
    timeout.error = VEX_E_TIMEOUT;
    fake::SetScanOutcome(timeout);
    fake::HoldScans(true);
    rig.helper->run();
    // Without this wait the policy could change before the scan had reached the SDK, and the test
    // would no longer prove the order it is about.
    ASSERT_TRUE(fake::WaitForHeldScans(1, 10s));
    rig.harness.config.change({{"main.failure_policy", "reject"}});
    fake::ReleaseScans();
    rig.finish();
    EXPECT_EQ(rig.replies(), std::vector<std::string>{"1 REJECTED VEX_E_TIMEOUT"});
}

// Calls file() directly, so the result comes to a callback instead of the output stream.
TEST(VexHelperReplies, RefusalDuringReinitialisationIsAnsweredInsideTheCall) {
    vextest::TempDir queue;
    const auto path = queue.Write("q", "\nbody\n");
    FilterRig rig(Values{});
    ASSERT_TRUE(rig.helper->init());
    fake::HoldScans(true);
    std::vector<std::string> answered;
    rig.helper->file(path.string(), [](const brthelper::FilterResult&) {});
    ASSERT_TRUE(fake::WaitForHeldScans(1, 10s));
    // A switch the SDK takes only at creation: the new engine waits for the held scan.
    rig.harness.config.change({{"as.use_cloud", "false"}});
    // A plain bool is enough, because the callback has to run before file() returns; it is checked
    // while the first scan is still held.
    bool refused = false;
    rig.helper->file(path.string(), [&](const brthelper::FilterResult& result) {
        const auto* rejected = std::get_if<brthelper::BRTFilter::Rejected>(&result);
        refused = rejected != nullptr && rejected->message == "Initializing";
    });
    EXPECT_TRUE(refused);
    fake::ReleaseScans();
    rig.finish();
    // The released scan adds one to the first counter and the refusal adds one to the last.
    EXPECT_EQ(rig.counts(), "1699999200;1;0;0;0;0;0;0;1");
}

// The file is refused before its path matters, so /nowhere need not exist. The statistics settings
// are applied by hand because init, which the other tests go through, is not called here.
TEST(VexHelperReplies, FileBeforeInitIsRefusedAndCounted) {
    FilterRig rig(Values{}, "7 FILE /nowhere\n");
    rig.helper->applyStatisticsSettings(rig.harness.config);
    rig.helper->run();
    EXPECT_EQ(rig.replies(), std::vector<std::string>{"7 REJECTED Antispam helper is not yet initialized"});
    EXPECT_EQ(rig.counts(), "1699999200;0;0;0;0;0;0;0;1");
}

// A scan service that answers every message with one scripted result at once.
class ScriptedService : public AntiSpamAPI {
public:
    void write(int, std::string_view) override {}
    bool init(LogSink) override { return true; }
    // Calls back on the caller's thread before returning and does not open the path, so /q in the
    // test below need not exist.
    void scanFile(const std::filesystem::path&, ScanCallback callback) override { callback(next); }
    void scanData(const std::vector<uint8_t>&, ScanCallback callback) override { callback(next); }
    void updateDatabase(UpdateCallback callback) override { callback(true); }
    std::string versionInfo() override { return "scripted"; }
    void shutdown() override {}

    ScanResult next = Status{};
};

// The number of marks picks the counter: two and three marks share the third one, and seven marks
// match none. Errors go to the seventh counter and busy results to the eighth.
TEST(VexHelperCounts, EachOutcomeCountsItsClass) {
    const struct {
        ScanResult result;
        std::string counts;  // after the hour start
    } cases[] = {
        {AntiSpamAPI::Status{"h", ""}, "1;0;0;0;0;0;0;0"},
        {AntiSpamAPI::Status{"h", "X"}, "0;1;0;0;0;0;0;0"},
        {AntiSpamAPI::Status{"h", "XX"}, "0;0;1;0;0;0;0;0"},
        {AntiSpamAPI::Status{"h", "XXX"}, "0;0;1;0;0;0;0;0"},
        {AntiSpamAPI::Status{"h", "XXXX"}, "0;0;0;1;0;0;0;0"},
        {AntiSpamAPI::Status{"h", "XXXXX"}, "0;0;0;0;1;0;0;0"},
        {AntiSpamAPI::Status{"h", "XXXXXX"}, "0;0;0;0;0;1;0;0"},
        {AntiSpamAPI::Status{"h", "XXXXXXX"}, "0;0;0;0;0;0;0;0"},
        {AntiSpamAPI::Error{"e"}, "0;0;0;0;0;0;1;0"},
        {AntiSpamAPI::Busy{"b"}, "0;0;0;0;0;0;0;1"},
    };
    // The second pass switches statistics off: the reply must still come, but no counter file may
    // appear.
    for (const bool enabled : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.counts);
            vextest::TempDir dir;
            boost::asio::thread_pool pool(1);
            ScriptedService service;
            service.next = c.result;
            MapConfig config({{"stats.enabled", enabled ? "true" : "false"}});
            Statistics statistics(pool.get_executor(), dir.path(), [] { return int64_t{1700000000}; });
            RegisterStatisticsParams(statistics);
            std::istringstream in("1 FILE /q\n");
            std::ostringstream out;
            VexHelper helper(in, out, service, config, statistics);
            ASSERT_TRUE(helper.init());
            helper.run();
            // The line break in front means that the reply begins a line of its own and is not the
            // first output.
            EXPECT_NE(out.str().find("\n1 "), std::string::npos) << out.str();
            const auto saved = dir / "stats/current_hour.dat";
            if (enabled) {
                EXPECT_EQ(vextest::ReadFile(saved), "1699999200;" + c.counts);
            } else {
                EXPECT_FALSE(std::filesystem::exists(saved));
            }
        }
    }
}

// Letter case does not matter, as Warning and TRACE show, but warn is not a known word and falls
// back to info just as an empty value does.
TEST(VexHelperSettings, LogLevelWordsAndSecondInit) {
    const struct {
        const char* value;
        int level;
    } levels[] = {{"Warning", brthelper::Logger::warning}, {"warn", brthelper::Logger::info},
                  {"TRACE", brthelper::Logger::trace}, {"", brthelper::Logger::info}};
    for (const auto& c : levels) {
        EXPECT_EQ(LoadHelperSettings(MapConfig({{"debug.log_level", c.value}})).logLevel, c.level) << c.value;
    }

    FilterRig rig(Values{{"debug.log_level", "trace"}});
    ASSERT_TRUE(rig.helper->init());
    // A repeated init reports success and leaves a warning in the log.
    EXPECT_TRUE(rig.helper->init());
    EXPECT_TRUE(rig.logged("* WARNING: Initialization skipped (already initialized)\n"));
    rig.harness.config.change({{"debug.log_level", "trace"}});
    const std::string text = rig.out.str();
    // One config change must be logged once. Had the second init subscribed to the config again,
    // the text would appear twice.
    std::size_t changes = 0;
    for (auto at = text.find("Config changed"); at != std::string::npos; at = text.find("Config changed", at + 1)) {
        ++changes;
    }
    EXPECT_EQ(changes, 1u);
}

}  // namespace
