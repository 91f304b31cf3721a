/*
 * Runs the SDK's cloud engine against a recording facade library that stands in for the cloud
 * client. The fixture opens that library, takes the State it exports, resets it and creates an
 * engine. A test then sets options and scripted results, initialises in-process mode, and reads
 * back what the facade recorded. Options and results that shape initialisation have to be set
 * before VEX_InitializeInprocMode. State is reached under its mutex through Locked. IpCheck
 * extends the fixture with a second scripted library for IP reputation and turns each C API result
 * into a plain struct.
 */
#include <dlfcn.h>

#include <cstring>

#include "api/engine_table.h"
#include "cloud_client/dwc_client.h"
#include "inproc_engine.h"
#include "sdk_fixture.h"
#include "testing/recording_facade.h"
#include "testing/vexsdk_engine/doubles.h"

namespace sdk_test {
namespace {

using vextest::recording_facade::State;
using vextest::recording_facade::UrlAnswer;

// RTLD_NOLOAD yields a handle only when the library is already in the process, so the probe never
// loads it. A successful probe still takes a reference, which has to be given back or the check
// itself would keep the library resident.
bool Loaded(const char* name) {
    void* handle = ::dlopen(name, RTLD_NOW | RTLD_NOLOAD);
    if (handle)
        ::dlclose(handle);
    return handle != nullptr;
}

// Reads a field by memcpy because an offset in the byte vector need not be aligned for T. A field
// that does not fit entirely in the buffer reads as zero, so check the size first where zero is
// the expected value.
template <typename T>
T At(const std::vector<uint8_t>& bytes, size_t offset) {
    T value{};
    if (offset + sizeof(T) <= bytes.size())
        std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// Every interface id the cloud engine publishes, with the cloud cache's.
const oxa::iid_t kPublishedIds[] = {
    0x7916923b, 0xb90338b2, 0x747f0fde, 0xd96cea39, 0x3e9edef6, 0x89aab616, 0xaac11fe1, 0xc439ce7a,
    0xd5505930, 0xa4f12c26, 0x32de8fe2, 0x3b2d210d, 0xbb0e6a76, 0x33cce1bf, 0xa791ce78, 0x87e475ab,
    0x4c28270d, 0xccb43873, 0x6b8f57fd, 0x2702a491, 0x2be8ab19, 0x7a28f295, 0x4093cb38, 0x850e5478,
    0xeafd34bf, 0xfd330cce,
};

// An engine with the cloud on over the recording facade and the network stand-in (first on
// LD_LIBRARY_PATH); the anti-spam engine is off, so nothing but the cloud is built.
class Cloud : public SdkTest {
protected:
    // The State belongs to the library, so the handle stays open for as long as state_ is used.
    // Reset runs before Create, so each test starts from an empty record even if the library
    // stayed loaded since the previous one.
    void SetUp() override {
        facade_ = ::dlopen(vextest::recording_facade::kLibraryName, RTLD_NOW);
        ASSERT_NE(facade_, nullptr) << "the recording facade must be first on LD_LIBRARY_PATH";
        auto state = reinterpret_cast<vextest::recording_facade::StateFunction>(
            ::dlsym(facade_, vextest::recording_facade::kStateSymbol));
        ASSERT_NE(state, nullptr) << "the facade found is not the recording one";
        state_ = state();
        state_->Reset();
        Create();
        ASSERT_EQ(VEX_DisableOption(engine_, 14), VEX_S_OK);
    }
    // The base teardown runs while the facade is still held open; the fixture's own handle goes
    // last.
    void TearDown() override {
        SdkTest::TearDown();
        engine_ = 0;
        CloseFacade();
    }
    // May run twice, once from a test that checks unloading and again from TearDown; the cleared
    // handle makes the second call do nothing. state_ must not be used afterwards.
    void CloseFacade() {
        if (facade_)
            ::dlclose(facade_);
        facade_ = nullptr;
    }

    vexsdk::Engine& engine() const { return vexsdk::EngineTable::Instance().Get(engine_); }
    // Valid only after an initialisation with the cloud on: with option 6 off the in-process
    // engine has no DwcEngine and its dwc() is null.
    vexsdk::DwcEngine& dwc() const {
        return *dynamic_cast<vexsdk::LocalInprocEngine&>(engine().GetInprocEngine()).dwc();
    }
    // Asks for both a zero result and a non-null object, so a locator that reports success without
    // an object does not count as an answer.
    bool Answers(oxa::iid_t id) const {
        oxa::RefPtr<oxa::IObject> object;
        return engine().locator()->GetInterface(id, 0, object.OutVoid()) == 0 && object;
    }
    // The plain auto return type drops references, so the caller gets a copy that stays usable
    // after the mutex is released. Pointers into the State should not be returned from f.
    template <typename F>
    auto Locked(F&& f) const {
        std::lock_guard lock(state_->mutex);
        return f(*state_);
    }

    vextest::sdk::ScopedRecordingUpdater updater_;
    void* facade_ = nullptr;
    // Points into the library behind facade_ and is not owned here.
    State* state_ = nullptr;
};

TEST_F(Cloud, InitialisationPublishesTheFacadeAndConfiguresItsClient) {
    // Deliberately not a whole number of seconds: the word at offset 4 of the configuration must
    // come out as 2, since 2999 ms is cut down and not rounded to 3.
    ASSERT_EQ(VEX_SetTimeout(engine_, 2999), VEX_S_OK);
    // With option 13 off, permission 3 is not requested and the list is just {2}; the statistics
    // test below leaves the option alone and gets {2, 3}.
    ASSERT_EQ(VEX_DisableOption(engine_, 13), VEX_S_OK);
    // Needed for the loop over kPublishedIds, which includes the cache interface: without a cache
    // size no cache is published.
    ASSERT_EQ(VEX_SetCloudCacheSize(engine_, 64), VEX_S_OK);
    ASSERT_EQ(VEX_InitializeInprocMode(engine_), VEX_S_OK);

    const std::vector<uint8_t> config = Locked([](State& s) { return s.config; });
    // Fatal on purpose, because At would read fields beyond a shorter buffer as zero and some of
    // the expected values are zero.
    ASSERT_EQ(config.size(), 232u);
    const std::pair<size_t, uint32_t> words[] = {
        {0, 2},    {4, 2},    {8, 10240}, {12, 1024}, {68, 0},     {72, 300},  {76, 4000}, {80, 1000},
        {84, 1},   {88, 300}, {92, 1800}, {96, 86400}, {176, 1000}, {180, 10}, {184, 20},  {188, 232},
    };
    for (const auto& [offset, value] : words)
        EXPECT_EQ(At<uint32_t>(config, offset), value) << "at " << offset;
    EXPECT_EQ(config[64], 1);
    EXPECT_EQ(config[136], 0);
    const std::pair<size_t, uint16_t> halves[] = {{224, 1}, {226, 4}, {228, 0}, {230, 10}};
    for (const auto& [offset, value] : halves)
        EXPECT_EQ(At<uint16_t>(config, offset), value) << "at " << offset;
    EXPECT_EQ(Locked([](State& s) { return s.flags; }), (std::vector<uint8_t>{0, 1, 0, 0, 1, 1}));
    EXPECT_EQ(Locked([](State& s) { return s.permissions; }), std::vector<uint32_t>{2});
    EXPECT_TRUE(Contains(Log(), "DWC permissions are set, statistics is disabled"));
    for (oxa::iid_t id : kPublishedIds)
        EXPECT_TRUE(Answers(id)) << std::hex << id;

    // The locator must hand out the engine's own cache and not a second instance, hence the
    // pointer comparison after the cast to the interface.
    oxa::RefPtr<dwc::CacheIface> cache;
    ASSERT_EQ(engine().locator()->GetInterface(dwc::CacheIface::iid, 0, cache.OutVoid()), 0);
    EXPECT_EQ(cache.get(), static_cast<dwc::CacheIface*>(dwc().cache()));
    // Gives up the test's reference before the engine is destroyed, so the cache is not kept alive
    // past its engine.
    cache.Reset();

    ASSERT_EQ(VEX_DestroyEngine(engine_), VEX_S_OK);
    // Keeps TearDown from working on a handle that has already been destroyed.
    engine_ = 0;
    // The counters have to be read before CloseFacade, since the State goes away with the library.
    EXPECT_EQ(Locked([](State& s) { return s.shutdowns; }), 1);
    EXPECT_EQ(Locked([](State& s) { return s.live_objects; }), 0);
    // The fixture's own handle would keep the facade resident, so it is released before asking
    // whether the engine let go of its own.
    CloseFacade();
    EXPECT_FALSE(Loaded("libdwc_facade.so"));
    EXPECT_FALSE(Loaded("libnetweave.so"));
}

TEST_F(Cloud, ShutdownWithdrawsEveryPublication) {
    ASSERT_EQ(VEX_SetCloudCacheSize(engine_, 64), VEX_S_OK);
    ASSERT_EQ(VEX_InitializeInprocMode(engine_), VEX_S_OK);
    // Shuts down only the in-process engine. The SDK engine and its locator stay usable, so the
    // ids can still be asked for and must now fail.
    engine().GetInprocEngine().Shutdown();
    for (oxa::iid_t id : kPublishedIds)
        EXPECT_FALSE(Answers(id)) << std::hex << id;
    EXPECT_EQ(Locked([](State& s) { return s.shutdowns; }), 1);
}

TEST_F(Cloud, StatisticsAddPermissionThreeAndNoCacheSizePublishesNoCache) {
    ASSERT_EQ(VEX_InitializeInprocMode(engine_), VEX_S_OK);
    EXPECT_EQ(Locked([](State& s) { return s.permissions; }), (std::vector<uint32_t>{2, 3}));
    EXPECT_FALSE(Answers(dwc::CacheIface::iid));
    EXPECT_EQ(dwc().cache(), nullptr);
    // Offset 4 carries the timeout in seconds; 6 agrees with the 6000 ms that the URL test sees
    // when no timeout is set.
    EXPECT_EQ(At<uint32_t>(Locked([](State& s) { return s.config; }), 4), 6u);
}

TEST_F(Cloud, ARefusedConfigurationFailsTheInitialisationAndLeavesNothingPublished) {
    // Must be scripted before initialisation, which is when the client is configured.
    Locked([](State& s) { return s.configure_result = static_cast<int32_t>(0x80000046); });
    const size_t mark = Mark();
    EXPECT_EQ(VEX_InitializeInprocMode(engine_), VEX_E_BAD_PARAMETER);
    EXPECT_EQ(LevelOf("Error initializing DWC engine: ", mark), "ERR");
    EXPECT_FALSE(engine().IsInitialized());
    // A failed start has to take back whatever was already published, or callers could obtain
    // interfaces of an engine that never came up.
    for (oxa::iid_t id : kPublishedIds)
        EXPECT_FALSE(Answers(id)) << std::hex << id;
    oxa::RefPtr<oxa::IObject> object;
    EXPECT_NE(engine().locator()->GetInterface(vexsdk::IDwcSwitch::iid, 0, object.OutVoid()), 0);
}

TEST_F(Cloud, AFailedClientShutdownIsOnlyTraced) {
    // Unlike a refused configuration, which is logged as ERR and fails the call, this code only
    // appears in a WRN line with its hexadecimal value.
    Locked([](State& s) { return s.shutdown_result = static_cast<int32_t>(0x80000046); });
    ASSERT_EQ(VEX_InitializeInprocMode(engine_), VEX_S_OK);
    const size_t mark = Mark();
    engine().GetInprocEngine().Shutdown();
    EXPECT_EQ(LevelOf("Error shutting down DWC engine: 0x80000046 (", mark), "WRN");
}

// Milliseconds are divided down to whole seconds with a floor of one: 500 gives 0 and is raised to
// 1, 2999 gives 2. Zero means no timeout and maps to all ones, so it must not fall under the
// floor.
TEST(DwcTimeout, WholeSecondsAtLeastOneAndAllOnesForNone) {
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 0xffffffffu}, {500, 1}, {1000, 1}, {1001, 1}, {2999, 2}};
    for (const auto& [ms, seconds] : cases)
        EXPECT_EQ(vexsdk::DwcTimeoutSeconds(ms), seconds) << ms;
}

TEST_F(Cloud, UrlVerdictsCountOnlyUnexcludedBadResults) {
    ASSERT_EQ(VEX_InitializeInprocMode(engine_), VEX_S_OK);
    const std::vector<std::string> two = {std::string("http://a.test/"), std::string("http://b.test/x")};
    const struct {
        const char* name;
        // The values are, in order, the verdict (1 good, 2 bad), the ttl, the exclusion flag,
        // phishing and malware. {2, 77, 1, 0, 0} is therefore bad with ttl 77 but excluded: it is
        // logged as Bad, yet found stays false.
        std::vector<UrlAnswer> answers;
        int32_t code;
        bool found, phishing, malware;
    } cases[] = {
        {"good and bad phishing", {{1, 60, 0, 0, 0}, {2, 60, 0, 1, 0}}, 0, true, true, false},
        {"bad but excluded", {{2, 77, 1, 0, 0}}, 0, false, false, false},
        {"bad malware, fewer results", {{2, 5, 0, 0, 1}}, 0, true, false, true},
        {"time-out", {}, static_cast<int32_t>(0x80000221), false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Answers and code are both replaced for every case, so nothing scripted for one case
        // carries over into the next.
        Locked([&](State& s) {
            s.url_answers = c.answers;
            return s.url_result = c.code;
        });
        // Answers are matched to URLs by position, so a single answer belongs to a.test; that is
        // why the ttl=77 line names that URL. The time-out code does not throw but gives an empty
        // verdict and a warning.
        const auto verdict = dwc().RequestUrlReputation(two);
        EXPECT_EQ(verdict.found, c.found);
        EXPECT_EQ(verdict.phishing, c.phishing);
        EXPECT_EQ(verdict.malware, c.malware);
    }
    const auto lines = Log();
    EXPECT_TRUE(Contains(lines, "Dwc returned *Good* verdict for url 'http://a.test/', is_phishing=0 is_malware=0, ttl=60"));
    EXPECT_TRUE(Contains(lines, "Dwc returned *Bad* verdict for url 'http://b.test/x', is_phishing=1 is_malware=0, ttl=60"));
    EXPECT_TRUE(Contains(lines, "Dwc returned *Bad* verdict for url 'http://a.test/', is_phishing=0 is_malware=0, ttl=77"));
    EXPECT_EQ(LevelOf("Timed out while sending request to url reputation service (dwc); will report 'clean' result"),
              "WRN");
    const auto calls = Locked([](State& s) { return s.url_calls; });
    // One call per case: with no cache size set, repeating the same URLs still reaches the facade
    // each time.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].urls, (std::vector<std::string>{"http://a.test/", "http://b.test/x"}));
    EXPECT_EQ(calls[0].timeout_ms, 6000u);
}

TEST_F(Cloud, SurplusResultsAnEmptyListAndFailuresOfTheUrlRequest) {
    ASSERT_EQ(VEX_InitializeInprocMode(engine_), VEX_S_OK);
    Locked([](State& s) {
        // Three answers for two URLs. Only the surplus third is bad, so found would turn true if
        // it were counted.
        s.url_answers = {{1, 1, 0, 0, 0}, {1, 1, 0, 0, 0}, {2, 1, 0, 1, 1}};
        return 0;
    });
    size_t mark = Mark();
    const auto verdict = dwc().RequestUrlReputation({std::string("u1"), std::string("u2")});
    EXPECT_FALSE(verdict.found);
    auto lines = Since(mark);
    // The message must appear once per request.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "Url-reputation (dwc) returned more results than urls were requested"),
              1);
    EXPECT_EQ(LevelOf("Url-reputation (dwc) returned more results than urls were requested", mark), "ERR");

    Locked([](State& s) {
        s.url_answers.clear();
        return 0;
    });
    mark = Mark();
    // An empty list is not cut short: the request still goes to the facade, which records a call
    // without URLs.
    EXPECT_FALSE(dwc().RequestUrlReputation({}).found);
    EXPECT_EQ(LevelOf("Url-reputation (dwc): requesting info for 0 urls", mark), "DBG");
    EXPECT_TRUE(Locked([](State& s) { return s.url_calls.back().urls.empty(); }));

    // Any code other than the time-out is expected to surface as an exception; this one checks
    // that the code arrives unchanged.
    Locked([](State& s) { return s.url_result = static_cast<int32_t>(0x8000004b); });
    try {
        dwc().RequestUrlReputation({std::string("u")});
        ADD_FAILURE() << "no exception";
    } catch (const oxa::ResultCodeException& e) {
        EXPECT_EQ(e.code, static_cast<oxa::result_t>(0x8000004b));
    }
}

}  // namespace
}  // namespace sdk_test

