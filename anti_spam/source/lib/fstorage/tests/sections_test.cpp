// Sections: lookup, structure, changing data, loading and streaming.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "fstorage_test_support.h"
#include "testing/engine/counting_allocator.h"
#include "testing/temp_dir.h"

namespace {

using fstest::Hex;
using fstest::Pattern;
using fstest::RunFsh1;
using fstest::SectionBytes;
using fstest::Storage;
using vextest::CountingAllocator;
using vextest::ReadFile;
using vextest::TempDir;

// A writable storage in an empty file, for changing sections.
class FstorageSections : public ::testing::Test {
protected:
    // An empty file is accepted as a container with no sections, so each test starts from nothing
    // and its offsets begin at 32, right after the file header.
    void SetUp() override {
        path_ = dir_.Write("base", "");
        ASSERT_EQ(fstorage_connect(fs_, path_.c_str(), O_RDWR, 0644, FSTORAGE_MODE_WRITE, nullptr), 0);
    }
    // Saves, then reads the file back through the independent reader.
    std::string SaveAndRead() {
        // Closing is what writes the file; fs_ stays connected, so a test may go on using it and
        // its section handles after this call.
        EXPECT_EQ(fstorage_close(fs_), 0);
        auto read = RunFsh1({"read", path_});
        EXPECT_EQ(read.status, 0);
        return read.output;
    }

    // Members are destroyed in reverse order, so the storage goes first, while the directory and
    // the path it was connected to still exist.
    TempDir dir_;
    std::filesystem::path path_;
    Storage fs_;
};

TEST_F(FstorageSections, BuffersGrowAsDocumented) {
    // The second pattern is seeded to go on where the first stops, so the two appended together
    // equal Pattern(15).
    const std::string ten = Pattern(10), five = Pattern(5, 10);

    fstorage_section* once = fstorage_section_create(fs_, 3);
    ASSERT_EQ(fstorage_append_data(once, ten.data(), 10), 0);
    // The first append allocates exactly what it needs...
    ASSERT_NE(fstorage_section_get_data(once), nullptr);
    EXPECT_EQ(fstorage_section_get_size(once), 10u);

    // ...the next one the added size plus twice the old capacity.
    fstorage_section* twice = fstorage_section_create(fs_, 7);
    ASSERT_EQ(fstorage_append_data(twice, ten.data(), 10), 0);
    ASSERT_EQ(fstorage_append_data(twice, five.data(), 5), 0);
    // The size has to be read before fstorage_section_get_data, because that call changes it for
    // this section. At this point it is the 10 + 5 bytes appended, while the buffer already holds
    // 5 + 2 * 10 = 25.
    EXPECT_EQ(fstorage_section_get_size(twice), 15u);
    const char* data = static_cast<const char*>(fstorage_section_get_data(twice));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data, 15), Pattern(15));
    // Handing out the buffer counts all of it as the section's bytes.
    EXPECT_EQ(fstorage_section_get_size(twice), 25u);

    fstorage_section* sized = fstorage_get_section_sized(fs_, 9, 100);
    ASSERT_NE(sized, nullptr);
    // The sized section comes with a buffer of 100 bytes, so the caller may fill it directly
    // without an append.
    memset(fstorage_section_get_data(sized), 'z', 100);
    EXPECT_EQ(fstorage_section_get_size(sized), 100u);

    const std::string out = SaveAndRead();
    // Section 3 takes 32 to 74 and section 7 takes 96 to 153, which leaves 160 for this one. The
    // newline at the end makes sure that no byte follows the hundred.
    EXPECT_NE(out.find("section id=9 offset=160 length=132 data=" + Hex(std::string(100, 'z')) + "\n"),
              std::string::npos)
        << out;
    // The ten bytes after the appended ones were never written: only the first 15 are known.
    EXPECT_NE(out.find("section id=7 offset=96 length=57 data=" + Hex(Pattern(15))), std::string::npos) << out;
}

