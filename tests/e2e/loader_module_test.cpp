// The loader module as the SDK opens it: by bare name from the dist folder on LD_LIBRARY_PATH.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "GlobalContext.h"
#include "LoaderInterfaces.h"
#include "wrapper_road.h"
#include "testing/bases/base_builder.h"
#include "loader_host.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace vex_engine::loader;


// Looks for name as a plain substring of this process's memory map, so a full path and a bare file
// name both work.
bool Mapped(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find(name) != std::string::npos) return true;
    }
    return false;
}

// Writes the plug-in information of the dist wrapper, engine and code-page libraries into a base.
void GivePluginInformation(const fs::path& base) {
    const std::string dist = VEX_DIST_DIR;
    const std::string command = std::string(VEX_PLUGIN_INFO_TOOL) + " --working-dir " + dist + " --base " +
                                base.string() + " " + dist + "/vex_engine_oxa-6-1-1-27.so " + dist +
                                "/engine-6-1-1-27 " + dist + "/transcode-6-1-1-27";
    // ASSERT_EQ returns from the function with no value, so this helper has to stay void.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// loader -> wrapper -> engine: the engine object the loader made opens a base into a database.
TEST(LoaderModuleRun, CreatesAnEngineObjectThatOpensABase) {
    const std::string dist = VEX_DIST_DIR;
    // The code-page library keeps blocks in its globals that would read as leaked once it unloads.
    dlopen((dist + "/transcode-6-1-1-27").c_str(), RTLD_NOW | RTLD_NODELETE);
    vextest::TempDir tmp;
    const fs::path wrapper = fs::path(dist) / "vex_engine_oxa-6-1-1-27.so";
    const fs::path base = tmp / "vex.base";
    vextest::BaseBuilder().Write(base);
    // CreateEngine below is given just the base's path, so the plug-in information has to be in
    // the base before that call.
    GivePluginInformation(base);

    // The host owns the allocator, tracer and locator that the loader's objects use, so it must
    // outlive them. It has no destructor of its own to close the module; the test does that with
    // dlclose.
    LoaderModuleHost host;
    ASSERT_NE(host.module, nullptr) << dlerror();
    ASSERT_NE(host.get_factory, nullptr);
    ASSERT_NE(host.can_unload, nullptr);
    auto* v2 = host.NewLoader<IVexLoaderV2>(kLoaderV2Class);
    ASSERT_NE(v2, nullptr);
    // Success is 0x20000000 here, as for CreateEngine and DestroyEngine below, whereas
    // QueryInterface and the factory calls give 0.
    EXPECT_EQ(v2->SetTraceLevel(6), 0x20000000);
    v2->Release();

    auto* v1 = host.NewLoader<IVexLoader>(kLoaderV1Class);
    ASSERT_NE(v1, nullptr);
    const std::u16string path = base.u16string();
    oxa::IObject* engine = nullptr;
    ASSERT_EQ(v1->CreateEngine({path.c_str(), nullptr}, &engine), 0x20000000);
    // Shows that CreateEngine itself brought the wrapper in, which gives the opposite check after
    // DestroyEngine its meaning.
    EXPECT_TRUE(Mapped(wrapper.string()));

    void* initializer = nullptr;
    ASSERT_EQ(engine->QueryInterface(0x69b2e844, &initializer), 0);
    auto* sub = static_cast<oxa::IObject*>(initializer);
    // Reads the pointer stored one pointer size into the object, at byte 8 on a 64-bit build. This
    // holds only while the context pointer directly follows the virtual table pointer, so a change
    // in that class's layout breaks the test here.
    const auto* context = *reinterpret_cast<GContext**>(reinterpret_cast<char*>(sub) + sizeof(void*));
    // Gives back the reference from QueryInterface. The context is still read below, which relies
    // on the engine being held until DestroyEngine.
    sub->Release();
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->tracer, &host.tracer);
    // The cast selects the IAllocator part of the counting allocator, whose address can differ
    // from that of the whole object.
    EXPECT_EQ(context->allocator->user, static_cast<oxa::IAllocator*>(&host.allocator));

    const WrapperRoad road = OpenBaseThroughEngine(engine, tmp.path().u16string(), path);
    EXPECT_EQ(road.init, 0x20000000u);
    EXPECT_EQ(road.load, 0u);
    EXPECT_EQ(road.timestamp, 1700000000u);

    EXPECT_EQ(v1->DestroyEngine(engine), 0x20000000);
    EXPECT_FALSE(Mapped(wrapper.string()));
    v1->Release();
    // can_unload and the loader's own methods are code inside the module, so they have to be
    // called before dlclose. The reference counts are checked once the engine and both loaders are
    // gone, when nothing may still hold the host's objects.
    EXPECT_EQ(host.can_unload(), 0u);
    EXPECT_EQ(host.allocator.references(), 0);
    EXPECT_EQ(host.tracer.references(), 0);
    EXPECT_EQ(dlclose(host.module), 0);
    EXPECT_FALSE(Mapped(LoaderModuleHost::kLoaderName));
}

