/*
 * Checks how paths are resolved against the program's directory, how a log directory and a file
 * name are joined, and how an object is created from a loaded module. Most path tests replace the
 * reader of the program link through a scoped override, so that a case can pretend the program
 * lies elsewhere; one leaves the real link in place. The module test sets failure codes in a test
 * module and compares the result, the returned channel and the count of live factories.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>
#include <algorithm>

#include "common/host_paths.h"
#include "common/module_object.h"
#include "oem/helpers/tracer/trace_objects.h"
#include "testing/oxa/test_locator.h"
#include "testing/trace/services_module.h"

namespace {

// A program file at `path`, as readlink of "/proc/self/exe" would give it.
vexsdk::ProgramLinkReader ProgramAt(std::string path) {
    // Keeps to the contract of readlink: at most `size` bytes, no terminating zero, and the number
    // of bytes copied as the result. The path is captured by value because the reader outlives
    // this call.
    return [path](char* buffer, size_t size) -> ssize_t {
        const size_t n = std::min(path.size(), size);
        std::memcpy(buffer, path.data(), n);
        return static_cast<ssize_t>(n);
    };
}

TEST(HostPathsTest, MakeAbsolutePath) {
    struct Case {
        const char* program;
        const char* path;
        const char* expected;
    };
    // In the first case the base is /opt/x/bin; the "." is dropped and ".." takes "a" away, which
    // leaves /opt/x/bin/logs/b. In the second the base /opt/x has two names for four "..", and the
    // two left over stay in the result.
    const Case cases[] = {
        {"/opt/x/bin/prog", "logs/./a/../b", "/opt/x/bin/logs/b"},
        {"/opt/x/prog", "../../../..", "/../.."},
        {"/opt/x/bin/prog", "", "/opt/x/bin"},
        {"/opt/app/bin/prog", "../etc/x", "/opt/app/etc/x"},
        {"/opt/app/bin/prog", "./x//y/", "/opt/app/bin/x/y"},
        {"/prog", "vexlog.conf", "/vexlog.conf"},
        // Absolute paths are taken as they are, dots and all.
        {"/opt/x/bin/prog", "/a/../b", "/a/../b"},
        {"/opt/app/bin/prog", "vexlog.conf", "/opt/app/bin/vexlog.conf"},
        {"/opt/app/bin/prog", "./x", "/opt/app/bin/x"},
        {"/opt/app/bin/prog", "a//b/./../c/", "/opt/app/bin/a/c"},
        {"/opt/app/bin/prog", "/x/../y", "/x/../y"},
    };
    for (const Case& c : cases) {
        vexsdk::ScopedProgramLinkReader program(ProgramAt(c.program));
        EXPECT_EQ(vexsdk::MakeAbsolutePath(c.path), c.expected) << c.program << " + " << c.path;
    }
}

TEST(HostPathsTest, UnreadableProgramLinkOnlyNormalises) {
    // A link that fills the whole buffer may be cut, and counts as unreadable.
    vexsdk::ScopedProgramLinkReader full([](char* buffer, size_t size) -> ssize_t {
        std::memset(buffer, 'a', size);
        return static_cast<ssize_t>(size);
    });
    // Preset, so that the check below can tell that a failed call leaves the output as it was.
    std::string directory = "kept";
    EXPECT_EQ(vexsdk::GetProgramDirectory(directory), static_cast<oxa::result_t>(0x8000004B));
    EXPECT_EQ(directory, "kept");
    EXPECT_EQ(vexsdk::MakeAbsolutePath("a/./b/../c"), "a/c");

    // Installed while `full` is still alive; the checks below rely on the later override being the
    // one in force.
    vexsdk::ScopedProgramLinkReader failing([](char*, size_t) -> ssize_t {
        errno = ENOENT;
        return -1;
    });
    EXPECT_LT(vexsdk::GetProgramDirectory(directory), 0);
    // Without a base directory a leading ".." has no name to remove, so it stays.
    EXPECT_EQ(vexsdk::MakeAbsolutePath("../x"), "../x");
}

TEST(HostPathsTest, RealProgramDirectory) {
    std::string directory;
    ASSERT_EQ(vexsdk::GetProgramDirectory(directory), 0);
    char target[4096] = {};
    // One byte of the zeroed buffer is held back, so the text ends in a zero although readlink
    // writes none.
    ASSERT_GT(::readlink("/proc/self/exe", target, sizeof target - 1), 0);
    const std::string program(target);
    EXPECT_EQ(directory, program.substr(0, program.rfind('/')));
    EXPECT_EQ(vexsdk::MakeAbsolutePath("vexlog.conf"), directory + "/vexlog.conf");
}

TEST(HostPathsTest, JoinLogPath) {
    EXPECT_EQ(vexsdk::JoinLogPath(u"/var/log/", u"vex_1.log"), oxa::u16string_t(u"/var/log/vex_1.log"));
    EXPECT_EQ(vexsdk::JoinLogPath(u"/var/./log", u"vex_1.log"), oxa::u16string_t(u"/var/log/vex_1.log"));
}

TEST(ModuleObjectTest, CreationPathsReleaseTheFactory) {
    vextest::trace::ServicesModule module;
    vextest::trace::ServicesModule bare("vex_trace_services_no_entry");
    vextest::oxa::TestServiceLocator locator;
    auto& log = module.log();
    struct Case {
        const char* name;
        void* handle;
        oxa::result_t entry_failure;
        oxa::result_t instance_failure;
        oxa::result_t expected;
    };
    const Case cases[] = {
        {"no entry", bare.handle(), 0, 0, static_cast<oxa::result_t>(0x80010100)},
        {"entry fails", module.handle(), static_cast<oxa::result_t>(0x80000045), 0,
         static_cast<oxa::result_t>(0x80000045)},
        {"factory fails", module.handle(), 0, static_cast<oxa::result_t>(0x80000041),
         static_cast<oxa::result_t>(0x80000041)},
        {"created", module.handle(), 0, 0, 0},
    };
    // Each row sets both failure codes again, so nothing set for one row carries over to the next.
    for (const Case& c : cases) {
        log.fail_entry_class = tracer::kConsoleChannelClassId;
        log.entry_failure = c.entry_failure;
        log.instance_failure = c.instance_failure;
        oxa::RefPtr<tracer::ITraceChannel> channel;
        EXPECT_EQ(vexsdk::CreateModuleObject(c.handle, &locator, tracer::kConsoleChannelClassId, channel), c.expected)
            << c.name;
        EXPECT_EQ(bool(channel), c.expected == 0) << c.name;
        // The factory is only a step on the way to the channel. Its count must be back at 0 on the
        // failing paths and also in the last row, where the channel it made is still held.
        EXPECT_EQ(log.live_factories.load(), 0) << c.name;
    }
}

}  // namespace
