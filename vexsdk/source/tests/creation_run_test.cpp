/*
 * Lays out a small program tree in a temporary directory, copies a prebuilt executable and a
 * settings file into it, and runs that copy in a child process. The test sees the child only
 * through its exit status, so whatever the program verifies must come back as exit code 0.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/paths.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The program checks itself; here it is placed, given its settings and run.
TEST(CreationRunTest, RealProgramLinkAndSettingsFile) {
    vextest::TempDir dir;
    const fs::path bin = dir.path() / "opt/x/bin";
    fs::create_directories(bin);
    fs::create_directories(dir.path() / "opt/x/logs");
    // A copy and not a symbolic link: /proc/self/exe resolves links, so a linked program would
    // find the build directory instead of this bin.
    fs::copy_file(VEX_CREATION_RUN, bin / "creation_run");
    dir.Write("opt/x/bin/vexlog.conf",
              "<?xml version=\"1.0\"?>\n<Logging>\n  <Dir>../logs</Dir>\n  <Level>dbg</Level>\n"
              "  <SizeLimit>0</SizeLimit>\n  <CleanOld>no</CleanOld>\n  <WriteToSyslog>no</WriteToSyslog>\n"
              "</Logging>\n");
    const std::string program = (bin / "creation_run").string();
    const std::string module = vextest::ModulePath("vex_recording_trace_services").string();
    const std::string root = dir.path().string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // execl returns only on failure. _exit then ends the child without running the parent's exit
    // handlers, and 127 fails the check for 0 below.
    if (child == 0) {
        ::execl(program.c_str(), program.c_str(), module.c_str(), root.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