TEST_F(FstorageSections, LookupAndStructure) {
    fstorage_section* first = fstorage_section_create(fs_, 7);
    ASSERT_NE(first, nullptr);
    // Creating is strict where getting is not: an id in use gives null here, while
    // fstorage_get_section below returns the existing section.
    EXPECT_EQ(fstorage_section_create(fs_, 7), nullptr);
    EXPECT_EQ(fstorage_find_section(fs_, 7), first);
    EXPECT_EQ(fstorage_get_section(fs_, 7), first);
    // Id 0 is refused even by the call that creates missing sections.
    EXPECT_EQ(fstorage_get_section(fs_, 0), nullptr);
    EXPECT_EQ(fstorage_section_get_id(first), 7u);
    EXPECT_EQ(fstorage_section_get_storage(first), fs_.get());
    EXPECT_EQ(fstorage_first_section(fs_), first);

    EXPECT_EQ(fstorage_find_section(fs_, 8), nullptr);
    EXPECT_EQ(fstorage_get_last_error(fs_), FSTORAGE_ERROR_NOSECTION);
    EXPECT_STREQ(fstorage_strerror(fs_), "no section with given id");

    // The same id that the find just failed on is now created, as is 9, so the removal below takes
    // a section from the middle.
    ASSERT_NE(fstorage_get_section(fs_, 8), nullptr);
    ASSERT_NE(fstorage_get_section(fs_, 9), nullptr);
    EXPECT_EQ(fstorage_remove_section(fs_, 8), 0);
    // Removing an id that is already gone is reported as an error, not ignored.
    EXPECT_EQ(fstorage_remove_section(fs_, 8), FSTORAGE_ERROR_NOSECTION);
    EXPECT_EQ(fstorage_remove_section(nullptr, 8), FSTORAGE_ERROR_INVALID_PARAMS);
    // No trace of section 8 is left: 9 directly follows 7, and two empty sections of 32 bytes each
    // put the table at 32 + 2 * 32 = 96.
    EXPECT_EQ(SaveAndRead(),
              "header pid=0 count=2 table=96\n"
              "section id=7 offset=32 length=32 data=\n"
              "section id=9 offset=64 length=32 data=\n");
    // Removal also has to work on sections that have already been saved, down to an empty list.
    EXPECT_EQ(fstorage_remove_section(fs_, 7), 0);
    EXPECT_EQ(fstorage_remove_section(fs_, 9), 0);
    EXPECT_EQ(fstorage_first_section(fs_), nullptr);
}

TEST_F(FstorageSections, ArgumentAndModeErrors) {
    fstorage_section* s = fstorage_section_create(fs_, 7);
    // A null pointer is fine as long as the length is 0; with a length of 3 the next call is an
    // error.
    EXPECT_EQ(fstorage_append_data(s, nullptr, 0), 0);
    EXPECT_EQ(fstorage_append_data(s, nullptr, 3), FSTORAGE_ERROR_INVALID_PARAMS);
    EXPECT_EQ(fstorage_append_data(nullptr, "abc", 3), FSTORAGE_ERROR_INVALID_PARAMS);
    EXPECT_EQ(fstorage_section_set_data(nullptr, "abc", 3), FSTORAGE_ERROR_INVALID_PARAMS);
    // The getters take a null section and answer 0 or null, so the result of a failed find can be
    // passed straight on.
    EXPECT_EQ(fstorage_section_get_size(nullptr), 0u);
    EXPECT_EQ(fstorage_section_get_data(nullptr), nullptr);
    EXPECT_EQ(fstorage_load_section(fs_, 0), FSTORAGE_ERROR_INVALID_PARAMS);
    EXPECT_EQ(fstorage_load_section(fs_, 8), FSTORAGE_ERROR_NOSECTION);

    // Before a connect even a lookup is a mode error, which tells it apart from an id that is
    // missing in a connected storage.
    Storage unconnected;
    EXPECT_EQ(fstorage_find_section(unconnected, 7), nullptr);
    EXPECT_EQ(fstorage_get_last_error(unconnected), FSTORAGE_ERROR_INVALID_MODE);
    EXPECT_EQ(fstorage_load_section(unconnected, 7), FSTORAGE_ERROR_INVALID_MODE);

    ASSERT_EQ(fstorage_section_set_data(s, "abc", 3), 0);
    // The section has to be in the file before the reader connects, since the reader sees what was
    // saved and not the memory of fs_.
    ASSERT_EQ(fstorage_close(fs_), 0);
    Storage reader;
    ASSERT_EQ(fstorage_connect_shared(reader, path_.c_str(), nullptr), 0);
    fstorage_section* r = fstorage_find_section(reader, 7);
    ASSERT_NE(r, nullptr);
    char bytes[3] = {};
    EXPECT_EQ(fstorage_section_set_data(r, "xyz", 3), FSTORAGE_ERROR_INVALID_MODE);
    EXPECT_EQ(fstorage_append_data(r, "xyz", 3), FSTORAGE_ERROR_INVALID_MODE);
    EXPECT_EQ(fstorage_section_realloc(r, 10), FSTORAGE_ERROR_INVALID_MODE);
    EXPECT_EQ(fstorage_section_set_data_ref(r, bytes, 3), FSTORAGE_ERROR_INVALID_MODE);
    EXPECT_EQ(fstorage_remove_section(reader, 7), FSTORAGE_ERROR_INVALID_MODE);
    EXPECT_EQ(fstorage_append(reader), FSTORAGE_ERROR_INVALID_MODE);
    // Creating returns a pointer, so its error has to be fetched from the storage; on a reader it
    // is INVALID_PARAMS, unlike the INVALID_MODE of the calls above.
    EXPECT_EQ(fstorage_section_create(reader, 8), nullptr);
    EXPECT_EQ(fstorage_get_last_error(reader), FSTORAGE_ERROR_INVALID_PARAMS);
    // Closing a reader saves nothing and keeps it readable.
    EXPECT_EQ(fstorage_close(reader), 0);
    // The refused changes above must have left the data as it was saved.
    EXPECT_EQ(SectionBytes(reader, 7), "abc");
}

