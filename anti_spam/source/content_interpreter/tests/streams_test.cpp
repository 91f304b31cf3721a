/*
 * Checks that mime::Archive hands out the regular files of zip and tar data in order, reports
 * failures as text, keeps to its size limits and holds member bytes in the allocator it is given.
 * Two short tests cover mime::WidePathToUtf8 and mime::Attachment. The archive tests run a Python
 * script that writes fixtures into a fresh temporary directory, load one fixture into a Bytes
 * stream and pull members with NextFile until it returns null. kOne and kTwo repeat the contents
 * expected from the script, so the two sides have to change together.
 */
#include "streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "testing/engine/counting_allocator.h"
#include "testing/paths.h"
#include "testing/temp_dir.h"

namespace {

// Writes the named fixtures with zip, tar, bsdtar and Python's zipfile.
void MakeFixtures(const vextest::TempDir& dir, const std::string& what) {
    // The paths are quoted but the fixture names are not, so "tree damaged" reaches the script as
    // two arguments.
    const std::string command = "python3 '" + vextest::FixturePath("make_archives.py").string() + "' '" +
                                dir.path().string() + "' " + what;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Owns the whole input in memory, so the pointer from GetData holds as long as the object lives
// and its string is left alone.
struct Bytes : mime::Stream {
    explicit Bytes(std::string s) : data(std::move(s)) {}
    const char* GetData() const override { return data.data(); }
    size_t GetSize() const override { return data.size(); }
    const char* GetPath() const override { return "bytes"; }
    std::string data;
};

// The counting allocator with the highest live byte count it ever held.
class PeakAllocator {
public:
    // The record carries this as its user pointer, and the static callbacks cast it back. A copied
    // or moved object would still report to the old address, so keep it in place.
    PeakAllocator() : record_{Alloc, Realloc, Free, this} {}
    const VEXAllocator* get() const { return &record_; }
    size_t peak() const { return peak_; }
    size_t live_bytes() const { return counting_.live_bytes(); }

private:
    static void* Alloc(void* user, size_t size) { return Note(user, VEXMalloc(Counting(user), size)); }
    static void* Realloc(void* user, void* block, size_t size) {
        return Note(user, VEXRealloc(Counting(user), block, size));
    }
    static void Free(void* user, void* block) { VEXFree(Counting(user), block); }
    static const VEXAllocator* Counting(void* user) { return static_cast<PeakAllocator*>(user)->counting_.get(); }
    // Samples the live count after each allocation or reallocation. Free needs no sample because
    // it cannot raise the peak. The block passes through unchanged, null included.
    static void* Note(void* user, void* block) {
        auto* self = static_cast<PeakAllocator*>(user);
        self->peak_ = std::max(self->peak_, self->counting_.live_bytes());
        return block;
    }

    vextest::CountingAllocator counting_;
    VEXAllocator record_;
    size_t peak_ = 0;
};

// Three lines of 11 bytes, 33 bytes in all.
const std::string kOne = [] {
    std::string s;
    for (int i = 0; i < 3; ++i) s += "first file\n";
    return s;
}();
// 40 rounds of all 256 byte values, 10240 bytes. The embedded zero bytes reveal code that treats
// member data as a C string.
const std::string kTwo = [] {
    std::string s;
    for (int i = 0; i < 40; ++i)
        for (int c = 0; c < 256; ++c) s += static_cast<char>(c);
    return s;
}();

void ExpectTreeFiles(mime::Archive& archive) {
    // Starts non-empty to prove that a successful NextFile clears the text left by an earlier
    // call.
    std::string error = "stale";
    mime::File* one = archive.NextFile(false, &error);
    ASSERT_NE(one, nullptr) << error;
    EXPECT_TRUE(error.empty());
    EXPECT_STREQ(one->GetPath(), "one.txt");
    EXPECT_EQ(std::string(one->GetData(), one->GetSize()), kOne);
    mime::File* two = archive.NextFile(false, &error);
    ASSERT_NE(two, nullptr) << error;
    EXPECT_STREQ(two->GetPath(), "dir/two.bin");
    // A plain comparison keeps a failure from printing 10240 binary bytes.
    EXPECT_TRUE(std::string(two->GetData(), two->GetSize()) == kTwo);
    EXPECT_EQ(archive.NextFile(false, &error), nullptr);
    EXPECT_TRUE(error.empty());
    // The end is lasting: asking again gives null once more.
    EXPECT_EQ(archive.NextFile(false, &error), nullptr);
    // Files handed out stay valid until the archive goes.
    EXPECT_EQ(std::string(one->GetData(), one->GetSize()), kOne);
}

TEST(ArchiveTest, RegularFilesOfZipAndTarInArchiveOrder) {
    vextest::TempDir dir;
    MakeFixtures(dir, "tree");
    for (const char* name : {"tree.zip", "tree.tar"}) {
        SCOPED_TRACE(name);
        Bytes bytes(vextest::ReadFile(dir / name));
        mime::Archive archive(bytes);
        ExpectTreeFiles(archive);
        EXPECT_EQ(archive.GetFileCount(), 2u);
    }
}

TEST(ArchiveTest, SkipDataGivesEmptyFilesWithPaths) {
    vextest::TempDir dir;
    MakeFixtures(dir, "tree");
    Bytes bytes(vextest::ReadFile(dir / "tree.zip"));
    mime::Archive archive(bytes);
    // Skipping is chosen per call. The next call reads its member in full, so a skipped member
    // must not upset the position of the following one.
    mime::File* one = archive.NextFile(true);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->GetSize(), 0u);
    EXPECT_STREQ(one->GetPath(), "one.txt");
    mime::File* two = archive.NextFile(false);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->GetSize(), kTwo.size());
}

