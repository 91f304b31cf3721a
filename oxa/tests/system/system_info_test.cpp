/*
 * Checks how the text reported by uname becomes an operating system kind, a version and a
 * processor architecture. The table tests put one text at a time into the shared g_fake and pass
 * FakeUnameSource to the Read functions, so the answers do not depend on the host. The later tests
 * go through oxa::SystemInfo with the real uname, first from many threads and then from an exit
 * handler. That last one relies on the order in which exit handlers and static objects are torn
 * down.
 */
#include "oxa/system/system_info.h"

#include <gtest/gtest.h>

#include "oxa/rtl/exceptions.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the fake uname answers; the tests run one at a time in their thread.
struct FakeUname {
    const char* sysname = "Linux";
    const char* release = "";
    const char* machine = "x86_64";
    bool fail = false;
};
// Each use assigns a whole new FakeUname, so fields that a case does not name fall back to their
// defaults and a `fail` set earlier does not leak into the next case.
FakeUname g_fake;

// Has the shape of uname itself: 0 on success, -1 on failure with `names` left unfilled. strncpy
// adds no terminator when a text fills its field, so texts used here must stay shorter than the
// field.
int FakeUnameSource(struct utsname* names) {
    if (g_fake.fail) return -1;
    strncpy(names->sysname, g_fake.sysname, sizeof names->sysname);
    strncpy(names->release, g_fake.release, sizeof names->release);
    strncpy(names->machine, g_fake.machine, sizeof names->machine);
    return 0;
}

TEST(SystemInfoTest, ReleaseTextGivesVersion) {
    struct Case {
        const char* release;
        int32_t major, minor, third;
    };
    // The rows fix the splitting rules. "4:19 7\t2.9" shows colon, space and tab separating
    // numbers, with those after the third ignored. "..3..4" shows that empty pieces are skipped,
    // and "rc1.2" that a piece starting with a letter counts as 0. Missing numbers are 0, except
    // that an empty release gives major -1.
    const Case cases[] = {
        {"5.15.0-91-generic", 5, 15, 0},
        {"6", 6, 0, 0},
        {"", -1, 0, 0},
        {"6.1.0-13-amd64", 6, 1, 0},
        {"4:19 7\t2.9", 4, 19, 7},
        {"..3..4", 3, 4, 0},
        {"rc1.2", 0, 2, 0},
        {"13.2-RELEASE-p4", 13, 2, 0},
    };
    for (const auto& c : cases) {
        g_fake = {.release = c.release};
        const oxa::OsInformation info = oxa::ReadOsInformation(FakeUnameSource);
        // Holds for the empty release too: it is a successful reading whose only sign is major -1.
        EXPECT_EQ(info.init_result, 0);
        EXPECT_EQ(info.version.major, c.major) << c.release;
        EXPECT_EQ(info.version.minor, c.minor) << c.release;
        EXPECT_EQ(info.version.third, c.third) << c.release;
    }
}

TEST(SystemInfoTest, SystemNameGivesKind) {
    struct Case {
        const char* sysname;
        uint32_t kind;
    };
    // Letter case is ignored but the whole name must match, so "LINUX" is Linux and "Linux2" is
    // not.
    const Case cases[] = {
        {"Linux", oxa::OsLinux},     {"LINUX", oxa::OsLinux},     {"FreeBSD", oxa::OsFreeBsd},
        {"OpenBSD", oxa::OsOpenBsd}, {"Darwin", oxa::OsDarwin},   {"SunOS", oxa::OsOther},
        {"Linux2", oxa::OsOther},
    };
    for (const auto& c : cases) {
        g_fake = {.sysname = c.sysname};
        EXPECT_EQ(oxa::ReadOsInformation(FakeUnameSource).kind, c.kind) << c.sysname;
    }
}