namespace sdk_test {
namespace {

TEST_F(Cloud, IpReputationComesWithTheCloudAndItsOption) {
    const struct {
        std::vector<uint32_t> off;
        // Expected presence of the IP reputation object. Option 5 removes it alone, while option 6
        // removes the cloud engine and the IP reputation with it.
        bool present;
    } cases[] = {{{}, true}, {{5}, false}, {{6}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.off.empty() ? "defaults" : std::to_string(c.off.front()) + " off");
        // Each case needs a fresh engine, as options are applied before initialisation. The base
        // teardown is called directly so that the facade stays loaded and state_ stays valid.
        SdkTest::TearDown();
        Create();
        ASSERT_EQ(VEX_DisableOption(engine_, 14), VEX_S_OK);
        for (uint32_t option : c.off)
            ASSERT_EQ(VEX_DisableOption(engine_, option), VEX_S_OK);
        ASSERT_EQ(VEX_InitializeInprocMode(engine_), VEX_S_OK);
        auto& inproc = dynamic_cast<vexsdk::LocalInprocEngine&>(engine().GetInprocEngine());
        EXPECT_EQ(inproc.ip_reputation() != nullptr, c.present);
        EXPECT_EQ(inproc.dwc() != nullptr, c.off != std::vector<uint32_t>{6});
    }
}

}  // namespace
}  // namespace sdk_test

