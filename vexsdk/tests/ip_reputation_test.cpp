/*
 * Tests the IP reputation wrapper against different builds of the module it loads by name. The
 * library path of the run decides which tests apply, and the others skip themselves, so covering
 * them all takes several runs. The load tests look for the failure's text; the scripted module
 * records what it receives and returns chosen codes; the last fixture joins the real libraries to
 * a cloud emulator. In both fixtures the checker reads the fixture's settings again at a query, so
 * the settings have to outlive it.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "ip_reputation.h"
#include "oxa/rtl/conversion.h"
#include "testing/oxa/test_locator.h"
#include "testing/repute_double.h"

namespace {

using vextest::repute_double::State;

// The exception's description is UTF-16; it is converted from its whole range to UTF-8 so that
// std::string searches and gtest output can use it.
std::string Text(const oxa::ResultCodeException& e) {
    const oxa::u16string_t description = e.GetDescription();
    std::string text;
    oxa::Utf16ToUtf8Converter::Convert(description.data(), description.data() + description.size(), text);
    return text;
}

// Turns the outcome of a load into text. Success gives "loaded", which contains none of the
// messages searched for, so an unexpected success fails the test.
std::string LoadFailure() {
    vextest::oxa::TestServiceLocator locator;
    vexsdk::EngineSettings settings;
    try {
        vexsdk::IpReputation::Load(&locator, settings);
    } catch (const oxa::ResultCodeException& e) {
        return Text(e);
    }
    return "loaded";
}

// Which librepute.so this run finds on LD_LIBRARY_PATH: "repute_double" (the scripted module),
// "repute_no_entry", the shipped one ("dist") or none ("").
bool FirstIs(const std::string& kind) {
    const char* path = std::getenv("LD_LIBRARY_PATH");
    const std::string text = path ? path : "";
    // A folder counts when its name occurs anywhere in the variable, and the order of this list
    // decides between several. With none of them present, or the variable unset, the empty kind is
    // the one that matches.
    for (const char* folder : {"repute_double", "repute_no_entry", "dist"})
        if (text.find(folder) != std::string::npos)
            return kind == folder;
    return kind.empty();
}

TEST(IpReputationLoad, WithoutTheModule) {
    if (!FirstIs(""))
        GTEST_SKIP() << "librepute.so is on the library path";
    EXPECT_NE(LoadFailure().find("Failed to load IP reputation engine"), std::string::npos);
}

TEST(IpReputationLoad, WithoutTheModuleEntry) {
    if (!FirstIs("repute_no_entry"))
        GTEST_SKIP() << "not the library without the entry";
    EXPECT_NE(LoadFailure().find("Failed to find oxaGetObjectFactory in librepute.so"), std::string::npos);
}

class IpReputationCheck : public ::testing::Test {
protected:
    // A skip ends SetUp early but TearDown still runs, which is why library_ starts as null and is
    // tested before closing.
    void SetUp() override {
        if (!FirstIs("repute_double"))
            GTEST_SKIP() << "not the scripted module";
        // Opening the same name gives the same loaded module that the wrapper uses, so the script
        // set here reaches it. The extra reference also keeps the module, and with it the state,
        // in place after the checker is destroyed.
        library_ = ::dlopen("librepute.so", RTLD_NOW);
        ASSERT_NE(library_, nullptr);
        auto state = reinterpret_cast<vextest::repute_double::StateFunction>(
            ::dlsym(library_, vextest::repute_double::kStateSymbol));
        ASSERT_NE(state, nullptr);
        state_ = state();
        // The module may have stayed loaded since an earlier test, with that test's script and
        // records.
        state_->Reset();
    }
    void TearDown() override {
        if (library_)
            ::dlclose(library_);
    }

    vextest::oxa::TestServiceLocator locator_;
    vexsdk::EngineSettings settings_;
    void* library_ = nullptr;
    State* state_ = nullptr;
};

// The address reaches the module as given, even "abc", which is no address. The inner block
// destroys the checker, so the count of live objects can be read before and after.
TEST_F(IpReputationCheck, InitGetsTheBlockAndChecksCarryTheAddressAndTimeOut) {
    {
        auto check = vexsdk::IpReputation::Load(&locator_, settings_);
        EXPECT_EQ(state_->init_block, (std::vector<uint64_t>{54945, 6, 0, 313, 0}));
        state_->verdict = 3;
        EXPECT_EQ(check->Query("203.0.113.66"), 3);
        // Changed after Load, yet the second query carries 1234 where the first carried 6000: the
        // time-out is taken from the settings at the query and not copied at loading.
        settings_.timeout_ms = 1234;
        state_->verdict = 6;
        EXPECT_EQ(check->Query("abc"), 6);
        EXPECT_EQ(state_->subjects, (std::vector<std::string>{"1:203.0.113.66", "1:abc"}));
        EXPECT_EQ(state_->timeouts, (std::vector<int32_t>{6000, 1234}));
        EXPECT_EQ(state_->live_objects, 1);
    }
    EXPECT_EQ(state_->live_objects, 0);
}

// Several module codes can share one SDK code, as 0xA1210003 and 0xA1210005 both give 0x80000046.
// A code outside the module's family, 0x80000063, passes through unchanged.
TEST_F(IpReputationCheck, ModuleCodesBecomeSdkCodes) {
    auto check = vexsdk::IpReputation::Load(&locator_, settings_);
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0x21210001, 0x80000221}, {0xA1210002, 0x8000006B}, {0xA1210003, 0x80000046}, {0xA1210005, 0x80000046},
        {0xA1210004, 0x80000041}, {0xA12100FF, 0x8000004B}, {0x80000063, 0x80000063},
    };
    for (const auto& [module_code, sdk_code] : cases) {
        SCOPED_TRACE(module_code);
        state_->check_result = module_code;
        try {
            check->Query("198.51.100.7");
            // Reached when Query returns normally; without it a code that raised nothing would
            // pass unnoticed.
            ADD_FAILURE() << "no exception";
        } catch (const oxa::ResultCodeException& e) {
            EXPECT_EQ(static_cast<uint32_t>(e.code), sdk_code);
        }
    }
    // A clear top bit does not settle the matter: 0x21210001 in the table raises an exception,
    // while 0x21210007 lets the verdict through.
    state_->check_result = 0x21210007;
    state_->verdict = 4;
    EXPECT_EQ(check->Query("198.51.100.7"), 4);
}

// A refusal at initialisation keeps the module's own code: 0xA1210003 arrives as it is, although
// the same code from a check becomes 0x80000046. The object already created has to be released.
TEST_F(IpReputationCheck, ARefusedInitUndoesTheLoad) {
    state_->init_result = 0xA1210003;
    try {
        vexsdk::IpReputation::Load(&locator_, settings_);
        ADD_FAILURE() << "no exception";
    } catch (const oxa::ResultCodeException& e) {
        EXPECT_EQ(static_cast<uint32_t>(e.code), 0xA1210003u);
        const std::string text = Text(e);
        EXPECT_NE(text.find("Failed tot initialize IP reputation engine"), std::string::npos) << text;
    }
    EXPECT_EQ(state_->live_objects, 0);
}

}  // namespace

#include "cloud_client/IDwcClientFacade.h"
#include "cloud_client/dwc_client.h"
#include "updater/updater_interfaces.h"
#include "testing/cloud/cloud_emulator.h"
#include "testing/oxa/counting_allocator.h"
#include "testing/oxa/host_object.h"
#include "testing/oxa/recording_tracer.h"
#include "testing/oxa_module.h"
#include "testing/temp_dir.h"

namespace {

// Answers any path with the one folder it was given, so the facade's configuration is looked up in
// the test's temporary folder. The widening suits ASCII paths.
class DataFolder : public vextest::oxa::HostObject<updater::IUpdaterEnvironment> {
public:
    explicit DataFolder(std::string folder) : folder_(std::move(folder)) {}
    oxa::result_t Expand(const char16_t*, oxa::u16string_t* out) override {
        *out = oxa::u16string_t(std::u16string(folder_.begin(), folder_.end()).c_str());
        return 0;
    }

private:
    std::string folder_;
};

// The dist folder's librepute.so and libdwc_facade.so against the cloud emulator.
class IpReputationCloud : public ::testing::Test {
protected:
    // The configuration file and the host services are in place before the facade's objects are
    // created. The client is configured next, and the synchronous facade is then offered through
    // the locator, where the reputation module can find it.
    void SetUp() override {
        if (!FirstIs("dist"))
            GTEST_SKIP() << "not over the dist folder";
        std::ofstream(temp_.path() / "dwc_facade.conf") << "endpoint=" << emulator_.endpoint() << "\n";
        locator_.Provide(oxa::ITracer::iid, &tracer_);
        locator_.Provide(oxa::IAllocator::iid, &allocator_);
        locator_.Provide(updater::IUpdaterEnvironment::iid, &data_);
        facade_ = std::make_unique<vextest::OxaModule>(std::string(VEX_DIST_DIR) + "/libdwc_facade.so");
        client_ = facade_->Create<dwc::IDwcClientConfigurator>(&locator_, dwc::kCloudClientClassId);
        ASSERT_TRUE(client_);
        ASSERT_EQ(client_->Configure(dwc::DwcClientConfig()), 0);
        sync_ = facade_->Create<IDwcClientFacade>(&locator_, dwc::kClientFacadeClassId);
        locator_.Provide(IDwcClientFacade::iid, sync_.get());
        settings_.timeout_ms = 2000;
    }
    // The locator gives up the facade before the last references here are reset. The library
    // itself is held by facade_ and goes later, when the members are destroyed.
    void TearDown() override {
        locator_.Remove(IDwcClientFacade::iid);
        sync_.Reset();
        client_.Reset();
    }
    // Counts log lines holding the address as a JSON field, with the quotes and the space exactly
    // as the emulator writes them. A comparison adds 1 or 0.
    size_t Requests(const std::string& address) const {
        size_t n = 0;
        for (const std::string& line : emulator_.LogLines())
            n += line.find("\"address\": \"" + address + "\"") != std::string::npos;
        return n;
    }

    vextest::CloudEmulator emulator_{R"({"reputation": {"203.0.113.66": {"verdict": 3}, "198.51.100.7": {"verdict": 6}}})"};
    vextest::TempDir temp_;
    // Initialised from temp_, which therefore has to be declared before it.
    DataFolder data_{temp_.path().string()};
    vextest::oxa::RecordingTracer tracer_;
    vextest::oxa::CountingAllocator allocator_;
    vextest::oxa::TestServiceLocator locator_;
    vexsdk::EngineSettings settings_;
    std::unique_ptr<vextest::OxaModule> facade_;
    oxa::RefPtr<dwc::IDwcClientConfigurator> client_;
    oxa::RefPtr<IDwcClientFacade> sync_;
};

// Returns 0 when the query succeeds, so a failure code compared with it cannot match by accident.
oxa::result_t FailureOf(vexsdk::IpReputation& check, const char* address) {
    try {
        check.Query(address);
    } catch (const oxa::ResultCodeException& e) {
        return e.code;
    }
    return 0;
}

// The checker is local to the test body, so it is destroyed before TearDown withdraws the facade
// it works through.
TEST_F(IpReputationCloud, TheEmulatorsVerdictsComeBackOneRequestPerCheck) {
    std::unique_ptr<vexsdk::IpReputation> check;
    try {
        check = vexsdk::IpReputation::Load(&locator_, settings_);
    } catch (const oxa::ResultCodeException& e) {
        FAIL() << Text(e);
    }
    EXPECT_EQ(check->Query("203.0.113.66"), vexsdk::kIpVerdictSpam);
    EXPECT_EQ(check->Query("198.51.100.7"), vexsdk::kIpVerdictClean);
    EXPECT_EQ(Requests("203.0.113.66"), 1u);
    EXPECT_EQ(Requests("198.51.100.7"), 1u);
    // The number of log lines must not change over the next query: "abc" has to be refused
    // locally, without a request.
    const size_t before = emulator_.LogLines().size();
    EXPECT_EQ(FailureOf(*check, "abc"), oxa::result::InvalidArgument);
    EXPECT_EQ(emulator_.LogLines().size(), before);

    ASSERT_TRUE(emulator_.ReplaceScript(R"({"rules": [{"service": "vex", "action": {"silence": true}}]})"));
    // Lowered from 2000 so that the wait for the silenced service is short; the existing checker
    // picks it up. The silence ends in 0x80000221, the code that the scripted module's 0x21210001
    // also becomes.
    settings_.timeout_ms = 200;
    EXPECT_EQ(FailureOf(*check, "203.0.113.66"), static_cast<oxa::result_t>(0x80000221));
}

}  // namespace