TEST_F(FstorageSections, BorrowedBytesAreSavedAndThenLetGo) {
    char bytes[10];
    memcpy(bytes, "0123456789", 10);
    fstorage_section* s = fstorage_section_create(fs_, 4);
    ASSERT_EQ(fstorage_section_set_data_ref(s, bytes, 10), 0);
    // The very same pointer comes back, which shows that the bytes were not copied; they have to
    // stay valid until the save.
    EXPECT_EQ(fstorage_section_get_data(s), bytes);
    EXPECT_EQ(fstorage_section_get_size(s), 10u);
    // Borrowed bytes cannot be resized in place.
    EXPECT_EQ(fstorage_section_realloc(s, 20), FSTORAGE_ERROR_INVALID_MODE);
    EXPECT_EQ(fstorage_section_get_range(s, 8, 2), bytes + 8);
    // A range must fit whole: 8 + 2 reaches the end of the ten bytes, 8 + 3 = 11 passes it and
    // gives null instead of a shortened range.
    EXPECT_EQ(fstorage_section_get_range(s, 8, 3), nullptr);

    // The length of 42 is the 32-byte header plus ten bytes; the section ends at 74, so the table
    // starts at 96.
    EXPECT_EQ(SaveAndRead(), "header pid=0 count=1 table=96\nsection id=4 offset=32 length=42 data=" +
                                 Hex("0123456789") + "\n");
    // After the save the bytes may go: the section is read from the file.
    memset(bytes, '!', sizeof bytes);
    EXPECT_EQ(SectionBytes(fs_, 4), "0123456789");

    // Setting data over borrowed bytes copies, and leaves the caller's bytes alone.
    ASSERT_EQ(fstorage_section_set_data_ref(s, bytes, 10), 0);
    // The section still refers to the caller's ten bytes here, so writing "ab" into the current
    // buffer would show up in them.
    ASSERT_EQ(fstorage_section_set_data(s, "ab", 2), 0);
    EXPECT_EQ(std::string(bytes, 10), std::string(10, '!'));
    EXPECT_EQ(SectionBytes(fs_, 4), "ab");
}