TEST(ArchiveTest, ZipInsideZipOpensAsArchive) {
    vextest::TempDir dir;
    MakeFixtures(dir, "tree");
    Bytes bytes(vextest::ReadFile(dir / "outer.zip"));
    mime::Archive outer(bytes);
    mime::File* inner_file = outer.NextFile(false);
    ASSERT_NE(inner_file, nullptr);
    // The leading ../ has to survive: GetPath does not give a normalised path.
    EXPECT_STREQ(inner_file->GetPath(), "../tree.zip");
    // The inner archive reads from a file owned by the outer one, so the outer archive must live
    // longer.
    mime::Archive inner(*inner_file);
    ExpectTreeFiles(inner);
}

TEST(ArchiveTest, NonAsciiMemberNameIsUtf8) {
    vextest::TempDir dir;
    MakeFixtures(dir, "unicode");
    Bytes bytes(vextest::ReadFile(dir / "unicode.zip"));
    mime::Archive archive(bytes);
    mime::File* file = archive.NextFile(false);
    ASSERT_NE(file, nullptr);
    EXPECT_STREQ(file->GetPath(), "отчёт-€.txt");
    EXPECT_EQ(std::string(file->GetData(), file->GetSize()), "unicode name\n");
}

TEST(ArchiveTest, FailuresGiveNullWithTheLibraryText) {
    vextest::TempDir dir;
    MakeFixtures(dir, "tree damaged");
    // No compression filter is enabled, so a gzip-compressed tar is unreadable; a flipped deflate
    // stream must not pass for a short file.
    for (const char* name : {"tree.tar.gz", "damaged.zip"}) {
        SCOPED_TRACE(name);
        Bytes bytes(vextest::ReadFile(dir / name));
        mime::Archive archive(bytes);
        std::string error;
        EXPECT_EQ(archive.NextFile(false, &error), nullptr);
        EXPECT_FALSE(error.empty());
        EXPECT_NE(error, mime::kMemberTooLarge);
        EXPECT_EQ(archive.GetLastError(), error);
        // A failure is reported once. The next null comes with an empty text and looks like a
        // normal end, so callers must look at the error on the first null.
        EXPECT_EQ(archive.NextFile(false, &error), nullptr);
        EXPECT_TRUE(error.empty());
    }
    Bytes garbage("not an archive at all");
    mime::Archive archive(garbage);
    std::string error;
    EXPECT_EQ(archive.NextFile(false, &error), nullptr);
    EXPECT_FALSE(error.empty());
}

