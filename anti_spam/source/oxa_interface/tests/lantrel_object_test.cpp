#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <vector>

#include "HostCallbacks.h"
#include "Lantrel.h"
#include "MethodResult.h"
#include "ModuleEntry.h"
#include "oxa/rtl/module_lock.h"
#include "oxa/system/module_holder.h"
#include "realtime_fixture.h"
#include "testing/oxa/host_services.h"
#include "testing/oxa/loader_creation.h"
#include "testing/oxa_module.h"
#include "testing/oxa/test_host.h"
#include "testing/temp_dir.h"

namespace {

using namespace wrappertest;
using vex_engine::CVEXLantrel;
using vex_engine::LantrelHostServices;
using vex_engine::LantrelStartParams;
namespace fs = std::filesystem;

class LantrelObject : public testing::Test {
protected:
    void SetUp() override {
        previous_sink_ = vex_get_log_callback();
        vex_set_log_callback(nullptr);
        ResetRealtime();
        fs::create_directories(work_);
        params_.base_path = oxa::u16string_t(Base(true).u16string().c_str());
        params_.working_dir = oxa::u16string_t(work_.u16string().c_str());
    }
    void TearDown() override {
        vex_set_log_callback(previous_sink_);
        // The process tracer is cleared while the test host is still there; the checks for
        // leftover objects and blocks come after it.
        vex_engine::SetProcessTracer(nullptr);
        EXPECT_EQ(oxa::CanUnloadModule(), 0u);
        EXPECT_EQ(host_.allocator.live_blocks(), 0u);
    }

    // The two bases differ in the configuration and stamp sections alone, so a start that fails on
    // the bare one fails for their absence. They have different names and can exist side by side.
    fs::path Base(bool with_config) {
        const fs::path path = dir_ / (with_config ? "vex.base" : "bare.base");
        if (with_config) {
            WriteStorage(path.string(), {{kPluginsInformationSection, RealtimeInformation()},
                                         {kRealtimeConfigSection, "config"},
                                         {kRealtimeStampSection, "12345678"}});
        } else {
            WriteStorage(path.string(), {{kPluginsInformationSection, RealtimeInformation()}});
        }
        return path;
    }

    // Uses the host's locator unless a test gives its own. The returned pointer has a reference of
    // its own, while the one from creation is released on return; if creation failed, the result
    // is empty.
    oxa::RefPtr<vex_engine::vex_engine554::IVEXLantrel> Make(oxa::IServiceLocator* locator = nullptr) {
        uint32_t rc = 0;
        oxa::RefPtr<oxa::IObject> object = vextest::oxa::CreateAsLoader(
            vex_engine::GetObjectFactory, vex_engine::SetParent, locator ? locator : &host_.locator,
            vex_engine::kLantrelClassId, nullptr, nullptr, &rc);
        EXPECT_EQ(rc, 0u);
        oxa::RefPtr<vex_engine::vex_engine554::IVEXLantrel> typed;
        if (object)
            EXPECT_EQ(oxa::Query(object.get(), typed), 0);
        return typed;
    }
    static CVEXLantrel& Impl(vex_engine::vex_engine554::IVEXLantrel* object) {
        // The cast is valid because Make creates the object in this same binary and its class is
        // known to be CVEXLantrel.
        return *static_cast<CVEXLantrel*>(object);
    }

    bool Traced(int32_t level, const std::string& text) const {
        for (const auto& line : host_.tracer.lines()) {
            // Level and text must both match in full; part of a line is not enough.
            if (line.level == level && line.text == text)
                return true;
        }
        return false;
    }

