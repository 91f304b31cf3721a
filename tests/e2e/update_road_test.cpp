// The SDK's road from the default update to a new base: the loader module opened by bare name
// hands out the update's own base compiler, which compiles the update of the dist folder against
// the dist folder's libraries; the new base then loads through an engine holder and gives the
// demo's verdicts.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "LoaderInterfaces.h"
#include "loader_host.h"
#include "testing/temp_dir.h"
#include "wrapper_road.h"

namespace {

namespace fs = std::filesystem;
using namespace vex_engine::loader;

constexpr char kWrapperName[] = "vex_engine_oxa-6-1-1-27.so";
constexpr const char* kLibraries[] = {kWrapperName, "transcode-6-1-1-27", "engine-6-1-1-27"};

bool Mapped(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find(name) != std::string::npos) return true;
    }
    return false;
}

std::string Shell(const std::string& command) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    char buffer[4096];
    for (size_t n; pipe != nullptr && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    const int status = pipe != nullptr ? pclose(pipe) : -1;
    return output + (status == 0 ? "" : "\nexit status " + std::to_string(status));
}

// The inode and change time of each library of the dist folder: a copied library would be new.
std::map<std::string, std::pair<ino_t, int64_t>> Libraries(const fs::path& dist) {
    std::map<std::string, std::pair<ino_t, int64_t>> files;
    for (const char* name : kLibraries) {
        struct stat status {};
        stat((dist / name).c_str(), &status);
        // Not the change time: other tests hard-link dist's files into program folders of their own.
        files[name] = {status.st_ino, status.st_mtim.tv_sec * 1000000000 + status.st_mtim.tv_nsec};
    }
    return files;
}

TEST(UpdateRoad, CompilesTheDefaultUpdateThroughTheLoaderAndLoadsTheNewBase) {
    const fs::path dist = VEX_DIST_DIR;
    // The code-page library keeps blocks in its globals that would read as leaked once it unloads.
    dlopen((dist / "transcode-6-1-1-27").c_str(), RTLD_NOW | RTLD_NODELETE);
    vextest::TempDir tmp;
    const fs::path core = dist / "bases/core";
    const fs::path extracted = tmp / "loader";
    const fs::path base = tmp / "vexdb.fs";
    const auto libraries_before = Libraries(dist);

    LoaderModuleHost host;
    ASSERT_NE(host.module, nullptr) << dlerror();
    ASSERT_NE(host.can_unload, nullptr);
    auto* loader = host.NewLoader<IVexLoaderV2>(kLoaderV2Class);
    ASSERT_NE(loader, nullptr);
    EXPECT_EQ(loader->SetTraceLevel(7), code::Ok);

    // Position 5: the update's compiler, from its own wrapper.
    const std::u16string update_dir = core.u16string(), temp_dir = extracted.u16string();
    IVexObjectHolder<vex_engine::IVEXEngineCompiler>* compiler = nullptr;
    ASSERT_EQ(loader->CreateVexEngineObjectHolderEx({update_dir.c_str(), temp_dir.c_str()}, &compiler), code::Ok);
    const fs::path wrapper = extracted / kWrapperName;
    EXPECT_TRUE(Mapped(wrapper.string()));
    const CompileRoad compiled = CompileThroughCompiler(compiler->GetObject(), 5, tmp.path().u16string(),
                                                        update_dir, tmp.path().u16string(), base.u16string(),
                                                        dist.u16string());
    EXPECT_EQ(compiled.init, 0x20000000u);
    EXPECT_EQ(compiled.compile, 0x20000000u);
    bool no_restart = false;
    for (const std::string& text : host.tracer.texts())
        no_restart = no_restart || text.find("VEXDataBaseCompile (0). Lantrel needs restart: no") != std::string::npos;
    EXPECT_TRUE(no_restart);
    EXPECT_EQ(Libraries(dist), libraries_before) << "no library was copied";
    compiler->Release();
    EXPECT_FALSE(Mapped(wrapper.string()));

    // The plug-in information names the dist folder's libraries, read by an outside decoder.
    const std::string decoded =
        Shell("cd " + dist.string() + " && python3 " + VEX_PLUGIN_INFO_READER + " " + base.string());
    for (const std::string& line : std::initializer_list<std::string>{"library 5 vex_engine_oxa-6-1-1-27.so.sqz vex_engine_oxa-6-1-1-27.so 6.1.1 build 27",
                                   "library 8 transcode-6-1-1-27.sqz transcode-6-1-1-27 6.1.1 build 27",
                                   "library 16 engine-6-1-1-27.sqz engine-6-1-1-27 6.1.1 build 27",
                                   "workdir " + dist.string()})
        EXPECT_NE(decoded.find(line + "\n"), std::string::npos) << line << "\n" << decoded;

    // Position 9: the new base loads into the update's engine, released with the update's time.
    const std::u16string base_path = base.u16string();
    IVexObjectHolder<vex_engine::vex_engine550::IVEXEngine>* engine = nullptr;
    ASSERT_EQ(loader->CreateEngine550ObjectHolder({base_path.c_str(), nullptr}, &engine), code::Ok);
    const WrapperRoad road = OpenBaseThroughEngine(engine->GetObject(), tmp.path().u16string(), base_path);
    EXPECT_EQ(road.init, 0x20000000u);
    EXPECT_EQ(road.load, 0u);
    uint64_t released = 0;
    std::ifstream((core / "release.qrx").string(), std::ios::binary).read(reinterpret_cast<char*>(&released), 8);
    EXPECT_EQ(road.timestamp, released);
    // A session of the new base checks a message through the same holder.
    std::ifstream sample(fs::path(VEX_DEMO_RUNNER).parent_path() / "black-list.eml", std::ios::binary);
    const std::string message((std::istreambuf_iterator<char>(sample)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(message.empty());
    const SessionRoad checked = CheckThroughEngine(engine->GetObject(), tmp.path().u16string(), base_path, message,
                                                   "203.0.113.66", "news@example.org");
    EXPECT_EQ(checked.checked, 0x20000000u);
    EXPECT_EQ(checked.result, 4);
    EXPECT_EQ(checked.method, "black list");
    engine->Release();

    // Every holder gone: the wrapper and the engine are unmapped, and the loader may go.
    loader->Release();
    EXPECT_FALSE(Mapped(kWrapperName));
    EXPECT_FALSE(Mapped("engine-6-1-1-27"));
    EXPECT_EQ(host.can_unload(), 0u);
    EXPECT_EQ(host.allocator.references(), 0);
    EXPECT_EQ(dlclose(host.module), 0);

    // The demo's samples give the verdicts of its table on the new base.
    const std::string verdicts = Shell("python3 " + std::string(VEX_DEMO_RUNNER) + " --check --driver " + VEX_CHECK +
                                     " --base " + base.string() + " --libs " + dist.string());
    EXPECT_EQ(verdicts.find("exit status"), std::string::npos) << verdicts;
}

}  // namespace
