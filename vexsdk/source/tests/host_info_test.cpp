/*
 * Compares what the host helpers report with answers obtained another way: python3 resolves the
 * executable's path, getconf gives the C library version, and stat shows the directories that were
 * made. Environment lines are collected by a tracer that a test locator provides. One test also
 * starts this same executable again, filtered to itself, because a variable missing from the
 * environment has to be seen in a process started without it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/host_info.h"
#include "common/host_paths.h"
#include "oxa/rtl/conversion.h"
#include "oxa/rtl/exceptions.h"
#include "testing/oxa/recording_tracer.h"
#include "testing/oxa/test_locator.h"
#include "testing/temp_dir.h"

namespace {

// Runs a shell command and returns its standard output without trailing newlines. If the pipe
// can't be opened the result is empty, just as for a command that prints nothing, and the exit
// status is dropped.
std::string Output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char chunk[512];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
    ::pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string Self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

TEST(HostInfoTest, ProgramDirectoryIsThatOfTheRealExecutable) {
    std::string directory;
    ASSERT_EQ(vexsdk::GetProgramDirectory(directory), 0);
    // The pid is written into the command because /proc/self inside python3 would be the
    // interpreter, not this test.
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(directory, Output("python3 -c \"import os; print(os.path.dirname(os.path.realpath('/proc/" + pid +
                             "/exe')))\""));
}

TEST(HostInfoTest, CreateDirectory) {
    vextest::TempDir dir;
    // The mask can only be read by setting another, so it is set to 0 and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    vexsdk::CreateDirectory((dir.path() / "a/b/c").string());
    for (const char* path : {"a", "a/b", "a/b/c"}) {
        struct stat status {};
        ASSERT_EQ(::stat((dir.path() / path).c_str(), &status), 0) << path;
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        // The parents get the same mode as the last directory: with a mask of 022, for example,
        // all three must show 0755.
        EXPECT_EQ(status.st_mode & 0777, 0777 & ~mask) << path;
    }
    const std::string file = dir.Write("file", "x").string();
    // The two calls differ on an existing file: CreateDirectory accepts it silently,
    // CreateDirectories answers InvalidPathName.
    EXPECT_NO_THROW(vexsdk::CreateDirectory(file));
    EXPECT_EQ(vexsdk::CreateDirectories(oxa::StdStringToU16String(file)), oxa::result::InvalidPathName);
    EXPECT_EQ(vexsdk::CreateDirectories(oxa::StdStringToU16String((dir.path() / "a/b").string())), 0);
    try {
        vexsdk::CreateDirectory(file + "/below");
        ADD_FAILURE() << "a directory below a file";
    } catch (const oxa::CheckResultFailedException& e) {
        EXPECT_EQ(e.code, oxa::result::InvalidPathName);
    }
}

std::vector<std::string> EnvironmentLines() {
    vextest::oxa::RecordingTracer tracer;
    vextest::oxa::TestServiceLocator locator;
    locator.Provide(oxa::ITracer::iid, &tracer);
    vexsdk::TraceEnvironment(&locator);
    return tracer.texts();
}

TEST(HostInfoTest, TraceEnvironment) {
    const auto lines = EnvironmentLines();
    if (std::getenv("VEX_PRINT_ENVIRONMENT")) {
        // The child run below: its lines are all it has to give.
        for (const std::string& line : lines) std::printf("%s\n", line.c_str());
        return;
    }
    // Stops the test here if a line is missing, since the checks below index up to 5.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "HOST INFO: OS: Linux x64");
    const std::string glibc = Output("getconf GNU_LIBC_VERSION");
    // rfind with position 0 can match only at the start, so it works as a prefix test. "glibc "
    // has six characters, so substr(6) leaves the bare version.
    ASSERT_EQ(glibc.rfind("glibc ", 0), 0u) << glibc;
    EXPECT_EQ(lines[1], "HOST INFO: glibc version: " + glibc.substr(6));
    EXPECT_EQ(lines[2].rfind("LD_LIBRARY_PATH: ", 0), 0u);
    EXPECT_EQ(lines[4].rfind("current locale: '", 0), 0u);
    EXPECT_EQ(lines[5], "current directory: '" + std::filesystem::current_path().string() + "'");

    // A child without the variable prints its line; the line is empty after the colon.
    const std::string child = Output("env -u LD_LIBRARY_PATH VEX_PRINT_ENVIRONMENT=1 " + Self() +
                                     " --gtest_filter=HostInfoTest.TraceEnvironment | grep '^LD_LIBRARY_PATH'");
    // Output removes newlines only, so the blank after the colon survives and belongs to the
    // expected text.
    EXPECT_EQ(child, "LD_LIBRARY_PATH: ");
}

TEST(HostInfoTest, LevelsBelowDebugReadNoEnvironment) {
    // With the threshold at 700, two lines arrive in place of the six seen in the test above.
    vextest::oxa::RecordingTracer tracer(700);
    vextest::oxa::TestServiceLocator locator;
    locator.Provide(oxa::ITracer::iid, &tracer);
    vexsdk::TraceEnvironment(&locator);
    EXPECT_EQ(tracer.texts().size(), 2u);
}

}  // namespace
