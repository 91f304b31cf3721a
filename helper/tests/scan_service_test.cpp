// The scan service over the stand-in SDK: start-up, queue files, results, re-initialisation,
// the scan pool, base updates and events.

#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <thread>

#include "ScanEnvelope.h"
#include "scan_service_support.h"

namespace {

namespace fake = vextest::fakesdk;
using namespace scantest;
using brthelper::Logger;

std::vector<std::string> StartCalls() { return CallsOf(kStartCalls); }

// The create call names the work and bases folders inside the program folder, so the expected text
// differs with each harness.
std::string Work(const ServiceHarness& h) { return "VEX_CreateEngine(1, \"" + (h.dir / "work").string() + "\", \"" + (h.dir / "bases").string() + "\")"; }

// Compares the complete list of start calls, so an extra, missing or misplaced call fails the row.
TEST(ScanServiceStart, CallsTheSdkInItsOneOrder) {
    struct Row {
        std::map<std::string, std::string> values;
        std::vector<std::string> middle;  // between VEX_SetTimeout and VEX_InitializeInprocMode
        std::string autoUpdate;
    };
    // Option 13 is disabled in each row, and the switches turned off add 2, 5 and 6 after it. The
    // words false, no and off all count as off, a period of 450.5s is cut to 450, and a proxy
    // without credentials passes NULL for them.
    const std::vector<Row> rows = {
        {{}, {"VEX_DisableOption(13)"}, "VEX_AutoUpdate(300, NULL, 1)"},
        {{{"as.proxy_host", "proxy.local"}, {"as.proxy_port", "3128"}},
         {"VEX_SetProxySettings(\"proxy.local\", 3128, NULL, NULL, 1)", "VEX_DisableOption(13)"},
         "VEX_AutoUpdate(300, NULL, 1)"},
        {{{"as.use_dns_heuristic", "false"}, {"as.use_ip_reputation", "no"}, {"as.use_cloud", "off"},
          {"as.update_period", "450.5s"}, {"as.update_path", "/srv/updates"}},
         {"VEX_DisableOption(13)", "VEX_DisableOption(2)", "VEX_DisableOption(5)", "VEX_DisableOption(6)"},
         "VEX_AutoUpdate(450, \"/srv/updates\", 1)"},
        {{{"as.custom_update_only", "true"}}, {"VEX_DisableOption(13)"}, "VEX_AutoUpdate(300, NULL, 0)"},
    };
    for (const auto& row : rows) {
        ServiceHarness h(row.values);
        ASSERT_TRUE(h.init());
        std::vector<std::string> expected = {Work(h), "VEX_SetEventCallback", "VEX_SetTimeout(30000)"};
        expected.insert(expected.end(), row.middle.begin(), row.middle.end());
        expected.push_back("VEX_InitializeInprocMode");
        expected.push_back(row.autoUpdate);
        EXPECT_EQ(StartCalls(), expected);
        EXPECT_TRUE(h.log.find("Scan thread pool created: threads=6").has_value());
        // With custom updates demanded but no path given, setting the update period fails. That is
        // logged as an error, yet init has still returned true. The log search gives the level of
        // a matching line, or nothing if there is none, so one comparison covers presence and
        // severity.
        const bool customOnly = row.values.count("as.custom_update_only") != 0;
        EXPECT_EQ(h.log.find("Set auto update period failed VEX_E_BAD_PARAMETER"),
                  customOnly ? std::optional<int>(Logger::error) : std::nullopt);
    }
}

TEST(ScanServiceStart, FailuresOfTheEngine) {
    {
        ServiceHarness h;
        fake::SetResult("VEX_CreateEngine", VEX_E_IO);
        EXPECT_FALSE(h.init());
        EXPECT_EQ(h.log.find("SDK engine creation failed VEX_E_IO"), Logger::fatal);
        EXPECT_EQ(h.log.find("SDK initialization failed"), Logger::fatal);
    }
    {
        ServiceHarness h({{"monitoring.type", "both"}});
        fake::SetResult("VEX_InitializeInprocMode", VEX_E_BASES_CORRUPTED);
        EXPECT_FALSE(h.init());
        EXPECT_EQ(h.log.find("SDK initialize failed VEX_E_BASES_CORRUPTED"), Logger::fatal);
        EXPECT_EQ(h.log.find("SDK initialization failed"), Logger::fatal);
        // A failed start must stop before the scan pool is created.
        EXPECT_FALSE(h.log.find("Scan thread pool created").has_value());
        // Shutdown has to work after a failed init too. The heartbeat file must be missing
        // although the config asks for it, which shows that monitoring was not started.
        h.shutdown();
        EXPECT_FALSE(std::filesystem::exists(h.dir / "heartbeat.json"));
    }
}

TEST(ScanServiceStart, UnwritableProgramFolderFailsInitAndLaterChangesKeepTheSettings) {
    {
        ServiceHarness h;
        // A plain file stands where the program folder should be, so no folder can be created
        // below it.
        const auto file = h.dir.Write("plain", "x");
        h.setExecutable((file / "BRT-VEX").string());
        EXPECT_THROW(h.init(), std::runtime_error);
        // Init has thrown, so the flag is set by hand to keep the destructor from calling
        // shutdown.
        h.shutDown = true;
    }
    ServiceHarness h({{"as.threads_count", "2"}});
    ASSERT_TRUE(h.init());
    const auto file = h.dir.Write("plain", "x");
    h.setExecutable((file / "BRT-VEX").string());
    // The exception comes out of change() itself, so the service handles a config change on the
    // thread that makes it.
    EXPECT_THROW(h.config.change({{"as.threads_count", "5"}}), std::runtime_error);
    // Two idle threads, not five: the failed change has left the earlier settings in force.
    EXPECT_NE(h.service->buildStatusJson(1).find("\"idle\":2"), std::string::npos);
}

// The expected number is the offset just after the first empty line. In "S x\n\nbody" the two
// breaks are at 3 and 4, so the message starts at 5. Bare carriage returns and mixed breaks count
// as well. Without an empty line the result is the size of the input, 8 for "S x\nbody", and a
// single break at the very start is not an empty line, so "\nX" gives 2.
TEST(QueueFiles, FindMessageStart) {
    const std::vector<std::pair<std::string, std::size_t>> rows = {
        {"S x\n\nbody", 5},   {"S x\r\n\r\nbody", 7}, {"S x\r\rbody", 5}, {"S x\n\rbody", 5},
        {"S x\nbody", 8},     {"S x\n\n", 5},         {"\n\nX", 2},       {"\nX", 2},
        {"", 0},              {"S x\rY\n\nb", 7},
    };
    for (const auto& [bytes, start] : rows) {
        EXPECT_EQ(FindMessageStart(bytes), start) << testing::PrintToString(bytes);
    }
}

// What one scan left behind: the SDK calls that built the message, the result as text and the log
// lines.
struct ScanRun {
    std::vector<std::string> calls;
    std::string result;
    std::vector<std::string> log;
};

// Runs one queue file through a service of its own, so the message number in its log lines is 1
// each time. The recorded calls are cleared after init, which leaves those of the scan.
ScanRun ScanQueueFile(std::string_view content) {
    ServiceHarness h;
    EXPECT_TRUE(h.init());
    fake::ClearCalls();
    ResultBox box;
    h.service->scanFile(h.queueFile("q1", content), box.callback());
    EXPECT_TRUE(box.waitFor(1));
    // Live messages and results are counted after the shutdown, when no scan task can still be
    // holding one.
    h.shutdown();
    EXPECT_EQ(fake::LiveMessages(), 0u);
    EXPECT_EQ(fake::LiveResults(), 0u);
    return {CallsOf({"VEX_PrepareMessage", "VEX_MessageSetIp4Address", "VEX_MessageSetIp6Address",
                     "VEX_MessageSetHeloName", "VEX_MessageSetMailFrom", "VEX_MessageAddRecipient"}),
            Describe(box.results().at(0)), h.log.texts()};
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(QueueFiles, EnvelopeReachesTheMessage) {
    const std::vector<std::string> full = {
        "VEX_PrepareMessage(\"Subject: x\n\nbody\n\")", "VEX_MessageSetIp4Address(C0 00 02 07)",
        "VEX_MessageSetHeloName(\"mx1\")", "VEX_MessageSetMailFrom(\"alice\")", "VEX_MessageAddRecipient(\"bob\")",
        "VEX_MessageAddRecipient(\"carol\")"};
    EXPECT_EQ(ScanQueueFile("S SMTP [192.0.2.7]\nA mx1\nP <alice>\nR <bob>\nR <carol>\n\nSubject: x\n\nbody\n").calls,
              full);
    // Carriage returns in the envelope must not leak into the values, so those calls stay the
    // same; the message text keeps its own line breaks, so the first entry alone differs.
    auto crlf = full;
    crlf[0] = "VEX_PrepareMessage(\"Subject: x\r\n\r\nbody\r\n\")";
    EXPECT_EQ(ScanQueueFile("S SMTP [192.0.2.7]\r\nA mx1\r\nP <alice>\r\nR <bob>\r\nR <carol>\r\n\r\n"
                            "Subject: x\r\n\r\nbody\r\n")
                  .calls,
              crlf);

    struct Row {
        std::string envelope;
        std::vector<std::string> calls;  // after VEX_PrepareMessage
    };
    // Without SMTP in the envelope, or without brackets around the address, nothing of the
    // envelope is passed on. In the second row the word in the A line is enough. A bracketed text
    // that is no address costs just the address call, an empty sender is left out, and of two
    // recipients on one R line the first is taken.
    const std::vector<Row> rows = {
        {"S LOCAL [192.0.2.7]\nA mx1\nP <alice>\n", {}},
        {"S LOCAL [192.0.2.7]\nA SMTP.example\n", {"VEX_MessageSetIp4Address(C0 00 02 07)", "VEX_MessageSetHeloName(\"SMTP.example\")"}},
        {"S SMTP 192.0.2.7\nA mx1\nP <alice>\n", {}},
        {"S SMTP [2001:db8::1]\n", {"VEX_MessageSetIp6Address(20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01)"}},
        {"S SMTP [not-an-address]\nA mx1\nP <alice>\nR <bob>\n",
         {"VEX_MessageSetHeloName(\"mx1\")", "VEX_MessageSetMailFrom(\"alice\")", "VEX_MessageAddRecipient(\"bob\")"}},
        {"S SMTP [192.0.2.7]\nA mx1\nP <>\nR <bob> <carol>\n",
         {"VEX_MessageSetIp4Address(C0 00 02 07)", "VEX_MessageSetHeloName(\"mx1\")", "VEX_MessageAddRecipient(\"bob\")"}},
    };
    for (const auto& row : rows) {
        // The added line break completes the empty line that separates the envelope from the
        // message.
        const ScanRun run = ScanQueueFile(row.envelope + "\nSubject: y\n");
        std::vector<std::string> expected = {"VEX_PrepareMessage(\"Subject: y\n\")"};
        expected.insert(expected.end(), row.calls.begin(), row.calls.end());
        EXPECT_EQ(run.calls, expected) << row.envelope;
    }
    const ScanRun local = ScanQueueFile("S LOCAL [192.0.2.7]\n\nSubject: y\n");
    EXPECT_TRUE(Contains(local.log, "Skip checking message 1 reputation. Not SMTP"));
    // A file without an empty line has no envelope, so its whole content is the message.
    EXPECT_EQ(ScanQueueFile("Subject: whole\n").calls, std::vector<std::string>{"VEX_PrepareMessage(\"Subject: whole\n\")"});
}

TEST(QueueFiles, FailuresBecomeTheirResults) {
    {
        ServiceHarness h;
        ASSERT_TRUE(h.init());
        // A refused HELO is logged as an error but does not end the scan: the sender is still set
        // and the result is an ordinary status.
        fake::SetResult("VEX_MessageSetHeloName", VEX_E_ALREADY_STARTED);
        ResultBox box;
        h.service->scanFile(h.queueFile("q", "S SMTP [192.0.2.7]\nA mx1\nP <a>\n\nSubject: x\n"), box.callback());
        ASSERT_TRUE(box.waitFor(1));
        EXPECT_EQ(h.log.find("Can't set HELO for message 1: 22 (VEX_E_ALREADY_STARTED)"), Logger::error);
        EXPECT_EQ(Describe(box.results()[0]).rfind("Status X-Junk-Score: 0 []", 0), 0u);
        EXPECT_FALSE(CallsOf({"VEX_MessageSetMailFrom"}).empty());
    }
    {
        ServiceHarness h;
        ASSERT_TRUE(h.init());
        ResultBox box;
        // An empty file fails inside the SDK when the message is prepared, a missing one before
        // that, when it is opened. Each still has to deliver exactly one result.
        h.service->scanFile(h.queueFile("empty", ""), box.callback());
        const auto missing = h.dir / "missing";
        h.service->scanFile(missing, box.callback());
        ASSERT_TRUE(box.waitFor(2));
        h.shutdown();
        std::vector<std::string> results;
        for (const auto& result : box.results()) {
            results.push_back(Describe(result));
        }
        // The two scans may finish in either order; sorting puts the read failure first, as F
        // comes before V.
        std::sort(results.begin(), results.end());
        EXPECT_EQ(results, (std::vector<std::string>{"Error Failed to read data: Cannot open file: '" + missing.string() + "'",
                                                     "Error VEX_E_BAD_PARAMETER"}));
        EXPECT_EQ(h.log.find("Message preparing failed: rc=6 (VEX_E_BAD_PARAMETER)"), Logger::error);
        EXPECT_EQ(fake::LiveMessages(), 0u);
        EXPECT_EQ(fake::LiveResults(), 0u);
        // A failed scan must leave the active count as well, since a postponed re-initialisation
        // waits for that count to reach zero.
        EXPECT_EQ(h.service->activeTaskCount(), 0u);
    }
}

// Sends a small fixed message through scanData under the given outcome and waits for it, so one
// service can serve many outcomes in turn. The returned text ends with the marks in brackets,
// after the headers.
std::string ResultFor(ServiceHarness& h, const fake::ScanOutcome& outcome) {
    fake::SetScanOutcome(outcome);
    ResultBox box;
    const std::vector<uint8_t> data = {'S', 'u', 'b', 'j', ':', ' ', 'x', '\n'};
    h.service->scanData(data, box.callback());
    EXPECT_TRUE(box.waitFor(1));
    return Describe(box.results().at(0));
}

TEST(ScanResults, HeaderTextAndMarks) {
    ServiceHarness h;
    ASSERT_TRUE(h.init());
    // Neighbouring rows pin the limits: two marks begin at 40, three at 81, four at 91, five at
    // 96, and six belong to 100 alone. A rating of 101 gets no marks.
    const std::vector<std::pair<int32_t, std::string>> marks = {
        {0, ""},     {39, "X"},     {40, "XX"},     {80, "XX"},      {81, "XXX"},    {90, "XXX"},
        {91, "XXXX"}, {95, "XXXX"}, {96, "XXXXX"}, {99, "XXXXX"}, {100, "XXXXXX"}, {101, ""}};
    for (const auto& [rating, expected] : marks) {
        EXPECT_EQ(ResultFor(h, {VEX_STATUS_SPAM, rating, "m", 0}),
                  "Status X-Junk-Score: " + std::to_string(rating) + " [" + expected +
                      "]\\eX-VEX-Status: VEX_STATUS_SPAM\\eX-VEX-Method: m [" + expected + "]");
    }
    // A result without a method still gets its header, with n/a as the value.
    EXPECT_EQ(ResultFor(h, {VEX_STATUS_NOT_SPAM, 0, std::nullopt, 0}),
              "Status X-Junk-Score: 0 []\\eX-VEX-Status: VEX_STATUS_NOT_SPAM\\eX-VEX-Method: n/a []");
    // An error code takes the place of the headers: the result is an Error that carries the code's
    // name.
    EXPECT_EQ(ResultFor(h, {VEX_STATUS_ERROR, 0, "m", VEX_E_TIMEOUT}), "Error VEX_E_TIMEOUT");
    EXPECT_EQ(h.log.find("Scan finished with error 16 (VEX_E_TIMEOUT)"), Logger::error);

    // New header names apply to the next scan of the same running service.
    h.config.change({{"main.score_header", "X-Score"}, {"main.status_header", "X-S"}, {"main.method_header", "X-M"}});
    EXPECT_EQ(ResultFor(h, {VEX_STATUS_SPAM, 95, "m", 0}), "Status X-Score: 95 [XXXX]\\eX-S: VEX_STATUS_SPAM\\eX-M: m [XXXX]");
}

// Two scans held inside the SDK, so that the service counts them as active.
void HoldTwoScans(ServiceHarness& h, ResultBox& box) {
    // The hold is set before the scans are sent, or the first could pass through the SDK unheld.
    // The service needs at least two scan threads, because with one the second scan would not
    // reach the SDK and the wait would fail.
    fake::HoldScans(true);
    h.service->scanFile(h.queueFile("a", "Subject: a\n"), box.callback());
    h.service->scanFile(h.queueFile("b", "Subject: b\n"), box.callback());
    ASSERT_TRUE(fake::WaitForHeldScans(2, 10s));
}

// Follows a change that needs a new engine while two scans are running: it is postponed, new scans
// are refused meanwhile, and the last running scan to finish starts it.
TEST(Reinitialization, WaitsForTheRunningScans) {
    ServiceHarness h({{"as.threads_count", "4"}});
    ASSERT_TRUE(h.init());
    ResultBox box;
    HoldTwoScans(h, box);
    // Drops the calls made by init, so that any start call seen below belongs to the
    // re-initialisation.
    fake::ClearCalls();
    // The thread count is repeated with its old value, so the cloud switch is the setting that
    // really changes.
    h.config.change({{"as.threads_count", "4"}, {"as.use_cloud", "false"}});
    EXPECT_TRUE(h.log.find("SDK reinitialization required").has_value());
    EXPECT_TRUE(h.log.find("SDK reinitialization postponed (updating=0, active=2)").has_value());
    EXPECT_NE(h.service->buildStatusJson(1).find("\"status\":\"initializing\""), std::string::npos);

    bool refusedInside = false;
    // The refusal arrives inside the call, on this thread, which is why a plain bool can be
    // checked right after it.
    h.service->scanFile(h.queueFile("c", "Subject: c\n"), [&](const ScanResult& result) {
        refusedInside = Describe(result) == "Busy Initializing";
    });
    EXPECT_TRUE(refusedInside);
    // The refused scan is not counted as active; if it were, the waiting change would have one
    // more task to wait for.
    EXPECT_EQ(h.service->activeTaskCount(), 2u);
    EXPECT_TRUE(StartCalls().empty());

    fake::ReleaseScans();
    // Init has already logged this line once, so the second one marks the end of the
    // re-initialisation.
    ASSERT_TRUE(h.log.waitFor("SDK initialize internals completed", 2));
    EXPECT_TRUE(h.log.find("Reinitialization after last active task completed").has_value());
    // The old engine is destroyed before the new one is created, and the whole start sequence is
    // repeated. Option 6 is now disabled because the cloud switch is off.
    EXPECT_EQ(StartCalls(), (std::vector<std::string>{"VEX_DestroyEngine", Work(h), "VEX_SetEventCallback",
                                                      "VEX_SetTimeout(30000)", "VEX_DisableOption(13)",
                                                      "VEX_DisableOption(6)", "VEX_InitializeInprocMode",
                                                      "VEX_AutoUpdate(300, NULL, 1)"}));
    ResultBox after;
    h.service->scanFile(h.queueFile("d", "Subject: d\n"), after.callback());
    ASSERT_TRUE(after.waitFor(1));
    EXPECT_EQ(Describe(after.results()[0]).rfind("Status ", 0), 0u);
}

TEST(Reinitialization, StartsAtOnceWhenIdleAndAfterAHeldUpdate) {
    {
        ServiceHarness h;
        ASSERT_TRUE(h.init());
        fake::ClearCalls();
        h.config.change({{"as.use_cloud", "false"}});
        EXPECT_TRUE(h.log.find("SDK reinitialization started").has_value());
        // There is no wait here: with no scan or update running, the new engine is created before
        // change() returns.
        EXPECT_EQ(CallsOf({"VEX_CreateEngine"}).size(), 1u);
    }
    ServiceHarness h;
    ASSERT_TRUE(h.init());
    fake::HoldUpdates(true);
    // Atomic because the update's callback runs on a service thread while the test reads the
    // count.
    std::atomic<int> called{0};
    h.service->updateDatabase([&](bool) { ++called; });
    ASSERT_TRUE(fake::WaitForHeldUpdates(1, 10s));
    fake::ClearCalls();
    h.config.change({{"as.use_cloud", "false"}});
    EXPECT_TRUE(h.log.find("SDK reinitialization postponed (updating=1, active=0)").has_value());
    EXPECT_TRUE(StartCalls().empty());
    fake::ReleaseUpdates();
    ASSERT_TRUE(h.log.waitFor("SDK initialize internals completed", 2));
    // By the time the new engine is ready, the update's caller must have had its answer, and just
    // once.
    EXPECT_EQ(called.load(), 1);
    const auto texts = h.log.texts();
    const auto after = std::find(texts.begin(), texts.end(), "Reinitialization after database update");
    ASSERT_NE(after, texts.end());
    // The update has to be logged as completed before it triggers the re-initialisation, so the
    // order of the two lines is checked, not just their presence.
    EXPECT_LT(std::find(texts.begin(), texts.end(), "SDK database update completed(0 ms)"), after);
}

// A scan and an update are both running when the change comes, and each of them can start the
// postponed re-initialisation when it ends. The test makes the two meet at the last moment and
// expects one new engine.
TEST(Reinitialization, BothTriggersTogetherRunItOnce) {
    std::barrier meeting(2);
    VexServiceSeams seams;
    // The barrier lets nobody through until two threads have arrived, so both triggers reach this
    // point before either can go on. It is declared before the harness and so outlives the service
    // that calls it.
    seams.beforePostponedReinitialization = [&] { meeting.arrive_and_wait(); };
    ServiceHarness h({{"as.threads_count", "2"}}, seams);
    ASSERT_TRUE(h.init());
    ResultBox box;
    fake::HoldScans(true);
    h.service->scanFile(h.queueFile("a", "Subject: a\n"), box.callback());
    ASSERT_TRUE(fake::WaitForHeldScans(1, 10s));
    fake::HoldUpdates(true);
    h.service->updateDatabase([](bool) {});
    ASSERT_TRUE(fake::WaitForHeldUpdates(1, 10s));
    fake::ClearCalls();
    h.config.change({{"as.threads_count", "2"}, {"as.use_cloud", "false"}});
    // The update's trigger waits at the barrier until the last task's trigger joins it.
    fake::ReleaseUpdates();
    // Makes sure the update's trigger has fired before the scan is released, which fixes who
    // arrives first.
    ASSERT_TRUE(h.log.waitFor("Reinitialization after database update"));
    fake::ReleaseScans();
    ASSERT_TRUE(h.log.waitFor("SDK initialize internals completed", 2));
    ASSERT_TRUE(box.waitFor(1));
    h.shutdown();
    EXPECT_TRUE(h.log.find("Reinitialization after last active task completed").has_value());
    // Both triggers were logged, yet a single create call was recorded since the calls were
    // cleared: the second trigger found nothing left to do.
    EXPECT_EQ(CallsOf({"VEX_CreateEngine"}).size(), 1u);
}

// After a failed re-initialisation the service stays in the initializing state and answers scans
// with Busy, until a later change succeeds in building an engine.
TEST(Reinitialization, FailureKeepsRefusingUntilALaterChangeSucceeds) {
    ServiceHarness h;
    ASSERT_TRUE(h.init());
    fake::SetResult("VEX_InitializeInprocMode", VEX_E_IO);
    h.config.change({{"as.use_cloud", "false"}});
    EXPECT_EQ(h.log.find("SDK initialize failed VEX_E_IO"), Logger::fatal);
    EXPECT_NE(h.service->buildStatusJson(1).find("\"status\":\"initializing\""), std::string::npos);
    ResultBox box;
    h.service->scanFile(h.queueFile("a", "Subject: a\n"), box.callback());
    // No wait is needed, as a refusal is delivered before scanFile returns.
    ASSERT_EQ(box.results().size(), 1u);
    EXPECT_EQ(Describe(box.results()[0]), "Busy Initializing");

    fake::SetResult("VEX_InitializeInprocMode", VEX_S_OK);
    h.config.change({{"as.use_cloud", "false"}, {"as.use_ip_reputation", "false"}});
    EXPECT_NE(h.service->buildStatusJson(1).find("\"status\":\"ready\""), std::string::npos);
    h.service->scanFile(h.queueFile("b", "Subject: b\n"), box.callback());
    ASSERT_TRUE(box.waitFor(2));
    EXPECT_EQ(Describe(box.results()[1]).rfind("Status ", 0), 0u);
}

// First shows that a new thread count or scan timeout makes none of the start calls, then resizes
// the pool again and again while scans pour in.
TEST(ScanPool, ResizesWithoutTheSdkAndLosesNoTask) {
    ServiceHarness h({{"as.threads_count", "2"}});
    ASSERT_TRUE(h.init());
    fake::ClearCalls();
    h.config.change({{"as.threads_count", "4"}});
    EXPECT_TRUE(h.log.find("Scan thread pool resized: threads=4").has_value());
    EXPECT_TRUE(h.log.find("SDK settings updated (no reinitialization required)").has_value());
    // Not even VEX_SetTimeout is called for the new scan timeout on the existing engine.
    h.config.change({{"as.threads_count", "4"}, {"as.scan_timeout", "9s"}});
    EXPECT_TRUE(StartCalls().empty());

    // The recorded calls are not looked at from here on, so the thousand scans below need not fill
    // the list.
    fake::SetRecording(false);
    std::atomic<int> calls{0};
    std::thread resizer([&] {
        for (int i = 0; i < 20; ++i) {
            // The count cycles through 1, 2 and 3, so the pool both grows and shrinks while tasks
            // are queued.
            h.config.change({{"as.threads_count", std::to_string(1 + i % 3)}});
        }
    });
    const auto file = h.queueFile("q", "Subject: q\n");
    constexpr int kScans = 1000;
    // One counter for each scan: a total of 1000 alone would not notice one lost task made up for
    // by another that ran twice.
    std::vector<std::atomic<int>> each(kScans);
    for (int i = 0; i < kScans; ++i) {
        h.service->scanFile(file, [&, i](const ScanResult&) {
            ++each[i];
            ++calls;
        });
    }
    // The resizer ends first, so no config change runs alongside the shutdown. The shutdown then
    // waits for the remaining scans, and the counters can be read as final.
    resizer.join();
    h.shutdown();
    EXPECT_EQ(calls.load(), kScans);
    for (int i = 0; i < kScans; ++i) {
        ASSERT_EQ(each[i].load(), 1) << i;
    }
}

TEST(BaseUpdates, OutcomesAndCallbacks) {
    struct Row {
        VexResultCode rc;
        std::string line;
        int level;
        bool success;
    };
    // Finding nothing to update counts as success for the caller. A failed update is logged at
    // debug level with its code, a finished one at trace.
    const std::vector<Row> rows = {
        {VEX_S_OK, "SDK database update completed(1.50 s)", Logger::trace, true},
        {VEX_S_NOTHING_TO_UPDATE, "SDK database update completed. Nothing to update (1.50 s)", Logger::trace, true},
        {VEX_E_UPDATE_FAILED, "SDK database update failed (1.50 s) rc=24 (VEX_E_UPDATE_FAILED)", Logger::debug, false},
    };
    for (const auto& row : rows) {
        ServiceHarness h({{"as.update_path", "/srv/updates"}});
        ASSERT_TRUE(h.init());
        fake::SetResult("VEX_Update", row.rc);
        // Holding the update inside the SDK lets the clock move between its start and its end:
        // 1500 ms are then logged as 1.50 s.
        fake::HoldUpdates(true);
        std::promise<bool> done;
        h.service->updateDatabase([&](bool success) { done.set_value(success); });
        ASSERT_TRUE(fake::WaitForHeldUpdates(1, 10s));
        h.steadyMs += 1500;
        fake::ReleaseUpdates();
        // Blocks until the callback has run. The log is searched right afterwards without waiting,
        // so the completion line must be written before the callback is called.
        EXPECT_EQ(done.get_future().get(), row.success);
        EXPECT_EQ(h.log.find("SDK database update started"), Logger::trace);
        EXPECT_EQ(h.log.find(row.line), row.level);
        EXPECT_EQ(CallsOf({"VEX_Update"}), std::vector<std::string>{"VEX_Update(\"/srv/updates\", 1)"});
    }
}

// The second request comes while the first update is held in the SDK. It starts no update of its
// own; its callback joins the queue and gets the same outcome, in the order of the requests.
TEST(BaseUpdates, RequestsDuringAnUpdateShareIt) {
    ServiceHarness h;
    ASSERT_TRUE(h.init());
    fake::HoldUpdates(true);
    std::mutex mutex;
    std::vector<std::string> order;
    std::promise<void> both;
    h.service->updateDatabase([&](bool success) {
        std::lock_guard lock(mutex);
        order.push_back(std::string("first ") + (success ? "true" : "false"));
    });
    // Makes sure the update is really running, so the second request takes the path that queues
    // its callback.
    ASSERT_TRUE(fake::WaitForHeldUpdates(1, 10s));
    h.service->updateDatabase([&](bool success) {
        std::lock_guard lock(mutex);
        order.push_back(std::string("second ") + (success ? "true" : "false"));
        both.set_value();
    });
    // The count includes the callback of the first request, hence 2.
    EXPECT_EQ(h.log.find("Database update in progress: callback queued (count=2)"), Logger::trace);
    fake::ReleaseUpdates();
    both.get_future().wait();
    EXPECT_EQ(order, (std::vector<std::string>{"first true", "second true"}));
    EXPECT_EQ(CallsOf({"VEX_Update"}).size(), 1u);
}

// Here the second request does not wait for the first to reach the SDK, so it can come before the
// update has begun. It must still share that update and have its callback called.
TEST(BaseUpdates, TwoRequestsWhileIdleStartOneUpdate) {
    ServiceHarness h;
    ASSERT_TRUE(h.init());
    fake::HoldUpdates(true);
    std::promise<void> first;
    std::promise<void> second;
    h.service->updateDatabase([&](bool) { first.set_value(); });
    h.service->updateDatabase([&](bool) { second.set_value(); });
    ASSERT_TRUE(fake::WaitForHeldUpdates(1, 10s));
    fake::ReleaseUpdates();
    first.get_future().wait();
    second.get_future().wait();
    EXPECT_EQ(CallsOf({"VEX_Update"}).size(), 1u);
}

TEST(BaseUpdates, CustomOnlyWithoutAPathFails) {
    ServiceHarness h({{"as.custom_update_only", "true"}});
    ASSERT_TRUE(h.init());
    std::promise<bool> done;
    h.service->updateDatabase([&](bool success) { done.set_value(success); });
    EXPECT_FALSE(done.get_future().get());
    // The call does reach the SDK, with an empty path and 0 as the last argument, and the SDK's
    // refusal is what fails the update. The steady clock has not moved, so the duration is logged
    // as 0 ms.
    EXPECT_EQ(CallsOf({"VEX_Update"}), std::vector<std::string>{"VEX_Update(\"\", 0)"});
    EXPECT_TRUE(h.log.find("SDK database update failed (0 ms) rc=6 (VEX_E_BAD_PARAMETER)").has_value());
}

TEST(SdkEvents, AreLoggedByNameWithTheVersion) {
    // The zone is fixed so that the date is the same on any machine, and a Russian locale is set
    // to show that the month name stays English regardless.
    setenv("TZ", "UTC", 1);
    setenv("LANG", "ru_RU.UTF-8", 1);
    setenv("LC_ALL", "ru_RU.UTF-8", 1);
    tzset();
    ServiceHarness h;
    ASSERT_TRUE(h.init());
    // One hour after midnight UTC on 5 March 2024. A time zone more than an hour west of UTC would
    // show 4 March.
    fake::SetDatabaseDate(1709596800 + 3600);
    EXPECT_EQ(h.service->versionInfo(), "VEX SDK: version: 6.0.0.313; last update: 05 March 2024");

    // The severity sets the level of the event line: error for the first event, debug for the
    // second, whose missing text is shown as n/a. The third event must leave no line at all.
    fake::FireEvent(VEX_EVENT_DATABASES_UPDATE_FAILED, VEX_EVENT_SEVERITY_ERROR, "no route");
    fake::FireEvent(VEX_EVENT_DATABASES_UPDATED, VEX_EVENT_SEVERITY_INFO, nullptr);
    fake::FireEvent(VEX_EVENT_NOTHING_TO_UPDATE, VEX_EVENT_SEVERITY_INFO, "quiet", false);
    std::vector<std::pair<int, std::string>> lines;
    // Keeps the event and version lines with their levels and in log order, so that the comparison
    // below also fails on an extra line or a swapped pair.
    for (const auto& line : h.log.lines()) {
        if (line.text.rfind("Update event", 0) == 0 || line.text.rfind("VEX SDK", 0) == 0) {
            lines.emplace_back(line.level, line.text);
        }
    }
    const std::string version = "VEX SDK: version: 6.0.0.313; last update: 05 March 2024";
    EXPECT_EQ(lines, (std::vector<std::pair<int, std::string>>{
                         {Logger::error, "Update event received VEX_EVENT_DATABASES_UPDATE_FAILED (no route)"},
                         {Logger::trace, version},
                         {Logger::debug, "Update event received VEX_EVENT_DATABASES_UPDATED (n/a)"},
                         {Logger::trace, version}}));

    // When the database date cannot be read, the version text is still returned, without its date
    // part, and the failure is logged as an error.
    fake::SetResult("VEX_GetDatabaseDate", VEX_E_NOT_INITIALIZED);
    EXPECT_EQ(h.service->versionInfo(), "VEX SDK: version: 6.0.0.313");
    EXPECT_EQ(h.log.find("Failed to get database date: 'VEX_E_NOT_INITIALIZED'"), Logger::error);
}

}  // namespace
