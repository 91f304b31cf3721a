/*
 * Creates and destroys engines through the exported C functions and checks the result codes, the
 * out handle, the traced lines and whether the services library is loaded. The tests expect a live
 * engine to have handle 1 and a second one to be refused. A test that destroys the fixture's
 * engine itself sets engine_ back to 0, so that no dead handle stays there.
 */
#include <dlfcn.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <stdexcept>

#include "engine.h"
#include "sdk_fixture.h"
#include "testing/vexsdk_engine/doubles.h"

namespace sdk_test {
namespace {

namespace fs = std::filesystem;

bool ServicesLibraryLoaded() {
    // RTLD_NOLOAD only finds a library that is already in the process. A hit still adds a
    // reference, which dlclose gives back; otherwise this probe would itself keep the library
    // loaded.
    void* handle = ::dlopen("libqv_service.so", RTLD_NOW | RTLD_NOLOAD);
    if (handle) ::dlclose(handle);
    return handle != nullptr;
}

class Lifecycle : public SdkTest {};

TEST_F(Lifecycle, HandlesThroughTheInterface) {
    const std::string w = work(), b = bases();
    VexEngineHandle handle = 77;
    struct Step {
        const char* what;
        std::function<int32_t()> call;
        int32_t expected;
        bool traced;
    };
    // The steps build on each other. The second create is refused because the first engine is
    // alive, while the bad arguments come after destroy, so a living engine cannot be the cause of
    // their refusal. The last step leaves an engine for the code after the loop.
    const Step steps[] = {
        {"create", [&] { return VEX_CreateEngine(&handle, 1, w.c_str(), b.c_str()); }, VEX_S_OK, true},
        {"second create", [&] { VexEngineHandle h = 9; return VEX_CreateEngine(&h, 1, w.c_str(), b.c_str()); },
         VEX_E_ALREADY_INITIALIZED, false},
        {"destroy", [&] { return VEX_DestroyEngine(1); }, VEX_S_OK, false},
        {"destroy again", [&] { return VEX_DestroyEngine(1); }, VEX_E_BAD_PARAMETER, false},
        {"destroy 0", [&] { return VEX_DestroyEngine(0); }, VEX_E_BAD_PARAMETER, false},
        {"api version 2", [&] { return VEX_CreateEngine(&handle, 2, w.c_str(), b.c_str()); }, VEX_E_BAD_PARAMETER, false},
        {"null out handle", [&] { return VEX_CreateEngine(nullptr, 1, w.c_str(), b.c_str()); }, VEX_E_BAD_PARAMETER,
         false},
        {"null working dir", [&] { return VEX_CreateEngine(&handle, 1, nullptr, b.c_str()); }, VEX_E_BAD_PARAMETER,
         false},
        {"empty working dir", [&] { return VEX_CreateEngine(&handle, 1, "", b.c_str()); }, VEX_E_BAD_PARAMETER, false},
        {"null update dir", [&] { return VEX_CreateEngine(&handle, 1, w.c_str(), nullptr); }, VEX_E_BAD_PARAMETER, false},
        {"empty update dir", [&] { return VEX_CreateEngine(&handle, 1, w.c_str(), ""); }, VEX_E_BAD_PARAMETER, false},
        {"create again", [&] { return VEX_CreateEngine(&handle, 1, w.c_str(), b.c_str()); }, VEX_S_OK, true},
    };
    for (const Step& step : steps) {
        handle = 77;
        const size_t mark = Mark();
        EXPECT_EQ(step.call(), step.expected) << step.what;
        // The text also matches "second create", but its expected code sends that step to the
        // other branch. The successful "destroy" enters neither.
        if (std::string(step.what).find("create") != std::string::npos && step.expected == VEX_S_OK) {
            EXPECT_EQ(handle, 1u) << step.what;
            EXPECT_FALSE(fs::exists(fs::path(w) / "_vexsdk"));
            EXPECT_TRUE(ServicesLibraryLoaded());
        } else if (step.expected != VEX_S_OK) {
            EXPECT_EQ(handle, 77u) << step.what << ": the out handle is untouched";
            EXPECT_EQ(Log().size(), mark) << step.what << ": nothing traced";
        }
        if (std::string(step.what) == "destroy") {
            EXPECT_FALSE(ServicesLibraryLoaded()) << "everything given back";
        }
    }
    engine_ = handle;
    ASSERT_EQ(VEX_DestroyEngine(engine_), VEX_S_OK);
    engine_ = 0;
    EXPECT_FALSE(ServicesLibraryLoaded());
}

// A working folder on a read-only mount, in a private mount namespace so that it holds as root.
TEST_F(Lifecycle, ReadOnlyWorkingFolderFailsCreation) {
    fs::create_directories(work());
    const std::string other = (temp_ / "other").string();
    // The mounts are made in a child process, which reports by exit code because a failed
    // expectation there would not reach the parent.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Mounts are made private before the binds, or the binds could spread to the parent's
        // namespace. The folder is bound onto itself to become a mount point, and the remount then
        // makes that bind read-only. A failure exits with 77, which the parent turns into a skip.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(work().c_str(), work().c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, work().c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            ::_exit(77);
        }
        VexEngineHandle handle = 0;
        // Exit code 1 means the read-only folder was accepted, 2 that a writable one was then
        // refused or did not get handle 1, and 3 that destroying failed.
        if (VEX_CreateEngine(&handle, 1, work().c_str(), bases().c_str()) == VEX_S_OK) ::_exit(1);
        if (VEX_CreateEngine(&handle, 1, other.c_str(), bases().c_str()) != VEX_S_OK || handle != 1) ::_exit(2);
        ::_exit(VEX_DestroyEngine(handle) == VEX_S_OK ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Lifecycle, DatabaseDate) {
    {
        vextest::sdk::ScopedRecordingUpdater updater;
        updater.script().release_date = 133485408000000000;  // 2024-01-01 00:00:00 UTC since 1601
        Create();
        int64_t date = 0;
        EXPECT_EQ(VEX_GetDatabaseDate(engine_, &date), VEX_S_OK);
        // 133485408000000000 units of 100 ns are 13348540800 seconds since 1601; less the
        // 11644473600 seconds up to 1970 that gives 1704067200.
        EXPECT_EQ(date, 1704067200);

        const size_t mark = Mark();
        EXPECT_EQ(VEX_GetDatabaseDate(engine_, nullptr), VEX_E_BAD_PARAMETER);
        const auto lines = Since(mark);
        EXPECT_TRUE(Contains(lines, "API CALL: VEX_GetDatabaseDate"));
        EXPECT_EQ(LevelOf("VEX_GetDatabaseDate: ", mark), "ERR");
        EXPECT_TRUE(AnyEndsWith(lines, "[VEX_E_BAD_PARAMETER] Invalid argument is provided. See SDK traces for more details"));
        ASSERT_EQ(VEX_DestroyEngine(engine_), VEX_S_OK);
        engine_ = 0;
        EXPECT_EQ(updater.script().destroyed, 1);
    }
    // The stand-in updater over bases without a date file visits nothing: the date is 1601's.
    Create();
    const size_t mark = Mark();
    int64_t date = 5;
    VEX_GetDatabaseDate(engine_, &date);
    EXPECT_TRUE(Contains(Since(mark), "Updater reports bases update date: 1601:01:1; unixtime: -11644473600"));
}

[[noreturn]] void FailShutdown() { throw std::runtime_error("shutdown made to fail"); }

TEST_F(Lifecycle, FailedDestructionReportsOnStandardErrorOnly) {
    Create();
    // The hook stays in force until it is put back, so that must happen before the engine created
    // at the end is destroyed.
    const auto previous = vexsdk::Engine::SetShutdownHook(FailShutdown);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int32_t result = VEX_DestroyEngine(engine_);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    vexsdk::Engine::SetShutdownHook(previous);
    EXPECT_EQ(result, VEX_E_FAILED);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "FATAL:  VEX_DestroyEngine exception: shutdown made to fail\n");
    EXPECT_EQ(VEX_DestroyEngine(engine_), VEX_E_BAD_PARAMETER) << "the slot is empty";
    engine_ = 0;
    Create();
    EXPECT_EQ(engine_, 1u);
}

}  // namespace
}  // namespace sdk_test
