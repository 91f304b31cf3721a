// VEXDataBaseCompile over copies of the default update and library folders that hold the dist
// folder's libraries (as links, so that nothing of them is copied) or look-alikes of other releases.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "DIdavo/squeeze.h"
#include "VEXEngineCalls.h"
#include "host_services.h"
#include "testing/engine/counting_allocator.h"
#include "plugins_fixture.h"
#include "testing/paths.h"
#include "testing/temp_dir.h"
#include "testing/update/update_folder.h"

namespace {

namespace fs = std::filesystem;

const fs::path kDist = VEX_DIST_DIR;
constexpr char kEngine[] = "engine-6-1-1-27";
constexpr char kCodePage[] = "transcode-6-1-1-27";
constexpr char kWrapper[] = "vex_engine_oxa-6-1-1-27.so";
constexpr const char* kLibraries[] = {kWrapper, kCodePage, kEngine};

// Where the helper run below takes its paths from.
constexpr char kRunEnvironment[] = "VEX_BASE_COMPILE_RUN";

std::string Bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// What a folder holds: each entry's link target or bytes.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_symlink())
            entries[name] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            entries[name] = "folder";
        else
            entries[name] = vextest::UpdateFolderBuilder::Md5Hex(Bytes(entry.path()));
    }
    return entries;
}

// The call context as the wrapper's compiler builds it, by default without an allocator of the
// host's: the engine's compiler asks its locator for the shingles searcher's services.
int Compile(const fs::path& update, const fs::path& working, const fs::path& base, const char* library_dir,
            const VEXAllocator* allocator = nullptr) {
    static vextools::Locator locator;
    DataBaseCompileParameters context{allocator, nullptr, {nullptr, nullptr}, &locator};
    const uint32_t flags[2] = {1, 0};
    return VEXDataBaseCompile(&context, update.c_str(), nullptr, working.c_str(), base.c_str(), library_dir, flags);
}

class BaseCompile : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The code-page library keeps blocks in its globals that would read as leaked once it unloads.
        dlopen((kDist / kCodePage).c_str(), RTLD_NOW | RTLD_NODELETE);
    }

    // A library folder of a new name each time: the dynamic loader knows a library it mapped by the
    // path it was opened with, whatever file is there later.
    void SetUp() override {
        fs::remove_all(update);
        lib = tmp / ("lib" + std::to_string(++folders_));
        fs::copy(kDist / "bases/core", update, fs::copy_options::recursive);
        fs::create_directories(lib);
        for (const char* name : kLibraries)
            fs::create_symlink(kDist / name, lib / name);
    }

    // A library of the folder replaced by a look-alike module.
    void LookAlike(const char* name, const char* module) {
        fs::remove(lib / name);
        fs::copy_file(vextest::ModulePath(module), lib / name);
    }

    // The update's plug-in list replaced by one of these libraries.
    void PluginList(std::initializer_list<wrappertest::Library> libraries) {
        dwc::VexPluginsInformation info(vex_default_allocator());
        for (const auto& library : libraries)
            wrappertest::AddLibrary(info, library);
        PluginListBytes(wrappertest::Encode(info));
    }
    void PluginListBytes(const std::string& bytes) {
        vextest::UpdateFolderBuilder::Squeeze(update / "qdrlist_nix.set.keb", {{"qdrlist_nix.set", bytes}});
    }

    bool Logged(const std::string& fragment) const { return log.Contains(fragment); }

    vextest::TempDir tmp;
    fs::path update = tmp / "update";
    fs::path lib;
    int folders_ = 0;
    vextest::LogCapture log;
};

