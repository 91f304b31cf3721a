/*
 * Covers the squeezed archive format from both sides: reading, packing, extraction to disk and the
 * classes that hold entries. Most archives are assembled in memory by Squeezed, which uses the
 * codec's own primitives, and some are then damaged in one place to reach a particular error. The
 * readers fill an array of shared entries and report problems through a tracer, which the tests
 * replace with one that records its lines. A counting allocator supplies the memory, so the tests
 * can make allocations fail and check that nothing stays allocated, and a temporary directory
 * holds the files.
 */
#include "DIdavo/squeeze.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "squeeze_codec.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

class RecordingTracer final : public vex_sqz::TTracer {
public:
    // Each message is kept as one finished string, so tests can compare the exact text. Messages
    // beyond 8191 characters would be cut to fit the buffer.
    void Trace(const char* format, ...) override {
        char text[8192];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        lines.emplace_back(text);
    }
    std::vector<std::string> lines;
};

struct Sink final : squeeze::PackSink {
    Bytes bytes;
    // Reports success for each write, so packing never stops early for lack of room in these
    // tests.
    bool Write(const uint8_t* data, size_t size) override {
        bytes.insert(bytes.end(), data, data + size);
        return true;
    }
};

// A squeezed file made here from entries, with the header fields open to change.
Bytes Squeezed(const std::vector<std::pair<std::string, std::string>>& entries, uint32_t version = 1) {
    // The plain stream is a run of entries, each a 12-byte head with both lengths, then the name,
    // then the data, without terminators. The entry "a" with data "x" takes 12 + 1 + 1 = 14 bytes.
    Bytes stream;
    for (const auto& [name, data] : entries) {
        uint8_t head[12];
        squeeze::WriteEntryHead(static_cast<uint32_t>(data.size()), static_cast<uint32_t>(name.size()), head);
        stream.insert(stream.end(), head, head + 12);
        stream.insert(stream.end(), name.begin(), name.end());
        stream.insert(stream.end(), data.begin(), data.end());
    }
    // Scrambling works in place and comes before packing, so a reader has to unpack first and
    // unscramble afterwards.
    squeeze::Scramble(stream.data(), stream.size());
    Sink sink;
    squeeze::Pack(stream.data(), stream.size(), sink);
    squeeze::Header header;
    header.version = version;
    header.unpacked_length = static_cast<uint32_t>(stream.size());
    header.packed_length = static_cast<uint32_t>(sink.bytes.size());
    // The checksum covers the packed bytes, not the plain stream, so damage can be noticed before
    // any unpacking is tried.
    header.checksum = squeeze::Crc32(sink.bytes.data(), sink.bytes.size());
    Bytes file(24);
    squeeze::WriteHeader(header, file.data());
    file.insert(file.end(), sink.bytes.begin(), sink.bytes.end());
    return file;
}

// Copies the value in the machine's byte order and does not check the offset; four bytes from
// there must lie inside the file.
void Put32(Bytes& file, size_t offset, uint32_t value) {
    std::memcpy(file.data() + offset, &value, 4);
}

// Uses the stored size instead of looking for a terminator, so binary data with zero bytes is
// compared in full.
std::string Text(const wobl::array<char>& data) {
    return std::string(data.data(), static_cast<size_t>(data.size()));
}