TEST(SystemInfoTest, MachineTextGivesArchitecture) {
    struct Case {
        const char* machine;
        uint32_t architecture;
    };
    // The 32-bit form needs a digit between "i" and "86": "i686" and "I386" match, while "i86" and
    // "ix86" do not.
    const Case cases[] = {
        {"i686", oxa::ArchX86},       {"I386", oxa::ArchX86},       {"i86", oxa::ArchOther},
        {"ix86", oxa::ArchOther},     {"x86_64", oxa::ArchX64},     {"AMD64", oxa::ArchX64},
        {"em64t", oxa::ArchX64},      {"x86-64", oxa::ArchX64},     {"intel64", oxa::ArchX64},
        {"x64", oxa::ArchX64},        {"ia64", oxa::ArchItanium},   {"Itanium", oxa::ArchItanium},
        {"aarch64", oxa::ArchOther},  {"", oxa::ArchOther},
    };
    for (const auto& c : cases) {
        g_fake = {.machine = c.machine};
        const oxa::ProcessorInformation info = oxa::ReadProcessorInformation(FakeUnameSource);
        EXPECT_EQ(info.architecture, c.architecture) << c.machine;
        // The count comes from the running system and not from the fake, so it is compared with
        // the number of online processors.
        EXPECT_EQ(info.processor_count, sysconf(_SC_NPROCESSORS_ONLN));
    }
}

TEST(SystemInfoTest, FailingUnameIsUnspecifiedError) {
    g_fake = {.fail = true};
    EXPECT_EQ(oxa::ReadOsInformation(FakeUnameSource).init_result, oxa::result::UnspecifiedError);
    EXPECT_EQ(oxa::ReadOsInformation(FakeUnameSource).version.major, -1);
    EXPECT_EQ(oxa::ReadProcessorInformation(FakeUnameSource).init_result, oxa::result::UnspecifiedError);
}

TEST(SystemInfoTest, ProcessWideReadingsDescribeThisMachine) {
    utsname names;
    ASSERT_EQ(uname(&names), 0);
    // Many threads ask for the first reading at once; all get the same answer.
    std::vector<std::thread> threads;
    std::vector<oxa::OsInformation> os(8);
    std::vector<oxa::ProcessorInformation> processors(8);
    for (size_t i = 0; i < os.size(); ++i) {
        // `i` is captured by value because the loop changes it. Each thread writes only its own
        // elements of vectors sized beforehand, so the results need no lock.
        threads.emplace_back([&, i] {
            EXPECT_EQ(oxa::SystemInfo::GetOsInformation(os[i]), 0);
            EXPECT_EQ(oxa::SystemInfo::GetProcessorInformation(processors[i]), 0);
        });
    }
    for (auto& t : threads) t.join();
    const oxa::OsInformation expected = oxa::ReadOsInformation(&uname);
    for (const auto& info : os) {
        // Ties this test to a Linux host, unlike the table tests.
        EXPECT_EQ(info.kind, oxa::OsLinux);
        EXPECT_EQ(info.version.major, expected.version.major);
        EXPECT_EQ(info.version.minor, expected.version.minor);
        EXPECT_GE(info.version.major, 2);
    }
    for (const auto& info : processors) {
        EXPECT_EQ(info.architecture, oxa::ReadProcessorInformation(&uname).architecture);
        EXPECT_GE(info.processor_count, 1);
    }
}

// Asked from an exit handler that runs after the providers were destroyed.
void AskAfterDestruction() {
    oxa::OsInformation info;
    // Each outcome has its own exit code: 42 for the expected exception, 2 for other contents, 3
    // for another type, 1 for no exception. _exit ends the process at once, so the remaining exit
    // handlers cannot change the code.
    try {
        oxa::SystemInfo::GetOsInformation(info);
    } catch (const oxa::SystemException& e) {
        if (e.message.str() == u"Destroyed information provider is used" &&
            e.code == oxa::result::UnspecifiedError) {
            _exit(42);
        }
        _exit(2);
    } catch (...) {
        _exit(3);
    }
    _exit(1);
}

TEST(SystemInfoDeathTest, UseAfterDestructionAtExitThrows) {
    // The threadsafe style starts the test program anew for the child, so no earlier test has
    // already created the provider there. Had it existed before std::atexit was called, it would
    // be destroyed after the handler ran and the handler would still find it alive.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Exit handlers run in reverse order: this one after the provider's destruction.
            std::atexit(AskAfterDestruction);
            oxa::OsInformation info;
            oxa::SystemInfo::GetOsInformation(info);
            std::exit(0);
        },
        testing::ExitedWithCode(42), "");
}

}  // namespace
