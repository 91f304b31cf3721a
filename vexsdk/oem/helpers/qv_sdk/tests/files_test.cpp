/*
 * Tests reading files, small text helpers, the ctype locale and the unpacking of squeezed images.
 * The file tests use a temporary directory and replace the read call to force short, ending and
 * failing reads. The image tests start from an image made by the packing tool and patch its
 * header, or build one around content of their own, then compare the reader's message or the data
 * returned. The last test reads real base files from the distribution directory, which must have
 * been built before.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "oem/helpers/qv_sdk/utils.h"
#include "oxa/rtl/conversion.h"
#include "oxa/rtl/exceptions.h"
#include "squeeze_codec.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

oxa::u16string_t U16(const fs::path& path) { return oxa::StdStringToU16String(path.string()); }
std::string MessageOf(const oxa::Exception& e) { return qv_sdk::U16StringToStdString(e.message); }

// The fixed seed gives the same bytes on each run, so a failure can be repeated.
std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// A missing file is reported with a result code and its path, an empty one is no error, and one
// that is too large is refused by its size.
TEST(ReadFileTest, MissingEmptyAndTooLargeFiles) {
    vextest::TempDir dir;
    const auto missing = dir / "missing.bin";
    try {
        std::vector<char> out;
        qv_sdk::ReadFile(U16(missing), out);
        ADD_FAILURE() << "no exception";
    } catch (const oxa::CheckResultFailedException& e) {
        EXPECT_EQ(static_cast<uint32_t>(e.code), 0x80010102u);
        EXPECT_EQ(MessageOf(e), "error opening file: '" + missing.string() + "'");
    }

    std::vector<char> out;
    qv_sdk::ReadFile(U16(dir.Write("empty", "")), out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(qv_sdk::ReadFileToString(U16(dir / "empty")), "");

    // Sparse: nothing is written to disk and nothing may be allocated for it.
    const auto large = dir / "large.bin";
    dir.Write("large.bin", "");
    // 5 GiB is more than 32 bits can hold, so a size cut to 32 bits would show up as 1 GiB.
    fs::resize_file(large, uint64_t{5} << 30);
    try {
        qv_sdk::ReadFile(U16(large), out);
        ADD_FAILURE() << "no exception";
    } catch (const oxa::CheckFailedException& e) {
        EXPECT_EQ(MessageOf(e), "file '" + large.string() + "' is too large");
    }
    // The same vector took the empty file before, so this also shows that the empty read reserved
    // nothing.
    EXPECT_EQ(out.capacity(), 0u);
}

TEST(ReadFileTest, ShortReadsAreRepeatedUntilTheWholeFileIsThere) {
    vextest::TempDir dir;
    const std::string bytes = RandomBytes(1 << 20, 7);
    const auto path = dir.Write("random.bin", bytes);
    int calls = 0;
    // Stands in for read and hands out at most 4096 bytes a call, however much is asked for.
    const qv_sdk::FileReader chunked = [&](int fd, void* buffer, size_t count) {
        ++calls;
        return ::read(fd, buffer, std::min<size_t>(count, 4096));
    };
    std::vector<char> out;
    qv_sdk::ReadFile(U16(path), out, chunked);
    EXPECT_EQ(std::string(out.begin(), out.end()), bytes);
    // 1048576 / 4096 = 256, so there is no further call to look for the end of the file once all
    // the bytes are there.
    EXPECT_EQ(calls, 256);
    EXPECT_EQ(qv_sdk::ReadFileToString(U16(path)), bytes);

    // The file ends before the size it had: an I/O error, not zero bytes reported as data.
    size_t delivered = 0;
    // Sixteen calls deliver 65536 bytes; the next one returns 0, as read does at the end of a
    // file.
    const qv_sdk::FileReader ending = [&](int fd, void* buffer, size_t count) -> ssize_t {
        if (delivered >= 65536) return 0;
        const ssize_t got = ::read(fd, buffer, std::min<size_t>(count, 4096));
        if (got > 0) delivered += static_cast<size_t>(got);
        return got;
    };
    // Fails as read does, with -1 and the reason in errno, from which the expected code comes.
    const qv_sdk::FileReader failing = [](int, void*, size_t) -> ssize_t {
        errno = EACCES;
        return -1;
    };
    const std::pair<const qv_sdk::FileReader*, uint32_t> faults[] = {{&ending, 0x80000059}, {&failing, 0x80000045}};
    for (const auto& [reader, code] : faults) {
        std::vector<char> partial;
        try {
            qv_sdk::ReadFile(U16(path), partial, *reader);
            ADD_FAILURE() << "no exception";
        } catch (const oxa::CheckResultFailedException& e) {
            EXPECT_EQ(static_cast<uint32_t>(e.code), code);
            // Unlike a failed open, a failed read carries no text of its own.
            EXPECT_EQ(MessageOf(e), "");
        }
    }
}

TEST(TextHelpersTest, HexAndIntegers) {
    // Where char is signed, '\xab' is negative; it must still give two digits and not a
    // sign-extended number.
    EXPECT_EQ(qv_sdk::ToHexString(std::vector<char>{'\x00', '\xab', '\xff'}), "00abff");
    EXPECT_EQ(qv_sdk::ToHexString(std::vector<char>{}), "");
    // No padding to eight digits, and zero still gets one digit.
    const std::pair<uint32_t, const char*> ints[] = {{255, "0xff"}, {0, "0x0"}, {0xffffffff, "0xffffffff"}, {0x1000, "0x1000"}};
    for (const auto& [value, text] : ints) EXPECT_EQ(qv_sdk::FormatInt(value), text);
}

// Runs in a child, because it changes the whole process's locale.
TEST(TextHelpersTest, CTypeLocaleLeavesTheBareCLocale) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // LC_ALL and LC_CTYPE take precedence over LANG, so both are removed for LANG to decide.
        // The process is then put in the "C" locale to have a known start.
        setenv("LANG", "C.UTF-8", 1);
        unsetenv("LC_ALL");
        unsetenv("LC_CTYPE");
        std::setlocale(LC_ALL, "C");
        const char* first = qv_sdk::GetCTypeLocale();
        // Copied before the second call, so the comparison means something even if both calls
        // return the same buffer.
        const std::string name = first ? first : "";
        const char* second = qv_sdk::GetCTypeLocale();
        // The second call must give the same name, and the numeric category must stay "C": a
        // changed one could alter how decimal points are read and written.
        const bool ok = name == "C.UTF-8" && second != nullptr && name == second &&
                        std::strcmp(std::setlocale(LC_NUMERIC, nullptr), "C") == 0;
        // _exit skips the exit handlers and buffered output inherited from the parent. The verdict
        // travels in the exit status, because a failure recorded in the child would not reach the
        // parent's test results.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Squeezed images made by the packing tool of the build.
class UnsqueezeTest : public ::testing::Test {
protected:
    // Writes the contents as file0, file1 and so on, runs the tool on them and returns the image's
    // bytes. A second call in one test overwrites these files, but images already returned are
    // unaffected. The check is an EXPECT because ASSERT cannot be used in a function that returns
    // a value.
    std::string Pack(const std::vector<std::string>& contents) {
        std::string command = std::string(VEX_SQUEEZE_TOOL) + " '" + (dir_ / "image.sqz").string() + "'";
        for (size_t i = 0; i < contents.size(); ++i) {
            command += " '" + dir_.Write("file" + std::to_string(i), contents[i]).string() + "'";
        }
        command += " > /dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return vextest::ReadFile(dir_ / "image.sqz");
    }
    vextest::TempDir dir_;
};

// Overwrites four bytes, lowest first; the string must already reach offset + 4.
void Put32(std::string& image, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) image[offset + i] = static_cast<char>(value >> (8 * i));
}

// A squeezed image of arbitrary content, for entries the packing tool would never write.
std::string SqueezeContent(std::string content) {
    // Collects the packed bytes in memory, since their number must be known before the header is
    // written.
    struct Sink : squeeze::PackSink {
        bool Write(const uint8_t* bytes, size_t size) override {
            out.append(reinterpret_cast<const char*>(bytes), size);
            return true;
        }
        std::string out;
    } sink;
    // Scrambling comes before packing and works in place on the by-value copy, so the caller's
    // text is unchanged.
    squeeze::Scramble(reinterpret_cast<uint8_t*>(content.data()), content.size());
    squeeze::Pack(reinterpret_cast<const uint8_t*>(content.data()), content.size(), sink);
    squeeze::Header header;
    // Only the two lengths are set; the other header fields keep their initial values.
    header.unpacked_length = static_cast<uint32_t>(content.size());
    header.packed_length = static_cast<uint32_t>(sink.out.size());
    uint8_t head[squeeze::kHeaderSize];
    squeeze::WriteHeader(header, head);
    return std::string(reinterpret_cast<char*>(head), sizeof head) + sink.out;
}

// Lays out a four-byte magic, the data size at offset 4, the name size at offset 8, then name and
// data. The data size is a separate argument so that it can disagree with the data. Entry("FILF",
// 3, "n", "abc") is 12 + 1 + 3 = 16 bytes.
std::string Entry(const std::string& magic, uint32_t data_size, const std::string& name, const std::string& data) {
    std::string entry = magic + std::string(8, '\0') + name + data;
    Put32(entry, 4, data_size);
    Put32(entry, 8, static_cast<uint32_t>(name.size()));
    return entry;
}

TEST_F(UnsqueezeTest, SoundImageGivesTheFileBack) {
    // Plain text, bytes that hardly pack and a long run that packs well, so the unpacker meets
    // different kinds of input.
    const std::string text = "VEX anti-spam bases " + RandomBytes(5000, 3) + std::string(3000, 'a');
    const std::string image = Pack({text});
    std::vector<char> out;
    // Both pointers lead into out, which must stay alive and unchanged while they are used.
    const auto [begin, end] = qv_sdk::Unsqueeze(image.data(), image.size(), out);
    const auto result = dir_.Write("result", std::string(begin, end));
    const std::string compare = "cmp -s '" + result.string() + "' '" + (dir_ / "file0").string() + "'";
    EXPECT_EQ(std::system(compare.c_str()), 0);
    EXPECT_EQ(end, out.data() + out.size());
}

TEST_F(UnsqueezeTest, FaultsAndTheirMessages) {
    const std::string file = RandomBytes(300, 5) + std::string(700, 'z');
    const std::string sound = Pack({file});
    const std::string two = Pack({file, "second"});
    const std::string unpack_failed = "Error unsqueezing data: unpacked data size does not match recorded one";

    struct Case {
        const char* name;
        std::string image;
        std::string message;  // empty: accepted
    };
    std::vector<Case> cases;
    // Patches one 32-bit header field in a copy of the sound image.
    auto changed = [&](size_t offset, uint32_t value) {
        std::string image = sound;
        Put32(image, offset, value);
        return image;
    };
    cases.push_back({"appended byte", sound + "x", "Invalid squeeze header: actual packed size does not match recorded one"});
    // The fields at offsets 4, 8 and 20 do not decide whether an image is accepted: with wrong
    // values there, the file still comes back.
    cases.push_back({"wrong version", changed(4, 77), ""});
    cases.push_back({"wrong header size", changed(8, 1000), ""});
    cases.push_back({"wrong checksum", changed(20, 0xDEADBEEF), ""});
    // One byte less than the 24-byte header.
    cases.push_back({"23 bytes", sound.substr(0, 23), "Invalid squeezed data: too small"});
    cases.push_back({"magic", "SQZF" + sound.substr(4), "Invalid squeeze header: magic does not match"});
    cases.push_back({"two entries", two, "Invalid Unsqueezed data: actual size does not math recorded one in file header"});
    cases.push_back({"unpacked size 0", changed(12, 0), "Invalid unsqueezed file header: too small"});
    {
        std::string cut = sound.substr(0, sound.size() - 5);
        // The packed size is corrected to the shorter stream; otherwise the header check would
        // refuse the image before unpacking began.
        Put32(cut, 16, static_cast<uint32_t>(cut.size() - 24));
        cases.push_back({"cut stream", cut, unpack_failed});
    }
    // The low two bytes of the unpacked size are enough here, as the content is 1000 bytes and a
    // short entry head.
    const uint32_t unpacked = static_cast<uint8_t>(sound[12]) | static_cast<uint8_t>(sound[13]) << 8;
    ASSERT_GT(unpacked, file.size());
    // One byte less leaves the stream with more to give than the size allows, one byte more leaves
    // it short; both end in the same message.
    cases.push_back({"matches past the recorded size", changed(12, unpacked - 1), unpack_failed});
    cases.push_back({"more recorded than produced", changed(12, unpacked + 1), unpack_failed});
    {
        // Keeps the 24-byte header, replaces the stream with 40 random bytes and records the
        // largest unpacked size. The packed size is right, so only unpacking can refuse it.
        std::string forged = sound.substr(0, 24) + RandomBytes(40, 9);
        Put32(forged, 12, 0xFFFFFFFF);
        Put32(forged, 16, 40);
        cases.push_back({"4 GiB over 40 bytes", forged, unpack_failed});
    }
    // Eleven bytes, one short of the entry head. The length is given because the text contains
    // zero bytes.
    cases.push_back({"entry head cut", SqueezeContent(std::string("FILE\1\0\0\0\0\0\0", 11)), "Invalid unsqueezed file header: too small"});
    cases.push_back({"entry magic", SqueezeContent(Entry("FILF", 3, "n", "abc")),
                     "Invalid unsqueezed file header: magic does not match"});
    // The name size becomes 16 while only three bytes follow the head.
    cases.push_back({"name past the end", SqueezeContent(Entry("FILE", 0, "", "abc").replace(8, 1, "\x10")),
                     "Invalid Unsqueezed data: actual size does not math recorded one in file header"});
    cases.push_back({"empty data", SqueezeContent(Entry("FILE", 0, "name", "")), ""});

    for (const Case& c : cases) {
        std::vector<char> out;
        try {
            const auto [begin, end] = qv_sdk::Unsqueeze(c.image.data(), c.image.size(), out);
            EXPECT_EQ(c.message, "") << c.name << ": accepted";
            // The prefix picks the cases with an ignored header field, whose data must equal the
            // packed file. Renaming such a case would drop this check without a failure.
            if (std::string(c.name).rfind("wrong", 0) == 0) {
                EXPECT_EQ(std::string(begin, end), file) << c.name;
            }
        } catch (const oxa::CheckFailedException& e) {
            EXPECT_EQ(MessageOf(e), c.message) << c.name;
        }
        // Nothing was sized from a size the packed bytes cannot produce.
        EXPECT_LE(out.capacity(), 1u << 20) << c.name;
    }
}

// The base information of the default bases, as the SDK engine reads it (the build writes them
// before the tests run).
TEST(UnsqueezeBasesTest, BaseInformationEndsWithTheReleaseTime) {
    const fs::path info = fs::path(VEX_DIST_DIR) / "bases/core/data.set.idn.keb";
    std::vector<char> image;
    qv_sdk::ReadFile(U16(info), image);
    std::vector<char> out;
    const auto [begin, end] = qv_sdk::Unsqueeze(image.data(), image.size(), out);
    const std::string text(begin, end);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    ASSERT_EQ(text.rfind("VEX anti-spam bases ", 0), 0u) << text;
    const std::string last = text.substr(text.rfind(' ') + 1);
    // all_of is true for an empty range, and std::stoull throws on empty text.
    ASSERT_FALSE(last.empty());
    EXPECT_TRUE(std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) << text;
    const std::string released = vextest::ReadFile(fs::path(VEX_DIST_DIR) / "bases/core/release.qrx");
    ASSERT_EQ(released.size(), 8u);
    uint64_t release_time = 0;
    // The eight bytes are stored lowest first, so the loop starts at the highest. The cast to
    // uint8_t keeps a byte such as 0xFF from being sign-extended over the bits already gathered.
    for (int i = 7; i >= 0; --i) release_time = release_time << 8 | static_cast<uint8_t>(released[i]);
    EXPECT_EQ(std::stoull(last), release_time);
}

}  // namespace
