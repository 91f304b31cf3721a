/*
 * Checks the file classes that share one interface: SimpleFile over a descriptor, BufferedFile
 * over another file, MemBuffer over a caller's block and MemMapFile over a mapping. The tests
 * follow each class through open, seek, read, write and close, and fix what it does at its edges:
 * reads past the end, refused seeks, failed flushes and use after closing. SeekEx recurs
 * throughout, since it returns a position and also the memory address there, or null when there is
 * none. RecordingFile stands in below BufferedFile to show which writes get through.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DIdavo/BufferedFile.h"
#include "DIdavo/MemBuffer.h"
#include "DIdavo/MemMapFile.h"
#include "DIdavo/SimpleFile.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/temp_dir.h"

namespace {

using vextest::CountingAllocator;
using vextest::TempDir;

TEST(SimpleFile, OpensReadsWritesAndReportsSystemErrors) {
    TempDir dir;
    SimpleFile file;
    // Open returns the errno value itself, not -1, and leaves the object closed. Closing or asking
    // IsEmpty in that state is harmless: they give 0 and 1.
    EXPECT_EQ(file.Open((dir / "missing").c_str(), O_RDONLY, 0), ENOENT);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.IsEmpty(), 1);
    EXPECT_EQ(file.Close(), 0);

    ASSERT_EQ(file.Open((dir / "f").c_str(), O_RDWR | O_CREAT, 0600), 0);
    EXPECT_EQ(file.IsEmpty(), 1);
    EXPECT_EQ(file.Write("hello world", 0), 0);
    EXPECT_EQ(file.Write("hello world", 11), 11);
    EXPECT_EQ(file.IsEmpty(), 0);
    EXPECT_EQ(file.WriteAt(0, "J", 1), 1);
    EXPECT_EQ(file.Seek(0, SEEK_CUR), 11);  // the positional write did not move it
    // Starts as a non-null value, so the null afterwards proves that SeekEx wrote it. A plain file
    // has no memory address to give.
    void* address = &file;
    EXPECT_EQ(file.SeekEx(0, SEEK_SET, &address), 0);
    EXPECT_EQ(address, nullptr);

    // A read past the end returns what there was.
    char buffer[32] = {};
    // Asks for 32 bytes and gets 11; the zeroed rest of the buffer ends the string for the next
    // check.
    EXPECT_EQ(file.Read(buffer, sizeof buffer), 11);
    EXPECT_STREQ(buffer, "Jello world");
    EXPECT_EQ(file.ReadAt(6, buffer, 5), 5);
    EXPECT_EQ(std::string(buffer, 5), "world");
    EXPECT_EQ(file.Truncate(5), 0);
    EXPECT_EQ(file.Sync(), 0);
    EXPECT_EQ(vextest::ReadFile(dir / "f"), "Jello");
    EXPECT_EQ(file.Close(), 0);

    // Writing to a read-only descriptor fails with the system's words in the log.
    vextest::LogCapture capture(VEX_LOG_ERROR);
    ASSERT_EQ(file.Open((dir / "f").c_str(), O_RDONLY, 0), 0);
    EXPECT_EQ(file.Write("x", 1), -1);
    EXPECT_EQ(capture.texts(), std::vector<std::string>{
                                   "Error during file writing. Details: (Bad file descriptor) (errno=9)"});
}

TEST(SimpleFile, ExclusiveOpenHoldsTheAdvisoryLockUntilClose) {
    TempDir dir;
    std::string path = dir / "locked";
    SimpleFile file;
    ASSERT_EQ(file.Open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600), 0);
    // flock locks belong to an open file description, so this second open competes with the first
    // even inside one process. LOCK_NB makes the attempt fail at once instead of blocking the
    // test.
    int other = open(path.c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
    file.Close();
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    close(other);
}

TEST(SimpleFile, AttachAndMoveDescriptors) {
    TempDir dir;
    SimpleFile a, b;
    EXPECT_EQ(a.AttachFd(-1), -1);
    // The temporary path lives until the end of the whole expression, long enough for open to read
    // it.
    int fd = open(dir.Write("x", "abc").c_str(), O_RDONLY);
    ASSERT_EQ(a.AttachFd(fd), 0);
    EXPECT_EQ(a.Descriptor(), fd);
    // Moving leaves the source closed, so the descriptor has a single owner.
    b.MoveFrom(a);
    EXPECT_FALSE(a.IsOpen());
    EXPECT_EQ(b.Descriptor(), fd);
    char buffer[3];
    EXPECT_EQ(b.Read(buffer, 3), 3);
}

// An inner file that records what reaches it and can be told to refuse writes.
class RecordingFile : public SimpleFile {
public:
    RecordingFile() { fd_ = 0; }  // "open" without a real descriptor
    // Clears the number before the base destructor runs, so that it doesn't take descriptor 0, the
    // process's real standard input, for its own.
    ~RecordingFile() override { fd_ = -1; }
    int Close() override {
        fd_ = -1;
        return 0;
    }
    int64_t Write(const void* bytes, int64_t size) override {
        // Recorded before the failure check, so refused attempts are listed too, while content
        // holds only accepted bytes.
        writes.push_back(size);
        if (fail) return -1;
        content.append(static_cast<const char*>(bytes), static_cast<size_t>(size));
        return size;
    }
    // Ignores its arguments and reports the end of the content, which suits a file that is only
    // appended to.
    int64_t Seek(int64_t offset, int whence) override {
        seeks++;
        return static_cast<int64_t>(content.size());
    }
    int IsEmpty() override { return content.empty() ? 1 : 0; }

    std::string content;
    std::vector<int64_t> writes;
    int seeks = 0;
    bool fail = false;
};

TEST(BufferedFile, CollectsSmallWritesAndFlushesWhenFull) {
    CountingAllocator alloc;
    auto* inner = new RecordingFile;
    bool deleted = false;
    {
        // The deleter receives the inner file when the buffered one goes away; the flag shows that
        // it was called.
        BufferedFile file(alloc, 16, inner, [&](IFile* f) {
            deleted = true;
            delete f;
        });
        EXPECT_EQ(file.IsEmpty(), 1);
        EXPECT_EQ(file.Write("0123456789", 10), 10);
        EXPECT_TRUE(inner->writes.empty());
        EXPECT_EQ(file.IsEmpty(), 0);
        // The position counts pending bytes: 0 in the inner file plus 10 in the buffer, with no
        // flush.
        EXPECT_EQ(file.Seek(0, SEEK_CUR), 10);
        EXPECT_EQ(file.Buffered(), 10u);

        // The first 6 of the 20 bytes fill the buffer to 16, which goes out as one write; the
        // other 14 fit and stay behind.
        EXPECT_EQ(file.Write("abcdefghijklmnopqrst", 20), 20);
        EXPECT_EQ(inner->writes, std::vector<int64_t>{16});
        EXPECT_EQ(inner->content, "0123456789abcdef");
        EXPECT_EQ(file.Buffered(), 14u);

        // Any other seek flushes first.
        EXPECT_EQ(file.Seek(0, SEEK_END), 30);
        EXPECT_EQ(inner->content, "0123456789abcdefghijklmnopqrst");

        // An empty buffer and a request at least its size go straight through.
        EXPECT_EQ(file.Write("ABCDEFGHIJKLMNOPQR", 18), 18);
        EXPECT_EQ(inner->writes.back(), 18);
        EXPECT_EQ(file.Buffered(), 0u);
        // A null source is refused even though a positive size is given.
        EXPECT_EQ(file.Write(nullptr, 3), -1);
        // Stays in the buffer, so the destructor has something to flush while the inner file still
        // exists.
        EXPECT_EQ(file.Write("tail", 4), 4);
    }
    // The destructor flushed, freed its buffer and handed the inner file to its deleter.
    EXPECT_TRUE(deleted);
    EXPECT_EQ(alloc.live_blocks(), 0u);
}

TEST(BufferedFile, FailedFlushKeepsTheBytes) {
    CountingAllocator alloc;
    // Declared outside the inner scope because the buffered file's destructor may still use it;
    // the null deleter leaves ownership here.
    RecordingFile inner;
    {
        BufferedFile file(alloc, 16, &inner, nullptr);
        EXPECT_EQ(file.Write("0123456789", 10), 10);
        inner.fail = true;
        // A failed flush stops the close: both files stay open and the 10 bytes stay buffered, so
        // the caller can try again.
        EXPECT_EQ(file.Close(), -1);
        EXPECT_TRUE(inner.IsOpen());
        EXPECT_EQ(file.Buffered(), 10u);
        // Sync, Truncate and a real seek depend on the pending bytes being written first, so each
        // fails with the flush.
        EXPECT_EQ(file.Sync(), -1);
        EXPECT_EQ(file.Truncate(0), -1);
        EXPECT_EQ(file.Seek(0, SEEK_SET), -1);
        EXPECT_EQ(file.Seek(0, SEEK_CUR), 10);  // a position query never flushes

        inner.fail = false;
        // The second Close retries the flush, and the bytes arrive once, complete.
        EXPECT_EQ(file.Close(), 0);
        EXPECT_EQ(inner.content, "0123456789");
        EXPECT_FALSE(file.IsOpen());
        EXPECT_EQ(file.Write("x", 1), -1);
        EXPECT_EQ(file.IsEmpty(), -1);
    }
}

TEST(BufferedFile, RefusesANullInnerFileAndAMissingBuffer) {
    CountingAllocator alloc;
    try {
        // Throws from the constructor, so no destructor runs, and the block count below shows that
        // no buffer is left behind.
        BufferedFile file(alloc, 16, nullptr, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Invalid argument: file is empty");
    }
    EXPECT_EQ(alloc.live_blocks(), 0u);
    alloc.FailAll();
    RecordingFile inner;
    // A refused buffer is reported as std::bad_alloc, not as the VEXErrorException that the
    // strings throw.
    EXPECT_THROW(BufferedFile(alloc, 16, &inner, nullptr), std::bad_alloc);
}

TEST(MemBuffer, StaysInsideItsBlock) {
    char block[100];
    std::memset(block, 'x', sizeof block);
    MemBuffer file(nullptr, block, sizeof block);
    char ten[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    char out[10];

    // Positions past the end are accepted but move no bytes: 95 leaves room for 5 of 10, and 150
    // for none. A negative position and the unknown whence 7 are refused.
    struct Case {
        int64_t seek;
        int whence;
        int64_t position;  // -1: refused, position kept
        int64_t moved;     // bytes a 10-byte write moves from there
    } cases[] = {
        {-10, SEEK_END, 90, 10}, {95, SEEK_SET, 95, 5}, {0, SEEK_SET, 0, 10}, {100, SEEK_SET, 100, 0},
        {150, SEEK_SET, 150, 0}, {-1, SEEK_SET, -1, 0}, {0, 7, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seek);
        // A known start for each case, so a refused seek can be recognised by the position still
        // being 50.
        file.Seek(50, SEEK_SET);
        EXPECT_EQ(file.Seek(c.seek, c.whence), c.position);
        int64_t from = c.position >= 0 ? c.position : 50;
        if (c.position < 0) {
            EXPECT_EQ(file.Seek(0, SEEK_CUR), 50);
        }
        // After a refused seek the write goes to the kept position 50, where all 10 bytes fit.
        EXPECT_EQ(file.Write(ten, 10), c.position >= 0 ? c.moved : 10);
        file.Seek(from, SEEK_SET);
        EXPECT_EQ(file.Read(out, 10), c.position >= 0 ? c.moved : 10);
    }
    // The first case wrote ten digits at 90 and the second put "01234" over the last five bytes,
    // so block[97] is '2' and block[99] is '4' in the checks below.
    EXPECT_EQ(std::memcmp(block + 95, ten, 5), 0);

    void* address = nullptr;
    EXPECT_EQ(file.SeekEx(99, SEEK_SET, &address), 99);
    EXPECT_EQ(address, block + 99);
    // The size itself is a valid position, but no byte lies there, so the address is null.
    EXPECT_EQ(file.SeekEx(100, SEEK_SET, &address), 100);
    EXPECT_EQ(address, nullptr);

    // Truncating beyond the block returns 0 and changes nothing. Truncating to 98 returns 1 and
    // zeroes bytes 98 and 99, while 97 keeps its digit.
    EXPECT_EQ(file.Truncate(150), 0);
    EXPECT_EQ(block[99], '4');
    EXPECT_EQ(file.Truncate(98), 1);
    EXPECT_EQ(block[97], '2');
    EXPECT_EQ(block[98], 0);
    EXPECT_EQ(block[99], 0);

    // Positional reads and writes are not offered here and return -1 even for a valid range.
    EXPECT_EQ(file.ReadAt(0, out, 1), -1);
    EXPECT_EQ(file.WriteAt(0, out, 1), -1);
    EXPECT_EQ(file.Sync(), 1);
    EXPECT_EQ(file.IsEmpty(), 0);
    MemBuffer none(nullptr, nullptr, 0);
    EXPECT_FALSE(none.IsOpen());
    EXPECT_EQ(none.IsEmpty(), 1);
    EXPECT_EQ(none.Write(ten, 1), -1);
}

// The mapping is size / page + 1 pages long, so at least one byte follows the content. A file of
// exactly one page therefore maps two, and an empty file still maps one.
TEST(MemMapFile, MapsWholePagesWithSlackAfterTheContent) {
    TempDir dir;
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    struct Case {
        size_t size;
        size_t mapped;
    } cases[] = {{10, page}, {page, 2 * page}, {0, page}, {page + 1, 2 * page}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::string content(c.size, 'm');
        if (c.size != 0) content[c.size - 1] = 'z';
        MemMapFile file;
        ASSERT_EQ(file.Open(dir.Write("f" + std::to_string(c.size), content).c_str(), O_RDONLY, 0), 0);
        EXPECT_EQ(file.MappedLength(), c.mapped);
        ASSERT_NE(file.GetAddress(), nullptr);

        // Addresses only inside the file's bytes, never in the slack or past it.
        void* address = nullptr;
        if (c.size != 0) {
            EXPECT_EQ(file.SeekEx(static_cast<int64_t>(c.size - 1), SEEK_SET, &address), int64_t(c.size - 1));
            ASSERT_NE(address, nullptr);
            EXPECT_EQ(*static_cast<char*>(address), 'z');
        }
        // The position comes back as asked, yet the address is null, even for offsets that lie
        // inside the mapped slack: for a 10-byte file, 10 and 11 are mapped but are not content.
        for (int64_t beyond : {int64_t(c.size), int64_t(c.size + 1), int64_t(c.mapped), int64_t(c.mapped * 4)}) {
            address = &file;
            EXPECT_EQ(file.SeekEx(beyond, SEEK_SET, &address), beyond);
            EXPECT_EQ(address, nullptr) << beyond;
        }
        // With a descriptor, reads go to the file.
        char first = 0;
        file.Seek(0, SEEK_SET);
        EXPECT_EQ(file.Read(&first, 1), c.size != 0 ? 1 : 0);
        EXPECT_EQ(file.IsEmpty(), c.size == 0 ? 1 : 0);
        EXPECT_EQ(file.Close(), 0);
        EXPECT_FALSE(file.IsOpen());
        // Close has already removed the mapping, so there is nothing left to unmap and the call
        // reports an error.
        EXPECT_LT(file.Unmap(), 0);
    }
}

// Both files hold 5 bytes, so only the content can tell whether the second Open replaced the first
// mapping.
TEST(MemMapFile, ReopeningMapsTheNewFile) {
    TempDir dir;
    MemMapFile file;
    ASSERT_EQ(file.Open(dir.Write("a", "first").c_str(), O_RDONLY, 0), 0);
    ASSERT_EQ(file.Open(dir.Write("b", "other").c_str(), O_RDONLY, 0), 0);
    ASSERT_NE(file.GetAddress(), nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(file.GetAddress()), 5), "other");
}

TEST(MemMapFile, AnonymousMappingHoldsCopiedContent) {
    MemMapFile file;
    // With neither a descriptor nor a mapping, reading and seeking are refused.
    EXPECT_EQ(file.Read(nullptr, 1), -1);
    EXPECT_EQ(file.Seek(0, SEEK_SET), -1);
    EXPECT_EQ(file.Map(0), nullptr);  // no file to take a size from
    EXPECT_EQ(file.IsEmpty(), 1);

    ASSERT_NE(file.MapCopy("0123456789", 10), nullptr);
    EXPECT_TRUE(file.IsOpen());
    EXPECT_EQ(file.IsEmpty(), 0);
    char out[16] = {};
    EXPECT_EQ(file.Seek(4, SEEK_SET), 4);
    // Without a descriptor, reads come from the mapping: from 4, only 6 of the 16 bytes asked for
    // exist.
    EXPECT_EQ(file.Read(out, 16), 6);
    EXPECT_STREQ(out, "456789");
    EXPECT_EQ(file.Seek(-2, SEEK_END), 8);
    // The content can't grow here. From position 8 only 2 of the 4 bytes fit, giving "01234567ab".
    EXPECT_EQ(file.Write("abcd", 4), 2);
    EXPECT_EQ(std::memcmp(file.GetAddress(), "01234567ab", 10), 0);
    // 10 - 20 is negative, so the seek is refused and the position stays at 10, where the write
    // ended.
    EXPECT_EQ(file.Seek(-20, SEEK_END), -1);
    EXPECT_EQ(file.Seek(0, SEEK_CUR), 10);

    void* address = nullptr;
    EXPECT_EQ(file.SeekEx(3, SEEK_SET, &address), 3);
    EXPECT_EQ(address, static_cast<char*>(file.GetAddress()) + 3);
    EXPECT_EQ(file.SeekEx(10, SEEK_SET, &address), 10);
    EXPECT_EQ(address, nullptr);

    EXPECT_EQ(file.Unmap(), 0);
    EXPECT_FALSE(file.IsOpen());
}

TEST(MemMapFile, WritableMappingSeesTheFile) {
    TempDir dir;
    std::string path = dir.Write("w", "abcdef");
    {
        MemMapFile file;
        ASSERT_EQ(file.Open(path.c_str(), O_RDWR, 0), 0);
        ASSERT_NE(file.GetAddress(), nullptr);
        // Changes the file itself, not a private copy, as the final read of the path shows.
        static_cast<char*>(file.GetAddress())[0] = 'A';
        EXPECT_EQ(file.Seek(0, SEEK_END), 6);
        // Goes through the descriptor and extends the file from 6 to 8 bytes, while the mapping
        // still knows the old length.
        EXPECT_EQ(file.Write("gh", 2), 2);
        // The content grew past what was mapped; a new Map covers it.
        void* address = nullptr;
        file.SeekEx(7, SEEK_SET, &address);
        EXPECT_EQ(address, nullptr);
        // A size of 0 takes the length from the file. Fetch addresses again afterwards, as
        // pointers into the earlier mapping may no longer hold.
        ASSERT_NE(file.Map(0), nullptr);
        file.SeekEx(7, SEEK_SET, &address);
        ASSERT_NE(address, nullptr);
        EXPECT_EQ(*static_cast<char*>(address), 'h');
    }
    // Read after the scope has closed the file, so both the mapped store and the appended bytes
    // must have arrived.
    EXPECT_EQ(vextest::ReadFile(path), "Abcdefgh");
}

}  // namespace
