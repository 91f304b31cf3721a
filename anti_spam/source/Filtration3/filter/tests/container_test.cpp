/*
 * Pins down the stored bytes and the refusals of two filter database sections, the configuration
 * record and the sample texts. The first test only encodes; the others write sections into a
 * storage file in a temporary directory, opened and closed by the Storage wrapper. SectionBytes
 * reads a section back for comparison with literal bytes. The samples table is followed from
 * adding through saving to reopening on a counting allocator, and then fed damaged images.
 */
#include <gtest/gtest.h>
#include <fcntl.h>

#include <cstring>
#include <string>
#include <vector>

#include "FilterDbConfig.h"
#include "SamplesDatabase.h"
#include "fstorage.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/temp_dir.h"

namespace {

// A writable storage file that is closed and destroyed with the object.
class Storage {
public:
    // O_TRUNC gives each object an empty storage. The check is an EXPECT because gtest's ASSERT
    // macros return from the function and can't be used in a constructor.
    explicit Storage(const std::string& path, const VEXAllocator* allocator = vex_default_allocator())
        : fs_(fstorage_create(allocator)) {
        EXPECT_EQ(fstorage_connect(fs_, path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644, 2, nullptr), 0);
    }
    // The tests declare the temporary directory before the Storage, so the file is closed here
    // before its directory goes.
    ~Storage() {
        fstorage_close(fs_);
        fstorage_destroy(fs_);
    }
    fstorage* get() { return fs_; }

private:
    fstorage* fs_;
};

// An absent section, one that fails to load and an empty one all give an empty vector. The bytes
// are copied, so they stay valid when the section is written again.
std::vector<uint8_t> SectionBytes(fstorage* fs, uint32_t id) {
    fstorage_section* section = fstorage_find_section(fs, id);
    if (section == nullptr || fstorage_section_load(section) != 0) return {};
    auto* data = static_cast<const uint8_t*>(fstorage_section_get_data(section));
    return std::vector<uint8_t>(data, data + fstorage_section_get_size(section));
}

// Numbers are stored big-endian. The rate is kept in thousandths: 10.0 becomes 10000, 00 00 27 10
// at offset 10, and the length 32768 is 00 00 80 00 at offset 14. Of the flags 0xC0000 only
// 0x40000 is stored, as 00 04 00 00 at offset 4.
TEST(FilterDbConfig, FreshConfigurationInModeOne) {
    uint8_t bytes[kFilterConfigSize];
    filterdb_config_encode(bytes, 1, 0x80000 | 0x40000, 10.0, 32768);
    const std::vector<uint8_t> expected = {0x02, 0, 0, 0x02, 0, 0x04, 0, 0, 0, 0, 0, 0, 0x27, 0x10, 0, 0, 0x80, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + sizeof bytes), expected);
    // The first byte is not the mode argument itself: 1 is stored as 2, 0 as 1, and an unknown
    // mode such as 7 as 0, which the loader refuses.
    filterdb_config_encode(bytes, 0, 0, 10.0, 32768);
    EXPECT_EQ(bytes[0], 1);
    filterdb_config_encode(bytes, 7, 0, 10.0, 32768);
    EXPECT_EQ(bytes[0], 0);
}

TEST(FilterDbConfig, RatesAndWorkModesReadBack) {
    vextest::TempDir dir;
    Storage storage((dir / "db").string());
    // A rate of 12.5 reads back as 10.0, the upper limit, and 0.0015 as 0.001, because 1.5
    // thousandths are cut to 1 and not rounded.
    struct Case {
        double rate;
        uint8_t mode_byte;
        int rc;
        double read_rate;
    } cases[] = {{12.5, 2, 0, 10.0}, {0.0015, 2, 0, 0.001}, {3.25, 1, 0, 3.25}, {1.0, 3, -1, 0}, {1.0, 0, -1, 0}};
    uint32_t id = 1;
    for (const Case& c : cases) {
        uint8_t bytes[kFilterConfigSize];
        filterdb_config_encode(bytes, 1, 0x10000, c.rate, 1234);
        // Overwritten after encoding, so that the loader also meets mode bytes the encoder wasn't
        // asked for.
        bytes[0] = c.mode_byte;
        fstorage_section* section = fstorage_section_create(storage.get(), id++);
        ASSERT_EQ(fstorage_section_set_data(section, bytes, sizeof bytes), 0);
        // A new capture for each case, so a message from an earlier case can't satisfy the check.
        vextest::LogCapture log;
        FilterDbStoredConfig config{};
        EXPECT_EQ(filterdb_config_load(section, &config), c.rc) << c.rate;
        if (c.rc == 0) {
            EXPECT_DOUBLE_EQ(config.rate, c.read_rate);
            EXPECT_EQ(config.flags, 0x10000u);
            EXPECT_EQ(config.max_text_length, 1234u);
            EXPECT_EQ(config.version, 2);
            EXPECT_EQ(config.work_mode_2, c.mode_byte == 2);
        } else {
            EXPECT_TRUE(log.Contains("filterdb_config_load error: wrong work mode. " + std::to_string(c.mode_byte) + " "));
        }
    }
    // Id 99 is clear of the ids 1 to 5 used above, and the log prints it in hexadecimal, as 63.
    fstorage_section* short_section = fstorage_section_create(storage.get(), 99);
    ASSERT_EQ(fstorage_section_set_data(short_section, "\x02\x00", 2), 0);
    vextest::LogCapture log;
    FilterDbStoredConfig config{};
    EXPECT_EQ(filterdb_config_load(short_section, &config), -1);
    EXPECT_TRUE(log.Contains("fstorage section incorrect size. Section id=63. Expected at least 22 bytes."));
    EXPECT_EQ(filterdb_config_load(nullptr, &config), -1);
    EXPECT_TRUE(log.Contains("filterdb_config_load error: invalid arguments."));
}

