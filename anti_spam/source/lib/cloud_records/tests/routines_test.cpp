// The version section routines, file paths, and the configuration reader and copy.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>

#include "cloud_records/BaseItem.h"
#include "fstorage.h"
#include "record_test_support.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/temp_dir.h"

namespace dwc {
namespace {

using testing::Hex;

// Creates a storage file and returns its path. With a null raw_section the version goes through
// SetVEXEngineVersion and its stored bytes are checked; otherwise the given bytes are stored as
// they are, which lets a test plant a damaged section.
std::string WriteBase(const vextest::TempDir& dir, const VEXAllocator* alloc, const char* name,
                      const std::string* raw_section) {
    fstorage* storage = fstorage_create(alloc);
    const std::string path = (dir / name).string();
    EXPECT_EQ(fstorage_connect(storage, path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644, FSTORAGE_MODE_WRITE, nullptr), 0);
    if (raw_section == nullptr) {
        EXPECT_EQ(SetVEXEngineVersion(alloc, storage, VersionInfoWithBuild(6, 1, 1, 27)), 0);
        fstorage_section* section = fstorage_find_section(storage, kVersionInfoSectionId);
        EXPECT_EQ(std::string(static_cast<const char*>(fstorage_section_get_data(section)),
                              fstorage_section_get_size(section)),
                  std::string("\x06\x01\x01\x1b", 4));
    } else {
        fstorage_section* section = fstorage_get_section(storage, kVersionInfoSectionId);
        fstorage_section_set_data(section, raw_section->data(), raw_section->size());
    }
    // The storage is closed and destroyed before the path is returned, so the caller opens the
    // file with no writer still holding it.
    fstorage_close(storage);
    fstorage_destroy(storage);
    return path;
}

TEST(VersionSection, IsWrittenAndReadBack) {
    vextest::CountingAllocator alloc;
    vextest::TempDir dir;
    VersionInfoWithBuild version;
    // The path string is a temporary that lives to the end of the full expression, so its c_str()
    // stays valid during the call.
    EXPECT_EQ(GetVEXEngineVersion(alloc, WriteBase(dir, alloc, "a.base", nullptr).c_str(), &version), 0);
    EXPECT_TRUE(VersionInfoEquals(version, VersionInfoWithBuild(6, 1, 1, 27)));
    EXPECT_FALSE(VersionInfoEquals(version, VersionInfoWithBuild(6, 1, 1, 28)));

    vextest::LogCapture log;
    // Three of the four bytes: the build number is missing, so the decoder runs out of input and
    // the routine must return 1 and log it.
    const std::string cut("\x06\x01\x01", 3);
    EXPECT_EQ(GetVEXEngineVersion(alloc, WriteBase(dir, alloc, "b.base", &cut).c_str(), &version), 1);
    EXPECT_TRUE(log.Contains("GetVEXEngineVersion. Can't decode engine version"));
    // A file that is not a storage gives 4, which sets it apart from the 1 returned for an
    // undecodable section or a null argument.
    EXPECT_EQ(GetVEXEngineVersion(alloc, dir.Write("c.base", "no storage").c_str(), &version), 4);
    EXPECT_EQ(GetVEXEngineVersion(alloc, nullptr, &version), 1);
    EXPECT_EQ(SetVEXEngineVersion(alloc, nullptr, version), 1);
}

TEST(VersionSection, MakeFilePathJoinsWithOneSeparator) {
    vextest::CountingAllocator alloc;
    // A separator is added only when the directory lacks one, and a trailing slash or backslash
    // both count. An empty directory is refused with 2.
    const struct {
        const char* directory;
        int code;
        const char* path;
    } cases[] = {{"/data", 0, "/data/a.base"}, {"/data/", 0, "/data/a.base"}, {"c:\\data\\", 0, "c:\\data\\a.base"},
                 {"", 2, ""}};
    for (const auto& c : cases) {
        // The output starts with old text, so the empty directory case also proves that a refused
        // call leaves it empty.
        TEString<char> out(alloc, "stale", -1);
        EXPECT_EQ(MakeFilePath("a.base", c.directory, out), c.code) << c.directory;
        // Data() is replaced by "" when null, because std::string must not be built from a null
        // pointer.
        EXPECT_EQ(std::string(out.Data() != nullptr ? out.Data() : "", out.Length()), c.path) << c.directory;
    }
    TEString<char> out(alloc);
    EXPECT_EQ(MakeFilePath(nullptr, "/data", out), 1);
}

// Builds n items that alternate between a number and a string, so comparing lists covers both a
// plain value and one that owns text. For n = 3 the items hold 0, "certificate" and 2.
ClientConfigList List(const VEXAllocator* alloc, int n) {
    ClientConfigList list(alloc);
    for (int i = 0; i < n; ++i) {
        ClientConfigItem& item = list.EmplaceBack(alloc);
        item.Select(i % 2 == 0 ? 12 : ClientConfigItem::kTransportCACert);
        if (i % 2 == 0) {
            *item.Get_Common_AliveUpdateInterval() = static_cast<uint32_t>(i);
        } else {
            item.Get_Transport_CACert()->Assign("certificate", -1);
        }
    }
    return list;
}

// The same list is accepted inside a ClientInternalItem or a BaseItem. Envelopes of those two
// kinds that carry another alternative must be refused with a warning.
TEST(ClientConfiguration, SetConfigTakesEitherEnvelope) {
    vextest::CountingAllocator alloc;
    const ClientConfigList expected = List(alloc, 3);
    ClientInternalItem message(alloc);
    message.Select(ClientInternalItem::kConfig);
    *message.Get_Config() = expected;
    BaseItem item(alloc);
    item.Select(BaseItem::kClientConfig);
    *item.Get_ClientConfig() = expected;
    BaseItem darod(alloc);
    darod.Select(BaseItem::kDaroD);
    ClientInternalItem stamp(alloc);
    stamp.Select(ClientInternalItem::kOfflineBasesTimestamp);
    *stamp.Get_OfflineBasesTimestamp() = 1700000000;

    const struct {
        const char* what;
        const Atom* envelope;
        int result;
        bool warns;
    } cases[] = {{"message", &message, 0, false}, {"base item", &item, 0, false}, {"DaroD item", &darod, 1, true},
                 {"time stamp", &stamp, 1, true}};
    for (const auto& c : cases) {
        vextest::LogCapture log;
        // The target starts with five items, so both outcomes show: success must replace them with
        // the three expected ones, and refusal must leave the list empty.
        ClientConfigList target = List(alloc, 5);
        const auto bytes = testing::Encoded(*c.envelope);
        EXPECT_EQ(LantrelDataManager::SetConfig(alloc, bytes.data(), static_cast<int64_t>(bytes.size()), target), c.result)
            << c.what;
        EXPECT_EQ(c.result == 0 ? target == expected : target.size() == 0, true) << c.what;
        // The warning is checked in both directions, so an accepted envelope must not log it
        // either. The capture is created anew for each case and sees only that case's messages.
        EXPECT_EQ(log.Contains("Incorrect input data for LantrelDataManager::SetConfig"), c.warns) << c.what;
    }
}

TEST(ClientConfiguration, CopyMakesTheListsEqualOrReportsMemory) {
    vextest::CountingAllocator alloc;
    const ClientConfigList source = List(alloc, 3);
    ClientConfigList target = List(alloc, 5);
    EXPECT_EQ(CopyClientConfigList(target, source), 0);
    EXPECT_TRUE(target == source);

    // The empty list uses its own allocator, which is told to fail only after the list exists. The
    // source comes from the working one, so the failure can arise only in the target, which must
    // then hold no items.
    vextest::CountingAllocator failing;
    ClientConfigList empty(failing);
    const ClientConfigList many = List(alloc, 20);
    failing.FailAll();
    EXPECT_EQ(CopyClientConfigList(empty, many), VEX_ERROR_NO_MEMORY);
    EXPECT_EQ(empty.size(), 0);
}

}  // namespace
}  // namespace dwc