TEST(Unsqueeze, ReaderFailuresAndTheirTexts) {
    vextest::CountingAllocator allocator;
    const Bytes good = Squeezed({{"a", "hello hello hello"}});
    Bytes bad_version = Squeezed({{"a", "x"}}, 2);
    Bytes past_end = good;
    // Offset 16 is the packed length. The real value is the file size less the 24-byte header; one
    // more claims a byte that is not there.
    Put32(past_end, 16, static_cast<uint32_t>(good.size() - 24 + 1));
    Bytes flipped = good;
    // Byte 30 lies behind the 24-byte header, so the header stays valid and only the checksum can
    // reveal the change.
    flipped[30] ^= 0x01;
    // A claim of 4 GiB over 10 packed bytes, with a checksum that holds.
    Bytes huge(24 + 10, 0);
    squeeze::Header header;
    header.unpacked_length = 0xFFFFFFFF;
    header.packed_length = 10;
    header.checksum = squeeze::Crc32(huge.data() + 24, 10);
    squeeze::WriteHeader(header, huge.data());
    Bytes bad_code = huge;
    // The claim is now a plausible 5 bytes and the checksum still holds, so the earlier checks
    // pass and the failure has to come from the decoder itself.
    header.unpacked_length = 5;
    squeeze::WriteHeader(header, bad_code.data());
    Bytes bad_entry = Squeezed({{"a", "x"}});
    Bytes stream = {'F', 'I', 'L', 'X', 1, 0, 0, 0, 1, 0, 0, 0, 'a', 'x'};  // entry magic wrong
    squeeze::Scramble(stream.data(), stream.size());
    Sink sink;
    squeeze::Pack(stream.data(), stream.size(), sink);
    // The lengths and the checksum are computed for the altered stream, so the archive is sound up
    // to the point where its entries are read.
    header.unpacked_length = static_cast<uint32_t>(stream.size());
    header.packed_length = static_cast<uint32_t>(sink.bytes.size());
    header.checksum = squeeze::Crc32(sink.bytes.data(), sink.bytes.size());
    // Discards the archive built before and leaves just the 24 bytes that the new header fills.
    bad_entry.assign(24, 0);
    squeeze::WriteHeader(header, bad_entry.data());
    bad_entry.insert(bad_entry.end(), sink.bytes.begin(), sink.bytes.end());

    struct {
        const char* what;
        Bytes file;
        const char* line;
    } cases[] = {
        {"23 bytes", Bytes(good.begin(), good.begin() + 23), "\"x.sqz\" is not squeezed file"},
        {"version 2", bad_version, "\"x.sqz\" has been squeezed by not supported version of squeeze"},
        {"packed length past the end", past_end, "\"x.sqz\" is broken"},
        {"flipped packed byte", flipped, "Error: CRC check failed"},
        {"4 GiB from 10 bytes", huge, "\"x.sqz\" is broken"},
        {"bad code", bad_code, "Error: fatal error"},
        {"bad entry", bad_entry, "\"x.sqz\" is broken"},
    };
    for (const auto& c : cases) {
        RecordingTracer tracer;
        SharedEStringArray entries(allocator);
        // Reset after the array exists, so the count taken below belongs to the unsqueeze call
        // alone.
        allocator.ResetCounts();
        EXPECT_EQ(vex_sqz::unsqueeze_archive(allocator, "x.sqz", c.file.data(), c.file.size(), entries, &tracer), 1)
            << c.what;
        // Stops the test unless exactly one line was traced; the next check reads that line by
        // index.
        ASSERT_EQ(tracer.lines.size(), 1u) << c.what;
        EXPECT_EQ(tracer.lines[0], c.line) << c.what;
        EXPECT_EQ(entries.Count(), 0) << c.what;
        if (c.file.size() == huge.size() && c.file == huge) {
            EXPECT_EQ(allocator.alloc_calls(), 0u);  // refused before anything was allocated
        }
    }
    SharedEStringArray entries(allocator);
    // The tracer is optional: without one the call still returns 1, just with no text.
    EXPECT_EQ(vex_sqz::unsqueeze_archive(allocator, "x.sqz", flipped.data(), flipped.size(), entries, nullptr), 1);
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

TEST(Unsqueeze, EntriesInOrderNamedAfterTheirLastSlash) {
    vextest::CountingAllocator allocator;
    {
        RecordingTracer tracer;
        SharedEStringArray entries(allocator);
        const std::string big(100000, 'z');
        // Names lose everything up to the last slash, so "../c" arrives as "c". The second entry
        // has no data at all and must still be delivered in its place.
        const Bytes file = Squeezed({{"dir/sub/a.bin", "first"}, {"b", ""}, {"../c", big}});
        ASSERT_EQ(vex_sqz::unsqueeze_archive(allocator, "x.sqz", file.data(), file.size(), entries, &tracer), 0);
        EXPECT_TRUE(tracer.lines.empty());
        ASSERT_EQ(entries.Count(), 3);
        EXPECT_STREQ(entries[0].name.Data(), "a.bin");
        EXPECT_EQ(Text(entries[0].data), "first");
        EXPECT_STREQ(entries[1].name.Data(), "b");
        EXPECT_EQ(entries[1].data.size(), 0);
        EXPECT_STREQ(entries[2].name.Data(), "c");
        // Compared with == inside EXPECT_TRUE, so a mismatch does not print 100,000 characters.
        EXPECT_TRUE(Text(entries[2].data) == big);

        // The empty archive: header only, no packed bytes.
        Bytes empty(24, 0);
        // A default header is enough to describe an archive without entries; reading it succeeds
        // and yields an empty array.
        squeeze::WriteHeader(squeeze::Header{}, empty.data());
        SharedEStringArray none(allocator);
        EXPECT_EQ(vex_sqz::unsqueeze_archive(allocator, "e", empty.data(), empty.size(), none, &tracer), 0);
        EXPECT_EQ(none.Count(), 0);
    }
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

TEST(Unsqueeze, MemoryFailuresThrowOrReport) {
    vextest::CountingAllocator allocator;
    vextest::TempDir dir;
    const Bytes file = Squeezed({{"a", std::string(1000, 'a')}, {"b", "bb"}});
    auto path = dir / "f.sqz";
    vextest::TempDir().Write("unused", "");
    std::string as_text(file.begin(), file.end());
    dir.Write("f.sqz", as_text);
    // Each round lets one allocation fail, first the first one, then the second, and so on, to hit
    // the different points where reading needs memory. The call is not inside a try block, so
    // reading from a file is expected to return a code here, not to throw.
    for (uint64_t n = 1; n < 30; ++n) {
        RecordingTracer tracer;
        SharedEStringArray entries(allocator);
        allocator.FailNth(n);
        const int result = vex_sqz::unsqueeze_file(allocator, path.c_str(), entries, &tracer);
        // Failures are switched off before the results are examined, so later allocations are not
        // affected.
        allocator.FailNone();
        // A round whose failing allocation was not needed, or was never reached, must deliver both
        // entries, not part of them.
        if (result == 0) {
            EXPECT_EQ(entries.Count(), 2);
            continue;
        }
        EXPECT_LE(tracer.lines.size(), 1u) << n;
    }
    allocator.FailAll();
    RecordingTracer tracer;
    SharedEStringArray entries(allocator);
    // Reading from memory behaves differently from the file call above: lack of memory leaves it
    // as an exception.
    EXPECT_THROW(vex_sqz::unsqueeze_archive(allocator, "f", file.data(), file.size(), entries, &tracer),
                 VEXErrorException);
    allocator.FailNone();
    EXPECT_EQ(allocator.live_blocks(), 0u) << allocator.LeakReport();
}

TEST(Unsqueeze, ReadsWhatTheToolPacks) {
    vextest::CountingAllocator allocator;
    vextest::TempDir dir;
    // An existing program serves as binary input, with byte values that a text sample would not
    // contain; the test needs it to be present on the system.
    std::string binary = vextest::ReadFile("/usr/bin/true");
    auto first = dir.Write("in/one.txt", "the first file\n");
    auto second = dir.Write("in/true", binary);
    const std::string command = std::string(VEX_SQUEEZE_TOOL) + " " + (dir / "out.sqz").string() + " " +
                                first.string() + " " + second.string();
    ASSERT_EQ(std::system(command.c_str()), 0);
    // Run without arguments, the tool has to end with a failure status; its message is discarded
    // to keep the test output short.
    EXPECT_NE(std::system((std::string(VEX_SQUEEZE_TOOL) + " 2>/dev/null").c_str()), 0);
    RecordingTracer tracer;
    SharedEStringArray entries(allocator);
    ASSERT_EQ(vex_sqz::unsqueeze_file(allocator, (dir / "out.sqz").c_str(), entries, &tracer), 0);
    ASSERT_EQ(entries.Count(), 2);
    EXPECT_STREQ(entries[0].name.Data(), "one.txt");
    EXPECT_EQ(Text(entries[0].data), "the first file\n");
    EXPECT_STREQ(entries[1].name.Data(), "true");
    EXPECT_TRUE(Text(entries[1].data) == binary);

    // A missing file is reported as 1 with the system's reason in the text, and the message ends
    // in a line feed of its own.
    EXPECT_EQ(vex_sqz::unsqueeze_file(allocator, (dir / "missing").c_str(), entries, &tracer), 1);
    EXPECT_EQ(tracer.lines.back(), "Error: failed to open file \"" + (dir / "missing").string() +
                                       "\" (No such file or directory)\n");
}

TEST(Squeeze, PackerNamesEntriesAndReportsFailures) {
    vextest::CountingAllocator allocator;
    vextest::TempDir dir;
    RecordingTracer tracer;
    const std::string data = "buffer bytes";
    // Data packed from memory has no file name; the archive stores it under "memdata", as checked
    // after reading it back.
    ASSERT_EQ(vex_sqz::squeeze_buffer_to_file(allocator, data.data(), data.size(), (dir / "m.sqz").c_str(), &tracer),
              0);
    auto windows_style = dir.Write("w.txt", "w");
    // On Linux a backslash is an ordinary character of a file name, so this is one file called
    // "sub\w.txt". The packer still treats the backslash as a separator and stores "w.txt".
    const std::string odd = dir.path().string() + "/sub\\w.txt";
    dir.Write("sub\\w.txt", "backslash");
    const char* paths[] = {windows_style.c_str(), odd.c_str()};
    ASSERT_EQ(vex_sqz::squeeze_files_to_file(allocator, paths, 2, (dir / "f.sqz").c_str(), &tracer), 0);
    {
        SharedEStringArray entries(allocator);
        ASSERT_EQ(vex_sqz::unsqueeze_file(allocator, (dir / "m.sqz").c_str(), entries, &tracer), 0);
        ASSERT_EQ(entries.Count(), 1);
        EXPECT_STREQ(entries[0].name.Data(), "memdata");
        EXPECT_EQ(Text(entries[0].data), data);
        SharedEStringArray files(allocator);
        ASSERT_EQ(vex_sqz::unsqueeze_file(allocator, (dir / "f.sqz").c_str(), files, &tracer), 0);
        // Both files are kept as separate entries; shortening the second name to one like the
        // first file's does not merge them.
        ASSERT_EQ(files.Count(), 2);
        EXPECT_STREQ(files[1].name.Data(), "w.txt");
        EXPECT_EQ(Text(files[1].data), "backslash");
    }
    const std::string missing = (dir / "nope").string();
    const char* absent[] = {missing.c_str()};
    // An input that cannot be opened makes the whole call fail with 1, and the message names the
    // file and carries errno 2, no such file.
    EXPECT_EQ(vex_sqz::squeeze_files_to_file(allocator, absent, 1, (dir / "g.sqz").c_str(), &tracer), 1);
    EXPECT_EQ(tracer.lines.back(), "failed to open file \"" + missing + "\" (No such file or directory) (errno=2)");
    // Here the output is the problem: its parent folders do not exist, and the packer does not
    // create them.
    EXPECT_EQ(vex_sqz::squeeze_buffer_to_file(allocator, "x", 1, (dir / "no/such/out").c_str(), &tracer), 1);
    EXPECT_EQ(tracer.lines.back(),
              "failed to open file \"" + (dir / "no/such/out").string() + "\" (No such file or directory) (errno=2)");
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

// Gives each test its own temporary directory containing an archive with two entries, each three
// bytes long, and a fresh counting allocator.
class Extraction : public ::testing::Test {
protected:
    void SetUp() override {
        archive_ = dir_ / "two.sqz";
        const Bytes file = Squeezed({{"first.bin", "one"}, {"second.bin", "two"}});
        dir_.Write("two.sqz", std::string(file.begin(), file.end()));
    }

    vextest::CountingAllocator allocator_;
    vextest::TempDir dir_;
    fs::path archive_;
};

TEST_F(Extraction, ToAFolderByNameOrUnderOneGivenName) {
    RecordingTracer tracer;
    const auto out = dir_ / "new/folder";
    // Neither "new" nor "folder" exists beforehand, so extraction creates the missing levels. With
    // a null name each entry keeps the name stored in the archive.
    ASSERT_EQ(vex_sqz::unsqueeze_to_directory(allocator_, archive_.c_str(), out.c_str(), nullptr, &tracer, nullptr), 0);
    EXPECT_EQ(vextest::ReadFile(out / "first.bin"), "one");
    EXPECT_EQ(vextest::ReadFile(out / "second.bin"), "two");
    // The folder may end in a slash. The given name applies to each entry, so both are written to
    // the same file, in archive order.
    ASSERT_EQ(vex_sqz::unsqueeze_to_directory(allocator_, archive_.c_str(), (out.string() + "/").c_str(), "lib.so",
                                              &tracer, nullptr),
              0);
    EXPECT_EQ(vextest::ReadFile(out / "lib.so"), "two");  // the second entry wins

    // The filter is asked once per entry, in order, and gets the name and the data length;
    // returning false skips that entry without making the extraction fail.
    struct OnlySecond final : vex_sqz::TEntryFilter {
        bool Accept(const char* name, uint64_t length) override {
            seen.push_back(std::string(name) + ":" + std::to_string(length));
            return std::strcmp(name, "second.bin") == 0;
        }
        std::vector<std::string> seen;
    } filter;
    const auto filtered = dir_ / "filtered";
    // An empty name works like a null one: the entries keep their own names.
    ASSERT_EQ(vex_sqz::unsqueeze_to_directory(allocator_, archive_.c_str(), filtered.c_str(), "", &tracer, &filter), 0);
    EXPECT_EQ(filter.seen, (std::vector<std::string>{"first.bin:3", "second.bin:3"}));
    EXPECT_FALSE(fs::exists(filtered / "first.bin"));
    EXPECT_TRUE(fs::exists(filtered / "second.bin"));
    EXPECT_TRUE(tracer.lines.empty());
    EXPECT_EQ(allocator_.live_blocks(), 0u);
}

TEST_F(Extraction, WithoutATracerErrorsGoToStandardErrorOnly) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto blocked = dir_ / "two.sqz/inside";  // below a regular file
    EXPECT_EQ(vex_sqz::unsqueeze_to_directory(allocator_, archive_.c_str(), blocked.c_str(), nullptr, nullptr, nullptr),
              1);
    EXPECT_EQ(vex_sqz::unsqueeze_to_directory(allocator_, (dir_ / "none").c_str(), dir_.path().c_str(), nullptr,
                                              nullptr, nullptr),
              1);
    // Both captures have to be collected, since standard output must stay empty even when the
    // calls fail.
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    // (The sanitizer's own notice about "%hs" may stand between "Error: " and the message.)
    EXPECT_NE(err.find("failed to open file \"" + blocked.string() + "/first.bin\" (Not a directory) (errno=20)\n"),
              std::string::npos)
        << err;
    // The word appears twice because the message already starts with "Error: " and the fallback
    // output puts the same prefix in front.
    EXPECT_NE(err.find("Error: Error: failed to open file \"" + (dir_ / "none").string()), std::string::npos) << err;
}

TEST_F(Extraction, RemoveRenameReplacesTheLibrary) {
    RecordingTracer tracer;
    auto target = dir_.Write("plugins/engine.so", "old library");
    // The file's inode number is noted so that a replaced file can be told from one rewritten in
    // place.
    struct stat before;
    ASSERT_EQ(stat(target.c_str(), &before), 0);
    const Bytes single = Squeezed({{"engine.so", "new library"}});
    dir_.Write("single.sqz", std::string(single.begin(), single.end()));
    ASSERT_EQ(vex_sqz::unsqueeze_via_remove_rename(allocator_, (dir_ / "single.sqz").c_str(),
                                                   (dir_ / "plugins").c_str(), "engine.so", &tracer),
              0);
    EXPECT_EQ(vextest::ReadFile(target), "new library");
    struct stat after;
    ASSERT_EQ(stat(target.c_str(), &after), 0);
    // A new inode means that the old file was not overwritten. A process that still has the old
    // library mapped keeps its contents intact, which writing into the same file would not allow.
    EXPECT_NE(before.st_ino, after.st_ino);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_ / "plugins")) {
        left.push_back(entry.path().filename().string());
    }
    // The library is the only file left, so the temporary file used on the way has been renamed or
    // removed.
    EXPECT_EQ(left, std::vector<std::string>{"engine.so"});
    // Into a folder where the library does not exist yet.
    ASSERT_EQ(vex_sqz::unsqueeze_via_remove_rename(allocator_, (dir_ / "single.sqz").c_str(), (dir_ / "fresh").c_str(),
                                                   "engine.so", &tracer),
              0);
    EXPECT_EQ(vextest::ReadFile(dir_ / "fresh/engine.so"), "new library");
}