#include "testing/repute_double.h"

namespace sdk_test {
namespace {

// VEX_CheckIpReputation over the scripted IP reputation module (first on LD_LIBRARY_PATH).
class IpCheck : public Cloud {
protected:
    // The scripted module is opened and reset before any test initialises the engine, so
    // init_block holds only what that initialisation passed.
    void SetUp() override {
        Cloud::SetUp();
        repute_ = ::dlopen("librepute.so", RTLD_NOW);
        ASSERT_NE(repute_, nullptr);
        auto state = reinterpret_cast<vextest::repute_double::StateFunction>(
            ::dlsym(repute_, vextest::repute_double::kStateSymbol));
        ASSERT_NE(state, nullptr) << "the reputation module found is not the scripted one";
        repute_state_ = state();
        repute_state_->Reset();
    }
    // The engine goes first, then this fixture's handle on the module it used.
    void TearDown() override {
        Cloud::TearDown();
        if (repute_)
            ::dlclose(repute_);
    }
    struct Outcome {
        int32_t status;
        int32_t error;
        std::string method;  // "(null)" for none
        int32_t rating;
        std::vector<std::string> headers;
    };
    // Copies everything out of the result before destroying it, so an Outcome holds no pointers
    // into the result. Even a failed check must yield a handle, because the error is read from it.
    Outcome Check(const char* address) {
        VexCheckResultHandle result = 0;
        Outcome out{};
        out.status = VEX_CheckIpReputation(engine_, address, &result);
        EXPECT_NE(result, 0u);
        out.error = VEX_GetResultError(result);
        // Null for a failed result, and a std::string must not be built from a null pointer.
        const char* method = VEX_GetResultMethod(result);
        out.method = method ? method : "(null)";
        out.rating = VEX_GetResultRating(result);
        uint64_t count = 0;
        const char* const* lines = VEX_GetResultServiceHeaders(result, &count);
        for (uint64_t i = 0; lines && i < count; ++i)
            out.headers.push_back(lines[i]);
        VEX_DestroyCheckResult(result);
        return out;
    }