TEST_F(BaseCompile, BringsChangedLibrariesInAndTellsWhetherLantrelRestarts) {
    const struct {
        const char* what;
        const char* name;    // the folder's library replaced by the look-alike
        const char* module;  // none: every library is the update's
        const char* restart;
        const char* line = "";
    } cases[] = {
        {"identical", nullptr, nullptr, "no"},
        {"older code pages", kCodePage, "transcode_older", "yes"},
        {"older engine", kEngine, "fake_engine_older", "no"},
        {"code pages without fix level", kCodePage, "fake_no_crfix", "yes",
         "Qdrlist description doesn't corresponds to dll: 8,6,1,0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        if (c.module != nullptr)
            LookAlike(c.name, c.module);
        log.Clear();
        const fs::path working = tmp / "w";
        ASSERT_EQ(Compile(update, working, working / "vexdb.fs", lib.c_str()), 0);
        EXPECT_TRUE(Logged(std::string("VEXDataBaseCompile (0). Lantrel needs restart: ") + c.restart));
        EXPECT_TRUE(Logged(c.line));
        for (const char* name : kLibraries) {
            const bool copied = c.name != nullptr && std::string(name) == c.name;
            EXPECT_EQ(fs::is_symlink(lib / name), !copied) << name;
            if (copied)
                EXPECT_TRUE(Bytes(lib / name) == Bytes(kDist / name)) << name;
        }
        EXPECT_EQ(Snapshot(lib).size(), std::size(kLibraries)) << "no backup is left";

        // The base names the library folder as its libraries' home.
        dwc::VexPluginsInformation info(vex_default_allocator());
        ReadPluginsInformationFromFStorage(vex_default_allocator(), (working / "vexdb.fs").c_str(), &info);
        EXPECT_EQ(info[info.size() - 1].Get_p_workingDir()->Text(), lib.string());
        fs::remove_all(working);
    }
}

TEST_F(BaseCompile, ArgumentsAndWorkingFolder) {
    const auto before = Snapshot(tmp.path());
    EXPECT_EQ(Compile(update, tmp / "w", tmp / "w/vexdb.fs", nullptr), 1);
    EXPECT_TRUE(Logged("Argument out_dll_dir_path == NULL. It is not valid when shared mode"));
    EXPECT_EQ(Snapshot(tmp.path()), before);

    fs::remove(update / "qdrlist_nix.set.keb");
    EXPECT_EQ(Compile(update, tmp / "w", tmp / "w/vexdb.fs", lib.c_str()), 3);
    EXPECT_TRUE(Logged("Error when try unsqueeze (" + (update / "qdrlist_nix.set.keb").string() + ")"));
    SetUp();

    // A working folder that was there loses "*" only; one the call made goes again when empty.
    const fs::path kept = tmp / "kept";
    fs::create_directories(kept);
    WriteBytes(kept / "*", "star");
    WriteBytes(kept / "a", "a");
    ASSERT_EQ(Compile(update, kept, tmp / "b1/vexdb.fs", lib.c_str()), 0);
    EXPECT_EQ(Snapshot(kept), (std::map<std::string, std::string>{{"a", vextest::UpdateFolderBuilder::Md5Hex("a")}}));
    ASSERT_EQ(Compile(update, tmp / "made/w", tmp / "b2/vexdb.fs", lib.c_str()), 0);
    EXPECT_FALSE(fs::exists(tmp / "made/w"));
    EXPECT_TRUE(fs::exists(tmp / "b2/vexdb.fs"));
}

// Run by the tests below under strace, in a process of its own.
TEST_F(BaseCompile, DISABLED_CompileOnce) {
    const char* run = std::getenv(kRunEnvironment);
    ASSERT_NE(run, nullptr);
    std::istringstream paths(run);
    std::string update_dir, working, base, library_dir;
    std::getline(paths, update_dir, '\n');
    std::getline(paths, working, '\n');
    std::getline(paths, base, '\n');
    std::getline(paths, library_dir, '\n');
    std::printf("rc=%d\n", Compile(update_dir, working, base, library_dir.c_str()));
}

// The system calls of one compilation in a process of its own, and its result.
struct Traced {
    int result = -1;
    std::vector<std::string> calls;
};

Traced TraceCompile(const fs::path& trace, const fs::path& update, const fs::path& working, const fs::path& base,
                    const fs::path& library_dir, const char* calls) {
    const std::string paths = update.string() + "\n" + working.string() + "\n" + base.string() + "\n" +
                              library_dir.string();
    setenv(kRunEnvironment, paths.c_str(), 1);
    const fs::path out = trace.string() + ".out";
    // The leak check does not work under a tracer.
    const std::string command = "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=" + std::string(calls) + " -o " + trace.string() +
                                " /proc/" + std::to_string(getpid()) +
                                "/exe --gtest_also_run_disabled_tests --gtest_filter=BaseCompile.DISABLED_CompileOnce > " +
                                out.string() + " 2>&1";
    Traced traced;
    const int status = std::system(command.c_str());
    unsetenv(kRunEnvironment);
    EXPECT_EQ(status, 0) << Bytes(out);
    std::smatch match;
    const std::string output = Bytes(out);
    if (std::regex_search(output, match, std::regex("rc=(-?[0-9]+)")))
        traced.result = std::stoi(match[1]);
    std::ifstream lines(trace);
    for (std::string line; std::getline(lines, line);)
        traced.calls.push_back(line);
    return traced;
}

TEST_F(BaseCompile, ReplacesTheBaseByOneRenameOfASyncedFile) {
    const char* calls = "openat,rename,renameat,renameat2,fsync,fdatasync";
    // In the working folder: the temporary base is synced, then renamed over the base.
    const fs::path working = tmp / "w";
    Traced same = TraceCompile(tmp / "same.trace", update, working, working / "vexdb.fs", lib, calls);
    ASSERT_EQ(same.result, 0);
    const std::string temporary = (working / "vexdb.fs.tmp").string();
    std::vector<std::string> renames;
    int synced_descriptor = -1;
    bool synced_before_rename = false;
    for (const std::string& line : same.calls) {
        std::smatch match;
        if (line.find("rename") != std::string::npos && line.find("vexdb.fs") != std::string::npos) {
            renames.push_back(line);
        } else if (line.find("openat(") != std::string::npos && line.find("\"" + temporary + "\", O_RDONLY") != std::string::npos &&
                   std::regex_search(line, match, std::regex("= ([0-9]+)$"))) {
            synced_descriptor = std::stoi(match[1]);
        } else if (renames.empty() && synced_descriptor >= 0 &&
                   line.find("fsync(" + std::to_string(synced_descriptor) + ")") != std::string::npos) {
            synced_before_rename = true;
        }
    }
    ASSERT_EQ(renames.size(), 1u);
    EXPECT_NE(renames[0].find("\"" + temporary + "\", \"" + (working / "vexdb.fs").string() + "\""), std::string::npos)
        << renames[0];
    EXPECT_TRUE(synced_before_rename);

    // Elsewhere: a copy beside the base, then its rename; a reader of the old base keeps it whole.
    const fs::path base = tmp / "b/vexdb.fs";
    fs::create_directories(base.parent_path());
    WriteBytes(base, std::string(100000, 'o'));
    const int reader = open(base.c_str(), O_RDONLY);
    Traced other = TraceCompile(tmp / "other.trace", update, working, base, lib, calls);
    ASSERT_EQ(other.result, 0);
    renames.clear();
    for (const std::string& line : other.calls)
        if (line.find("rename") != std::string::npos && line.find("vexdb.fs") != std::string::npos)
            renames.push_back(line);
    ASSERT_EQ(renames.size(), 2u);
    const std::string staging = (tmp / "b/vexdb.fs.tmp").string();
    EXPECT_NE(renames[0].find(", \"" + staging + "\""), std::string::npos) << renames[0];
    EXPECT_NE(renames[1].find("\"" + staging + "\", \"" + base.string() + "\""), std::string::npos) << renames[1];
    EXPECT_FALSE(fs::exists(working / "vexdb.fs.tmp"));
    std::string old(100000, '\0');
    EXPECT_EQ(pread(reader, old.data(), old.size(), 0), 100000);
    EXPECT_EQ(old, std::string(100000, 'o'));
    close(reader);
    EXPECT_NE(Bytes(base), std::string(100000, 'o'));
}

// A compilation that fails once it replaced a library leaves the folder as the current base
// knows it, so that base still loads.
TEST_F(BaseCompile, FailedCompilationPutsReplacedLibrariesBack) {
    LookAlike(kCodePage, "transcode_older");
    // The rules archive is listed but has no checksum line.
    std::string sums = Bytes(update / "data.check.keb");
    sums = std::regex_replace(sums, std::regex("[0-9a-f]+  rules\\.sqz\n"), "");
    WriteBytes(update / "data.check.keb", sums);
    const fs::path base = tmp / "w/vexdb.fs";
    fs::create_directories(base.parent_path());
    fs::copy_file(VEX_DEFAULT_BASE, base);
    const std::string command = std::string(VEX_PLUGIN_INFO_TOOL) + " --working-dir " + lib.string() + " --base " +
                                base.string() + " " + (lib / kEngine).string() + " " + (lib / kCodePage).string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const auto before = Snapshot(lib);
    const std::string old_base = Bytes(base);

    EXPECT_EQ(Compile(update, base.parent_path(), base, lib.c_str()), 17);
    EXPECT_TRUE(Logged("Checking plugin " + (lib / kCodePage).string()));
    EXPECT_EQ(Snapshot(lib), before);
    EXPECT_EQ(Bytes(base), old_base);

    void** database = nullptr;
    EXPECT_EQ(VEXDataBaseLoad(vex_default_allocator(), base.c_str(), nullptr, nullptr, &database), 0);
    VEXDataBaseFree(database);
}

// The host's allocator in the call context carries the compilation, the engine's part included.
TEST_F(BaseCompile, CompilesOnTheCallContextsAllocator) {
    vextest::CountingAllocator allocator;
    const fs::path working = tmp / "w";
    ASSERT_EQ(Compile(update, working, working / "vexdb.fs", lib.c_str(), allocator.get()), 0);
    EXPECT_GT(allocator.alloc_calls(), 0u);
    EXPECT_EQ(allocator.live_blocks(), 0u) << allocator.LeakReport();
}

// Hostile updates: nothing is loaded from them and the library folder stays as it was.
TEST_F(BaseCompile, HostileUpdatesChangeNothing) {
    using wrappertest::Library;
    const std::string canary = (tmp / "evil.so").string();
    WriteBytes(canary, "canary");
    const std::string good_list = Bytes(update / "qdrlist_nix.set.keb");
    const struct {
        const char* what;
        std::function<void()> spoil;
        int result;
    } cases[] = {
        {"a name leaving the folder",
         [&] { PluginList({{16, "../evil.so.sqz", "../evil.so"}, {8, "transcode-6-1-1-27.sqz", kCodePage}}); }, 2},
        {"no library id", [&] { PluginList({{16, "engine-6-1-1-27.sqz", kEngine, 6, 1, 1, 27, {3}}}); }, 2},
        {"an empty name", [&] { PluginList({{16, "", kEngine}}); }, 2},
        {"a list cut short",
         [&] {
             dwc::VexPluginsInformation info(vex_default_allocator());
             wrappertest::AddLibrary(info, {16, "engine-6-1-1-27.sqz", kEngine});
             const std::string bytes = wrappertest::Encode(info);
             PluginListBytes(bytes.substr(0, bytes.size() - 3));
         },
         3},
        {"a list of garbage", [&] { PluginListBytes(std::string(64, '\xfe')); }, 3},
        {"a flipped byte in a library",
         [&] {
             LookAlike(kCodePage, "transcode_older");
             std::string bytes = Bytes(update / "transcode-6-1-1-27.sqz");
             bytes[bytes.size() / 2] ^= 0x40;
             WriteBytes(update / "transcode-6-1-1-27.sqz", bytes);
         },
         5},
        {"a 64 KiB name", [&] { PluginList({{8, "transcode-6-1-1-27.sqz", std::string(65536, 'n')}}); }, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        c.spoil();
        const auto before = Snapshot(lib);
        EXPECT_EQ(Compile(update, tmp / "w", tmp / "w/vexdb.fs", lib.c_str()), c.result);
        EXPECT_EQ(Snapshot(lib), before);
        EXPECT_FALSE(fs::exists(tmp / "w/vexdb.fs"));
    }
    EXPECT_EQ(Bytes(canary), "canary");

    // The canary is never opened, removed or renamed.
    SetUp();
    PluginList({{16, "../evil.so.sqz", "../evil.so"}});
    Traced traced = TraceCompile(tmp / "evil.trace", update, tmp / "w", tmp / "w/vexdb.fs", lib,
                                 "openat,unlink,unlinkat,rename");
    EXPECT_EQ(traced.result, 2);
    EXPECT_FALSE(traced.calls.empty());
    for (const std::string& line : traced.calls)
        EXPECT_EQ(line.find("evil.so"), std::string::npos) << line;
}

// The default update's libraries unpack to the dist folder's files.
TEST(DefaultUpdate, SqueezedLibrariesUnpackToTheDistFiles) {
    for (const char* name : kLibraries) {
        SharedEStringArray files(vex_default_allocator());
        ASSERT_EQ(vex_sqz::unsqueeze_file(vex_default_allocator(),
                                          (kDist / "bases/core" / (std::string(name) + ".sqz")).c_str(), files, nullptr),
                  0)
            << name;
        ASSERT_EQ(files.Count(), 1) << name;
        EXPECT_EQ(std::string(files[0].data.data(), files[0].data.size()), Bytes(kDist / name)) << name;
    }
    dwc::VexPluginsInformation info(vex_default_allocator());
    ASSERT_EQ(ReadPluginsInformationFromUpdate(vex_default_allocator(), (kDist / "bases/core").c_str(), &info), 0);
    std::vector<int32_t> ids;
    for (const auto& element : info) {
        ASSERT_NE(element.Get_p_dllInfo(), nullptr) << "no working directory is listed";
        DllLibraryRecord library(vex_default_allocator());
        ParseDllInfoItems(vex_default_allocator(), *element.Get_p_dllInfo(), &library);
        EXPECT_EQ(library.build, 27u);
        EXPECT_EQ(std::string(library.squeezed_name.Data()), std::string(library.unsqueezed_name.Data()) + ".sqz");
        ids.push_back(library.library_id);
    }
    EXPECT_EQ(ids, (std::vector<int32_t>{5, 8, 16}));
}

}  // namespace
