// The bases updater over the dist folder's updater modules, through the C interface: what it
// publishes, updates from folder sources written by vex-update-source, what it refuses, the
// rollback at start-up and the release date.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "api/engine_table.h"
#include "engine.h"
#include "inproc_engine.h"
#include "oem/helpers/qv_sdk/utils.h"
#include "sdk_fixture.h"
#include "updater/updater_interfaces.h"

namespace sdk_test {
namespace {

namespace fs = std::filesystem;

// Returns an empty string on success, even if the command printed something, so callers can
// compare with "". On failure it returns the output, with stderr folded in, and the status from
// pclose, or -1 if the pipe could not be opened.
std::string Shell(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    char buffer[4096];
    for (size_t n; pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    const int status = pipe ? ::pclose(pipe) : -1;
    return status == 0 ? std::string() : output + " (exit " + std::to_string(status) + ")";
}

// sha256sum prints 64 hex digits before the file name. Only those are read, and the 65th byte
// stays zero as the terminator; a short read gives an empty string.
std::string Sha256(const fs::path& file) {
    FILE* pipe = ::popen(("sha256sum '" + file.string() + "'").c_str(), "r");
    char digest[65] = {};
    if (pipe) {
        if (std::fread(digest, 1, 64, pipe) != 64) digest[0] = 0;
        ::pclose(pipe);
    }
    return digest;
}

// Relative path -> digest of every regular file below the folder.
std::map<std::string, std::string> Digests(const fs::path& folder) {
    // A missing folder yields an empty map, just like an empty one.
    std::map<std::string, std::string> digests;
    if (!fs::is_directory(folder)) return digests;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // Keys are relative to the folder, so two trees under different roots compare equal when
        // their files do.
        if (entry.is_regular_file()) digests[fs::relative(entry.path(), folder).string()] = Sha256(entry.path());
    }
    return digests;
}

// SetUp only prepares the source bases. Each test calls Create itself, because old bases and
// updater.conf have to be in place before the engine starts.
class UpdaterStandIn : public SdkTest {
protected:
    // Looked up by handle on each call, so it is usable only between Create and the engine's
    // destruction.
    vexsdk::Engine& engine() const { return vexsdk::EngineTable::Instance().Get(engine_); }
    fs::path core() const { return fs::path(bases()) / "core"; }
    fs::path backup() const { return fs::path(bases()) / "updater/vexsdk6/backup"; }

    // A source made by the tool from `folder`, optionally signed.
    fs::path MakeSource(const std::string& name, const fs::path& folder, const std::string& key = "") {
        const fs::path out = temp_ / name;
        const std::string problem = Shell(std::string(VEX_UPDATE_SOURCE_TOOL) + " --core '" + folder.string() +
                                        "' --output '" + out.string() + "'" + (key.empty() ? "" : " --sign-key " + key));
        // EXPECT rather than ASSERT, since ASSERT returns without a value and this method must
        // return a path.
        EXPECT_EQ(problem, "");
        return out;
    }

    // Replaces the whole settings file, so a test passes all its lines in one call, and does so
    // before Create.
    void WriteConfig(const std::string& text) { temp_.Write("bases/updater/updater.conf", text); }

    int32_t Update(const fs::path& source) { return VEX_Update(engine_, source.c_str(), 0); }

    // Looks for leftovers of an update's staging folder. The iterator throws if the updater folder
    // does not exist, so call this only after an update has been tried.
    bool StagingLeft() const {
        for (const auto& entry : fs::directory_iterator(fs::path(bases()) / "updater")) {
            if (entry.path().filename().string().starts_with("staging-")) return true;
        }
        return false;
    }

    void SetUp() override { CopySmallDefaultCore(default_core_); }