TEST_F(Extraction, RemoveRenameFailures) {
    RecordingTracer tracer;
    vextest::LogCapture log;
    // The archive is a regular file, so a folder below it cannot be created and extraction fails
    // at once.
    const auto blocked = dir_ / "two.sqz/inside";
    try {
        vex_sqz::unsqueeze_via_remove_rename(allocator_, archive_.c_str(), blocked.c_str(), "lib.so", &tracer);
        FAIL() << "no exception";
    } catch (const VEXErrorException& e) {
        // A failed extraction carries code 5, whereas a missing argument, tested below, carries
        // code 1.
        EXPECT_EQ(e.code, 5);
    }
    EXPECT_TRUE(log.Contains("unsqueeze_via_remove_rename Can't extract plugin from (" + archive_.string() + ") to (" +
                             blocked.string() + "/lib.so)"));
    // Each round makes exactly one of the four arguments null: allocator, archive path, folder,
    // then file name. The rest stay valid, so each check is reached on its own.
    for (int missing = 0; missing < 4; ++missing) {
        const VEXAllocator* a = missing == 0 ? nullptr : allocator_.get();
        const char* p = missing == 1 ? nullptr : archive_.c_str();
        const char* f = missing == 2 ? nullptr : dir_.path().c_str();
        const char* n = missing == 3 ? nullptr : "x";
        try {
            vex_sqz::unsqueeze_via_remove_rename(a, p, f, n, &tracer);
            FAIL() << "no exception";
        } catch (const VEXErrorException& e) {
            EXPECT_EQ(e.code, 1);
        }
    }
    // The target is a folder that cannot be removed.
    fs::create_directories(dir_ / "busy/lib.so/full");
    // Empties the log, so the text looked for below can come only from the next call.
    log.Clear();
    // A folder with contents stands where the library should go. Extraction itself works, and the
    // failure comes at the step that removes the old target.
    EXPECT_THROW(vex_sqz::unsqueeze_via_remove_rename(allocator_, archive_.c_str(), (dir_ / "busy").c_str(), "lib.so",
                                                      &tracer),
                 VEXErrorException);
    EXPECT_TRUE(log.Contains("unsqueeze_via_remove_rename. Can't remove file (" + (dir_ / "busy/lib.so").string() +
                             "). Error:"));
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_ / "busy")) {
        ++entries;
    }
    // Just the blocking folder is left, so the extracted temporary file is cleaned up on this
    // error path as well.
    EXPECT_EQ(entries, 1u);  // the temporary file is gone
}

