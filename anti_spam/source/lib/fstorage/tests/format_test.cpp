// The file format, checked against an independent writer and reader, and connecting to files
// that are not what they claim.
#include <fcntl.h>

#include <gtest/gtest.h>

#include "fstorage_test_support.h"
#include "testing/engine/log_capture.h"
#include "testing/temp_dir.h"

namespace {

using fstest::Hex;
using fstest::Pattern;
using fstest::RunFsh1;
using fstest::SectionBytes;
using fstest::Storage;
using vextest::ReadFile;
using vextest::TempDir;

// The project id given to files saved here and carried by the script's fixture files: version0
// connects with 5 and is refused with 6.
const uint32_t kPid5 = 5;

// Saves a container, compares it byte for byte with one the script writes from the same sections,
// then lets the script parse the saved file. A mistake made alike in the library's writing and
// reading would survive a round trip through the library, but not this.
TEST(FstorageFormat, SavesTheBytesTheIndependentWriterWrites) {
    TempDir dir;
    const auto path = dir / "base";
    const std::string data7 = Pattern(30, 1);
    {
        // The inner block destroys the storage before the file is read back, so the checks below
        // see only what was saved.
        Storage fs;
        ASSERT_EQ(fstorage_connect(fs, path.c_str(), O_RDWR | O_CREAT, 0644, FSTORAGE_MODE_WRITE, &kPid5), 0);
        ASSERT_EQ(fstorage_section_set_data(fstorage_section_create(fs, 7), data7.data(), data7.size()), 0);
        // A section created without data must still be saved; it shows up below with length 32 and
        // no data.
        ASSERT_NE(fstorage_section_create(fs, 9), nullptr);
        ASSERT_EQ(fstorage_close(fs), 0);
    }
    const auto expected = dir / "expected";
    ASSERT_EQ(RunFsh1({"write", expected, "5", "7:" + Hex(data7), "9:"}).status, 0);
    const std::string saved = ReadFile(path);
    // A section's length counts 32 bytes besides its data, and sections and table start at
    // multiples of 32. Section 7 runs from 32 to 32 + 62 = 94, section 9 from 96 to 128, and the
    // table adds 8 bytes for each section: 128 + 2 * 8 = 144.
    EXPECT_EQ(saved.size(), 144u);
    EXPECT_EQ(Hex(saved), Hex(ReadFile(expected)));

    auto read = RunFsh1({"read", path});
    ASSERT_EQ(read.status, 0);
    EXPECT_EQ(read.output,
              "header pid=5 count=2 table=128\n"
              "section id=7 offset=32 length=62 data=" + Hex(data7) + "\n"
              "section id=9 offset=96 length=32 data=\n");
}

TEST(FstorageFormat, EmptyFileIsAnEmptyStorageAndSavesAsTheBareHeader) {
    TempDir dir;
    const auto path = dir.Write("base", "");
    {
        Storage fs;
        // The file exists with zero bytes, so connecting must take it as a storage without
        // sections, not refuse it for lacking a header.
        ASSERT_EQ(fstorage_connect(fs, path.c_str(), O_RDWR, 0644, FSTORAGE_MODE_WRITE, &kPid5), 0);
        EXPECT_EQ(fstorage_get_last_error(fs), 0);
        EXPECT_EQ(fstorage_first_section(fs), nullptr);
        ASSERT_EQ(fstorage_close(fs), 0);
    }
    const auto expected = dir / "expected";
    ASSERT_EQ(RunFsh1({"write", expected, "5"}).status, 0);
    EXPECT_EQ(Hex(ReadFile(path)), Hex(ReadFile(expected)));
    // With no sections there is no table, so the header's 32 bytes are the whole file and the
    // table offset is 0.
    EXPECT_EQ(ReadFile(path).size(), 32u);
    EXPECT_EQ(RunFsh1({"read", path}).output, "header pid=5 count=0 table=0\n");
}

// Gives each test its own directory of container files produced by the script, so that reading is
// tested on input the library did not write. If the script fails, the fatal assertion in SetUp
// keeps the test body from running on missing files.
class FstorageReading : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(RunFsh1({"fixtures", dir_.path()}).status, 0); }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    std::string Bytes(const std::string& name) const { return ReadFile(dir_ / name); }

    TempDir dir_;
};

// What readers tolerate beyond what the writer writes.
TEST_F(FstorageReading, ReadsTolerantVariants) {
    // Each variant goes through both ways of connecting, shared with the project id checked and
    // plain with no id expected, and must give the same two sections.
    for (const char* name : {"version0", "header40", "section40"}) {
        SCOPED_TRACE(name);
        Storage shared;
        ASSERT_EQ(fstorage_connect_shared(shared, Path(name).c_str(), &kPid5), 0);
        EXPECT_EQ(SectionBytes(shared, 7), "abc");
        EXPECT_EQ(SectionBytes(shared, 9), Pattern(40));

        Storage copied;
        ASSERT_EQ(fstorage_connect(copied, Path(name).c_str(), O_RDONLY, 0, FSTORAGE_MODE_READ, nullptr), 0);
        EXPECT_EQ(SectionBytes(copied, 7), "abc");
        EXPECT_EQ(SectionBytes(copied, 9), Pattern(40));
    }
}

