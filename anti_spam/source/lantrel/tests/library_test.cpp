// The library as a host gets it: loaded by id from dist into a context that also holds dist's
// engine and code-page libraries, and called by slot.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "DIdavo/DynamicContext.h"
#include "lantrel/LantrelInterface.h"
#include "plugin/PluginInterface.h"
#include "plugin/CallSlot.h"
#include "plugin/PluginLoader.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/module.h"
#include "testing/paths.h"
#include "testing/temp_dir.h"

namespace lantrel {
namespace {

using ::testing::UnorderedElementsAre;


// Goes through the whole table instead of stopping at the first match, so that a double
// registration shows up as 2.
int CountEntries(const dynamic_context_t* context, uint64_t id) {
    int n = 0;
    for (uint32_t i = 0; i < context->interface_count; ++i) n += context->interfaces[i]->interface_id == id ? 1 : 0;
    return n;
}

TEST(LantrelLibrary, ExportsExactlyItsFiveEntryPoints) {
    const auto path = vextest::DistPath("lantrel-6-1-1-27");
    // The match is exact in both directions: an extra exported symbol fails the test just as a
    // missing one does.
    EXPECT_THAT(vextest::ExportedSymbols(path),
                UnorderedElementsAre("LibraryId", "LoaderVersionMajor", "LoaderVersionMinor", "LoaderVersionCrFix",
                                     "InitLibrary"));
    vextest::Module module(path);
    // These functions answer without a context and without InitLibrary having been called.
    EXPECT_EQ(module.Get<int (*)()>("LibraryId")(), 9);
    EXPECT_EQ(module.Get<int (*)()>("LoaderVersionMajor")(), 6);
    EXPECT_EQ(module.Get<int (*)()>("LoaderVersionMinor")(), 1);
    EXPECT_EQ(module.Get<int (*)()>("LoaderVersionCrFix")(), 1);
}

class LantrelFromDist : public testing::Test {
protected:
    void SetUp() override {
        context_ = CreateDynamicContext(alloc_);
        ASSERT_NE(context_, nullptr);
        context_->log_level = VEX_LOG_FLOOD;
        context_->log_callback = vextest::LogCapture::Sink;
        // The table is indexed by library id and the highest id used is 16, so it needs 17
        // entries. VEXCalloc leaves the unused ones zeroed.
        const uint32_t count = 17;
        context_->plugin_locations = static_cast<PluginLocation*>(VEXCalloc(alloc_, count * sizeof(PluginLocation)));
        context_->plugin_location_count = count;
        const auto locate = [&](uint32_t id, const char* name) {
            // The path is copied with the context's allocator because the context frees its plugin
            // locations when it is destroyed; a pointer into the temporary string would dangle.
            context_->plugin_locations[id] =
                PluginLocation{id, VEXStrdup(alloc_, vextest::DistPath(name).c_str()), 6, 1, 1};
        };
        locate(8, "transcode-6-1-1-27");
        locate(9, "lantrel-6-1-1-27");
        locate(16, "engine-6-1-1-27");
    }
    void TearDown() override {
        DestroyDynamicContext(context_);
        // Checked only after the context is gone, since the context, the location table and the
        // paths all come from this allocator.
        EXPECT_EQ(alloc_.live_blocks(), 0u) << alloc_.LeakReport();
    }

    // Only the low byte of the loader's answer carries the outcome; non-zero means the library was
    // loaded.
    int Load() {
        return load_plugin_library(context_, alloc_, kLantrelLibraryId, "InitLibrary", context_->plugin_locations,
                                   static_cast<uint32_t>(context_->plugin_location_count)) &
               0xFF;
    }
    void* Interface() { return context_find_interface(context_, kLantrelInterfaceId); }