// Two extractions into one folder at once each install their own bytes.
TEST_F(Extraction, ConcurrentExtractionsKeepTheirOwnBytes) {
    std::vector<fs::path> archives;
    for (int i = 0; i < 2; ++i) {
        // Both archives use the same entry name but differ in letter and size, 20000 and 20001
        // bytes, so bytes from the wrong archive or a mix of both would be noticed.
        const Bytes file = Squeezed({{"lib", std::string(20000 + i, static_cast<char>('a' + i))}});
        archives.push_back(dir_.Write("lib" + std::to_string(i) + ".sqz", std::string(file.begin(), file.end())));
    }
    const auto folder = dir_ / "shared";
    fs::create_directories(folder);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        // The index is copied because the loop changes it while the threads run. The archives and
        // the folder are shared by reference and stay unchanged until the joins.
        threads.emplace_back([&, i] {
            RecordingTracer tracer;
            for (int round = 0; round < 20; ++round) {
                vex_sqz::unsqueeze_via_remove_rename(allocator_, archives[i].c_str(), folder.c_str(),
                                                     ("lib" + std::to_string(i) + ".so").c_str(), &tracer);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(vextest::ReadFile(folder / ("lib" + std::to_string(i) + ".so")) ==
                    std::string(20000 + i, static_cast<char>('a' + i)));
    }
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) {
        ++entries;
    }
    // Two installed files and nothing else: the 40 extractions left no temporary files behind.
    EXPECT_EQ(entries, 2u);
}

TEST(SqueezeTracers, LogAsTextAndReportOversizedMessages) {
    vextest::LogCapture log;
    vex_sqz::VEXSqueezeTracer tracer;
    // The argument itself contains "%s". It has to come out unchanged, which fails if the finished
    // text is passed to the log as a format.
    tracer.Trace("\"%hs\" is broken", "100%s.sqz");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, "\"100%s.sqz\" is broken");
    EXPECT_EQ(log.lines()[0].level, VEX_LOG_ERROR);
    const std::string long_name(5000, 'n');
    tracer.Trace("%s", long_name.c_str());
    // A message of 5000 characters does not fit the 4096-byte buffer, so the log gets a notice
    // with both numbers and not a cut-off text.
    EXPECT_EQ(log.lines().back().text, "vsnprintf can not format message with MaxBufSize = 4096. Buflen = 5000");

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    vex_sqz::PrintfTracer printf_tracer;
    // This tracer adds the prefix and the line feed itself and writes to standard error only.
    printf_tracer.Trace("CRC %d", 7);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: CRC 7\n");
}

