/*
 * Checks the texts of result codes and the translation of errno values into result codes. One
 * table pairs codes with their expected text, and GetResultCodeText has to choose between the
 * common and the platform wording from the code alone. The errno test carries its own switch as a
 * second statement of the mapping, so a change in the library's table shows up as a difference.
 * Gaps between known codes are tested along with the known ones, since they must yield the
 * fallback.
 */
#include "oxa/rtl/result.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace {

struct TextCase {
    // Unsigned, so that failure codes with the top bit set, such as 0x80000001, can be written as
    // plain hex; the loop converts them with result::Code.
    uint32_t code;
    const char16_t* text;
};

// Every row of both tables, plus codes between and beyond them.
const TextCase kTexts[] = {
    {0x00000000, u"No error"},
    {0x00000001, u"False"},
    {0x80000001, u"Interface not supported"},
    {0x80000040, u"Unexpected"},
    {0x80000041, u"Out of memory"},
    {0x80000042, u"Not supported"},
    {0x80000043, u"Not implemented"},
    {0x80000044, u"Buffer too small"},
    {0x80000045, u"Access denied"},
    {0x80000046, u"Invalid argument"},
    {0x8000004A, u"Not matched"},
    {0x8000004B, u"Unspecified error"},
    {0x8000004C, u"Not found"},
    {0x8000004D, u"Found"},
    {0x8000004F, u"Locked"},
    {0x80000050, u"Not locked"},
    {0x80000051, u"Operation cancelled"},
    {0x80000057, u"Method not found"},
    {0x80000058, u"Stack is empty"},
    {0x80000059, u"Media error"},
    {0x8000005A, u"Invalid signature"},
    {0x8000005B, u"Invalid version"},
    {0x8000005C, u"Invalid size"},
    {0x8000005D, u"Invalid type"},
    {0x8000005E, u"Invalid index"},
    {0x80000062, u"Out of space"},
    {0x80000063, u"Not ready"},
    {0x80000064, u"Less than"},
    {0x80000065, u"More than"},
    {0x80000066, u"Prohibited"},
    {0x80000067, u"Already done"},
    {0x80000068, u"Need reboot"},
    {0x80000069, u"Bases corrupted"},
    {0x8000006A, u"Invalid state"},
    {0x8000006B, u"Not initialized"},
    {0x8000006C, u"Insufficient resources"},
    {0x80000071, u"Invalid result"},
    {0x80000072, u"Unknown exception"},
    {0x80000073, u"Unknown result code"},
    {0x80000074, u"Unknown result code"},
    {0x80000075, u"Unknown result code"},
    {0x80000076, u"Meta information not found"},
    {0x80000180, u"Property not found"},
    {0x80000221, u"Operation timeout"},
    {0x80000047, u"Unknown result code"},
    {0x80020000, u"Unknown result code"},
    {0x80010100, u"Unspecified platform error"},
    {0x80010101, u"Invalid handle"},
    {0x80010102, u"File not found"},
    {0x80010103, u"Path not found"},
    {0x80010104, u"Sharing violation"},
    {0x80010105, u"Already exists"},
    {0x80010106, u"Wait abandoned"},
    {0x80010107, u"Symbol not found"},
    {0x80010108, u"Sxs is incorrect"},
    {0x80010109, u"Invalid path name"},
    {0x80010110, u"Cannot open an anonymous level security token"},
    {0x80010111, u"Password is invalid"},
    {0x80010112, u"Module not found"},
    {0x8001010A, u"Unknown platform result code"},
    {0x8001010F, u"Unknown platform result code"},
    {0x00010005, u"Unknown platform result code"},
};

// The rows show how the wording is chosen. 0x80000047 is a gap in the common codes and gives
// "Unknown result code", while 0x8001010A is a gap in the platform codes and gives "Unknown
// platform result code". 0x00010005 gets the platform fallback too, so the choice does not need
// the failure bit; 0x80020000 gets the common one.
TEST(ResultText, EveryTableRowThroughTheFacilityTest) {
    for (const auto& c : kTexts) {
        // Building a string compares the characters; two bare char16_t pointers would compare by
        // address.
        EXPECT_EQ(std::u16string(oxa::GetResultCodeText(oxa::result::Code(c.code))), c.text)
            << std::hex << c.code;
    }
}

TEST(ResultText, PointersStayTheSame) {
    // Here the addresses are compared on purpose: two lookups of one code must return the same
    // pointer, not a fresh copy.
    EXPECT_EQ(oxa::GetResultText(oxa::result::NotFound), oxa::GetResultText(oxa::result::NotFound));
    // Asking the platform lookup directly skips the choice of table, so a common code is unknown
    // to it and does not fall back to "Not found".
    EXPECT_EQ(std::u16string(oxa::GetPlatformResultText(oxa::result::NotFound)), u"Unknown platform result code");
}

TEST(ErrnoToPlatformResult, WholeTableAndBeyond) {
    // Some errno values map to common codes and others to platform codes: EACCES gives 0x80000045,
    // but ENOENT gives 0x80010102. Values without a case expect the unspecified platform error.
    auto expected = [](int e) -> uint32_t {
        switch (e) {
            case 0: return 0;
            case EPERM:
            case EACCES: return 0x80000045;
            case ENOENT: return 0x80010102;
            case EIO: return 0x80000059;
            case EBADF: return 0x80010101;
            case EAGAIN: return 0x8000006C;
            case ENOMEM: return 0x80000041;
            case EEXIST: return 0x80010105;
            case ENOTDIR: return 0x80010103;
            case EINVAL: return 0x80000046;
            case ENOSPC: return 0x80000062;
            case ENAMETOOLONG: return 0x8000005C;
            case ELOOP: return 0x8000006A;
            case EOVERFLOW: return 0x80000044;
            default: return 0x80010100;
        }
    };
    // On Linux the highest errno named in the switch is EOVERFLOW, 75, so going to 80 also covers
    // values behind the last mapped one.
    for (int e = 0; e <= 80; ++e) {
        EXPECT_EQ(static_cast<uint32_t>(oxa::ErrnoToPlatformResult(e)), expected(e)) << "errno " << e;
    }
    EXPECT_EQ(static_cast<uint32_t>(oxa::ErrnoToPlatformResult(76)), 0x80010100u);
}

}  // namespace