TEST(FstorageSectionsMemory, RefusedAllocationsLeaveTheRecordsUsable) {
    TempDir dir;
    const auto path = dir.Write("base", "");
    CountingAllocator alloc;
    {
        // The block ends the storage before the blocks are counted, so whatever is still live
        // afterwards is a leak.
        Storage fs(alloc);
        ASSERT_EQ(fstorage_connect(fs, path.c_str(), O_RDWR, 0644, FSTORAGE_MODE_WRITE, nullptr), 0);
        for (uint32_t id : {1, 2, 3}) {
            ASSERT_EQ(fstorage_section_set_data(fstorage_section_create(fs, id), "abc", 3), 0);
        }
        // Looked up before allocations start to fail; the handle has to survive the failures and
        // the removal of its neighbour.
        fstorage_section* s = fstorage_find_section(fs, 3);

        alloc.FailAll();
        EXPECT_EQ(fstorage_section_create(fs, 4), nullptr);
        EXPECT_EQ(fstorage_get_last_error(fs), FSTORAGE_ERROR_NOMEMORY);
        // A failed append keeps what the section had.
        const std::string big(100, 'x');
        // A hundred bytes do not fit beside the stored three, so the append needs a new allocation
        // and is refused.
        EXPECT_EQ(fstorage_append_data(s, big.data(), big.size()), FSTORAGE_ERROR_NOMEMORY);
        EXPECT_EQ(SectionBytes(fs, 3), "abc");
        // The error does not mean that the section stayed: the lookup below finds that 2 is gone,
        // so a caller must not treat this result as nothing having happened.
        EXPECT_EQ(fstorage_remove_section(fs, 2), FSTORAGE_ERROR_NOMEMORY);
        // A failed resize leaves the section empty.
        EXPECT_EQ(fstorage_section_realloc(s, 1000), FSTORAGE_ERROR_NOMEMORY);
        EXPECT_EQ(fstorage_section_get_size(s), 0u);
        alloc.FailNone();

        EXPECT_EQ(fstorage_find_section(fs, 2), nullptr);
        EXPECT_EQ(SectionBytes(fs, 1), "abc");
        // The failed resize emptied the section, so these two bytes become its whole content and
        // the file shows 32 + 2 = 34, with no "abc" before them.
        ASSERT_EQ(fstorage_append_data(s, "de", 2), 0);
        ASSERT_EQ(fstorage_close(fs), 0);
    }
    EXPECT_EQ(alloc.live_blocks(), 0u) << alloc.LeakReport();
    // Sections 1 and 3 are left: the first ends at 67, the second starts at 96 and ends at 130,
    // and the table follows at 160.
    EXPECT_EQ(RunFsh1({"read", path}).output, "header pid=0 count=2 table=160\n"
                                              "section id=1 offset=32 length=35 data=616263\n"
                                              "section id=3 offset=96 length=34 data=6465\n");
}

TEST(FstorageShared, SectionDataPointIntoTheBuffer) {
    TempDir dir;
    ASSERT_EQ(RunFsh1({"write", dir / "base", "5", "7:616263", "9:" + Hex(Pattern(40))}).status, 0);
    // Declared before the storage and so destroyed after it, since the storage reads straight from
    // this buffer.
    const std::string bytes = ReadFile(dir / "base");
    Storage fs;
    ASSERT_EQ(fstorage_connect_memory_shared(fs, bytes.data(), bytes.size(), nullptr), 0);
    EXPECT_EQ(fstorage_get_flag(fs), 1);
    fstorage_section* s = fstorage_find_section(fs, 9);
    const char* data = static_cast<const char*>(fstorage_section_get_data(s));
    // Section 7 takes 32 + 3 bytes from offset 32 and ends at 67, so section 9 starts at 96 and
    // its data follows the header at 128.
    EXPECT_EQ(data, bytes.data() + 96 + 32);
    EXPECT_EQ(fstorage_section_get_offset(s), 128u);
    EXPECT_EQ(fstorage_section_get_size(s), 40u);
    EXPECT_EQ(fstorage_section_get_range(s, 39, 1), data + 39);
    // Byte 39 is the last of 40, so a second byte from there would leave the section although the
    // buffer goes on behind it.
    EXPECT_EQ(fstorage_section_get_range(s, 39, 2), nullptr);
    EXPECT_EQ(fstorage_load_sections(fs), 0);

    Storage mapped;
    ASSERT_EQ(fstorage_connect_shared(mapped, (dir / "base").c_str(), nullptr), 0);
    fstorage_section* m = fstorage_find_section(mapped, 7);
    ASSERT_NE(fstorage_section_get_data(m), nullptr);
    EXPECT_EQ(fstorage_section_get_size(m), 3u);
    EXPECT_EQ(std::string(static_cast<const char*>(fstorage_section_get_range(m, 0, 3)), 3), "abc");
}

// A failed load leaves nothing behind that a later destroy would free again.
TEST(FstorageLoading, FailedLoadsFreeTheirBufferOnce) {
    TempDir dir;
    const auto path = dir / "base";
    ASSERT_EQ(RunFsh1({"write", path, "5", "7:" + Hex(Pattern(3000)), "9:616263"}).status, 0);
    CountingAllocator alloc;
    {
        Storage fs(alloc);
        ASSERT_EQ(fstorage_connect(fs, path.c_str(), O_RDONLY, 0, FSTORAGE_MODE_READ, nullptr), 0);
        // Found before the allocator is armed, so that the refused allocation is the one for the
        // section's data.
        fstorage_section* s = fstorage_find_section(fs, 9);

        alloc.FailNth(1);
        EXPECT_EQ(fstorage_section_get_data(s), nullptr);
        EXPECT_EQ(fstorage_get_last_error(fs), FSTORAGE_ERROR_NOMEMORY);
        alloc.FailNone();

        // The file loses its tail under the storage: the buffer is allocated, the read comes short.
        ASSERT_EQ(truncate(path.c_str(), 100), 0);
        fstorage_section* big = fstorage_find_section(fs, 7);
        EXPECT_EQ(fstorage_section_get_data(big), nullptr);
        EXPECT_EQ(fstorage_get_last_error(fs), FSTORAGE_ERROR_READ);
        // The size comes from the container's own records, so the failed read does not change it.
        EXPECT_EQ(fstorage_section_get_size(big), 3000u);
        EXPECT_EQ(fstorage_load_sections(fs), FSTORAGE_ERROR_READ);
    }
    // The count covers both failures: the buffer of the short read must have been given back, by
    // the load or by the destroy.
    EXPECT_EQ(alloc.live_blocks(), 0u) << alloc.LeakReport();
}