TEST(ArchiveTest, DeflateBombStopsAtTheMemberCap) {
    vextest::TempDir dir;
    MakeFixtures(dir, "bomb");
    Bytes bytes(vextest::ReadFile(dir / "bomb.zip"));
    ASSERT_LT(bytes.GetSize(), 1u << 20);
    PeakAllocator host;
    const mime::ArchiveLimits limits;
    mime::Archive archive(bytes, limits, host.get());
    std::string error;
    EXPECT_EQ(archive.NextFile(false, &error), nullptr);
    EXPECT_EQ(error, mime::kMemberTooLarge);
    EXPECT_EQ(archive.NextFile(false), nullptr);
    // Allows 1 MiB above the member cap. The right error text alone is not enough; the memory used
    // on the way to it is bounded too.
    EXPECT_LT(host.peak(), limits.max_member_bytes + (1u << 20));
}

TEST(ArchiveTest, MemberBytesLiveInTheHostAllocator) {
    vextest::TempDir dir;
    MakeFixtures(dir, "tree");
    Bytes bytes(vextest::ReadFile(dir / "tree.zip"));
    PeakAllocator host;
    {
        mime::Archive archive(bytes, mime::ArchiveLimits(), host.get());
        ExpectTreeFiles(archive);
        // Exactly 33 + 10240 = 10273 bytes: finished members keep no spare capacity, and nothing
        // else stays in this allocator.
        EXPECT_EQ(host.live_bytes(), kOne.size() + kTwo.size());
    }
    EXPECT_EQ(host.live_bytes(), 0u);
}

TEST(ArchiveTest, CapsAreSettings) {
    vextest::TempDir dir;
    MakeFixtures(dir, "tree");
    Bytes bytes(vextest::ReadFile(dir / "tree.zip"));
    // Both limits are inclusive. The first case sits exactly on them and yields both files. A
    // member cap of 10239 stops the second file, and so does a total of 10272, since 33 + 10240 is
    // 10273.
    struct Case {
        uint64_t member, total;
        size_t files;
    } cases[] = {
        {kTwo.size(), kOne.size() + kTwo.size(), 2},
        {kTwo.size() - 1, 1u << 20, 1},
        {1u << 20, kOne.size() + kTwo.size() - 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        mime::Archive archive(bytes, mime::ArchiveLimits{c.member, c.total});
        std::string error;
        size_t n = 0;
        while (archive.NextFile(false, &error)) ++n;
        EXPECT_EQ(n, c.files);
        // The total limit reports the same text as the member limit, so callers cannot tell them
        // apart by it.
        EXPECT_EQ(error, c.files == 2 ? "" : mime::kMemberTooLarge);
    }
}

TEST(ArchiveTest, WidePathsBecomeUtf8) {
    EXPECT_EQ(mime::WidePathToUtf8(L"a\u00e9\u20ac\U0001F600"), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    // 0x110000 is one past the last Unicode code point. One such character empties the whole
    // result; the valid "a" before it is not kept.
    const wchar_t beyond[] = {L'a', static_cast<wchar_t>(0x110000), 0};
    EXPECT_EQ(mime::WidePathToUtf8(beyond), "");
}

TEST(AttachmentTest, PointsAtTheBodyAndOwnsTheName) {
    std::string name = "r.txt";
    const char body[] = "abc";
    mime::Attachment attachment(body, 3, name.c_str());
    name = "changed";
    // Compares addresses, not text: the body is borrowed and must outlive the attachment, while
    // the name was copied before it changed.
    EXPECT_EQ(attachment.GetData(), body);
    EXPECT_EQ(attachment.GetSize(), 3u);
    EXPECT_STREQ(attachment.GetPath(), "r.txt");
}

}  // namespace