TEST(SqueezeEntries, HolderCountsAndArrayReleasesEverything) {
    vextest::CountingAllocator allocator;
    {
        SharedEStringArray entries(allocator);
        // Each entry is inserted at index 0, so the earlier ones shift up each time, and the later
        // rounds also cross from the inline slots to allocated storage.
        for (int i = 0; i < 40; ++i) {  // beyond the 32 inline slots
            // The entry is built in a block from the same allocator that later releases it; an
            // ordinary new would not match that release.
            void* block = VEXMalloc(allocator, sizeof(SqueezeEntry));
            auto* entry = new (block) SqueezeEntry(allocator);
            entry->name.Assign("n", 1);
            entry->data.Resize(300);
            // From here on the holder owns the entry and starts with a count of one, which the
            // array takes over with the insertion.
            SharedSqueezeEntry* holder = MakeSharedEString(allocator, entry);
            EXPECT_EQ(holder->count.load(), 1);
            // Insert returns false on success.
            ASSERT_FALSE(entries.Insert(0, holder));
        }
        SharedSqueezeEntry* extra = entries.Holder(5);
        // Takes a second reference by hand, so the count is 2. The release below lowers it to 1
        // and sets the local pointer to null, and the array's entry stays alive.
        extra->count.fetch_add(1);
        ReleaseSharedEString(extra);
        EXPECT_EQ(extra, nullptr);
        EXPECT_EQ(entries.Count(), 40);
    }
    EXPECT_EQ(allocator.live_blocks(), 0u);
    void* block = VEXMalloc(allocator, sizeof(SqueezeEntry));
    auto* entry = new (block) SqueezeEntry(allocator);
    entry->data.Resize(1000);
    allocator.FailAll();
    // No memory is left for the holder. The call throws and also disposes of the entry with its
    // 1000 bytes of data, so the caller must not free it again; the final count of zero blocks
    // confirms this.
    EXPECT_THROW(MakeSharedEString(allocator, entry), VEXErrorException);
    allocator.FailNone();
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

}  // namespace
