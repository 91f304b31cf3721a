#include "oxa/system/file_io.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "oxa/rtl/conversion.h"
#include "testing/temp_dir.h"

namespace {

oxa::u16string_t U16(const std::string& utf8) { return oxa::StdStringToU16String(utf8); }

TEST(FileIo, OpenFailures) {
    vextest::TempDir dir;
    const auto plain = dir.Write("plain", "x");
    struct Case {
        std::string path;
        uint32_t mode;
        oxa::result_t rc;
    };
    const Case cases[] = {
        {(dir / "new").string(), 6, oxa::result::InvalidArgument},
        {(dir / "missing").string(), oxa::file_mode::OpenExisting, oxa::result::FileNotFound},
        {plain.string() + "/inside", oxa::file_mode::OpenExisting, oxa::result::PathNotFound},
        {plain.string(), oxa::file_mode::CreateNew, oxa::result::AlreadyExists},
    };
    for (const Case& c : cases) {
        int32_t fd = 7;
        EXPECT_EQ(oxa::OpenFileByMode(&fd, U16(c.path), oxa::file_access::Read, c.mode), c.rc) << c.path;
        EXPECT_EQ(fd, -1) << c.path;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "new"));
}

TEST(FileIo, ReadsWritesAndSeeks) {
    vextest::TempDir dir;
    const std::string path = (dir / "f\xc3\xa9.bin").string();
    oxa::RefPtr<oxa::IIO> file;
    ASSERT_EQ(oxa::OpenFileIO(U16(path), oxa::file_access::Read | oxa::file_access::Write,
                              oxa::file_mode::CreateAlways, file),
              0);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0007, 0u);
    int32_t count = 0;
    ASSERT_EQ(file->Write("hello", 5, &count), 0);
    EXPECT_EQ(count, 5);
    uint64_t position = 0;
    ASSERT_EQ(file->Seek(0, 1, &position), 0);
    EXPECT_EQ(position, 1u);
    char buffer[8] = {};
    ASSERT_EQ(file->Read(buffer, sizeof buffer, &count), 0);
    EXPECT_EQ(std::string(buffer, count), "ello");
    ASSERT_EQ(file->Tell(&position), 0);
    EXPECT_EQ(position, 5u);
    EXPECT_EQ(file->Seek(3, 0, nullptr), oxa::result::InvalidArgument);
    ASSERT_EQ(file->SetSize(2), 0);
    uint64_t size = 0;
    ASSERT_EQ(file->GetSize(&size), 0);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(file->Flush(), 0);
    oxa::RefPtr<oxa::IObject> other;
    EXPECT_EQ(file->QueryInterface(0x1234, other.OutVoid()), oxa::result::InterfaceNotSupported);
    EXPECT_FALSE(other);
}

}  // namespace