    // Built from temp_, which belongs to the base class and is therefore constructed first. The
    // folder itself is filled in SetUp.
    const fs::path default_core_ = temp_ / "default-core";
};

TEST_F(UpdaterStandIn, PublishesTheServicesAndWithdrawsThemAtShutdown) {
    Create();
    oxa::IServiceLocator* locator = engine().locator();
    // The reference is dropped when the lambda returns, so a query does not keep a service alive
    // across the shutdown below.
    auto answers = [&](oxa::iid_t id) {
        oxa::RefPtr<oxa::IObject> object;
        return locator->GetInterface(id, 0, object.OutVoid()) == 0;
    };
    for (oxa::iid_t id : {updater::IPersistentStorage::iid, updater::IUpdaterEvents::iid,
                          updater::IUpdaterEventSource::iid, 0x7CC64BFFu}) {
        EXPECT_TRUE(answers(id)) << std::hex << id;
    }
    oxa::RefPtr<updater::IUpdaterStubService> stub;
    ASSERT_EQ(oxa::GetService(locator, stub), 0);
    EXPECT_EQ(stub->First(nullptr), 0);
    // The casts make the comparison unsigned: 0x8000004A has its top bit set and would be negative
    // as a signed 32-bit number.
    EXPECT_EQ(static_cast<uint32_t>(stub->Second(nullptr)), 0x8000004Au);
    EXPECT_EQ(static_cast<uint32_t>(stub->Third(nullptr)), 0x80000042u);
    EXPECT_TRUE(Contains(Log(), "Loaded target filter value: ''"));

    // Only the updater is shut down. The engine and its locator live on, so the queries below can
    // tell withdrawn services from those that remain.
    engine().updater()->Shutdown();
    EXPECT_FALSE(answers(updater::IPersistentStorage::iid));
    EXPECT_FALSE(answers(updater::kMetaObjectInterface));
    EXPECT_FALSE(answers(updater::ITargetFilterProvider::iid));
    // These stay until the locator goes.
    EXPECT_TRUE(answers(updater::IUpdaterStubService::iid));
    EXPECT_TRUE(answers(updater::IUpdaterEvents::iid));
    EXPECT_TRUE(answers(0x7CC64BFFu));
    for (const char* module : {"libupdater_facade.so", "libupdater_meta.so"}) {
        // RTLD_NOLOAD returns a handle only if the module is already in the process and never
        // loads it. A handle that does come back counts as a reference, so it is closed again.
        void* handle = ::dlopen(module, RTLD_NOW | RTLD_NOLOAD);
        EXPECT_EQ(handle, nullptr) << module << " is still loaded";
        if (handle) ::dlclose(handle);
    }
}

TEST_F(UpdaterStandIn, TargetFilterComesFromTheSettings) {
    // Written before Create, as the filter is traced during start-up. The test above has no
    // settings file and sees an empty value instead.
    WriteConfig("# comment\ntarget=edge\n");
    Create();
    EXPECT_TRUE(Contains(Log(), "Loaded target filter value: 'edge'"));
}

TEST_F(UpdaterStandIn, InstallsFromAFolderKeepsTheBackupAndRollsBackAtStart) {
    // This file is not in the update source, so it shows both that unlisted files survive an
    // update and that the backup holds the old state.
    temp_.Write("bases/core/previous.txt", "the bases before the update");
    const auto before = Digests(core());
    Create();
    const fs::path source = MakeSource("src", default_core_);
    ASSERT_EQ(Update(source), VEX_S_OK);
    auto installed = Digests(core());
    // Walks the source's files only, since the installed folder also holds previous.txt. A file
    // that was not installed gets an empty digest from operator[] and fails the comparison.
    for (const auto& [name, digest] : Digests(source / "core")) EXPECT_EQ(installed[name], digest) << name;
    EXPECT_EQ(installed["previous.txt"], before.at("previous.txt")) << "files not listed are kept";
    EXPECT_EQ(Digests(backup() / "core"), before);
    EXPECT_FALSE(StagingLeft());
    // The stand-in keeps its record in the SDK's storage and reads it back by its type id.
    const std::string storage = vextest::ReadFile(fs::path(bases()) / "persistent_storage.xml");
    EXPECT_NE(storage.find(source.string()), std::string::npos) << storage;
    // The mark comes before the second update, so the "previous update" line must stem from that
    // run and not from the first.
    size_t mark = Mark();
    EXPECT_EQ(Update(source), VEX_S_NOTHING_TO_UPDATE);
    EXPECT_TRUE(AnyEndsWith(Since(mark), "previous update from " + source.string())) << "read back";

    // The release date is the installed date file's.
    const std::string image = vextest::ReadFile(core() / "data.set.idn.keb");
    std::vector<char> text;
    const auto range = qv_sdk::Unsqueeze(image.data(), image.size(), text);
    const std::string date_text(range.first, range.second);
    int64_t date = 0;
    ASSERT_EQ(VEX_GetDatabaseDate(engine_, &date), VEX_S_OK);
    // Takes the last word of the unpacked text. Without a space, rfind gives npos, npos + 1 wraps
    // to 0, and the whole text is compared.
    EXPECT_EQ(std::to_string(date), date_text.substr(date_text.rfind(' ') + 1));
    // The engine has to go before the next Create starts a new one over the same bases, now
    // holding the update and its backup. The handle is cleared because it is no longer valid.
    ASSERT_EQ(VEX_DestroyEngine(engine_), VEX_S_OK);
    engine_ = 0;

    // A process that died while its update was running leaves state 1 behind.
    const pid_t child = ::fork();
    // _exit ends the child at once, without running the test's cleanup a second time. After
    // waitpid its number belongs to a process that has ended, which is what the .pid file below
    // needs.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    temp_.Write("bases/updater/vexsdk6/backup/" + std::to_string(child) + ".pid", "1");
    Create();
    ASSERT_EQ(VEX_DisableOption(engine_, VEX_OPTION_CLOUD), VEX_S_OK);
    ASSERT_EQ(VEX_DisableOption(engine_, VEX_OPTION_OLMT), VEX_S_OK);
    ASSERT_EQ(VEX_InitializeInprocMode(engine_), VEX_S_OK);
    // Both sides are whole maps, so the rollback must bring back the old files and also remove
    // those the update had added.
    EXPECT_EQ(Digests(core()), before);
}

TEST_F(UpdaterStandIn, RefusesWhatDoesNotMatchItsIndexAndChangesNothing) {
    temp_.Write("bases/core/previous.txt", "the bases before the update");
    const auto before = Digests(core());
    temp_.Write("canary", "untouched");
    Create();
    const fs::path tampered = MakeSource("tampered", default_core_);
    {
        const fs::path file = tampered / "core/black-dn.sqz";
        std::string bytes = vextest::ReadFile(file);
        // Flipping one bit in the middle keeps the file's size, so only the digest can give the
        // change away.
        bytes[bytes.size() / 2] ^= 1;
        temp_.Write("tampered/core/black-dn.sqz", bytes);
    }
    EXPECT_EQ(Update(tampered), VEX_E_BASES_CORRUPTED);
    EXPECT_EQ(Digests(core()), before);
    EXPECT_FALSE(StagingLeft());

    const std::string digest = Sha256(temp_ / "canary");
    // Paths that climb out of the source, directly or by way of core, an absolute path, an empty
    // and a dot component, and a path outside core.
    for (const char* path : {"../canary", "/etc/x", "core/../../canary", "core//x", "core/./x", "index/x"}) {
        const fs::path source = temp_ / "hostile";
        fs::remove_all(source);
        // Size and digest are the canary's own, "untouched" being 9 bytes. Where the path leads to
        // the canary, its content would match, so the refusal has to come from the path.
        temp_.Write("hostile/index/u1313g.xml", std::string("<index><file path=\"") + path +
                                                  "\" size=\"9\" sha256=\"" + digest + "\"/></index>");
        EXPECT_EQ(Update(source), VEX_E_BASES_CORRUPTED) << path;
    }
    EXPECT_EQ(vextest::ReadFile(temp_ / "canary"), "untouched");
    EXPECT_EQ(Digests(core()), before);
    EXPECT_FALSE(fs::exists(fs::path(bases()).parent_path() / "x"));
    // A folder that does not exist and a scheme that is not handled give different codes; asking
    // for the configured servers when there are none counts as a failed update.
    EXPECT_EQ(VEX_Update(engine_, (temp_ / "missing").c_str(), 0), VEX_E_UPDATE_FAILED);
    EXPECT_EQ(VEX_Update(engine_, "ftp://127.0.0.1/upd", 0), VEX_E_NOT_SUPPORTED);
    EXPECT_EQ(VEX_Update(engine_, nullptr, 1), VEX_E_UPDATE_FAILED) << "no servers= line";
}

TEST_F(UpdaterStandIn, AcceptsOnlyAnIndexSignedByTheConfiguredKey) {
    const fs::path key = temp_ / "key.pem", other = temp_ / "other.pem", public_key = temp_ / "public.pem";
    // Two keys of the same kind: a signature by the second is well formed, but made with a key
    // that is not configured.
    for (const fs::path& k : {key, other}) {
        ASSERT_EQ(Shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" + k.string() + "'"), "");
    }
    ASSERT_EQ(Shell("openssl pkey -in '" + key.string() + "' -pubout -out '" + public_key.string() + "'"), "");
    WriteConfig("public_key=" + public_key.string() + "\n");
    Create();
    EXPECT_EQ(Update(MakeSource("unsigned", default_core_)), VEX_E_BASES_INVALID_SIGNATURE);
    EXPECT_EQ(Update(MakeSource("foreign", default_core_, other.string())), VEX_E_BASES_INVALID_SIGNATURE);
    // The test starts without a core folder, so its absence shows that neither refused update
    // installed anything, and the signed one begins from nothing.
    EXPECT_FALSE(fs::exists(core()));
    EXPECT_EQ(Update(MakeSource("signed", default_core_, key.string())), VEX_S_OK);
}

TEST_F(UpdaterStandIn, ServersLinesAreTheVendorSources) {
    const fs::path source = MakeSource("src", default_core_);
    // The first line names a folder that does not exist, so success shows that a failing source is
    // passed over for the next one.
    WriteConfig("servers=" + (temp_ / "missing").string() + "\nservers=" + source.string() + "\n");
    Create();
    EXPECT_EQ(VEX_Update(engine_, nullptr, 1), VEX_S_OK);
    // Core did not exist before, so the two trees must match exactly, with no extra files on
    // either side.
    EXPECT_EQ(Digests(core()), Digests(source / "core"));
}

// user_data is the test's own vector, which has to outlive the task's run. Events are kept as
// message texts, so a failed comparison is readable.
void RecordEvent(uint64_t, uint64_t event, void* user_data) {
    static_cast<std::vector<std::string>*>(user_data)->push_back(VEX_GetEventMessage(event));
}

TEST_F(UpdaterStandIn, AnAutomaticRunWithoutServersReportsThemExhausted) {
    Create();
    std::vector<std::string> events;
    // The task is built by hand and run on this thread, so the events can be read as soon as Run
    // returns. No updater.conf is written, hence no servers.
    oxa::RefPtr<vexsdk::AutoUpdateTask> task(new vexsdk::AutoUpdateTask(
        engine().locator(), engine_, vexsdk::EventCallbackBlock{RecordEvent, &events}, engine(), "", true));
    task->Run();
    EXPECT_EQ(events, (std::vector<std::string>{"Urls is exhausted"}));
}

}  // namespace
}  // namespace sdk_test