// The SDK's road to a verdict through the loader alone, and nothing of the wrapper or the engine left
// once the engine is given back.
TEST(LoaderModuleRun, ChecksAMessageAndLeavesNothingBehind) {
    const std::string dist = VEX_DIST_DIR;
    // RTLD_NODELETE keeps this library mapped for the rest of the process, which is why the end of
    // the test expects it to be present while the others are gone.
    dlopen((dist + "/transcode-6-1-1-27").c_str(), RTLD_NOW | RTLD_NODELETE);
    vextest::TempDir tmp;
    const fs::path wrapper = fs::path(dist) / "vex_engine_oxa-6-1-1-27.so";
    const fs::path base = tmp / "vex-default.base";
    // Works on a copy because the next step writes into the base, and the default one must stay
    // unchanged.
    fs::copy_file(VEX_DEFAULT_BASE, base);
    GivePluginInformation(base);
    std::ifstream sample(std::string(VEX_DEMO_DIR) + "/black-list.eml", std::ios::binary);
    const std::string message((std::istreambuf_iterator<char>(sample)), std::istreambuf_iterator<char>());
    // A sample that could not be opened reads as an empty string, so this stops the test before it
    // checks nothing.
    ASSERT_FALSE(message.empty());

    LoaderModuleHost host;
    ASSERT_NE(host.module, nullptr) << dlerror();
    auto* v1 = host.NewLoader<IVexLoader>(kLoaderV1Class);
    ASSERT_NE(v1, nullptr);
    const std::u16string path = base.u16string();
    oxa::IObject* engine = nullptr;
    ASSERT_EQ(v1->CreateEngine({path.c_str(), nullptr}, &engine), 0x20000000);

    const fs::path service = tmp / "service";
    fs::create_directories(service);
    const SessionRoad road =
        CheckThroughEngine(engine, service.u16string(), path, message, "203.0.113.66", "news@example.org");
    EXPECT_EQ(road.created, 0u);
    EXPECT_EQ(road.checked, 0x20000000u);
    EXPECT_EQ(road.result, 4);
    EXPECT_EQ(road.method, "black list");

    // The engine goes back through v1, so this must come before v1 is released.
    EXPECT_EQ(v1->DestroyEngine(engine), 0x20000000);
    v1->Release();
    EXPECT_EQ(dlclose(host.module), 0);
    EXPECT_FALSE(Mapped(wrapper.string()));
    // This name does not match the wrapper's, which has "_oxa" after "engine", so the check covers
    // the engine library separately.
    EXPECT_FALSE(Mapped("engine-6-1-1-27"));
    EXPECT_TRUE(Mapped("transcode-6-1-1-27"));
    EXPECT_EQ(host.allocator.live_blocks(), 0u);
    EXPECT_EQ(host.allocator.references(), 0);
}

}  // namespace
