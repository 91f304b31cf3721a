#include "oxa/system/file_names.h"
#include "oxa/system/system_error.h"
#include "oxa/system/updater_variable.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_dir.h"

namespace {

TEST(SystemErrorTest, KeepsCodeAndLoaderText) {
    EXPECT_EQ(oxa::SystemError().code, 0);
    EXPECT_TRUE(oxa::SystemError().message.empty());
    const oxa::SystemError from_errno = oxa::SystemError::FromErrno(13);
    EXPECT_EQ(from_errno.code, 13);
    EXPECT_TRUE(from_errno.message.empty());

    const oxa::SystemError loader = oxa::SystemError::FromDlError("libx.so: cannot open shared object file");
    EXPECT_EQ(loader.code, -2);
    EXPECT_STREQ(loader.message.c_str(), "libx.so: cannot open shared object file");
    EXPECT_TRUE(oxa::SystemError::FromDlError("").message.empty());
    EXPECT_TRUE(oxa::SystemError::FromDlError(nullptr).message.empty());
}

TEST(UpdaterVariableTest, BuiltFromNameValueAndFlag) {
    const oxa::UpdaterVariable variable(u"UpdateRoot", u"/var/lib/vex", 3);
    EXPECT_EQ(variable.name.str(), u"UpdateRoot");
    EXPECT_EQ(variable.value.str(), u"/var/lib/vex");
    EXPECT_EQ(variable.flag, 3u);
    EXPECT_TRUE(variable.first_further_text.empty());
    EXPECT_EQ(variable.further_reference, nullptr);
    EXPECT_EQ(variable.further_number, 0u);

    oxa::UpdaterVariable copy = variable;
    copy.value = oxa::u16string_t(u"changed but long enough to leave the inline buffer");
    EXPECT_EQ(variable.value.str(), u"/var/lib/vex");

    const oxa::UpdaterVariable from_null(nullptr, nullptr, 0);
    EXPECT_TRUE(from_null.name.empty());
    EXPECT_TRUE(from_null.value.empty());
}

TEST(EntryTypeTest, ReadsTheEntryWithoutFollowingLinks) {
    vextest::TempDir dir;
    const std::filesystem::path root = dir.path();
    std::ofstream(root / "file.txt") << "x";
    std::filesystem::create_directory(root / "sub");
    std::filesystem::create_symlink(root / "file.txt", root / "link");

    DIR* stream = opendir(root.c_str());
    ASSERT_NE(stream, nullptr);
    oxa::DirectoryPosition position;
    position.path = oxa::string_t((root.string() + "/").c_str());
    int seen = 0;
    while (const dirent* entry = readdir(stream)) {
        position.entry = entry;
        const std::string name = entry->d_name;
        const uint32_t mode = oxa::EntryType(position);
        if (name == "file.txt") {
            EXPECT_EQ(mode & 0xF000, 0x8000u);
            ++seen;
        } else if (name == "sub") {
            EXPECT_EQ(mode & 0xF000, 0x4000u);
            ++seen;
        } else if (name == "link") {
            EXPECT_EQ(mode & 0xF000, 0xA000u);
            // The entry vanishes between the directory read and the call.
            std::filesystem::remove(root / "link");
            EXPECT_EQ(oxa::EntryType(position), 0u);
            ++seen;
        }
    }
    closedir(stream);
    EXPECT_EQ(seen, 3);
}

TEST(PathLstatTest, ReportsLinksAndMissingFiles) {
    vextest::TempDir dir;
    const std::filesystem::path target = dir.path() / "caf\xc3\xa9.txt";
    std::ofstream(target) << "x";
    std::filesystem::create_symlink(target, dir.path() / "link");

    auto path16 = [](const std::filesystem::path& p) {
        const std::u16string text = p.u16string();
        return oxa::u16string_t(text.data(), text.size());
    };
    struct stat status;
    ASSERT_EQ(oxa::PathLstat(path16(dir.path() / "link"), status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    ASSERT_EQ(oxa::PathLstat(path16(target), status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(static_cast<uint32_t>(oxa::PathLstat(path16(dir.path() / "missing"), status)), 0x80010102u);
    EXPECT_EQ(static_cast<uint32_t>(oxa::PathLstat(path16(target / "below"), status)), 0x80010103u);
}

}  // namespace