TEST_F(FstorageReading, ExpectedProjectId) {
    const uint32_t pid0 = 0, pid6 = 6;
    Storage none;
    EXPECT_EQ(fstorage_connect_shared(none, Path("version0").c_str(), nullptr), 0);
    Storage other;
    // INVALID_VERS means the project id differs, here 6 against the file's 5. A format version
    // that is refused has the similarly named INVALID_VERSION instead.
    EXPECT_EQ(fstorage_connect_shared(other, Path("version0").c_str(), &pid6), FSTORAGE_ERROR_INVALID_VERS);
    EXPECT_EQ(fstorage_get_last_error(other), FSTORAGE_ERROR_INVALID_VERS);

    // An expected id of 0 accepts the file and becomes the storage's id, as a save shows. The save
    // rewrites the caller's buffer in place, from sections never loaded before.
    std::string bytes = Bytes("version0");
    {
        Storage fs;
        ASSERT_EQ(fstorage_connect_memory(fs, bytes.data(), bytes.size(), O_RDWR, 0644, FSTORAGE_MODE_WRITE, &pid0),
                  0);
        ASSERT_EQ(fstorage_close(fs), 0);
    }
    const auto saved = dir_.Write("saved", bytes);
    auto read = RunFsh1({"read", saved});
    ASSERT_EQ(read.status, 0);
    // The header now has id 0 in place of 5. Section 7 is 32 + 3 = 35 bytes and ends at 67, so
    // section 9 starts at 96; that one is 32 + 40 = 72 bytes and ends at 168, so the table starts
    // at 192.
    EXPECT_EQ(read.output,
              "header pid=0 count=2 table=192\n"
              "section id=7 offset=32 length=35 data=616263\n"
              "section id=9 offset=96 length=72 data=" + Hex(Pattern(40)) + "\n");
}