    // The code-page library keeps heap blocks in its globals, which look leaked once it unloads.
    vextest::Module keep_{vextest::DistPath("transcode-6-1-1-27"), RTLD_NOW | RTLD_NODELETE};
    vextest::CountingAllocator alloc_;
    vextest::LogCapture log_;
    dynamic_context_t* context_ = nullptr;
};

TEST_F(LantrelFromDist, RegistersItsInterfaceOnceBesideTheEngineOnes) {
    ASSERT_NE(Load(), 0);
    EXPECT_EQ(CountEntries(context_, kLantrelInterfaceId), 1);
    EXPECT_EQ(CountEntries(context_, 105020000), 1);
    EXPECT_EQ(CountEntries(context_, 805020000), 1);
    log_.Clear();
    // Straight to InitLibrary, as a host that binds the library twice does.
    void* handle = nullptr;
    // Takes the handle the context already holds, so dlsym finds InitLibrary in the very copy that
    // is loaded and not in a second one.
    for (uint32_t i = 0; i < context_->library_count; ++i) {
        if (context_->libraries[i]->library_id == kLantrelLibraryId) handle = context_->libraries[i]->handle;
    }
    ASSERT_NE(handle, nullptr);
    auto init = reinterpret_cast<InitLibraryFunction>(dlsym(handle, "InitLibrary"));
    ASSERT_NE(init, nullptr);
    // The second call still reports success, but it only logs that the interface exists and adds
    // no second entry, as the count below confirms.
    EXPECT_EQ(init(context_, alloc_, context_->plugin_locations, 17) & 0xFF, 1);
    EXPECT_TRUE(log_.Contains("Interface already created"));
    EXPECT_EQ(CountEntries(context_, kLantrelInterfaceId), 1);

    void* object = Interface();
    ASSERT_NE(object, nullptr);
    // The object is called by slot number, as a host does, so these numbers are fixed by the
    // layout of its virtual table. Moving a virtual method breaks hosts even where the code still
    // compiles.
    EXPECT_EQ(CallSlot<const VEXAllocator*>(object, 2), static_cast<const VEXAllocator*>(alloc_));
    EXPECT_EQ(CallSlot<uint32_t>(object, 9), 6u);
    EXPECT_EQ(CallSlot<uint32_t>(object, 10), 1u);
    EXPECT_EQ(CallSlot<uint32_t>(object, 11), 1u);
    EXPECT_EQ(CallSlot<uint32_t>(object, 12), 27u);
    EXPECT_STREQ(CallSlot<const char*>(object, 13), "6.1.1.27");
    // The version interface is a second part of the same object, at a fixed byte offset. The
    // pointer has to be moved there before its methods can be called.
    auto* version = reinterpret_cast<VersionInterface*>(static_cast<char*>(object) + kVersionPartOffset);
    EXPECT_EQ(version->Build(), 27u);
    EXPECT_STREQ(version->Text(), "6.1.1.27");
}

TEST_F(LantrelFromDist, IsStartedFollowsTheLockOfTheWorkingDirectory) {
    ASSERT_NE(Load(), 0);
    void* object = Interface();
    vextest::TempDir dir;
    const std::string lock = (dir / "lantrel.lock").string();
    // An ordinary file that is later given as the working directory, to make opening the lock
    // fail.
    std::ofstream(dir / "plain") << "x";

    // Starts at a value that is neither answer, so the check for 0 shows that the call really
    // writes it.
    uint8_t started = 9;
    // A directory without a lock file is a plain "not started", not an error.
    EXPECT_EQ(CallSlot<int>(object, kLantrelIsStartedSlot, dir.path().c_str(), &started), 0);
    EXPECT_EQ(started, 0);

    const int held = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    EXPECT_EQ(CallSlot<int>(object, kLantrelIsStartedSlot, dir.path().c_str(), &started), 0);
    EXPECT_EQ(started, 0) << "a lock file nobody holds";
    // flock belongs to the open file description, so a separate open of the same file conflicts
    // even within one process. That is why the library can see a lock held by this very test.
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    const std::string with_slash = dir.path().string() + "/";
    // Both spellings of the directory must lead to the same lock file.
    for (const std::string& path : {dir.path().string(), with_slash}) {
        started = 0;
        EXPECT_EQ(CallSlot<int>(object, kLantrelIsStartedSlot, path.c_str(), &started), 0);
        EXPECT_EQ(started, 1);
    }
    // Another process sees the same lock.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        uint8_t seen = 0;
        const int code = CallSlot<int>(object, kLantrelIsStartedSlot, dir.path().c_str(), &seen);
        // _exit skips destructors and exit handlers, so the child does not remove the temporary
        // directory or run the parent's test clean-up.
        _exit(code == 0 && seen == 1 ? 0 : 1);
    }
    int status = 0;
    // Must come before the close below: the child inherited the descriptor, and the lock lasts
    // until every copy of it is closed.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(held);
    EXPECT_EQ(CallSlot<int>(object, kLantrelIsStartedSlot, dir.path().c_str(), &started), 0);
    EXPECT_EQ(started, 0) << "closing gave the lock back";

    const std::string through_file = (dir / "plain").string();
    // A path that leads through an ordinary file cannot be opened. This gives 3, unlike a missing
    // lock file, which gives 0.
    EXPECT_EQ(CallSlot<int>(object, kLantrelIsStartedSlot, through_file.c_str(), &started), 3);
    EXPECT_EQ(started, 0);
    EXPECT_TRUE(log_.Contains("LantrelIsStarted:can't open " + through_file + "/lantrel.lock("));
    // The cast gives the null a pointer type, since CallSlot takes its argument types from what it
    // is passed.
    EXPECT_EQ(CallSlot<int>(object, kLantrelIsStartedSlot, static_cast<const char*>(nullptr), &started), 1);
}

TEST_F(LantrelFromDist, VerifyDataRefusesBytesThatAreNoOperation) {
    ASSERT_NE(Load(), 0);
    void* object = Interface();
    uint8_t valid = 7;
    const char garbage[] = "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff";
    // The size leaves out the terminating zero, so exactly the eleven 0xff bytes are offered.
    EXPECT_EQ(CallSlot<int>(object, kLantrelVerifyDataSlot, static_cast<const void*>(garbage), sizeof garbage - 1, &valid),
              1);
    // Empty input is refused with the same 1. size_t{0} keeps the argument at the width of a size,
    // where a bare 0 would be passed as an int.
    EXPECT_EQ(CallSlot<int>(object, kLantrelVerifyDataSlot, static_cast<const void*>(garbage), size_t{0}, &valid), 1);
}

}  // namespace
}  // namespace lantrel