    void* repute_ = nullptr;
    vextest::repute_double::State* repute_state_ = nullptr;
};

TEST_F(IpCheck, VerdictsAndModuleCodesBecomeResults) {
    ASSERT_EQ(VEX_InitializeInprocMode(engine_), VEX_S_OK);
    EXPECT_EQ(repute_state_->init_block, (std::vector<uint64_t>{54945, 6, 0, 313, 0}));
    // The verdict counts only when the module's code is 0x21210000: verdict 6 then gives status 0,
    // while the same 6 under 0xA1210005 gives status 1 with error 6. Verdict 0 is an error even
    // under the good code.
    const struct {
        uint32_t code;
        int32_t verdict;
        int32_t status, error;
        const char* method;
        int32_t rating;
        std::vector<std::string> headers;
    } cases[] = {
        {0x21210000, 3, 2, 0, "IP reputation", 100, {"spam ip-address"}},
        {0x21210000, 4, 0, 0, "IP reputation", 0, {}},
        {0x21210000, 6, 0, 0, "IP reputation", 0, {}},
        // A failed result reads no method and rating -1.
        {0x21210000, 0, 1, 4, "(null)", -1, {}},
        {0xA1210005, 6, 1, 6, "(null)", -1, {}},
        {0x21210001, 6, 1, 16, "(null)", -1, {}},
        {0xA1210002, 6, 1, 7, "(null)", -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + "/" + std::to_string(c.verdict));
        repute_state_->check_result = c.code;
        repute_state_->verdict = c.verdict;
        const size_t mark = Mark();
        const Outcome out = Check("203.0.113.66");
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.error, c.error);
        EXPECT_EQ(out.method, c.method);
        EXPECT_EQ(out.rating, c.rating);
        EXPECT_EQ(out.headers, c.headers);
        const auto lines = Since(mark);
        EXPECT_TRUE(Contains(lines, "API CALL: VEX_CheckIpReputation"));
        // Only the entry of the call is logged; no line reports its return.
        EXPECT_FALSE(AnyStartsWith(lines, "API CALL: VEX_CheckIpReputation returned"));
    }
    EXPECT_EQ(repute_state_->subjects.back(), "1:203.0.113.66");
}

TEST_F(IpCheck, ANullAddressAndOptionsOffFailInTheResult) {
    ASSERT_EQ(VEX_InitializeInprocMode(engine_), VEX_S_OK);
    EXPECT_EQ(Check(nullptr).error, VEX_E_BAD_PARAMETER);
    // Without a place for the result, the returned status is all the caller gets.
    EXPECT_EQ(VEX_CheckIpReputation(engine_, nullptr, nullptr), VEX_STATUS_ERROR);
    EXPECT_EQ(VEX_CheckIpReputation(0xdead, "203.0.113.66", nullptr), VEX_STATUS_ERROR);
    // None of the three calls above may reach the module; argument checks come first.
    EXPECT_TRUE(repute_state_->subjects.empty());
    // Either option off gives the same error 21 in the result, although only option 6 also removes
    // the cloud engine.
    for (VexOption option : {VexOption(5), VexOption(6)}) {
        SdkTest::TearDown();
        Create();
        ASSERT_EQ(VEX_DisableOption(engine_, 14), VEX_S_OK);
        ASSERT_EQ(VEX_DisableOption(engine_, option), VEX_S_OK);
        ASSERT_EQ(VEX_InitializeInprocMode(engine_), VEX_S_OK);
        const Outcome out = Check("203.0.113.66");
        EXPECT_EQ(out.status, 1);
        EXPECT_EQ(out.error, 21);
        EXPECT_EQ(out.method, "(null)");
    }
}

}  // namespace
}  // namespace sdk_test
