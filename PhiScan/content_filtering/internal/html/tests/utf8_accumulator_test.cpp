/*
 * Checks a UTF-8 decoder that takes bytes singly, as a range or from a stream and hands each code
 * point to a bound member function. A table fixes what happens to long forms and broken sequences,
 * where output can be held back until more bytes arrive. Python then supplies random valid text,
 * and the three ways of feeding must all give the code points it printed.
 */
#include "utf8_accumulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct Points {
    void Add(uint32_t c) { points.push_back(c); }
    std::vector<uint32_t> points;
};

std::vector<uint32_t> Decode(const std::string& bytes) {
    Points out;
    Utf8Accumulator decoder;
    // The decoder is given a pointer to out, so out has to live as long as bytes are being pushed.
    decoder.SetConsumer<&Points::Add>(&out);
    decoder.PushRange(bytes.data(), bytes.size());
    return out.points;
}

TEST(Utf8Accumulator, MalformedAndWideFormsTable) {
    using P = std::vector<uint32_t>;
    // Five- and six-byte forms are accepted: F8 88 80 80 80 puts 8 at bit 18, which is 0x200000.
    // After a stray lead byte nothing comes out until eight bytes have been seen: C3 with six
    // letters gives nothing, with seven it gives all seven letters. The literals are split because
    // a hex escape would swallow the letters A to F that follow it.
    const std::vector<std::pair<std::string, P>> cases = {
        {"A", {0x41}},
        {"\xC3\xA9", {0xE9}},
        {"\xE2\x82\xAC", {0x20AC}},
        {"\xF0\x9F\x98\x80", {0x1F600}},
        {"\xF8\x88\x80\x80\x80", {0x200000}},
        {"\xFD\xBF\xBF\xBF\xBF\xBF", {0x7FFFFFFF}},
        {"\xC3" "ABCDEF", {}},
        {"\xC3" "ABCDEFG", {'A', 'B', 'C', 'D', 'E', 'F', 'G'}},
        {"\xFF" "abc", {}},
        {"\xC3\xC3\xA9" "abcde", {0xE9, 'a', 'b', 'c', 'd', 'e'}},
    };
    for (const auto& [bytes, expected] : cases) EXPECT_EQ(Decode(bytes), expected) << bytes;
    // A two-byte overlong NUL never comes out as a code point, however much follows.
    for (const uint32_t c : Decode(std::string("\xC0\x80", 2) + std::string(20, 'x'))) EXPECT_EQ(c, 'x');
}

// Reads its bytes back in chunks of random size.
class ChunkReader : public ap::ReadableFileI {
public:
    explicit ChunkReader(std::string data) : data_(std::move(data)) {}
    int64_t file_seek(int64_t) override { return -1; }
    uint64_t file_size() override { return data_.size(); }
    int64_t file_read(void* buffer, uint64_t n) override {
        // Takes the least of the request, what is left and a random length. The random length is
        // at least 1, so a read that asks for bytes returns 0 only at the end, and chunk borders
        // can fall inside a code point. The fixed seed makes each run cut at the same places.
        const uint64_t want = std::min<uint64_t>({n, data_.size() - at_, std::uniform_int_distribution<uint64_t>(1, 20000)(rng_)});
        std::memcpy(buffer, data_.data() + at_, want);
        at_ += want;
        return static_cast<int64_t>(want);
    }

private:
    std::string data_;
    uint64_t at_ = 0;
    std::mt19937 rng_{7};
};

// Python writes random strings over all planes with str.encode, one per line as hex bytes and
// the code points in decimal.
TEST(Utf8Accumulator, AgreesWithPythonOnRandomText) {
    // Surrogates are swapped for the letter A because Python refuses to encode them. A line may
    // hold no code points at all.
    const char* script =
        "import random\n"
        "r = random.Random(1234)\n"
        "for _ in range(10000):\n"
        "    cps = []\n"
        "    for _ in range(r.randint(0, 12)):\n"
        "        hi = r.choice([0x7F, 0x7FF, 0xFFFF, 0x10FFFF])\n"
        "        c = r.randint(0, hi)\n"
        "        if 0xD800 <= c <= 0xDFFF: c = 0x41\n"
        "        cps.append(c)\n"
        "    print(''.join(chr(c) for c in cps).encode('utf-8').hex(), ' '.join(map(str, cps)))\n";
    const std::string path = ::testing::TempDir() + "utf8_gen.py";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs(script, f);
    std::fclose(f);
    FILE* pipe = popen((std::string(PYTHON3) + " " + path).c_str(), "r");
    ASSERT_TRUE(pipe);
    std::string all;
    std::vector<uint32_t> allPoints;
    // Large enough for the longest line: 12 code points need at most 96 hex digits, 84 decimal
    // digits and 13 separators.
    char line[512];
    int lines = 0;
    while (std::fgets(line, sizeof line, pipe)) {
        ++lines;
        std::string text(line);
        const size_t space = text.find(' ');
        std::string bytes;
        for (size_t i = 0; i + 1 < space; i += 2) bytes.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
        std::vector<uint32_t> expected;
        for (size_t at = space + 1; at < text.size();) {
            size_t used = 0;
            // Reached only on a line without code points; after the last number the step below
            // already passes the newline.
            if (text[at] == '\n') break;
            expected.push_back(static_cast<uint32_t>(std::stoul(text.substr(at), &used)));
            at += used + 1;
        }
        ASSERT_EQ(Decode(bytes), expected) << text;
        Points one;
        Utf8Accumulator byByte;
        byByte.SetConsumer<&Points::Add>(&one);
        // The same bytes one by one, so the decoder has to keep a partial sequence between calls.
        for (const char b : bytes) byByte.Push(static_cast<uint8_t>(b));
        ASSERT_EQ(one.points, expected) << text;
        all += bytes;
        allPoints.insert(allPoints.end(), expected.begin(), expected.end());
    }
    pclose(pipe);
    // Without this a Python that failed to start would give no lines, and the test would pass
    // having compared nothing.
    ASSERT_EQ(lines, 10000);
    ChunkReader reader(all);
    Points streamed;
    Utf8Accumulator decoder;
    decoder.SetConsumer<&Points::Add>(&streamed);
    decoder.PushStream(reader);
    EXPECT_EQ(streamed.points, allPoints);
}

}  // namespace
