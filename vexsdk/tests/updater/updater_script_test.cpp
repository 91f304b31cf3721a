// The bases updater against the scripted facade, which answers what the stand-in never does: the
// settings and filters it hands over, how it reads the answers, the cloud client configuration
// it announces, the broadcaster and the release date.
#include <dlfcn.h>

#include "api/engine_table.h"
#include "engine.h"
#include "sdk_fixture.h"
#include "testing/scripted_facade.h"
#include "updater/event_broadcaster.h"
#include "updater/persistent_storage.h"
#include "updater/updater_interfaces.h"

namespace sdk_test {
namespace {

namespace sf = vextest::scripted_facade;
using updater::IUpdaterEvents;

// Calls inside this unnamed namespace find this function before the fixture's function of the same
// name.
bool AnyContains(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// The facade's shared state, looked up on the first call and kept for the whole process. The
// module is never closed, so the reference stays valid.
sf::State& Script() {
    static sf::State* state = [] {
        // For a module that is already loaded, dlopen returns the same instance, which is how the
        // test and the SDK come to see one state.
        void* module = ::dlopen(sf::kModuleName, RTLD_NOW);
        return module ? reinterpret_cast<sf::StateFunction>(::dlsym(module, sf::kStateSymbol))() : nullptr;
    }();
    return *state;
}

// Records what it is told; answers `files_answer` to OnFilesChanged.
class Subscriber final : public IUpdaterEvents {
public:
    // Only counts and never deletes, because subscribers live on the stack; a count of 0 proves
    // that every reference was given back.
    uint32_t AddRef() override { return ++references; }
    uint32_t Release() override { return --references; }
    oxa::result_t QueryInterface(oxa::iid_t, void**) override { return oxa::result::InterfaceNotSupported; }
    oxa::result_t OnEvent(const void*) override {
        ++events;
        // Runs in the middle of a notification, which lets a test change the subscriptions at that
        // moment.
        if (on_event) on_event();
        return 0;
    }
    // The call is recorded before the answer is returned, so a refusing subscriber still shows
    // that it was asked.
    oxa::result_t OnFilesChanged(const void* argument) override {
        const auto* update = static_cast<const updater::DwcConfigUpdate*>(argument);
        for (const oxa::UpdaterVariable& file : update->files) files.push_back(qv(file.name));
        calls.push_back("files " + qv(update->component));
        return files_answer;
    }
    oxa::result_t OnComponentUpdated(const void* argument) override {
        calls.push_back("component " + qv(*static_cast<const oxa::u16string_t*>(argument)));
        return 0;
    }
    // Narrows character by character, which keeps ASCII names intact and nothing beyond them.
    static std::string qv(const oxa::u16string_t& text) { return std::string(text.begin(), text.end()); }

    uint32_t references = 0;
    int events = 0;
    oxa::result_t files_answer = 0;
    std::function<void()> on_event;
    std::vector<std::string> files;
    std::vector<std::string> calls;
};

// The script outlives a single test, so SetUp puts its answers back and empties its records. It
// creates no engine: each test calls Create itself, and engine() and Source() need that first.
class UpdaterScript : public SdkTest {
protected:
    void SetUp() override {
        ASSERT_NE(&Script(), nullptr) << "the scripted facade is not first on the library path";
        std::lock_guard lock(Script().mutex);
        Script().self_update = {0, 1};
        Script().update = {0, 0};
        Script().rollback = 0;
        Script().release_date.reset();
        Script().calls.clear();
        Script().settings.clear();
        Script().filters.clear();
        Script().flags.clear();
    }
    vexsdk::Engine& engine() const { return vexsdk::EngineTable::Instance().Get(engine_); }
    oxa::RefPtr<updater::IUpdaterEventSource> Source() const {
        oxa::RefPtr<updater::IUpdaterEventSource> source;
        EXPECT_EQ(oxa::GetService(engine().locator(), source), 0);
        return source;
    }
};

// One VEX_Update runs two tasks, the self-update and then the bases update, so index 1 of each
// record belongs to the second.
TEST_F(UpdaterScript, HandsOverTheSettingsAndFilters) {
    Create();
    ASSERT_EQ(VEX_Update(engine_, "/srv/upd", 1), VEX_S_OK);
    ASSERT_EQ(Script().filters.size(), 2u);
    EXPECT_EQ(Script().filters[0], "arch=x64:sysarch=x64:os=Linux-50:componentid=RLOD:app=VEXSDK 6.0.0.313:target=");
    EXPECT_EQ(Script().filters[1],
              "arch=x64:sysarch=x64:os=Linux-50:componentid=Updater;VEXSDK6;VEX5;ZPF;DWC:app=VEXSDK 6.0.0.313:target=");
    EXPECT_EQ(Script().flags[1], (std::vector<bool>{false, true, true, true, true}));
    ASSERT_EQ(Script().settings.size(), 2u);
    const sf::SettingsRecord& s = Script().settings[1];
    // The caller's folder comes first and the source without a path follows it; with a null folder
    // below, only the latter remains.
    EXPECT_EQ(s.sources, (std::vector<sf::SourceRecord>{{3, "/srv/upd", true}, {2, "", true}}));
    EXPECT_EQ(s.second_value, 1);
    EXPECT_EQ(s.base, bases() + "/core");
    EXPECT_EQ(s.data, bases() + "/data");
    EXPECT_EQ(s.temporary, "%DataFolder%/temp/");
    EXPECT_EQ(s.backup, bases() + "/updater/vexsdk6/backup");
    EXPECT_EQ(s.index, "index/u1313g.xml");
    EXPECT_EQ(s.configuration, "updates/upd/updcfg.xml");

    ASSERT_EQ(VEX_Update(engine_, nullptr, 1), VEX_S_OK);
    EXPECT_EQ(Script().settings.back().sources, (std::vector<sf::SourceRecord>{{2, "", true}}));

    // Without backup the folder is handed over empty, and a rollback answers False without
    // reaching the facade.
    engine().SetBackupMode(false);
    ASSERT_EQ(VEX_Update(engine_, "/srv/upd", 0), VEX_S_OK);
    EXPECT_EQ(Script().settings.back().backup, "");
    // Cleared after the update, so that a call found later could only come from the rollback.
    Script().calls.clear();
    EXPECT_EQ(engine().updater()->Rollback(), oxa::result::False);
    EXPECT_TRUE(Script().calls.empty());
}

// Maps each pair of task answers to a status. The code 0x20420001 gives VEX_E_UPDATE_FAILED from
// the update but VEX_E_BASES_CORRUPTED from the self-update, which also keeps the update from
// running. A network error in the self-update is merely traced, and the update goes on. For the
// update, a missing status and -6 give different errors although the result is 0 in both.
TEST_F(UpdaterScript, ReadsTheAnswers) {
    struct Case {
        const char* name;
        sf::TaskAnswer self_update, update;
        int32_t expected;
        const char* line;
        bool update_ran = true;
    };
    const Case cases[] = {
        {"installed", {0, 1}, {0, 0}, VEX_S_OK, "Update result: has changes"},
        {"no status", {0, 1}, {0, std::nullopt}, VEX_E_UPDATE_FAILED, "update operation failed"},
        {"status -6", {0, 1}, {0, -6}, VEX_E_BASES_CORRUPTED, "update operation failed"},
        {"not all updated", {0, 1}, {0x20420002, 1}, VEX_S_NOTHING_TO_UPDATE, "Update result: no changes"},
        {"rejected", {0, 1}, {0x20420001, 0}, VEX_E_UPDATE_FAILED, "Bases corrupted"},
        {"self-update rejected", {0x20420001, 1}, {0, 0}, VEX_E_BASES_CORRUPTED, "Self-update failed", false},
        {"self-update network error", {static_cast<int32_t>(0xA0420004), std::nullopt}, {0, 0}, VEX_S_OK,
         "Self-update failed: 0xa0420004 (Network error); ignoring"},
    };
    Create();
    for (const Case& c : cases) {
        {
            // The inner scope releases the mutex before VEX_Update, so it is not held while the
            // facade runs.
            std::lock_guard lock(Script().mutex);
            Script().self_update = c.self_update;
            Script().update = c.update;
            Script().calls.clear();
        }
        const size_t mark = Mark();
        EXPECT_EQ(VEX_Update(engine_, "/srv/upd", 0), c.expected) << c.name;
        const auto lines = Since(mark);
        EXPECT_TRUE(AnyContains(lines, c.line)) << c.name;
        // Tells a skipped update from one that ran and failed, which the returned status alone
        // does not show.
        const bool ran = std::find(Script().calls.begin(), Script().calls.end(), "run update") != Script().calls.end();
        EXPECT_EQ(ran, c.update_ran) << c.name;
    }
}

TEST_F(UpdaterScript, AnnouncesTheCloudClientFilesAfterAnUpdate) {
    Create();
    Subscriber subscriber;
    ASSERT_EQ(Source()->Advise(&subscriber), 0);
    // The answer for nothing new; the files are announced even then.
    Script().update = {0x20420002, 1};
    EXPECT_EQ(VEX_Update(engine_, "/srv/upd", 0), VEX_S_NOTHING_TO_UPDATE);
    EXPECT_EQ(subscriber.files, (std::vector<std::string>{"dc_vexsdk6.xms", "dwc_client2.xml", "dwccliwin32keys.dat",
                                                          "dh_vexsdk6.xms", "dwc_helper.xml"}));
    // The files are announced before the component, and the second announcement depends on the
    // first one succeeding.
    EXPECT_EQ(subscriber.calls, (std::vector<std::string>{"files DWC", "component DWC"}));

    subscriber.calls.clear();
    // A failing subscriber fails the whole update: the caller gets VEX_E_BASES_CORRUPTED, the
    // trace shows 0x80000069 instead of the subscriber's own code, and the component is not
    // announced.
    subscriber.files_answer = static_cast<oxa::result_t>(0xA0420004);
    const size_t mark = Mark();
    EXPECT_EQ(VEX_Update(engine_, "/srv/upd", 0), VEX_E_BASES_CORRUPTED);
    EXPECT_TRUE(AnyContains(Since(mark), "ResultCodeException - failed to update DWC configs: 0x80000069"));
    EXPECT_EQ(subscriber.calls, (std::vector<std::string>{"files DWC"}));

    // Init drops every subscription with the old broadcaster.
    engine().updater()->Init();
    subscriber.calls.clear();
    subscriber.files_answer = 0;
    EXPECT_EQ(VEX_Update(engine_, "/srv/upd", 0), VEX_S_NOTHING_TO_UPDATE);
    EXPECT_TRUE(subscriber.calls.empty());
    // TearDown destroys the engine after this local subscriber is gone, so no reference to it may
    // remain at this point.
    EXPECT_EQ(subscriber.references, 0u);
}

// The facade's code comes back from Rollback unchanged, along with a trace line.
TEST_F(UpdaterScript, RollbackFailureIsTracedAndReturned) {
    Create();
    Script().rollback = static_cast<int32_t>(0xA0420003);
    const size_t mark = Mark();
    EXPECT_EQ(static_cast<uint32_t>(engine().updater()->Rollback()), 0xA0420003u);
    EXPECT_TRUE(AnyEndsWith(Since(mark), "failed to execute rollback task"));
    EXPECT_EQ(Script().calls.back(), "run rollback without visitor");
}

TEST_F(UpdaterScript, ReleaseDate) {
    Create();
    Script().release_date = 132000000000000000;
    int64_t date = 0;
    size_t mark = Mark();
    ASSERT_EQ(VEX_GetDatabaseDate(engine_, &date), VEX_S_OK);
    // The facade counts units of 100 ns from the year 1601: 132000000000000000 / 10000000 =
    // 13200000000 seconds, less the 11644473600 seconds up to 1970, gives 1555526400.
    EXPECT_EQ(date, 1555526400);
    EXPECT_TRUE(Contains(Since(mark), "Updater reports bases update date: 2019:04:17; unixtime: 1555526400"));

    // No date counts as 0 units, which lands on the first day of 1601, hence the negative Unix
    // time. The day is printed without a leading zero.
    Script().release_date.reset();
    mark = Mark();
    VEX_GetDatabaseDate(engine_, &date);
    EXPECT_TRUE(Contains(Since(mark), "Updater reports bases update date: 1601:01:1; unixtime: -11644473600"));

    // A negative date is refused instead of being converted.
    Script().release_date = -1;
    mark = Mark();
    EXPECT_NE(VEX_GetDatabaseDate(engine_, &date), VEX_S_OK);
    EXPECT_TRUE(AnyContains(Since(mark), "CheckFailedException - database update date is invalid."));
}

// Drives the broadcaster directly, without an engine, through its two faces: one to subscribe and
// one to notify.
TEST(UpdaterEventBroadcaster, NotifiesOnASnapshotOfItsSubscribers) {
    oxa::RefPtr<oxa::IObject> object;
    ASSERT_EQ(vexsdk::updater_impl::CreateUpdaterEventBroadcaster(nullptr, object.Out()), 0);
    oxa::RefPtr<IUpdaterEvents> events;
    oxa::RefPtr<updater::IUpdaterEventSource> source;
    ASSERT_EQ(oxa::Query(object.get(), source), 0);
    ASSERT_EQ(oxa::Query(object.get(), events), 0);
    oxa::RefPtr<oxa::IObject> plain;
    ASSERT_EQ(object->QueryInterface(0, plain.OutVoid()), 0);
    EXPECT_EQ(plain.get(), static_cast<oxa::IObject*>(events.get())) << "id 0 gives the events face";
    EXPECT_EQ(events->OnEvent(nullptr), 0);

    Subscriber twice, quitter, failing, last;
    EXPECT_EQ(source->Advise(&twice), 0);
    // Subscribing twice makes two entries, so each round reaches this subscriber twice.
    EXPECT_EQ(source->Advise(&twice), 0);
    EXPECT_EQ(source->Advise(&quitter), 0);
    // Unsubscribes during the notification; the round goes over a snapshot, so changing the list
    // does not disturb it.
    quitter.on_event = [&] { EXPECT_EQ(source->Unadvise(&quitter), 0); };
    EXPECT_EQ(events->OnEvent(nullptr), 0);
    EXPECT_EQ(twice.events, 2);
    EXPECT_EQ(quitter.events, 1);
    EXPECT_EQ(events->OnEvent(nullptr), 0);
    EXPECT_EQ(quitter.events, 1) << "unadvised itself during the first round";
    // Removes one of the two entries. The count therefore goes from 2 to 4 after two rounds and to
    // 5 after the third.
    EXPECT_EQ(source->Unadvise(&twice), 0);
    EXPECT_EQ(events->OnEvent(nullptr), 0);
    EXPECT_EQ(twice.events, 5);
    // It was never subscribed, so there is nothing to remove and an error comes back.
    EXPECT_EQ(static_cast<uint32_t>(source->Unadvise(&last)), 0x8000004Cu);

    failing.files_answer = static_cast<oxa::result_t>(0xA0420004);
    EXPECT_EQ(source->Advise(&failing), 0);
    EXPECT_EQ(source->Advise(&last), 0);
    updater::DwcConfigUpdate update;
    // The first failing answer ends the round and is returned as it is; last subscribed after
    // failing, so it is not asked.
    EXPECT_EQ(static_cast<uint32_t>(events->OnFilesChanged(&update)), 0xA0420004u);
    EXPECT_TRUE(last.calls.empty());
    // All four pointers hold the same object, so each has to go before it is destroyed and
    // releases its remaining subscribers.
    events.Reset();
    source.Reset();
    plain.Reset();
    object.Reset();
    EXPECT_EQ(twice.references + quitter.references + failing.references + last.references, 0u);
}

// A slash at the end of the folder is not doubled.
TEST(PersistentStorage, DocumentSitsInTheBasesDirectory) {
    EXPECT_EQ(vexsdk::updater_impl::PersistentStoragePath("/var/bases"), "/var/bases/persistent_storage.xml");
    EXPECT_EQ(vexsdk::updater_impl::PersistentStoragePath("/var/bases/"), "/var/bases/persistent_storage.xml");
}

}  // namespace
}  // namespace sdk_test
