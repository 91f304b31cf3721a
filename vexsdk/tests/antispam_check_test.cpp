/*
 * Checks what a scan hands to the anti-spam engine and how the engine's answer comes back through
 * the public C functions. A scripted fake engine records the options, pairs and lists of the last
 * check and returns the status, rate or failure a test sets. Tests that change options or lists
 * first replace the fixture's engine, since these must be set before initialization. The last test
 * holds checks inside the engine to overlap them with a reload of the bases.
 */
#include <thread>

#include "scan_fixture.h"

namespace sdk_test {
namespace {

// ScanOnce uses EXPECT and not ASSERT because it returns a value, and a fatal assertion can only
// return from a void function. Both handles are destroyed on each call, so repeated scans do not
// pile up.
class AntispamCheck : public ScanTest {
protected:
    // The status and error of one scan of a small message.
    std::pair<int32_t, int32_t> ScanOnce() {
        const VexMessageHandle message = Prepare("Subject: x\r\n\r\nbody");
        VexCheckResultHandle result = 0;
        const int32_t status = VEX_ScanMessage(engine_, message, &result);
        // The result handle is read whatever the status was: a failed scan also yields a result,
        // and the error code is kept in it.
        const int32_t error = VEX_GetResultError(result);
        EXPECT_EQ(VEX_DestroyCheckResult(result), VEX_S_OK);
        EXPECT_EQ(VEX_DestroyMessage(message), VEX_S_OK);
        return {status, error};
    }
};

TEST_F(AntispamCheck, TheDefaultOptionsAndTheUserListsReachTheEngine) {
    // The engine made by the fixture is already initialized and would refuse new list items, so a
    // fresh one is created and set up before VEX_InitializeInprocMode.
    SdkTest::TearDown();
    Create();
    const struct {
        uint32_t type;
        const char* item;
    } items[] = {{7, "dnsbl.example"}, {6, "surbl.example"}, {3, "10.0.0.3"}, {2, "10.0.0.2"},
                 {5, "bad@example.org"}, {4, "good@example.org"}, {1, "bad phrase"}, {0, "good phrase"}};
    // The rows stand in the order in which seen.lists is expected, so row and list can be compared
    // by position: type 7 comes first and type 0 last.
    for (const auto& item : items) ASSERT_EQ(VEX_AddToList(engine_, item.type, item.item), VEX_S_OK);
    ASSERT_EQ(VEX_InitializeInprocMode(engine_), VEX_S_OK);
    ASSERT_EQ(ScanOnce().first, VEX_STATUS_NOT_SPAM);
    const vextest::fake_loader::SeenCheck seen = LastCheck();
    EXPECT_EQ(seen.options, (std::vector<uint32_t>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 6000, 10, 0, 54945, 6,
                                                   0, 313, 1, 1, 1, 6000, 6000}));
    EXPECT_EQ(seen.pairs, (std::vector<std::pair<uint32_t, int32_t>>{
                              {1000, 1}, {20, 1}, {16, 0}, {17, 0}, {18, 0}, {19, 0}, {29, 0}}));
    // Items of types 7, 6, 1 and 0 arrive with "/100" added, while those of types 3, 2, 5 and 4
    // arrive as they were given.
    EXPECT_EQ(seen.lists, (std::vector<std::vector<std::string>>{{"dnsbl.example/100"},
                                                                 {"surbl.example/100"},
                                                                 {"10.0.0.3"},
                                                                 {"10.0.0.2"},
                                                                 {"bad@example.org"},
                                                                 {"good@example.org"},
                                                                 {"bad phrase/100"},
                                                                 {"good phrase/100"}}));
}

TEST_F(AntispamCheck, OptionsTurnTheirFieldsOff) {
    SdkTest::TearDown();
    Create();
    for (uint32_t option : {0u, 1u, 2u, 3u, 6u, 7u, 9u, 10u, 11u}) ASSERT_EQ(VEX_DisableOption(engine_, option), VEX_S_OK);
    ASSERT_EQ(VEX_EnableOption(engine_, 12), VEX_S_OK);
    ASSERT_EQ(VEX_EnableOption(engine_, 15), VEX_S_OK);
    // The time-out reaches the engine in three places: positions 15, 25 and 26, counted from 0,
    // hold 2500 here and 6000 in the test of the defaults.
    ASSERT_EQ(VEX_SetTimeout(engine_, 2500), VEX_S_OK);
    ASSERT_EQ(VEX_InitializeInprocMode(engine_), VEX_S_OK);
    ASSERT_EQ(ScanOnce().first, VEX_STATUS_NOT_SPAM);
    const vextest::fake_loader::SeenCheck seen = LastCheck();
    // Against the defaults, positions 1, 3 to 14 and 23 fall to 0, while 0, 2, 22 and 24 stay 1
    // with these options off.
    EXPECT_EQ(seen.options, (std::vector<uint32_t>{1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2500, 10, 0, 54945, 6,
                                                   0, 313, 1, 0, 1, 2500, 2500}));
    // Each pair is the reverse of its default: 1000 and 20 drop to 0, and the other five rise to
    // 1.
    EXPECT_EQ(seen.pairs, (std::vector<std::pair<uint32_t, int32_t>>{
                              {1000, 0}, {20, 0}, {16, 1}, {17, 1}, {18, 1}, {19, 1}, {29, 1}}));
    // With no items added the engine still receives eight lists, each of them empty.
    EXPECT_EQ(seen.lists, std::vector<std::vector<std::string>>(8));
}

TEST_F(AntispamCheck, EngineStatusesBecomeScanStatuses) {
    // Engine status 0 stays 0, and 1 to 6 move up by one because scan status 1 is kept for errors.
    // The unknown statuses 7 and -1 give status 1 with error 4. So does the last row, whose status
    // 1 is valid but whose rate of 70000 is not accepted.
    const struct {
        int32_t engine;
        uint32_t rate;
        int32_t status;
        int32_t error;
    } cases[] = {{0, 0, 0, 0},   {1, 95, 2, 0}, {2, 70, 3, 0}, {3, 0, 4, 0},     {4, 100, 5, 0},
                 {5, 0, 6, 0},   {6, 0, 7, 0},  {7, 0, 1, 4},  {-1, 0, 1, 4},    {1, 70000, 1, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.engine) + " rate " + std::to_string(c.rate));
        Script([&](State& s) {
            s.verdict_status = c.engine;
            s.verdict_rate = c.rate;
            s.verdict_method = "terms";
            s.verdict_headers = {"Status: x", "Method: terms"};
        });
        const VexMessageHandle message = Prepare("body");
        VexCheckResultHandle result = 0;
        EXPECT_EQ(VEX_ScanMessage(engine_, message, &result), c.status);
        EXPECT_EQ(VEX_GetResultError(result), c.error);
        if (c.error == 0) {
            // The getter is signed because -1 stands for no rating, as the error branch below
            // expects.
            EXPECT_EQ(VEX_GetResultRating(result), static_cast<int32_t>(c.rate));
            EXPECT_STREQ(VEX_GetResultMethod(result), "terms");
            uint64_t count = 0;
            const char* const* headers = VEX_GetResultServiceHeaders(result, &count);
            // Fatal on purpose: with fewer than two headers, headers[1] would read past the end.
            ASSERT_EQ(count, 2u);
            EXPECT_STREQ(headers[1], "Method: terms");
        } else {
            EXPECT_EQ(VEX_GetResultRating(result), -1);
            EXPECT_EQ(VEX_GetResultMethod(result), nullptr);
        }
        EXPECT_EQ(VEX_DestroyCheckResult(result), VEX_S_OK);
        EXPECT_EQ(VEX_DestroyMessage(message), VEX_S_OK);
    }
}

