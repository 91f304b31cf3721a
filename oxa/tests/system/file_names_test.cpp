#include "oxa/system/file_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using oxa::MaskDirectoryPrefix;
using oxa::MaskWholeDirectory;

TEST(MatchesMaskTest, FileNames) {
    struct Case {
        const char16_t* name;
        const char* mask;
        bool matches;
    };
    const Case cases[] = {
        {u"abc.pid", "*.pid", true},
        {u".pid", "*.pid", true},
        {u"abc.pid.old", "*.pid", false},
        {u"abc.PID", "*.pid", false},
        {u"abc", "a?c", true},
        {u"ac", "a?c", false},
        {u"abcd", "a?c", false},
        {u"", "*", false},
        {u"x", "*", true},
        {u"noext", "*.*", true},
        {u"noext", "noext.*", false},
        {u"noext", "noext.", false},
        {u"aXbXc", "a*b*c", true},
        {u"abcbd", "a*bd", true},   // the "*" has to widen past the first "b"
        {u"abcbe", "a*bd", false},
        {u"abc", "abc***", true},
        {u"abc", "", false},
        {u"\u00e9", "\xc3\xa9", false},  // bytes above 0x7F match nothing
        {u"\u00e9", "?", true},
        {u"run/abc.pid", "*.pid", true},  // a mask without "/" looks at the final component only
    };
    for (const auto& c : cases) {
        EXPECT_EQ(oxa::MatchesMask(c.name, c.mask, 0), c.matches)
            << "mask \"" << c.mask << "\" on a name of " << std::u16string(c.name).size() << " units";
    }
}

TEST(MatchesMaskTest, DirectoryPortions) {
    struct Case {
        const char16_t* name;
        const char* mask;
        uint32_t flags;
        bool matches;
    };
    const Case cases[] = {
        // An anchored directory must be the name's whole directory, or its start with the prefix flag.
        {u"/var/run/x.pid", "/var/run/*.pid", 0, true},
        {u"/var/run/sub/x.pid", "/var/run/*.pid", 0, false},
        {u"/var/run/sub/x.pid", "/var/run/*.pid", MaskDirectoryPrefix, true},
        {u"/srv/var/run/x.pid", "/var/run/*.pid", MaskDirectoryPrefix, false},
        {u"var/run/x.pid", "/var/run/*.pid", 0, false},
        {u"/x.pid", "/*.pid", 0, true},
        {u"/var/x.pid", "/*/*.pid", 0, true},
        // A relative directory is a run of whole components: at the end, or anywhere with the flag.
        {u"/srv/var/run/x.pid", "run/*.pid", 0, true},
        {u"/srv/var/run/x.pid", "var/run/*.pid", 0, true},
        {u"/srv/var/run/x.pid", "var/*.pid", 0, false},
        {u"/srv/var/run/x.pid", "var/*.pid", MaskDirectoryPrefix, true},
        {u"/srv/xrun/x.pid", "run/*.pid", 0, false},
        {u"run/x.pid", "run/*.pid", 0, true},
        {u"x.pid", "run/*.pid", 0, false},
        {u"/run/x.pid", "*/*.pid", 0, true},
        {u"/x.pid", "*/*.pid", 0, false},  // the root is no component
        // A mask ending in "/" names a directory; the whole-directory flag reads any mask that way.
        {u"/srv/logs/a.txt", "logs/", 0, true},
        {u"/srv/logs/a.txt", "logs", 0, false},
        {u"/srv/logs/a.txt", "logs", MaskWholeDirectory, true},
        {u"/srv/logs/deep/a.txt", "logs", MaskWholeDirectory, false},
        {u"/srv/logs/deep/a.txt", "logs", MaskWholeDirectory | MaskDirectoryPrefix, true},
        {u"/srv/logs/a.txt", "/srv/logs", MaskWholeDirectory, true},
        {u"/srv/logs/a.txt", "/srv/l?gs/*.txt", 0, true},
        {u"/srv/logs/a.txt", "/srv/logs/*.log", 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(oxa::MatchesMask(c.name, c.mask, c.flags), c.matches)
            << "mask \"" << c.mask << "\" flags " << c.flags;
    }
}

TEST(AppendPathNameTest, JoinsWithOneSeparator) {
    struct Case {
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"/var/run", "/var/run/x.lock"},
        {"/var/run/", "/var/run/x.lock"},
        {"", "x.lock"},
    };
    for (const auto& c : cases) {
        std::string path = c.path;
        oxa::AppendPathName(path, "x.lock");
        EXPECT_EQ(path, c.expected);
    }
    std::string path = "/var/run";
    oxa::AppendPathName(path, "");
    EXPECT_EQ(path, "/var/run");

    // A name that fills its array without a terminator stops at the array's end less one.
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    path.clear();
    oxa::AppendPathName(path, unterminated);
    EXPECT_EQ(path, "abc");
}

}  // namespace