struct Collected {
    std::string bytes;
    int finished = 0;
    // Smaller than the data and no divisor of 50, so the reader has to be called repeatedly and
    // ends on a short piece. It must not exceed the 64-byte buffer of CollectReader.
    size_t chunk = 7;
};

int CollectReader(fstorage_stream_ops* ops, fstorage_stream* stream) {
    auto* c = static_cast<Collected*>(ops->user);
    char buffer[64];
    int64_t n;
    // A positive result is the number of bytes delivered, 0 is the end and a negative one an
    // error, which the return below passes on.
    while ((n = stream->read(stream, buffer, c->chunk)) > 0) {
        c->bytes.append(buffer, static_cast<size_t>(n));
    }
    return n < 0 ? -1 : 0;
}

int WriteTwice(fstorage_stream_ops* ops, fstorage_stream* stream) {
    // Both writes must take their full length; a short count is treated as a failure, not retried.
    if (stream->write(stream, "one,", 4) != 4 || stream->write(stream, "two", 3) != 3) {
        return -1;
    }
    return stream->flush(stream);
}

void Finish(fstorage_stream_ops* ops) { ++static_cast<Collected*>(ops->user)->finished; }

TEST(FstorageStream, ReadsStoredBytesAndWritesByAppending) {
    TempDir dir;
    const auto path = dir / "base";
    const std::string data = Pattern(50, 3);
    ASSERT_EQ(RunFsh1({"write", path, "5", "7:" + Hex(data), "9:616263"}).status, 0);
    fstorage_stream_ops reader_ops = {nullptr, CollectReader, nullptr, Finish};

    // The same callbacks must see the same bytes whether the section lies in a mapped file or is
    // read from the file.
    for (bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "shared" : "file");
        Storage fs;
        ASSERT_EQ(shared ? fstorage_connect_shared(fs, path.c_str(), nullptr)
                         : fstorage_connect(fs, path.c_str(), O_RDONLY, 0, FSTORAGE_MODE_READ, nullptr),
                  0);
        Collected c;
        reader_ops.user = &c;
        EXPECT_EQ(fstorage_section_stream(fstorage_find_section(fs, 7), &reader_ops), 0);
        EXPECT_EQ(c.bytes, data);
        EXPECT_EQ(c.finished, 1);
    }

    Storage fs;
    ASSERT_EQ(fstorage_connect(fs, path.c_str(), O_RDWR, 0, FSTORAGE_MODE_WRITE, nullptr), 0);
    Collected c;
    fstorage_stream_ops both = {&c, CollectReader, WriteTwice, Finish};
    // Section 9 is deliberately streamed before anything loads it, because the writer appends to
    // what is in memory.
    fstorage_section* s = fstorage_find_section(fs, 9);
    EXPECT_EQ(fstorage_section_stream(s, &both), 0);
    // The reader sees the section as stored; the writer appends after what is in memory (nothing).
    EXPECT_EQ(c.bytes, "abc");
    // The stored "abc" is replaced, not extended, as it was never loaded.
    EXPECT_EQ(SectionBytes(fs, 9), "one,two");
    EXPECT_EQ(fstorage_section_stream(nullptr, &both), FSTORAGE_ERROR_INVALID_PARAMS);
    EXPECT_EQ(fstorage_section_stream(s, nullptr), 0);

    fstorage_stream_ops failing = {&c, [](fstorage_stream_ops*, fstorage_stream*) { return 5; }, nullptr, Finish};
    // The callback's own return value comes back unchanged, so callers can tell their errors
    // apart.
    EXPECT_EQ(fstorage_section_stream(s, &failing), 5);
    // Still 1 from the first stream: a reader that fails means the finish callback is not called,
    // so cleanup cannot rest on it alone.
    EXPECT_EQ(c.finished, 1);
}

}  // namespace