TEST_F(AntispamCheck, EngineFailuresCarryTheirCodeAndText) {
    // Two rows fail in the check itself and differ only in the engine's code, of which 0xa0000024
    // alone becomes VEX_E_TIMEOUT. In the third the check would succeed, but the engine refuses
    // list item "x", and this shows only when a message is scanned.
    const struct {
        const char* name;
        uint32_t check_result;
        const char* refused;
        int32_t error;
        const char* text;
    } cases[] = {
        {"time-out", 0xA0000024, "", VEX_E_TIMEOUT, "Error checking message (vex-engine result code = 0xa0000024)"},
        {"failure", 0xA0000005, "", VEX_E_FAILED, "Error checking message (vex-engine result code = 0xa0000005)"},
        {"refused item", vextest::fake_loader::kOk, "x", VEX_E_FAILED, "Error adding item 'x' to list"},
    };
    // Run on the fixture's own engine, before the loop replaces it: lists are closed once the
    // engine is initialized.
    ASSERT_EQ(VEX_AddToList(engine_, VEX_LIST_BLACK_PHRASE, "y"), VEX_E_ALREADY_INITIALIZED);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SdkTest::TearDown();
        Create();
        ASSERT_EQ(VEX_DisableOption(engine_, 6), VEX_S_OK);
        ASSERT_EQ(VEX_AddToList(engine_, VEX_LIST_WHITE_PHRASE, "x"), VEX_S_OK);
        ASSERT_EQ(VEX_InitializeInprocMode(engine_), VEX_S_OK);
        Script([&](State& s) {
            s.check_result = c.check_result;
            s.refused_item = c.refused;
        });
        // Taken just before the scan, so a matching line traced earlier cannot satisfy the search.
        const size_t mark = Mark();
        EXPECT_EQ(ScanOnce(), std::make_pair(int32_t{VEX_STATUS_ERROR}, c.error));
        EXPECT_TRUE(AnyContains(Since(mark), c.text));
    }
}

TEST_F(AntispamCheck, ChecksOverlappingAReloadGiveTheirSessionsBackToTheirOwnContexts) {
    HoldChecks();
    std::pair<int32_t, int32_t> first;
    std::pair<int32_t, int32_t> second;
    std::thread before([&] { first = ScanOnce(); });
    // The reload must not begin until the first scan is inside the engine, or there would be no
    // check holding the old context.
    WaitForHeldChecks(1);
    inproc().ReloadBases();
    // The held check keeps the old context alive beside the new one.
    EXPECT_EQ(state_->live_contexts, 2);
    std::thread after([&] { second = ScanOnce(); });
    // Both scans are now inside, the first on the old context and the second started after the
    // reload.
    WaitForHeldChecks(2);
    ReleaseChecks();
    before.join();
    after.join();
    // Each pair is written by one thread and read only after its join, so no lock is needed.
    EXPECT_EQ(first.first, VEX_STATUS_NOT_SPAM);
    EXPECT_EQ(second.first, VEX_STATUS_NOT_SPAM);
    // Once the first check has ended the old context can go, which leaves one context and one
    // session.
    EXPECT_EQ(state_->live_contexts, 1);
    EXPECT_EQ(state_->live_sessions, 1);
}

}  // namespace
}  // namespace sdk_test