    VEXLogCallback previous_sink_ = nullptr;
    vextest::oxa::TestHost host_;
    vextest::TempDir dir_;
    fs::path work_ = dir_ / "work";
    LantrelStartParams params_;
};

TEST_F(LantrelObject, AnswersItsInterfacesAndNothingElse) {
    auto object = Make();
    ASSERT_TRUE(object);
    // These three ids lead to the same address as the object itself, whereas the two below lead to
    // other base classes, each compared with its own cast.
    for (oxa::iid_t id : {0u, 0x96cea61bu, 0x6d5d54f9u}) {
        oxa::RefPtr<oxa::IObject> same;
        EXPECT_EQ(object->QueryInterface(id, same.OutVoid()), 0) << std::hex << id;
        EXPECT_EQ(same.get(), static_cast<oxa::IObject*>(object.get())) << std::hex << id;
    }
    CVEXLantrel& impl = Impl(object.get());
    oxa::RefPtr<oxa::IObject> part;
    EXPECT_EQ(object->QueryInterface(0x3928c726, part.OutVoid()), 0);
    EXPECT_EQ(part.get(), static_cast<vex_engine::IParentHolder*>(&impl));
    EXPECT_EQ(object->QueryInterface(0x69b2e844, part.OutVoid()), 0);
    EXPECT_EQ(part.get(), static_cast<vex_engine::vex_engine554::IGlobalsInitializer*>(&impl));
    // Starts non-null, so the null seen afterwards must have been written by the refused query.
    void* none = &part;
    EXPECT_EQ(object->QueryInterface(0x12345678, &none), static_cast<oxa::result_t>(0x80000001));
    EXPECT_EQ(none, nullptr);
}

// The framework services library's locator behind the test host's allocator and tracer: it counts
// the requests for each id and the answers given.
class SystemServicesLocator : public vextest::oxa::HostObject<oxa::IServiceLocator> {
public:
    SystemServicesLocator(vextest::oxa::TestHost& host, oxa::IServiceLocator* root) : host_(host), root_(root) {}
    oxa::result_t GetInterface(oxa::iid_t id, oxa::clsid_t clsid, void** out) override {
        // The allocator and the tracer stay those of the test host, so that its leak check and its
        // recorded lines still work. These requests are not counted.
        if (id == oxa::IAllocator::iid || id == oxa::ITracer::iid) return host_.locator.GetInterface(id, clsid, out);
        const oxa::result_t rc = root_->GetInterface(id, clsid, out);
        // Failed requests are recorded too, in order: a vector holding a single 0 means that the
        // id was asked for once and found.
        answers[id].push_back(rc);
        return rc;
    }
    std::map<oxa::iid_t, std::vector<oxa::result_t>> answers;

private:
    vextest::oxa::TestHost& host_;
    // Not owned: the test's own reference must outlast this locator.
    oxa::IServiceLocator* root_;
};

TEST_F(LantrelObject, StartFindsTheForwardResolverOfTheSystemServices) {
    vextest::OxaModule services(std::string(VEX_DIST_DIR) + "/libqv_service.so");
    oxa::RefPtr<oxa::IServiceLocator> root = services.Create<oxa::IServiceLocator>(nullptr, 0x27c14243);
    ASSERT_TRUE(root);
    {
        // The inner scope ends the object and then the locator before the services are shut down.
        SystemServicesLocator locator(host_, root.get());
        auto object = Make(&locator);
        EXPECT_EQ(object->Start(params_, nullptr), 0x20000000u);
        EXPECT_EQ(locator.answers[hostlookup::IForwardResolver::iid], std::vector<oxa::result_t>{0});
        const LantrelHostEnvironment& env = Impl(object.get()).environment();
        ASSERT_NE(env.host_resolve, nullptr);
        EXPECT_NE(env.host_resolve->context, nullptr);
        EXPECT_EQ(object->Stop(), 0x20000000u);
    }
    oxa::RefPtr<oxa::IServiceShutdown> shutdown;
    ASSERT_EQ(oxa::Query(root.get(), shutdown), 0);
    EXPECT_EQ(shutdown->Shutdown(), 0);
}

// An object that was not started has nothing to stop, which is a success, and its restart answer
// is 1 without asking the library.
TEST_F(LantrelObject, BeforeAStartStopSucceedsAndARestartIsAlwaysNeeded) {
    auto object = Make();
    EXPECT_EQ(object->Stop(), 0x20000000u);
    uint8_t answer = 0;
    EXPECT_EQ(object->NeedRestart(&answer), 0x20000000u);
    EXPECT_EQ(answer, 1);
    EXPECT_TRUE(Traced(700, "NeedRestart: lantrel is not started"));
}

TEST_F(LantrelObject, StartHandsTheLibraryTheHostServicesItFinds) {
    vextest::oxa::GetaddrinfoResolver resolver;
    vextest::oxa::ScriptedPsProvider ps;
    vextest::oxa::ScriptedNetweaveProvider netweave;
    host_.locator.Provide(hostlookup::IForwardResolver::iid, static_cast<hostlookup::IForwardResolver*>(&resolver));
    host_.locator.Provide(ps::IProxySettingsProvider::iid, &ps);
    host_.locator.Provide(netweave::IProxySettingsProvider::iid, &netweave);
    vextest::oxa::RecordingDnsResolver dns;
    {
        auto object = Make();
        const CVEXLantrel& impl = Impl(object.get());
        EXPECT_EQ(object->Start(params_, nullptr), 0x20000000u);
        const LantrelHostEnvironment& env = impl.environment();
        // The DNS hook comes from the services passed to Start, and none were passed here.
        EXPECT_EQ(env.dns, nullptr);
        ASSERT_NE(env.host_resolve, nullptr);
        EXPECT_EQ(env.host_resolve->function, reinterpret_cast<void*>(&OXAHostResolveCallback));
        EXPECT_EQ(env.host_resolve->context, static_cast<hostlookup::IForwardResolver*>(&resolver));
        ASSERT_NE(env.proxy_resolve, nullptr);
        EXPECT_EQ(env.proxy_resolve->function, reinterpret_cast<void*>(&OXAPsProxyResolveCallback));
        // Both proxy providers are on offer, but once the ps one is found the other is not even
        // requested.
        EXPECT_EQ(host_.locator.requests(netweave::IProxySettingsProvider::iid), 0u);
        EXPECT_EQ(impl.start_config().library_dir, nullptr);
        EXPECT_TRUE(Traced(700, "Start: using ps::IProxySettingsProvider"));
        EXPECT_EQ(Realtime().callbacks.host_resolver, reinterpret_cast<lantrel::ResolverHook*>(env.host_resolve));
        EXPECT_EQ(Realtime().locator, static_cast<oxa::IServiceLocator*>(&host_.locator));
        EXPECT_EQ(object->Stop(), 0x20000000u);

        // The second start passes a DNS resolver and no longer finds the ps provider, so the proxy
        // hook falls back to the netweave one. The environment was taken by reference and so shows
        // the new values.
        const LantrelHostServices services{&dns, nullptr};
        host_.locator.Remove(ps::IProxySettingsProvider::iid);
        EXPECT_EQ(object->Start(params_, &services), 0x20000000u);
        ASSERT_NE(env.dns, nullptr);
        EXPECT_EQ(env.dns->function, reinterpret_cast<void*>(&OXADnsResolveCallback));
        EXPECT_EQ(env.proxy_resolve->function, reinterpret_cast<void*>(&OXAProxyResolveCallback));
        EXPECT_EQ(env.proxy_resolve->context, static_cast<netweave::IProxySettingsProvider*>(&netweave));
    }
    // Destroying the started object stopped it once.
    EXPECT_EQ(Realtime().stop_calls, 2);
    EXPECT_EQ(resolver.references(), 0);
    EXPECT_EQ(netweave.references(), 0);
    EXPECT_EQ(dns.references(), 0);
}

TEST_F(LantrelObject, AnotherInstanceOrAMissingSectionLeavesItStopped) {
    auto object = Make();
    {
        // Holding the lock file in the working directory plays the part of another running
        // instance. The lock is released at the end of the scope, so the next start can fail only
        // for the bare base.
        const LockHolder holder(work_ / kFakeRealtimeLockName);
        ASSERT_TRUE(holder.held());
        EXPECT_EQ(object->Start(params_, nullptr), 0x20000026u);
        EXPECT_TRUE(Traced(500, "Other instance of lantrel already started"));
    }
    uint8_t answer = 0;
    EXPECT_EQ(object->NeedRestart(&answer), 0x20000000u);
    EXPECT_EQ(answer, 1);
    params_.base_path = oxa::u16string_t(Base(false).u16string().c_str());
    EXPECT_EQ(object->Start(params_, nullptr), 0xA0000020u);
    // Neither attempt got as far as the library's own start.
    EXPECT_EQ(Realtime().start_calls, 0);
}

TEST_F(LantrelObject, TheLogLevelReachesTheNextStart) {
    // The level belongs to the process, so it is saved here and put back once the object is gone.
    const int previous = vex_get_log_level();
    auto object = Make();
    EXPECT_EQ(object->SetLogLevel(7), 0x20000000u);
    EXPECT_EQ(object->Start(params_, nullptr), 0x20000000u);
    EXPECT_EQ(Realtime().log_level, 7u);
    uint8_t answer = 1;
    // The library is set to say 0 while the variable starts as 1, so the 0 read back shows that a
    // started object passes the library's answer on.
    Realtime().need_restart_answer = 0;
    EXPECT_EQ(object->NeedRestart(&answer), 0x20000000u);
    EXPECT_EQ(answer, 0);
    // Drops the last reference, which destroys the started object and stops the library once.
    object.Reset();
    EXPECT_EQ(Realtime().stop_calls, 1);
    vex_set_log_level(previous);
}

}  // namespace
