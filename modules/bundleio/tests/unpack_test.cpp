// The reader's checks, one table of hand-made containers, each giving its one error record.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "packed.h"
#include "unpack.h"

namespace bundleio {
namespace {

using namespace bundleio::testing;

// One bad container and the exact text of the single record it must cause.
struct Rejection {
    const char* what;
    std::string input;
    const char* message;
};

std::string FlipBit(std::string s, size_t byte, int bit = 0) {
    s[byte] = static_cast<char>(s[byte] ^ (1 << bit));
    return s;
}

// Each container is right in everything checked before the fault its row names, so the rows also
// pin the order of the checks. Container computes a fitting CRC even for bad code, which lets
// those rows get past the checksum to the decoder.
std::vector<Rejection> Rejections() {
    const std::string good = Packed("the base file's contents, the base file's contents");
    const std::string one = Record("a", "data");
    // A short match 256 back at the start: before the output's first byte.
    const std::string before_start = Container(2, std::string("\x00\x00\x00", 3));
    // Keeps exactly the 24 header bytes, enough to pass the length check and reach the comparison
    // of the magic.
    std::string wrong_magic = good.substr(0, 24);
    wrong_magic[3] = 'X';
    std::string version2 = Container(10, Code(one), 2);
    version2[16] = '\xff';  // a packed length far beyond the bytes: the version is looked at first
    std::string too_long = good;
    // Offset 16 is the low byte of the packed length, so the header now claims one byte more than
    // the file has.
    too_long[16] = static_cast<char>(too_long[16] + 1);
    const std::string code = Code(one);
    return {
        {"23 bytes", good.substr(0, 23), "bndio\tSize of a file is less than required"},
        {"wrong magic", wrong_magic, "bndio\tSqueezed file's signature is wrong"},
        {"version 2", version2, "bndio\tFile has been squeezed by not supported version of squeeze"},
        {"packed length one too large", too_long, "bndio\tFile size is less than dwCompressedSize value"},
        {"flipped packed bit", FlipBit(good, 30, 3), "bndio\tCRC check failed"},
        {"code ends early", Container(static_cast<uint32_t>(one.size() + 1), code),
         "bndio\tDecoded length not equal to dwOriginalSize"},
        {"code writes past the size", Container(static_cast<uint32_t>(one.size() - 1), code),
         "bndio\tDecoded length not equal to dwOriginalSize"},
        {"code reaches before the start", before_start, "bndio\tDecoded length not equal to dwOriginalSize"},
        {"11 unpacked bytes", Squeezed(std::string(11, 'F')), "bndio\tFile size is less than file header"},
        {"FILX", Squeezed("FILX" + one.substr(4)), "bndio\tFile is broken: signature is wrong"},
        {"two records", Squeezed(one + one),
         "bndio\tBundle IO with more than one file are not supported (or current IO is corrupted)"},
        {"one extra byte", Squeezed(one + "x"),
         "bndio\tBundle IO with more than one file are not supported (or current IO is corrupted)"},
        {"data size one too large", Squeezed(Record("a", "data", 5)),
         "bndio\tBundle IO with more than one file are not supported (or current IO is corrupted)"},
    };
}

// A refusal must leave `out` as it was, which the "kept" text shows, and trace one record at level
// 300.
TEST(UnpackSqueezedFile, EachRejectionTracesItsOneMessage) {
    for (const Rejection& row : Rejections()) {
        SCOPED_TRACE(row.what);
        vextest::oxa::RecordingTracer tracer;
        ByteBuffer input = Buffer(row.input);
        ByteBuffer out = Buffer("kept");
        EXPECT_EQ(UnpackSqueezedFile(input, out, &tracer), UnpackResult::kRejected);
        EXPECT_EQ(Text(out), "kept");
        ASSERT_EQ(tracer.lines().size(), 1u);
        EXPECT_EQ(tracer.lines()[0].level, 300);
        EXPECT_EQ(tracer.lines()[0].text, row.message);

        // A fresh copy is needed because the first call may have shortened `input`.
        ByteBuffer again = Buffer(row.input);
        EXPECT_EQ(UnpackSqueezedFile(again, out, nullptr), UnpackResult::kRejected) << "without a tracer";
    }
}

// Things the unpacker does not judge: the header field at offset 8, which it never reads, the
// record's name, and bytes after the packed code. The 300-byte name needs more than the low byte
// of its length field, as 300 is 0x012c.
TEST(UnpackSqueezedFile, AcceptsWhatTheChecksLeaveAlone) {
    const std::string data = "payload bytes";
    struct Row {
        const char* what;
        std::string input;
        std::string data;
    } rows[] = {
        {"flipped bit at offset 8", FlipBit(Packed(data), 8, 5), data},
        {"empty name", Packed(data, ""), data},
        {"300-byte name", Packed(data, std::string(300, 'n')), data},
        {"empty data", Packed(""), ""},
        {"bytes after the packed bytes", Packed(data) + "trailing", data},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        vextest::oxa::RecordingTracer tracer;
        ByteBuffer input = Buffer(row.input);
        ByteBuffer out = Buffer("old");
        ASSERT_EQ(UnpackSqueezedFile(input, out, &tracer), UnpackResult::kUnpacked);
        EXPECT_EQ(Text(out), row.data);
        EXPECT_TRUE(tracer.lines().empty());
    }
    // Trailing bytes are removed from the caller's own buffer, not just skipped, so the input ends
    // up equal to the container without them.
    ByteBuffer input = Buffer(Packed(data) + "trailing");
    ByteBuffer out;
    UnpackSqueezedFile(input, out, nullptr);
    EXPECT_EQ(Text(input), Packed(data)) << "the input is cut to the header and its packed bytes";
}

std::atomic<size_t> g_largest_request{0};
void* CountingRealloc(void* block, size_t size) {
    size_t seen = g_largest_request.load();
    // Raises the maximum without a lock. A failed exchange reloads `seen`, and the loop ends once
    // this size is stored or a value at least as large is already there.
    while (size > seen && !g_largest_request.compare_exchange_weak(seen, size)) {
    }
    return std::realloc(block, size);
}

// Ten bytes of code claim almost 4 GiB. The CRC is right, so the refusal comes from the size
// check, and a largest request of 0 proves that no buffer memory was asked for first.
TEST(UnpackSqueezedFile, RefusesAnImpossibleSizeBeforeAllocating) {
    vextest::oxa::RecordingTracer tracer;
    ByteBuffer input = Buffer(Container(0xFFFFFFF0u, std::string(10, '\x01')));
    ByteBuffer out;
    g_largest_request = 0;
    // Set only after `input` is built, so the memory for the test's own bytes is not counted.
    SetBufferRealloc(CountingRealloc);
    const UnpackResult result = UnpackSqueezedFile(input, out, &tracer);
    SetBufferRealloc(nullptr);
    EXPECT_EQ(result, UnpackResult::kRejected);
    EXPECT_EQ(g_largest_request.load(), 0u);
    EXPECT_EQ(tracer.texts(), std::vector<std::string>{"bndio\tDecoded length not equal to dwOriginalSize"});
}

}  // namespace
}  // namespace bundleio
