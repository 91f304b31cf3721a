/*
 * Checks how an updater environment expands %name% variables, how variable lists are resized and
 * copied, and how trace settings reach an in-process engine while it is being made. One helper
 * holds the expansion checks and runs over environments built by hand as well as the one the
 * engine's locator publishes, given the directory each should answer with. The fixture creates the
 * engine before the test body, so engine_ and the locator are usable from its first line. The list
 * checks need no engine and use a plain TEST.
 */
#include <atomic>
#include <filesystem>
#include <thread>

#include "api/engine_table.h"
#include "sdk_fixture.h"
#include "testing/vexsdk_engine/doubles.h"
#include "updater_environment.h"

namespace sdk_test {
namespace {

namespace fs = std::filesystem;

// Copies unit by unit without decoding, here and in Narrow, so the round trip holds only for ASCII
// text such as the strings in these tests.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }
std::string Narrow(const oxa::u16string_t& text) { return std::string(text.data(), text.data() + text.size()); }

class UpdaterEnvironmentTest : public SdkTest {
protected:
    void SetUp() override { Create(); }
    oxa::IServiceLocator* locator() { return vexsdk::EngineTable::Instance().Get(engine_).locator(); }

    // Each of the three environments answers alike over its own update directory.
    void ExpectExpansions(vexsdk::IUpdaterEnvironment& environment, const std::string& dir) {
        const std::pair<std::string, std::string> expanded[] = {
            {"%Data%", dir + "/data"},
            {"x%ProductType%y", "xvexsdkl3y"},
            {"%SelfUpdateFolder%/tmp", dir + "/updater/tmp"},
            {"%ProductVersion%", "6.0.0.313"},
            {"%DwcHlpPackedFileName%", "dh_vexsdk6.xms"},
            {"%DwcClntPackedConfigName%", "dc_vexsdk6.xms"},
        };
        for (const auto& [text, value] : expanded) {
            // The output starts with a known text, so a call that returns 0 without writing is
            // caught below, and a refused call can be shown to have left it alone.
            oxa::u16string_t out(u"before");
            EXPECT_EQ(environment.Expand(Wide(text).c_str(), &out), 0) << text;
            EXPECT_EQ(Narrow(out), value) << text;
        }
        // None of these is text around exactly one named variable: no percent sign, a single one,
        // an empty name, two variables in a row. They give NotImplemented, while a well-formed but
        // unknown name gives NotFound.
        for (const char* text : {"abc", "a%b", "%%", "%A%%B%"}) {
            const size_t mark = Mark();
            oxa::u16string_t out(u"before");
            EXPECT_EQ(environment.Expand(Wide(text).c_str(), &out), oxa::result::NotImplemented) << text;
            EXPECT_EQ(Narrow(out), "before");
            EXPECT_EQ(Log().size(), mark) << text << ": no trace";
        }
        // Names are case-sensitive: ProductVersion expands above, productversion is unknown. The
        // mark limits the search to trace lines written from here on.
        const size_t mark = Mark();
        oxa::u16string_t out(u"before");
        EXPECT_EQ(environment.Expand(u"%productversion%", &out), oxa::result::NotFound);
        EXPECT_EQ(Narrow(out), "before");
        EXPECT_EQ(LevelOf("environment: can not expand string '%productversion%', variable productversion is unknown",
                          mark),
                  "WRN");
    }
};

TEST_F(UpdaterEnvironmentTest, ExpandsTheKnownVariables) {
    for (const char* dir : {"/var/bases", "/var/bases/"}) {
        // The trailing slash must not be doubled: both spellings give /var/bases/data for %Data%.
        oxa::RefPtr<vexsdk::UpdaterEnvironment> environment(new vexsdk::UpdaterEnvironment(locator(), dir));
        ExpectExpansions(*environment, "/var/bases");
    }
    EXPECT_FALSE(fs::exists("/var/bases/data")) << "nothing is created there";

    oxa::RefPtr<vexsdk::IUpdaterEnvironment> published;
    ASSERT_EQ(locator()->GetInterface(vexsdk::IUpdaterEnvironment::iid, 0, published.OutVoid()), 0);
    ASSERT_TRUE(published);
    ExpectExpansions(*published, bases());
}

TEST(UpdaterVariableList, Resize) {
    vexsdk::UpdaterVariableList list;
    EXPECT_EQ(vexsdk::ResizeUpdaterVariableList(nullptr, &list, 3), 0);
    ASSERT_EQ(list.size(), 3u);
    for (const auto& record : list) {
        EXPECT_TRUE(record.name.empty());
        EXPECT_TRUE(record.value.empty());
        EXPECT_EQ(record.flag, 0u);
    }
    // Shrinking to zero drops the records but keeps the storage, hence the unchanged capacity.
    const size_t capacity = list.capacity();
    EXPECT_EQ(vexsdk::ResizeUpdaterVariableList(nullptr, &list, 0), 0);
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(list.capacity(), capacity);
    EXPECT_EQ(vexsdk::ResizeUpdaterVariableList(nullptr, nullptr, 1), oxa::result::InvalidArgument);

    vexsdk::UpdaterVariableSet set;
    set.list.push_back(oxa::UpdaterVariable(u"name", u"value", 7));
    set.value = 5;
    // A null source is accepted by the copying constructor and gives an empty list.
    vexsdk::UpdaterVariableSet copy(&set), empty(nullptr);
    EXPECT_EQ(copy.list.size(), 1u);
    EXPECT_EQ(copy.value, 5u);
    EXPECT_EQ(empty.list.size(), 0u);
    empty = set;
    ASSERT_EQ(empty.list.size(), 1u);
    EXPECT_EQ(std::u16string(empty.list[0].value.data(), empty.list[0].value.size()), u"value");
}

// The reconfigurator's thread hands new settings over while the in-process engine is being made.
TEST_F(UpdaterEnvironmentTest, TraceSettingsChangeDuringInitialisation) {
    vextest::sdk::ScopedInprocEngine inproc;
    vexsdk::Engine& engine = vexsdk::EngineTable::Instance().Get(engine_);
    std::atomic<bool> stop{false};
    std::atomic<int32_t> last{0};
    // Levels count up from 1, and last is stored only after the call has returned. Once the thread
    // is joined, last is therefore the final level handed over.
    std::thread reconfigurator([&] {
        for (int32_t level = 1; !stop.load(); ++level) {
            vexsdk::TraceSettings settings;
            settings.level = level;
            engine.OnTraceSettingsChanged(settings);
            last = level;
        }
    });
    const int32_t result = VEX_InitializeInprocMode(engine_);
    // The record is read under its mutex because settings are still arriving. Waiting for three
    // levels makes sure the hand-over really took place; a failed initialisation skips the wait,
    // which might otherwise never end.
    const auto handed_over = [&] {
        std::lock_guard lock(inproc.record().mutex);
        return inproc.record().trace_levels.size();
    };
    while (result == VEX_S_OK && handed_over() < 3) std::this_thread::yield();
    stop = true;
    reconfigurator.join();
    EXPECT_EQ(result, VEX_S_OK);
    std::lock_guard lock(inproc.record().mutex);
    EXPECT_EQ(inproc.record().trace_levels.back(), last.load()) << "the engine ends with the last settings given";
}

}  // namespace
}  // namespace sdk_test
