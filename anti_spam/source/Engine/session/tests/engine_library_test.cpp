#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "DIdavo/DynamicContext.h"
#include "EngineInterface.h"
#include "plugin/PluginLoader.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/module.h"
#include "testing/paths.h"

namespace {

using ::testing::UnorderedElementsAre;

TEST(EngineLibrary, ExportsExactlyItsFiveEntryPoints) {
    const auto path = vextest::DistPath("engine-6-1-1-27");
    EXPECT_THAT(vextest::ExportedSymbols(path),
                UnorderedElementsAre("LibraryId", "LoaderVersionMajor", "LoaderVersionMinor", "LoaderVersionCrFix",
                                     "InitLibrary"));
    vextest::Module module(path);
    EXPECT_EQ(module.Get<int (*)()>("LibraryId")(), 16);
    EXPECT_EQ(module.Get<int (*)()>("LoaderVersionMajor")(), 6);
    EXPECT_EQ(module.Get<int (*)()>("LoaderVersionMinor")(), 1);
    EXPECT_EQ(module.Get<int (*)()>("LoaderVersionCrFix")(), 1);
}

int CountEntries(const dynamic_context_t* context, uint64_t id) {
    int n = 0;
    for (uint32_t i = 0; i < context->interface_count; ++i) n += context->interfaces[i]->interface_id == id ? 1 : 0;
    return n;
}

// The host's road: a context, the location array, the engine bound by id 16, which binds the
// code-page library and registers its parts and its interface.
TEST(EngineLibrary, BindsTheCodePageLibraryAndRegistersItsInterfaceOnce) {
    // The code-page library keeps heap blocks in its globals, which look leaked once it unloads;
    // it stays loaded here so the leak check sees only what the engine leaves.
    vextest::Module keep(vextest::DistPath("transcode-6-1-1-27"), RTLD_NOW | RTLD_NODELETE);
    vextest::CountingAllocator alloc;
    vextest::LogCapture capture;
    {
        dynamic_context_t* context = CreateDynamicContext(alloc);
        context->log_level = VEX_LOG_FLOOD;
        context->log_callback = vextest::LogCapture::Sink;
        const uint32_t count = 17;
        context->plugin_locations = static_cast<PluginLocation*>(VEXCalloc(alloc, count * sizeof(PluginLocation)));
        context->plugin_location_count = count;
        context->plugin_locations[8] =
            PluginLocation{8, VEXStrdup(alloc, vextest::DistPath("transcode-6-1-1-27").c_str()), 6, 1, 1};
        context->plugin_locations[16] =
            PluginLocation{16, VEXStrdup(alloc, vextest::DistPath("engine-6-1-1-27").c_str()), 6, 1, 1};

        ASSERT_NE(load_plugin_library(context, alloc, 16, "InitLibrary", context->plugin_locations, count) & 0xff, 0);
        EXPECT_EQ(CountEntries(context, kEngineInterfaceId), 1);
        EXPECT_EQ(CountEntries(context, 805020000), 1);
        EXPECT_EQ(CountEntries(context, 205020000), 1);
        EXPECT_EQ(CountEntries(context, 405020000), 1);  // the built-in DNS resolver and its factory
        EXPECT_EQ(CountEntries(context, 405050000), 1);
        std::vector<uint32_t> ids;
        for (uint32_t i = 0; i < context->library_count; ++i) ids.push_back(context->libraries[i]->library_id);
        EXPECT_THAT(ids, UnorderedElementsAre(16, 8, 1, 2, 4));

        capture.Clear();
        ASSERT_NE(load_plugin_library(context, alloc, 16, "InitLibrary", context->plugin_locations, count) & 0xff, 0);
        EXPECT_TRUE(capture.Contains("Interface already created"));
        EXPECT_EQ(CountEntries(context, kEngineInterfaceId), 1);
        EXPECT_EQ(CountEntries(context, 405020000), 1);

        // The host reaches the engine by slot: 75 and 79 of the primary part.
        auto* engine = reinterpret_cast<void***>(context_find_interface(context, kEngineInterfaceId));
        ASSERT_NE(engine, nullptr);
        void** table = *engine;
        EXPECT_EQ(reinterpret_cast<uint32_t (*)(void*)>(table[75])(engine), 6u);
        EXPECT_STREQ(reinterpret_cast<const char* (*)(void*)>(table[79])(engine), "6.1.1.27");
        DestroyDynamicContext(context);
    }
    EXPECT_EQ(alloc.live_blocks(), 0u) << alloc.LeakReport();
}

}  // namespace