// Runs each bad file through four ways of connecting. The two shared ones return the precise code,
// while the two plain ones turn every refusal into FSTORAGE_ERROR_OPEN and leave the cause to the
// log.
TEST_F(FstorageReading, RefusesBadFilesWithTheirCodes) {
    struct Case {
        const char* file;
        uint32_t expected_pid;
        int code;
    };
    const Case cases[] = {
        {"bad_magic", 5, FSTORAGE_ERROR_INVALID_FILE},
        {"header15", 5, FSTORAGE_ERROR_INVALID_FILE},
        {"version2", 5, FSTORAGE_ERROR_INVALID_VERSION},
        {"version0", 6, FSTORAGE_ERROR_INVALID_VERS},
        {"entry_past_end", 5, FSTORAGE_ERROR_INVALID_FILE},
        {"data_past_end", 5, FSTORAGE_ERROR_INVALID_FILE},
        {"table_past_end", 5, FSTORAGE_ERROR_INVALID_FILE},
        {"huge_count", 5, FSTORAGE_ERROR_INVALID_FILE},
        {"truncated", 5, FSTORAGE_ERROR_INVALID_FILE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = Path(c.file);
        // Exactly the file's bytes on the heap, so a read past them is caught.
        const std::string bytes = Bytes(c.file);
        std::vector<char> exact(bytes.begin(), bytes.end());
        // Declared before the storages so that it is destroyed after them, since they hold its
        // allocator until their own destructors have run. One recorder serves all four, so its
        // maximum covers every connect of the case.
        fstest::LargestRequest alloc;

        Storage shared(alloc.get());
        EXPECT_EQ(fstorage_connect_shared(shared, path.c_str(), &c.expected_pid), c.code);
        EXPECT_EQ(fstorage_get_last_error(shared), c.code);
        // A refused connect must leave no section records behind, even when the fault lies in a
        // later table entry.
        EXPECT_EQ(fstorage_first_section(shared), nullptr);

        Storage memory(alloc.get());
        EXPECT_EQ(fstorage_connect_memory_shared(memory, exact.data(), exact.size(), &c.expected_pid), c.code);

        // Capturing starts only now, so the first message belongs to the plain connect and not to
        // the shared ones above.
        vextest::LogCapture log(VEX_LOG_ERROR);
        Storage plain(alloc.get());
        EXPECT_EQ(fstorage_connect(plain, path.c_str(), O_RDONLY, 0, FSTORAGE_MODE_READ, &c.expected_pid),
                  FSTORAGE_ERROR_OPEN);
        auto texts = log.texts();
        ASSERT_GE(texts.size(), 2u);
        EXPECT_NE(texts.front(), "fstorage_connect: FSTORAGE_ERROR_OPEN");  // the cause comes first
        EXPECT_EQ(texts.back(), "fstorage_connect: FSTORAGE_ERROR_OPEN");

        Storage copy(alloc.get());
        EXPECT_EQ(fstorage_connect_memory(copy, exact.data(), exact.size(), 0, 0, FSTORAGE_MODE_READ,
                                          &c.expected_pid),
                  FSTORAGE_ERROR_OPEN);
        // Nothing read from the file sized an allocation beyond the file itself.
        EXPECT_LE(alloc.largest(), size_t{256 * 1024});
    }
}

// Pins the wording of the log messages: the header reader names the offending value, and the
// connect function adds its own line.
TEST_F(FstorageReading, HeaderFailuresAreLoggedWithTheirCause) {
    vextest::LogCapture log;
    Storage fs;
    EXPECT_EQ(fstorage_connect_shared(fs, Path("header15").c_str(), nullptr), FSTORAGE_ERROR_INVALID_FILE);
    EXPECT_TRUE(log.Contains("fstorage_read_header: invalid file, header_length = 15"));
    EXPECT_TRUE(log.Contains("fstorage_connect_shared: sub_error_code"));

    Storage v2;
    EXPECT_EQ(fstorage_connect_shared(v2, Path("version2").c_str(), nullptr), FSTORAGE_ERROR_INVALID_VERSION);
    // The version code has no text of its own in fstorage_strerror, so it gets the general one.
    EXPECT_STREQ(fstorage_strerror(v2), "unknown fstorage error");
}

// Every refusal here must also leave the handle usable as it was: the clone still reads its
// section, and the root keeps its mode, flag and path.
TEST_F(FstorageReading, ConnectingAClonePlainModeZeroOrALiveRootIsRefused) {
    Storage root;
    ASSERT_EQ(fstorage_connect_shared(root, Path("version0").c_str(), nullptr), 0);
    fstorage* clone = fstorage_clone(root);
    ASSERT_NE(clone, nullptr);
    // A file that connects without trouble elsewhere, so the refusals below can only come from the
    // state of the handle or the mode.
    const std::string good = Path("header40");

    EXPECT_EQ(fstorage_connect_shared(clone, good.c_str(), nullptr), FSTORAGE_ERROR_INVALID_MODE);
    EXPECT_EQ(fstorage_connect(clone, good.c_str(), O_RDONLY, 0, FSTORAGE_MODE_READ, nullptr),
              FSTORAGE_ERROR_INVALID_MODE);
    const std::string bytes = Bytes("header40");
    EXPECT_EQ(fstorage_connect_memory_shared(clone, bytes.data(), bytes.size(), nullptr), FSTORAGE_ERROR_INVALID_MODE);
    // The root's records are shared with the clone, so it cannot drop them either.
    EXPECT_EQ(fstorage_connect_shared(root, good.c_str(), nullptr), FSTORAGE_ERROR_INVALID_MODE);
    EXPECT_EQ(SectionBytes(clone, 7), "abc");
    // The clone must go before the root can be connected again; it also makes the next refusal one
    // of mode zero alone.
    EXPECT_EQ(fstorage_destroy(clone), 0);

    EXPECT_EQ(fstorage_connect(root, good.c_str(), O_RDONLY, 0, FSTORAGE_MODE_NONE, nullptr),
              FSTORAGE_ERROR_INVALID_MODE);
    EXPECT_EQ(fstorage_get_mode(root), FSTORAGE_MODE_READ);
    EXPECT_EQ(fstorage_get_flag(root), 1);
    EXPECT_STREQ(fstorage_get_path(root), Path("version0").c_str());
    EXPECT_EQ(SectionBytes(root, 9), Pattern(40));

    // Without clones a root can be connected again, to another file.
    EXPECT_EQ(fstorage_connect(root, good.c_str(), O_RDONLY, 0, FSTORAGE_MODE_READ, nullptr), 0);
    // The flag tells the two kinds of connection apart: 1 after the shared connect above, 0 after
    // this plain one.
    EXPECT_EQ(fstorage_get_flag(root), 0);
    EXPECT_EQ(SectionBytes(root, 7), "abc");
}

// One handle is used for all the failing connects, which shows that a failure does not block the
// next attempt.
TEST(FstorageConnect, MissingPathOrNoContainerGivesOpenError) {
    TempDir dir;
    Storage fs;
    EXPECT_EQ(fstorage_connect(fs, (dir / "missing").c_str(), O_RDONLY, 0, FSTORAGE_MODE_READ, nullptr),
              FSTORAGE_ERROR_OPEN);
    EXPECT_EQ(fstorage_connect_shared(fs, (dir / "missing").c_str(), nullptr), FSTORAGE_ERROR_OPEN);
    const auto text = dir.Write("text", "this is not a container at all");
    // The file opens but holds no container; the plain connect reports this with the same code and
    // text as a missing path.
    EXPECT_EQ(fstorage_connect(fs, text.c_str(), O_RDONLY, 0, FSTORAGE_MODE_READ, nullptr), FSTORAGE_ERROR_OPEN);
    EXPECT_STREQ(fstorage_strerror(fs), "system error while opening file");
    EXPECT_EQ(fstorage_get_mode(fs), FSTORAGE_MODE_NONE);
}

}  // namespace
