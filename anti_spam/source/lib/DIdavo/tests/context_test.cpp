/*
 * Pins the byte layout of the context record at compile time, then checks lookup of interfaces by
 * id, the setup of the library's globals from a context, and the location table that the test
 * builder produces. Setup changes the log level, sink and allocator of the whole process, so the
 * test that runs it saves the previous allocator and puts it back at its end.
 */
#include <cstddef>

#include <gtest/gtest.h>

#include "DIdavo/DynamicContext.h"
#include "testing/engine/context_builder.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"

namespace {

using vextest::ContextBuilder;

// Hosts written elsewhere fill this record; its layout must not drift.
static_assert(offsetof(dynamic_context_t, libraries) == 0);
// The offsets fit 8-byte pointers, and each listed field starts its own 8-byte slot. A pointer
// inserted before the last field would shift those behind it and stop the build here.
static_assert(offsetof(dynamic_context_t, library_count) == 8);
static_assert(offsetof(dynamic_context_t, interfaces) == 16);
static_assert(offsetof(dynamic_context_t, interface_count) == 24);
static_assert(offsetof(dynamic_context_t, base_path) == 32);
static_assert(offsetof(dynamic_context_t, map_file_path_v1) == 40);
static_assert(offsetof(dynamic_context_t, map_file_path_v2) == 48);
static_assert(offsetof(dynamic_context_t, log_level) == 56);
static_assert(offsetof(dynamic_context_t, version_text) == 64);
static_assert(offsetof(dynamic_context_t, log_callback) == 72);
static_assert(offsetof(dynamic_context_t, service_directory) == 80);
static_assert(offsetof(dynamic_context_t, host_data) == 88);
static_assert(offsetof(dynamic_context_t, plugin_locations) == 96);
static_assert(offsetof(dynamic_context_t, plugin_location_count) == 104);
static_assert(offsetof(dynamic_context_t, allocator) == 112);
// These records sit in arrays, so their total size counts as much as their offsets: a different
// size would misplace every element after the first.
static_assert(sizeof(InterfaceEntry) == 16 && offsetof(InterfaceEntry, interface_id) == 8);
static_assert(sizeof(LibraryEntry) == 16 && offsetof(LibraryEntry, handle) == 8);
static_assert(sizeof(PluginLocation) == 32 && offsetof(PluginLocation, path) == 8 &&
              offsetof(PluginLocation, major) == 16 && offsetof(PluginLocation, crfix) == 24);

// Makes distinct non-null addresses, such as 0x2000 for 2, with no object behind them. They may be
// compared but must not be called through.
PluginInterface* Fake(int n) { return reinterpret_cast<PluginInterface*>(static_cast<uintptr_t>(0x1000 * n)); }

TEST(DynamicContext, FindsAnInterfaceByItsId) {
    ContextBuilder builder;
    builder.Interface(105020000, Fake(1)).Interface(kCodepageInterfaceId, nullptr).Interface(kCodepageInterfaceId, Fake(2));
    dynamic_context_t* context = builder.get();

    // An entry without an object does not count; the next one with the id does.
    EXPECT_EQ(context_find_interface(context, kCodepageInterfaceId), Fake(2));
    EXPECT_EQ(context_find_interface(context, 105020000), Fake(1));
    EXPECT_EQ(context_find_interface(context, 1605020200), nullptr);
    EXPECT_EQ(context_find_interface(nullptr, 105020000), nullptr);

    ContextBuilder empty;
    EXPECT_EQ(context_find_interface(empty.get(), 105020000), nullptr);
}

TEST(DynamicContext, InitTakesLevelSinkAndAllocatorBeforeLogging) {
    vextest::CountingAllocator alloc;
    // Capture starts at the warning level, so that the flood level seen later can only have come
    // from the context.
    vextest::LogCapture capture(VEX_LOG_WARNING);
    const VEXAllocator* previous = vex_get_allocator();

    ContextBuilder builder;
    builder.LogLevel(VEX_LOG_FLOOD).LogCallback(vextest::LogCapture::Sink);
    // A null context is refused without logging anything.
    EXPECT_FALSE(init_library_globals(nullptr, alloc));
    EXPECT_TRUE(capture.lines().empty());

    ASSERT_TRUE(init_library_globals(builder.get(), alloc));
    EXPECT_EQ(vex_get_log_level(), VEX_LOG_FLOOD);
    EXPECT_EQ(vex_get_allocator(), alloc.get());
    auto lines = capture.lines();
    // This flood line arrives only if the level and the sink were taken from the context before it
    // was logged.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, VEX_LOG_FLOOD);
    EXPECT_EQ(lines[0].text, "Internal variables inited");

    // A context with a quieter level and no sink silences the library.
    ContextBuilder quiet;
    quiet.LogLevel(VEX_LOG_ERROR).LogCallback(nullptr);
    ASSERT_TRUE(init_library_globals(quiet.get(), alloc));
    EXPECT_EQ(vex_get_log_callback(), nullptr);
    EXPECT_EQ(vex_get_log_level(), VEX_LOG_ERROR);
    // The global must not keep pointing at the local allocator once the test returns.
    vex_set_allocator(previous);
}

TEST(ContextBuilder, LaysOutLocationsByLibraryId) {
    ContextBuilder builder;
    builder.Location(8, "/lib/transcode", 6, 1, 1).Location(16, "/lib/engine", 6, 1, 2);
    dynamic_context_t* context = builder.get();
    // Ids index the table directly, so the highest id, 16, needs 17 entries, and the unused ones
    // stay empty.
    ASSERT_EQ(context->plugin_location_count, 17);
    EXPECT_EQ(context->plugin_locations[0].path, nullptr);
    EXPECT_EQ(context->plugin_locations[0].library_id, 0u);
    EXPECT_STREQ(context->plugin_locations[8].path, "/lib/transcode");
    EXPECT_EQ(context->plugin_locations[16].library_id, 16u);
    EXPECT_EQ(context->plugin_locations[16].crfix, 2u);
}

}  // namespace
