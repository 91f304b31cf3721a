/*
 * Tests the loader, the library and interface tables, context creation and the layout of interface
 * objects. Most cases build a context over a counting allocator, run the call on real fixture
 * libraries or a bad path, and then look at the result, the captured log and the context's tables.
 * A record passed through host_data lets the fixture library report its initialisations and the
 * order of its teardown. Destroying the context must bring the allocator's live blocks back to
 * zero.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "DIdavo/DynamicContext.h"
#include "plugin/PluginInterface.h"
#include "plugin/PluginLoader.h"
#include "plugin_fixture.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/paths.h"

namespace {

// What a test wants in one element of the location array; id is also the index it is stored at.
struct Location {
    uint32_t id;
    std::string path;
    uint32_t major, minor, crfix;
};

// A context of our own making with an allocator-owned location array of `count` elements.
dynamic_context_t* MakeContext(const VEXAllocator* allocator, uint32_t count, const std::vector<Location>& locations) {
    dynamic_context_t* context = CreateDynamicContext(allocator);
    // Flood is the level of the "Interface already created" line, which a test below looks for.
    context->log_level = VEX_LOG_FLOOD;
    context->log_callback = vextest::LogCapture::Sink;
    // Zero-filled, so an element no Location sets has a null path; the "element without path" case
    // relies on it.
    context->plugin_locations = static_cast<PluginLocation*>(VEXCalloc(allocator, count * sizeof(PluginLocation)));
    context->plugin_location_count = static_cast<int32_t>(count);
    for (const Location& l : locations) {
        // The id must be below count, since it indexes the array unchecked. The path is duplicated
        // on the context's allocator because the strings in locations belong to the caller.
        context->plugin_locations[l.id] = PluginLocation{l.id, VEXStrdup(allocator, l.path.c_str()), l.major, l.minor, l.crfix};
    }
    return context;
}

// Looks an entry up without creating it. context_get_library_slot would append a missing one and
// so hide that the loader had not made it.
LibraryEntry* Entry(dynamic_context_t* context, uint32_t id) {
    for (uint32_t i = 0; i < context->library_count; ++i) {
        if (context->libraries[i]->library_id == id) return context->libraries[i];
    }
    return nullptr;
}

std::string Good() { return vextest::ModulePath("plugin_fixture_good").string(); }
std::string NoCrfix() { return vextest::ModulePath("plugin_fixture_no_crfix").string(); }

TEST(PluginLoader, BindsByLibraryIdAndChecksVersions) {
    struct Case {
        const char* name;
        uint32_t library_id;
        // Length of the location array. With library id 16 and count 9 the loader finds no element
        // and must report a missing path without reading past the end.
        uint32_t count;
        std::vector<Location> locations;
        // Whether the load succeeds. The library without the crfix export binds although 6,9,9 is
        // recorded for it, because an incomplete set of exports is not compared.
        bool bound;
        // Null for the missing file, whose message ends in the system's own dlerror text.
        const char* line;  // an exact log line, or null
        // A version mismatch fails the load but leaves the library open in its slot; a missing
        // path or a failed dlopen leaves the handle null.
        bool handle_kept;
    } cases[] = {
        {"exports match", 8, 17, {{8, Good(), 6, 1, 1}}, true, nullptr, true},
        {"crfix differs", 8, 17, {{8, Good(), 6, 1, 2}}, false, "Qdrlist description doesn't corresponds to dll: 8,6,1,1\n", true},
        {"id differs", 8, 17, {{8, Good(), 7, 1, 1}}, false, "Qdrlist description doesn't corresponds to dll: 8,6,1,1\n", true},
        {"no crfix export", 8, 17, {{8, NoCrfix(), 6, 9, 9}}, true,
         "No function with name LoaderVersionCrFix was found. New library will be copied during database compilation", true},
        {"id beyond the array", 16, 9, {{8, Good(), 6, 1, 1}}, false, "Not specified path to Library with ID = 16\n", false},
        {"element without path", 5, 17, {{8, Good(), 6, 1, 1}}, false, "Not specified path to Library with ID = 5\n", false},
        {"file missing", 8, 17, {{8, "/nonexistent/lib.so", 6, 1, 1}}, false, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vextest::CountingAllocator alloc;
        vextest::LogCapture capture;
        {
            // The record has to outlive the context, since the fixture object's destructor writes
            // to it through host_data while the context is being destroyed.
            dynamic_context_t* context = MakeContext(alloc, c.count, c.locations);
            FixtureRecord record;
            context->host_data = &record;
            int result = load_plugin_library(context, alloc, c.library_id, "InitLibrary", context->plugin_locations,
                                             c.count);
            EXPECT_EQ((result & 0xff) != 0, c.bound);
            if (c.line != nullptr) EXPECT_THAT(capture.texts(), ::testing::Contains(std::string(c.line)));
            LibraryEntry* entry = Entry(context, c.library_id);
            // The slot is appended before the path is looked at, so it exists even in the cases
            // that fail.
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(entry->handle != nullptr, c.handle_kept);
            // InitLibrary must not have run in the failing cases: a version mismatch has to stop
            // the load before the library's own code registers anything.
            EXPECT_EQ(record.inits, c.bound ? 1 : 0);
            DestroyDynamicContext(context);
        }
        EXPECT_EQ(alloc.live_blocks(), 0u) << alloc.LeakReport();
    }
}

TEST(PluginLoader, RefusesAMissingArrayAndReportsAFailedOpen) {
    vextest::CountingAllocator alloc;
    vextest::LogCapture capture;
    dynamic_context_t* context = MakeContext(alloc, 17, {{8, "/nonexistent/lib.so", 6, 1, 1}});
    // A null array with count 0 is refused before a slot is taken.
    EXPECT_EQ(load_plugin_library(context, alloc, 8, "InitLibrary", nullptr, 0), 0);
    EXPECT_TRUE(capture.Contains("No information about plugins location specified"));
    EXPECT_EQ(load_plugin_library(context, alloc, 8, "InitLibrary", context->plugin_locations, 17), 0);
    // Only the start of the line is checked, because the reason after the colon comes from
    // dlerror.
    EXPECT_TRUE(capture.Contains("Error loading library /nonexistent/lib.so : "));
    EXPECT_EQ(init_builtin_library(context, alloc, 3, nullptr, nullptr, 0), 0);
    EXPECT_TRUE(capture.Contains("Incorrect initialization function"));
    DestroyDynamicContext(context);
    EXPECT_EQ(alloc.live_blocks(), 0u);
}

TEST(PluginLoader, OpensOncePerContextAndInitialisesEachTime) {
    vextest::CountingAllocator alloc;
    vextest::LogCapture capture;
    dynamic_context_t* context = MakeContext(alloc, 9, {{8, Good(), 6, 1, 1}});
    FixtureRecord record;
    context->host_data = &record;
    ASSERT_NE(load_plugin_library(context, alloc, 8, "InitLibrary", context->plugin_locations, 9), 0);
    void* handle = Entry(context, 8)->handle;
    // The slot already has a handle, so dlopen is skipped, but the version comparison and
    // InitLibrary run again.
    ASSERT_NE(load_plugin_library(context, alloc, 8, "InitLibrary", context->plugin_locations, 9), 0);
    EXPECT_EQ(Entry(context, 8)->handle, handle);
    EXPECT_EQ(record.inits, 2);
    EXPECT_EQ(context->library_count, 1u);
    // The second InitLibrary finds its interface id registered and gets 1 without a second object
    // being made, so the count stays at 1.
    EXPECT_EQ(context->interface_count, 1u);
    EXPECT_TRUE(capture.Contains("Interface already created"));
    // Fetched once, so that begin and end below belong to the same vector.
    const std::vector<std::string> texts = capture.texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Loading library: " + Good()), 1);

    DestroyDynamicContext(context);
    // The object's code lives in the library: it must go first.
    EXPECT_EQ(record.destroyed, 1);
    // Both stamps come from one counter: the object's destructor takes 1 and the library's unload
    // hook takes 2. Closing the library first would swap them.
    EXPECT_EQ(record.unloaded, 2);
    EXPECT_EQ(alloc.live_blocks(), 0u) << alloc.LeakReport();
}

TEST(DynamicContext, CopiesTheProcessPathsAndRefusesANullAllocator) {
    vextest::CountingAllocator alloc;
    vextest::LogCapture capture;
    EXPECT_EQ(CreateDynamicContext(nullptr), nullptr);
    EXPECT_TRUE(capture.Contains("CreateDynamicContext NULL allocator passed to function"));

    SetDynamicContextPaths("/maps/v1", nullptr, "/service");
    dynamic_context_t* context = CreateDynamicContext(alloc);
    // The paths are process-wide, so they are reset for later tests, and before the assertion,
    // which would leave the function on failure. The checks below still expect the old values, so
    // the context must have kept its own.
    SetDynamicContextPaths(nullptr, nullptr, nullptr);
    ASSERT_NE(context, nullptr);
    EXPECT_STREQ(context->map_file_path_v1, "/maps/v1");
    EXPECT_EQ(context->map_file_path_v2, nullptr);
    EXPECT_STREQ(context->service_directory, "/service");
    EXPECT_EQ(context->allocator, alloc.get());
    EXPECT_EQ(context->log_level, static_cast<uint32_t>(vex_get_log_level()));
    // Strings hung on the context by its user must be freed with it; the live block count after
    // the destruction shows that.
    context->base_path = VEXStrdup(alloc, "/bases");
    context->version_text = VEXStrdup(alloc, "6.1.1.27");
    DestroyDynamicContext(context);
    EXPECT_EQ(alloc.live_blocks(), 0u);

    // With allocations refused, creation must return null and log the reason.
    alloc.FailAll();
    EXPECT_EQ(CreateDynamicContext(alloc), nullptr);
    EXPECT_TRUE(capture.Contains("CreateDynamicContext no memory"));
}

TEST(PluginLoader, LibrarySlotsAreFoundOrAppended) {
    vextest::CountingAllocator alloc;
    vextest::LogCapture capture;
    dynamic_context_t* context = CreateDynamicContext(alloc);
    LibraryEntry* a = context_get_library_slot(context, 16);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(context_get_library_slot(context, 16), a);
    // A second id gets an entry of its own, which brings the count to 2.
    EXPECT_NE(context_get_library_slot(context, 4), a);
    EXPECT_EQ(context->library_count, 2u);
    EXPECT_EQ(context_get_library_slot(nullptr, 1), nullptr);
    alloc.FailAll();
    // Id 5 is new, so the array would have to grow; with allocation refused the call returns null
    // and logs it.
    EXPECT_EQ(context_get_library_slot(context, 5), nullptr);
    EXPECT_TRUE(capture.Contains("Not enough memory"));
    alloc.FailNone();
    DestroyDynamicContext(context);
    EXPECT_EQ(alloc.live_blocks(), 0u);
}

}  // namespace

namespace {

class Probe : public PluginInterface {
public:
    // Null holders are enough here, because the test uses neither the allocator nor the context.
    Probe() : PluginInterface(nullptr, nullptr) {}
    uint32_t Major() override { return 1; }
    uint32_t Minor() override { return 2; }
    uint32_t CrFix() override { return 3; }
    uint32_t Build() override { return 4; }
    const char* Text() override { return "1.2.3.4"; }
};

TEST(PluginInterface, TheVersionPartSitsWhereOtherLibrariesLookForIt) {
    Probe probe;
    PluginInterface* object = &probe;
    // The left side is plain address arithmetic, the right side the compiler's own base
    // conversion. With 8-byte pointers both must lie 32 bytes into the object: 16 for the
    // allocator part and 16 for the context part.
    EXPECT_EQ(PluginVersionPart(object), static_cast<VersionInterface*>(&probe));
    // A virtual call through the computed address shows that a usable operation table sits there.
    EXPECT_EQ(PluginVersionPart(object)->Build(), 4u);
}

}  // namespace
