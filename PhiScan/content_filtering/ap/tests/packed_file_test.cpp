/*
 * Exercises the packed container through its public calls: opening, looking up entries, listing
 * them and reading them back. The packing script writes most containers; their bytes go into a
 * MemoryFile, and damaged ones are made by patching those bytes. The patches rely on the layout:
 * total length at byte 3, outer sum at byte 7, and from byte 11 the summed part, which starts with
 * the entry count, with the first header's offset at 15.
 */
#include "ap/packed_file.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ap/error.h"
#include "memory_file.h"
#include "pack.h"

namespace {

using ap::PackedFile;
using aptest::MemoryFile;

std::shared_ptr<ap::FileSystemI> OpenBytes(const std::string& bytes) {
    return PackedFile::Open(std::make_shared<MemoryFile>(bytes));
}

std::string ReadAll(ap::ReadableFileI& reader) {
    std::string out;
    char chunk[7];  // small, so reads meet the end mid-chunk
    for (int64_t r; (r = reader.file_read(chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<size_t>(r));
    return out;
}

// Returns the message so that a test can compare its exact text; an exception of another type
// passes through and fails the test.
std::string OpenFailure(const std::function<void()>& open) {
    try {
        open();
    } catch (const ap::Error& e) {
        return e.what();
    }
    return "(no error)";
}

// The fields lie at odd offsets such as 3 and 7, so the value is copied out rather than read
// through a cast pointer.
uint32_t U32At(const std::string& bytes, size_t at) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

// Writes the right outer sum for whatever the bytes now say.
void Resum(std::string& bytes) {
    // Call this after the last patch. The sum lies at 7 to 10, outside the range it covers, so
    // storing it does not change what was summed.
    MemoryFile file(bytes);
    file.file_seek(11);
    const uint32_t crc = PackedFile::ComputeCrc32(file, U32At(bytes, 3) - 11);
    std::memcpy(bytes.data() + 7, &crc, 4);
}

// The explicit length 10 keeps the leading zero byte, at which a plain C string would end.
const std::vector<std::pair<std::string, std::string>> kThree = {
    {"cfg.txt", "a=1;"}, {"lex_db_w", std::string("\0\x01\xff binary", 10)}, {"orgs_db.txt", std::string(5000, 'x')}};

TEST(PackedFile, EntriesReadBackByteForByteAndTheOuterSumIsZlibs) {
    const std::string bytes = aptest::Pack(kThree);
    vextest::TempDir dir;
    const auto path = dir.Write("c.zpf", bytes);
    const uint32_t zlib_sum = static_cast<uint32_t>(std::stoul(aptest::CommandOutput(
        "python3 -c \"import sys,zlib,struct; d=open(sys.argv[1],'rb').read(); "
        "print(zlib.crc32(d[11:struct.unpack_from('<I',d,3)[0]]))\" '" + path.string() + "'")));
    EXPECT_EQ(U32At(bytes, 7), zlib_sum);
    MemoryFile file(bytes);
    file.file_seek(11);
    EXPECT_EQ(PackedFile::ComputeCrc32(file, U32At(bytes, 3) - 11), zlib_sum);
    // Summing puts the file position back where it was, so a caller can go on reading from 11.
    EXPECT_EQ(file.file_tell(), 11);

    const auto container = OpenBytes(bytes);
    for (const auto& [name, data] : kThree) {
        const auto reader = container->OpenEntry(name);
        ASSERT_TRUE(reader) << name;
        EXPECT_EQ(reader->file_size(), data.size());
        EXPECT_EQ(ReadAll(*reader), data) << name;
    }
}

TEST(PackedFile, LookupComparesExactBytesAndTheEarlierOfTwoNamesWins) {
    // The script's --empty switch adds empty.txt as an entry that the listing shows but OpenEntry
    // answers with null.
    const auto container = OpenBytes(aptest::Pack(
        {{"cfg.txt", "first"}, {"other", "o"}, {"cfg.txt", "second"}}, "--allow-duplicate --empty empty.txt"));
    EXPECT_EQ(ReadAll(*container->OpenEntry("cfg.txt")), "first");
    for (const char* absent : {"CFG.TXT", "cfg.txt ", "cfg", "", "empty.txt", "missing"}) {
        EXPECT_FALSE(container->OpenEntry(absent)) << '"' << absent << '"';
    }
    std::vector<std::string> names;
    container->ForEachEntry([&](const std::string& name) { names.push_back(name); });
    EXPECT_EQ(names, (std::vector<std::string>{"cfg.txt", "other", "cfg.txt", "empty.txt"}));

    const auto none = OpenBytes(aptest::Pack({}));
    EXPECT_FALSE(none->OpenEntry("cfg.txt"));
    none->ForEachEntry([](const std::string& name) { ADD_FAILURE() << "called with " << name; });
}

TEST(PackedFile, EntryReadersStopAtTheEndMoveIndependentlyAndOutliveTheContainer) {
    std::shared_ptr<ap::ReadableFileI> one, two;
    {
        const auto container = OpenBytes(aptest::Pack({{"a", "0123456789"}, {"b", "bbbb"}}));
        one = container->OpenEntry("a");
        two = container->OpenEntry("a");
    }
    char buffer[16] = {};
    EXPECT_EQ(one->file_seek(7), 7);
    // The entry has 10 bytes, so 9 is the last offset a seek accepts. A refused seek leaves the
    // position at 7.
    EXPECT_EQ(one->file_seek(10), -1);
    EXPECT_EQ(one->file_seek(-1), -1);
    EXPECT_EQ(one->file_read(buffer, sizeof buffer), 3);  // across the end: up to it, from 7 as before
    EXPECT_EQ(std::string(buffer, 3), "789");
    EXPECT_EQ(one->file_read(buffer, 1), 0);
    EXPECT_EQ(two->file_read(buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    EXPECT_EQ(one->file_seek(1), 1);
    // The seek of the first reader to 1 must not move the second, which goes on from 4.
    EXPECT_EQ(two->file_read(buffer, 2), 2);
    EXPECT_EQ(std::string(buffer, 2), "45");
}

TEST(PackedFile, DamageIsRefusedWithItsMessage) {
    const std::string small = aptest::Pack({{"x", "data"}, {"cfg.txt", "k=1;"}});
    const size_t length = U32At(small, 3);
    // XOR with a nonzero value changes every byte it is applied to. The first three bytes are not
    // checked on opening, and those from 11 up to the length are covered by the sum; the length
    // and the sum itself get no expectation here.
    for (size_t i = 0; i < small.size(); ++i) {
        std::string flipped = small;
        flipped[i] = static_cast<char>(flipped[i] ^ 0x5A);
        if (i < 3) {
            EXPECT_NO_THROW(OpenBytes(flipped)) << "byte " << i;
        } else if (i >= 11 && i < length) {
            EXPECT_EQ(OpenFailure([&] { OpenBytes(flipped); }), "Control summ is invalid") << "byte " << i;
        }
    }

    // An entry's own sum is checked when that entry is opened, so the container opens and its good
    // entry stays readable.
    const auto bad = OpenBytes(aptest::Pack({{"good", "fine"}, {"bad", "broken"}}, "--bad-crc bad"));
    EXPECT_EQ(ReadAll(*bad->OpenEntry("good")), "fine");
    // The second attempt shows that a failed check is not remembered as passed.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(OpenFailure([&] { bad->OpenEntry("bad"); }), "Failed to create ReadableFile crc error");
    }

    EXPECT_EQ(OpenFailure([&] { OpenBytes(small.substr(0, 10)); }), "Failed to read type");

    std::string astray = small;
    const uint32_t beyond = 0x7FFFFFFF;
    std::memcpy(astray.data() + 15, &beyond, 4);  // the first header lies past the end
    // Without a new sum, opening would already stop at "Control summ is invalid" and the bad
    // offset would never be followed.
    Resum(astray);
    const auto container = OpenBytes(astray);
    EXPECT_EQ(OpenFailure([&] { container->OpenEntry("cfg.txt"); }), "Failed to read type");
}

TEST(PackedFile, ACountTheContainerCannotHoldIsRefusedBeforeAnythingIsSized) {
    // 20 bytes with a right sum: the count 0xFFFFFFFF, and a length that claims 4 GiB with a
    // count it could hold, whose table the file does not have.
    for (auto [length, count] : {std::pair{20u, 0xFFFFFFFFu}, std::pair{0xFFFFFFFFu, 0x3FFFFFFFu}}) {
        // The other bytes stay zero; the first three may hold anything, as the damage test shows.
        std::string bytes(20, '\0');
        std::memcpy(bytes.data() + 3, &length, 4);
        std::memcpy(bytes.data() + 11, &count, 4);
        Resum(bytes);
        EXPECT_EQ(OpenFailure([&] { OpenBytes(bytes); }), "Failed to read type") << length;
    }
}

}  // namespace