TEST(SamplesDatabase, BucketOrderReplacementAndRoundTrip) {
    vextest::TempDir dir;
    vextest::CountingAllocator counting;
    {
        // The inner scope destroys the storage, which uses the same allocator, before the live
        // blocks are counted.
        Storage storage((dir / "db").string(), counting.get());
        SamplesDatabase* samples = samples_db_create(counting.get());
        ASSERT_NE(samples, nullptr);
        // Ids 1, 17 and 33 leave the same remainder modulo 16, and the saved section lists them in
        // reverse order of adding.
        EXPECT_EQ(samples_db_add(samples, 1, "one", 3), 0);
        EXPECT_EQ(samples_db_add(samples, 17, "seventeen", 9), 0);
        EXPECT_EQ(samples_db_add(samples, 33, "x", 1), 0);
        // An empty text is refused with 1, like a null table or a null output pointer; 2 is kept
        // for an id that isn't there.
        EXPECT_EQ(samples_db_add(samples, 2, "", 0), 1);
        EXPECT_EQ(samples_db_add(nullptr, 2, "a", 1), 1);
        const char* text = nullptr;
        EXPECT_EQ(samples_db_lookup(samples, 7, &text), 2);
        EXPECT_EQ(samples_db_lookup(samples, 1, nullptr), 1);
        ASSERT_EQ(samples_db_save_fs(samples, storage.get()), 0);
        // Little-endian: a 6-byte header of version and count, then for each entry an id, a
        // length, the text and a terminator that the length leaves out. "seventeen" takes 4 + 4 +
        // 9 + 1 = 18 bytes. The size is passed explicitly because the image contains zero bytes.
        const std::string expected("\x01\x00\x03\x00\x00\x00"
                                   "\x21\x00\x00\x00\x01\x00\x00\x00x\x00"
                                   "\x11\x00\x00\x00\x09\x00\x00\x00seventeen\x00"
                                   "\x01\x00\x00\x00\x03\x00\x00\x00one\x00",
                                   6 + 10 + 18 + 12);
        std::vector<uint8_t> bytes = SectionBytes(storage.get(), kSectionSampleTexts);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);

        EXPECT_EQ(samples_db_add(samples, 1, "uno", 3), 0);  // replaces the text
        ASSERT_EQ(samples_db_lookup(samples, 1, &text), 0);
        EXPECT_STREQ(text, "uno");
        // Still three: adding an existing id changes its text and not the count.
        EXPECT_EQ(samples->count, 3u);
        ASSERT_EQ(samples_db_save_fs(samples, storage.get()), 0);
        EXPECT_EQ(samples_db_close(samples), 0);

        // The first table is already closed, so these texts can only come from the saved section.
        SamplesDatabase* opened = samples_db_open_fs(counting.get(), storage.get());
        ASSERT_NE(opened, nullptr);
        EXPECT_EQ(opened->count, 3u);
        ASSERT_EQ(samples_db_lookup(opened, 17, &text), 0);
        EXPECT_STREQ(text, "seventeen");
        samples_db_close(opened);
    }
    EXPECT_EQ(counting.live_blocks(), 0u);
}

TEST(SamplesDatabase, DamagedSectionsGiveNoTable) {
    vextest::TempDir dir;
    Storage storage((dir / "db").string());
    // The literals are split before "ab" because a hex escape takes in every hex digit after it,
    // and "\x00ab" would be read as one character. Each image breaks a single rule; the last ends
    // after 2 of the 6 header bytes.
    const std::string images[] = {
        std::string("\x02\x00\x00\x00\x00\x00", 6),                                   // version 2
        std::string("\x01\x00\x01\x00\x00\x00\x05\x00\x00\x00\x10\x00\x00\x00" "ab", 16),  // length past the end
        std::string("\x01\x00\x02\x00\x00\x00\x05\x00\x00\x00\x01\x00\x00\x00" "a\x00", 16),  // count past the end
        std::string("\x01\x00\x01\x00\x00\x00\x05\x00\x00\x00\x01\x00\x00\x00" "ab", 16),  // no terminator
        std::string("\x01\x00", 2),
    };
    for (const std::string& image : images) {
        // The same section is fetched and overwritten for each image.
        fstorage_section* section = fstorage_get_section(storage.get(), kSectionSampleTexts);
        ASSERT_EQ(fstorage_section_set_data(section, image.data(), image.size()), 0);
        EXPECT_EQ(samples_db_open_fs(vex_default_allocator(), storage.get()), nullptr) << image.size();
    }
    EXPECT_EQ(samples_db_open_fs(vex_default_allocator(), nullptr), nullptr);
}

}  // namespace
