/*
 * Tests the small layers between a readable file and its users: the buffered reader, the wrapper
 * that remembers its position, the input stream, and the trace channel with its stdout logger. The
 * readers run over in-memory files, one of which counts its reads. The trace test swaps the
 * process-wide logger, so it has to put the null logger back before it ends.
 */
#include "ap/readers.h"

#include <gtest/gtest.h>

#include "ap/error.h"
#include "ap/trace.h"
#include "memory_file.h"

namespace {

// A readable that counts its reads and refuses seeks at or beyond its end.
class CountingReadable : public aptest::MemoryFile {
public:
    using MemoryFile::MemoryFile;
    // MemoryFile's own answer at the end is not relied on: with ten bytes, offset 10 gives -1
    // here.
    int64_t file_seek(int64_t offset) override {
        if (offset >= static_cast<int64_t>(file_size())) return -1;
        return MemoryFile::file_seek(offset);
    }
    int64_t file_read(void* buffer, uint64_t n) override {
        ++reads;
        return MemoryFile::file_read(buffer, n);
    }
    // Counts every call, including those that deliver nothing.
    int reads = 0;
};

TEST(SafeBufferedReader, ServesReadsFromItsBufferAndRefillsWithinOneCall) {
    auto source = std::make_shared<CountingReadable>("abcdefghij");
    // With a buffer of four, the first fill holds "abcd". The second read of three takes "d" from
    // it and "ef" from the next fill, and the read of ten gets the four bytes that are left.
    ap::SafeBufferedReader reader(source, 4);
    char out[16] = {};
    EXPECT_EQ(reader.Read(out, 0), 0u);
    EXPECT_EQ(source->reads, 1);  // an empty buffer is filled even for nothing
    EXPECT_EQ(reader.Read(out, 3), 3u);
    EXPECT_EQ(std::string(out, 3), "abc");
    EXPECT_EQ(reader.Read(out, 3), 3u);
    EXPECT_EQ(std::string(out, 3), "def");
    EXPECT_EQ(reader.Read(out, 10), 4u);
    EXPECT_EQ(std::string(out, 4), "ghij");
    EXPECT_EQ(reader.Read(out, 1), 0u);

    // A request larger than the buffer is still met in full by one call.
    ap::SafeBufferedReader large(std::make_shared<aptest::MemoryFile>("abcdefghij"), 4);
    EXPECT_EQ(large.Read(out, 9), 9u);
    EXPECT_EQ(std::string(out, 9), "abcdefghi");
}

TEST(ReadableWTell, RemembersWhereReadsAndSeeksLeftIt) {
    auto source = std::make_shared<CountingReadable>("abcdefghij");
    ap::ReadableWTell tell(source);
    EXPECT_EQ(tell.tell(), 0);
    char out[5];
    EXPECT_EQ(tell.file_read(out, 5), 5);
    EXPECT_EQ(tell.tell(), 5);
    // The wrapper keeps whatever the seek returned, so after a refusal tell() gives -1 and not the
    // 5 from before.
    EXPECT_EQ(tell.file_seek(10), -1);
    EXPECT_EQ(tell.tell(), -1);
}

TEST(Readers, RefuseANullReadable) {
    const struct {
        std::function<void()> make;
        const char* message;
    } cases[] = {
        {[] { ap::ReadableWTell(nullptr); }, "null readable for tell"},
        {[] { ap::SafeBufferedReader(nullptr, 16); }, "null readable file"},
    };
    for (const auto& c : cases) {
        try {
            c.make();
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const ap::Error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(ReadableStream, ReadsWordsNumbersAndLinesOfAnEntry) {
    std::string text = "word 42 1.5\nsecond line\nlast";
    text += std::string(5000, 'z');  // beyond one stream buffer
    const auto stream = ap::OpenReadableStream(std::make_shared<aptest::MemoryFile>(text));
    std::string word;
    int number = 0;
    double real = 0;
    *stream >> word >> number >> real;
    EXPECT_EQ(word, "word");
    EXPECT_EQ(number, 42);
    EXPECT_EQ(real, 1.5);
    std::string line;
    // The number extraction stops before the newline, so this first getline only takes the empty
    // rest of line one.
    std::getline(*stream, line);
    std::getline(*stream, line);
    EXPECT_EQ(line, "second line");
    std::getline(*stream, line);
    EXPECT_EQ(line, "last" + std::string(5000, 'z'));
    // The last line has no newline; reading it succeeded at the end of the data, and only the next
    // attempt fails.
    EXPECT_FALSE(std::getline(*stream, line));
}

TEST(TraceChannel, ComposesOnlyForAnEnabledLoggerAndStdoutPrefixesTheKind) {
    struct Recorder : ap::TraceLoggerI {
        // The kind's number goes in front of the text, so an Info line starts with "0".
        void Log(const std::string& text, ap::TraceKind kind) override { lines.push_back(std::to_string(kind) + text); }
        bool IsEnabled(ap::TraceKind kind) override { return kind != ap::Debug; }
        std::vector<std::string> lines;
    };
    auto recorder = std::make_shared<Recorder>();
    EXPECT_FALSE(ap::trace_channel().IsEnabled(ap::Info));  // the null logger
    ap::set_trace_logger(recorder);
    int composed = 0;
    // Counts how often a message operand is evaluated, which shows whether a line was composed at
    // all.
    auto count = [&] { return ++composed; };
    AP_TRACE(ap::Debug) << "never " << count();
    // The wide text arrives as UTF-8: two bytes for the first character and three for the second.
    AP_TRACE(ap::Info) << "weight = " << count() << L" \u00e9\u4e2d";
    ap::reset_trace_logger();
    AP_TRACE(ap::Info) << "dropped " << count();
    EXPECT_EQ(composed, 1);
    EXPECT_EQ(recorder->lines, (std::vector<std::string>{"0weight = 1 \xc3\xa9\xe4\xb8\xad"}));

    ::testing::internal::CaptureStdout();
    ap::StdoutLogger out;
    // TraceKind has a fixed underlying type, so 7 is a valid value; it gets the default prefix.
    for (int kind : {0, 1, 2, 7}) out.Log("m", static_cast<ap::TraceKind>(kind));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "INF: m\nWRN: m\nDBG: m\nINF: m\n");
}

}  // namespace
