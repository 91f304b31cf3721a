/*
 * Checks code page conversion from two sides. The built-in tables are compared with Python's
 * codecs, whose mappings a fixture script prints, and with a list of intended deviations.
 * Conversions that need the transcoding library go through a context in which a fake transcoder is
 * registered, so the tests can inspect the request, script the reply and count the releases. The
 * table tests run python3 as a child process and cannot pass without it.
 */
#include "pcommon/convert.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/engine/context_builder.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/paths.h"
#include "testing/temp_dir.h"
#include "testing/transcode/fake_transcoder.h"

namespace {

// Converts a copy and passes its size explicitly, so zero bytes inside the text are converted
// instead of ending it. AllBytes starts with one.
std::string Recode(std::string text, uint32_t from, uint32_t to) {
    cp_recode_8bit_inplace(text.data(), static_cast<int64_t>(text.size()), from, to);
    return text;
}

// Holds each byte value at its own index, so after a recode the byte at index b is the table's
// entry for b.
std::string AllBytes() {
    std::string bytes(256, '\0');
    for (int i = 0; i < 256; ++i) {
        bytes[i] = static_cast<char>(i);
    }
    return bytes;
}

// Returns the script's output as lines without their newline. If the script cannot be started the
// list comes back empty, which the table counts in the callers turn into a failure.
std::vector<std::string> PythonReference() {
    const std::string command = "python3 " + vextest::FixturePath("cp_reference.py").string();
    FILE* pipe = popen(command.c_str(), "r");
    std::vector<std::string> lines;
    if (pipe == nullptr) {
        return lines;
    }
    std::string line;
    char buffer[65536];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        // fgets hands over a line longer than the buffer in pieces, so pieces are joined until the
        // newline arrives. A last line without a newline is dropped.
        line += buffer;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            lines.push_back(line);
            line.clear();
        }
    }
    pclose(pipe);
    return lines;
}

// Each line of the list names a source and a target page, followed by items of source byte, arrow
// and resulting byte in hex. An item A8→B8 becomes the entry 0xA8 to 0xB8 under that pair. A pair
// without items gets no entry.
std::map<std::pair<int, int>, std::map<int, int>> Deviations() {
    std::map<std::pair<int, int>, std::map<int, int>> all;
    std::ifstream in(vextest::FixturePath("cp_deviations.txt"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        int from, to;
        fields >> from >> to;
        std::string item;
        while (fields >> item) {
            // The arrow takes three bytes in UTF-8, so the digits after it are found by its byte
            // length, not by adding one.
            const size_t arrow = item.find("→");
            all[{from, to}][std::stoi(item.substr(0, arrow), nullptr, 16)] =
                std::stoi(item.substr(arrow + std::strlen("→"), 2), nullptr, 16);
        }
    }
    return all;
}

// Each table is Python's mapping, except exactly at the listed deviations, which also cover every
// byte Python cannot map.
TEST(CodePages, SingleByteTablesAreTheCodecsWithTheDeviations) {
    const auto deviations = Deviations();
    ASSERT_EQ(deviations.size(), 8u);
    int tables = 0;
    for (const std::string& line : PythonReference()) {
        std::istringstream fields(line);
        std::string kind;
        int from, to;
        fields >> kind >> from >> to;
        // The script prints pair lines and utf8 lines in one output; this test and the UTF-8 one
        // each skip the other kind.
        if (kind != "pair") {
            continue;
        }
        ++tables;
        // Throws for a pair that has no listed deviation, which fails the test, so a pair added to
        // the script needs an entry in the list too.
        const auto& listed = deviations.at({from, to});
        const std::string table = Recode(AllBytes(), from, to);
        for (int b = 0; b < 256; ++b) {
            std::string python;
            fields >> python;
            const int ours = static_cast<uint8_t>(table[b]);
            if (auto it = listed.find(b); it != listed.end()) {
                EXPECT_EQ(ours, it->second) << from << "->" << to << " byte " << b;
            } else {
                // Two dashes mark a byte that Python cannot map. Stopping here also keeps the
                // number parser below from throwing on them.
                ASSERT_NE(python, "--") << from << "->" << to << " byte " << b << " is undefined";
                EXPECT_EQ(ours, std::stoi(python, nullptr, 16)) << from << "->" << to << " byte " << b;
            }
        }
    }
    // Without this count a script that printed nothing would let the test pass with no table
    // checked.
    EXPECT_EQ(tables, 8);
}

// The committed tables are what the generator writes.
TEST(CodePages, TablesAreUpToDate) {
    // The generator writes into a temporary directory, so the committed source stays untouched. A
    // hand edit of the tables, or a generator change without a new run, shows up as a difference.
    vextest::TempDir dir;
    const std::string generator = std::string(VEX_CP_SOURCE_DIR) + "/make_cp_tables.py";
    const auto generated = dir / "cp_tables.cpp";
    ASSERT_EQ(std::system(("python3 " + generator + " " + generated.string()).c_str()), 0);
    EXPECT_TRUE(vextest::ReadFile(generated) == vextest::ReadFile(std::string(VEX_CP_SOURCE_DIR) + "/cp_tables.cpp"));
}

TEST(CodePages, Utf8TablesEncodeWhatTheCodecsEncode) {
    int pages = 0;
    for (const std::string& line : PythonReference()) {
        std::istringstream fields(line);
        std::string kind;
        int id;
        fields >> kind >> id;
        if (kind != "utf8") {
            continue;
        }
        ++pages;
        std::string entry;
        while (fields >> entry) {
            // An entry is four hex digits of the code point, one separator character and the byte
            // in hex, hence the offsets 0 and 5.
            const int code_point = std::stoi(entry.substr(0, 4), nullptr, 16);
            int expected = std::stoi(entry.substr(5), nullptr, 16);
            if (id == 5 && code_point >= 0x80 && code_point < 0xA0) {
                // C1 controls in iso-8859-1 text are noise, except the few that keep their byte.
                const bool kept = std::string("\x81\x8D\x8F\x90\x95\x96\x97\x9D").find(static_cast<char>(code_point)) !=
                                  std::string::npos;
                // Code point 0x95 is in the kept list and stays 0x95, while 0x85 is not and
                // becomes a question mark.
                expected = kept ? code_point : '?';
            }
            EXPECT_EQ(cp_unicode_to_8bit_char(static_cast<uint16_t>(code_point), id), expected)
                << "id " << id << " U+" << entry.substr(0, 4);
        }
    }
    EXPECT_EQ(pages, 6);
    EXPECT_EQ(cp_unicode_to_8bit_char(0x0410, 5), 0xC0);  // Cyrillic in iso-8859-1 takes the windows-1251 byte
    EXPECT_EQ(cp_unicode_to_8bit_char(0x0160, 5), 0x8A);  // Š at its windows-1252 place
    EXPECT_EQ(cp_unicode_to_8bit_char(0x0101, 5), 'a');
    EXPECT_EQ(cp_unicode_to_8bit_char(0x00E9, 16), 'e');
    EXPECT_EQ(cp_unicode_to_8bit_char(0x00A9, 16), 'C');
    // For ibm866 the symbols traditionally drawn for control codes map back to those codes, so the
    // left arrow gives 0x1B.
    EXPECT_EQ(cp_unicode_to_8bit_char(0x2190, 12), 0x1B);
    EXPECT_EQ(cp_unicode_to_8bit_char(0x25D9, 12), 0x0A);
    EXPECT_EQ(cp_unicode_to_8bit_char(0x0096, 4), 0x96);
    EXPECT_EQ(cp_unicode_to_8bit_char(0x2193, 4), 'v');
    EXPECT_EQ(cp_unicode_to_8bit_char(0x0410, 3), '?');  // no table
}

// The composed tables go through windows-1251; they are built on first use, here by 8 threads at once.
TEST(CodePages, ComposedTablesFromManyThreads) {
    const uint32_t pages[] = {11, 12, 13, 16};
    std::vector<std::thread> threads;
    // One string per thread is created up front. Each thread appends only to its own, so no lock
    // is needed and the vector never moves.
    std::vector<std::string> results(8);
    for (int t = 0; t < 8; ++t) {
        // The index is captured by value because the loop changes it while the threads run; the
        // rest is shared by reference.
        threads.emplace_back([&, t] {
            for (uint32_t from : pages) {
                for (uint32_t to : pages) {
                    results[t] += Recode(AllBytes(), from, to);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Worked out only after the threads have joined, so that this test does not build the tables
    // ahead of them. The expected text takes the two steps through id 4 separately, and equal ids
    // must leave the bytes as they are.
    std::string expected;
    for (uint32_t from : pages) {
        for (uint32_t to : pages) {
            expected += from == to ? AllBytes() : Recode(Recode(AllBytes(), from, 4), 4, to);
        }
    }
    for (const auto& result : results) {
        EXPECT_TRUE(result == expected);
    }
    // In koi8-r 0xE1 and 0xC1 are capital and small Cyrillic a, which ibm866 keeps at 0x80 and
    // 0xA0.
    EXPECT_EQ(Recode("\xE1\xC1", 13, 12), "\x80\xA0");
    EXPECT_EQ(Recode("abc\xC0", 4, 5), "abc\xC0");  // another id: identity
    EXPECT_EQ(Recode("abc\xC0", 3, 13), "abc\xC0");
    std::string text = "\xC0\xC1";
    // A length of -1 means up to the terminator, here 2 bytes. With utf-8 as the target the call
    // converts nothing and returns 0.
    EXPECT_EQ(cp_recode_8bit_inplace(text.data(), -1, 4, 13), 2);
    EXPECT_EQ(cp_recode_8bit_inplace(text.data(), -1, 13, 22), 0);
}

TEST(CodePages, Utf8ToSingleByte) {
    // Each case gives the input, the target page and the text left in the buffer, whose length
    // must also be the return value. The euro sign has a place in windows-1251, 0x88, but none in
    // ibm866, hence the question mark. Some literals are split because a following letter such as
    // b would otherwise be read as part of the hex escape.
    struct {
        std::string in;
        uint32_t id;
        std::string out;
    } cases[] = {
        {"\xD0\x81", 4, "\xA8"},
        {"\xC3\xA9", 4, "e"},
        {"\xE2\x82\xAC", 4, "\x88"},
        {"\xE2\x82\xAC", 12, "?"},
        {"a\xF0\x9F\x98\x80" "b", 4, "a?b"},  // a character beyond 16 bits no longer ends the text
        {"\xF0\x9F\x98\x80\xD0\x81", 4, "?\xA8"},
        {"ab\xF0\x80\x80\x80" "cd", 4, "ab"},  // an overlong four-byte form still stops
        {"ab\xF0\x9F\x98", 4, "ab"},           // cut short
        {"ab\xFF" "cd", 4, "ab"},
        {"ab\xD0" "cd", 4, "ab"},              // continuation missing
        {"\xD0\x90\xD0\xB1", 13, "\xE1\xC2"},  // А б in koi8-r
        {"x\xD0\x90", 3, "??"},                // no table: every character is unknown
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        const int64_t n = cp_utf8_to_8bit_inplace(text.data(), -1, c.id);
        EXPECT_EQ(std::string(text.c_str()), c.out) << c.in;
        EXPECT_EQ(n, static_cast<int64_t>(c.out.size())) << c.in;
    }
    // Bounded by the length given: bytes beyond it are never read or changed.
    std::string text = "\xD0\x81\xD0\x81";
    // The first two bytes become 0xA8. The third starts a character that the limit cuts short, so
    // it is dropped and the result is 1, with the terminator at index 1. Index 3 lies past the
    // limit and keeps its value.
    EXPECT_EQ(cp_utf8_to_8bit_inplace(text.data(), 3, 4), 1);
    EXPECT_EQ(text[1], '\0');
    EXPECT_EQ(text[3], '\x81');
    std::string ascii = "abcd";
    EXPECT_EQ(cp_utf8_to_8bit_inplace(ascii.data(), 2, 4), 2);
    EXPECT_EQ(ascii, "abcd");  // the full length is used: no terminator is written past it
    std::string empty = "x";
    // A length of 0 still puts a terminator at the start, so the buffer needs room for one byte.
    EXPECT_EQ(cp_utf8_to_8bit_inplace(empty.data(), 0, 4), 0);
    EXPECT_EQ(empty[0], '\0');
    EXPECT_EQ(cp_utf8_to_8bit_inplace(nullptr, -1, 4), 0);

    EXPECT_EQ(cp_utf8_first_char_to_8bit("\xD0\x81xyz", 4), 0xA8);
    EXPECT_EQ(cp_utf8_first_char_to_8bit("", 4), 0);
    // An empty text and an incomplete character both give 0, whereas a page without a table gives
    // a question mark.
    EXPECT_EQ(cp_utf8_first_char_to_8bit("\xD0", 4), 0);
    EXPECT_EQ(cp_utf8_first_char_to_8bit("\xD0\x81", 99), '?');
}

// Supplies a context whose only registered interface is the fake transcoder, with memory drawn
// from a counting allocator.
class CodePageLibrary : public ::testing::Test {
protected:
    CodePageLibrary() { builder_.Interface(805020000, fake_.as_registered()); }

    const dynamic_context_t* context() { return builder_.get(); }

    // Members are built in this order and destroyed in reverse: the builder takes the allocator at
    // construction, so the allocator must come first.
    vextest::CountingAllocator allocator_;
    vextest::FakeTranscoder fake_;
    vextest::ContextBuilder builder_{allocator_};
};

TEST_F(CodePageLibrary, ConvertFillsTheRequestAndTakesTheOutput) {
    {
        // The inner block destroys the string before the live blocks are counted; otherwise its
        // buffer would look like a leak.
        TEString<char> out(allocator_);
        int status = -1;
        // The given length of 4 leaves out the exclamation mark. The accented letter grows from
        // one byte to two, so 4 bytes in give 5 out.
        ASSERT_TRUE(cp_convert_string(context(), "caf\xE9!", 4, 5, &out, 22, false, &status));
        EXPECT_STREQ(out.Data(), "caf\xC3\xA9");
        EXPECT_EQ(out.Length(), 5);
        EXPECT_EQ(out.Capacity(), 13);  // the converter's buffer
        EXPECT_EQ(status, 0);
        EXPECT_EQ(fake_.last_input(), "caf\xE9");
        // A strict call sets 0x80. Further down, a lenient call with source id 0 sets 0x2, and a
        // lenient one with a known source sets nothing.
        EXPECT_EQ(fake_.last_request().flags, 0x80u);
        EXPECT_EQ(fake_.last_request().from_id, 5);
        EXPECT_EQ(fake_.last_request().to_id, 22);
        EXPECT_EQ(fake_.last_request().allocator, allocator_.get());
        EXPECT_EQ(fake_.release_calls(), 1);

        ASSERT_TRUE(cp_convert(context(), "x", -1, 0, &out, 22, true));
        EXPECT_EQ(fake_.last_request().flags, 0x2u);  // detect, lenient
        // When the converter reports no capacity, the string assumes its length plus the
        // terminator, 2 + 1 = 3.
        fake_.OmitCapacity();
        ASSERT_TRUE(cp_convert(context(), "yz", -1, 4, &out, 22, true));
        EXPECT_EQ(out.Capacity(), 3);
        EXPECT_STREQ(out.Data(), "yz");

        ASSERT_TRUE(cp_convert_string(context(), "same", -1, 4, &out, 4, false, &status));
        EXPECT_STREQ(out.Data(), "same");
        EXPECT_EQ(fake_.convert_calls(), 3);  // equal ids copy without the library
    }
    EXPECT_EQ(allocator_.live_blocks(), 0u);
}

TEST_F(CodePageLibrary, FailuresMapToEngineCodesAndFreeTheOutput) {
    // Each row pairs the library's error and status with the engine code expected. Some failures
    // give code 0, so a caller must go by the returned bool and not by the code. In the last row
    // the library reports no error, yet status 0x10 alone fails a strict conversion.
    struct {
        int32_t error;
        uint32_t status;
        bool lenient;
        int code;
    } cases[] = {{3, 1, true, 2}, {4, 1, true, 0}, {2, 0, true, 3}, {5, 2, true, 16}, {1, 1, true, 16},
                 {0, 0x10, false, 0}};
    for (const auto& c : cases) {
        TEString<char> out(allocator_, "kept", -1);
        fake_.Script({c.error, c.status, true});
        int status = -1;
        EXPECT_FALSE(cp_convert_string(context(), "abc", -1, 4, &out, 22, c.lenient, &status)) << c.error;
        EXPECT_EQ(status, c.code) << c.error;
        EXPECT_STREQ(out.Data(), "kept");
    }
    // Six failures and six releases: a result is released on failure too, while the target string
    // keeps its old text.
    EXPECT_EQ(fake_.release_calls(), 6);
    EXPECT_EQ(allocator_.live_blocks(), 0u);

    // Lenient conversions keep what ill-formed input gives.
    TEString<char> out(allocator_);
    fake_.Script({0, 0x10, true});
    EXPECT_TRUE(cp_convert(context(), "abc", -1, 4, &out, 22, true));
    EXPECT_STREQ(out.Data(), "partial");
}

TEST_F(CodePageLibrary, MissingContextOrInterface) {
    vextest::LogCapture log;
    TEString<char> out(allocator_);
    int status = 0;
    EXPECT_FALSE(cp_convert_string(nullptr, "a", -1, 4, &out, 22, true, &status));
    EXPECT_EQ(status, 1);
    // The message is matched with its number, and the two failures here carry different numbers,
    // so the log tells a null context from a context without the interface.
    EXPECT_TRUE(log.Contains("VEX_ERROR_INDICATION at anti_spam/source/lib/DIdavo/pcommon/convert:398"));
    vextest::ContextBuilder bare(allocator_);
    EXPECT_FALSE(cp_convert_string(bare.get(), "a", -1, 4, &out, 22, true, &status));
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(log.Contains("VEX_ERROR_INDICATION at anti_spam/source/lib/DIdavo/pcommon/convert:404"));

    EXPECT_EQ(CPname2i(context(), "koi8-r"), 13u);
    log.Clear();
    // 0 is the answer for an unknown name, an empty name, a null context and a missing interface
    // alike.
    EXPECT_EQ(CPname2i(context(), "x-unknown"), 0u);
    EXPECT_TRUE(log.Contains("CPname2i: unknown codepage name: x-unknown"));
    EXPECT_EQ(CPname2i(context(), ""), 0u);
    EXPECT_EQ(CPname2i(nullptr, "koi8-r"), 0u);
    EXPECT_EQ(CPname2i(bare.get(), "koi8-r"), 0u);
}

TEST_F(CodePageLibrary, ConvertInPlace) {
    vextest::LogCapture log;
    TEString<char> text(allocator_, "\xD0\x81\xD0\xB6", -1);
    // From utf-8 to a single-byte page the work is done in place without the library, as the call
    // count below shows: two characters of two bytes each become 0xA8 and 0xE6.
    EXPECT_TRUE(cp_convert_in_place(context(), &text, 22, 4));  // built-in table
    EXPECT_EQ(text.Length(), 2);
    EXPECT_STREQ(text.Data(), "\xA8\xE6");
    EXPECT_EQ(fake_.convert_calls(), 0);
    EXPECT_TRUE(cp_convert_in_place(context(), &text, 4, 22));  // through the library
    EXPECT_EQ(fake_.convert_calls(), 1);
    EXPECT_EQ(fake_.last_request().flags, 0u);  // lenient
    EXPECT_TRUE(cp_convert_in_place(context(), &text, 4, 4));
    // Source id 0 is refused here, although cp_convert accepts it as a request to detect the page.
    EXPECT_FALSE(cp_convert_in_place(context(), &text, 0, 4));
    EXPECT_TRUE(log.Contains("VEX_ERROR_INDICATION at anti_spam/source/lib/DIdavo/pcommon/convert:343"));
    TEString<char> invalid(allocator_, "\xFF\xFF", -1);
    EXPECT_FALSE(cp_convert_in_place(context(), &invalid, 22, 4));  // nothing converted
    TEString<char> emoji(allocator_, "\xF0\x9F\x98\x80!", -1);
    EXPECT_TRUE(cp_convert_in_place(context(), &emoji, 22, 4));
    EXPECT_STREQ(emoji.Data(), "?!");
    TEString<char> empty(allocator_);
    // Empty text succeeds before anything else is looked at, so even a null context and source id
    // 0 do no harm.
    EXPECT_TRUE(cp_convert_in_place(nullptr, &empty, 0, 4));
    fake_.Script({3, 1, false});
    EXPECT_FALSE(cp_convert_in_place(context(), &text, 4, 102));
    EXPECT_TRUE(log.Contains("VEX_ERROR_INDICATION at anti_spam/source/lib/DIdavo/pcommon/convert:382"));
}

TEST(CodePages, NamesAndCase) {
    // Ids without a name give an empty string, not null, and some ids have a full name but no
    // short one.
    struct {
        uint32_t id;
        const char *name, *short_name;
    } names[] = {{0, "", ""},           {1, "us-ascii", ""},          {4, "windows-1251", "win"},
                 {5, "iso-8859-1", ""}, {6, "", ""},                  {11, "x-mac-cyrillic", "mac"},
                 {12, "ibm866", "dos"}, {13, "koi8-r", "koi"},        {16, "iso-8859-5", "iso"},
                 {21, "utf-7", ""},     {22, "utf-8", "utf-8"},       {2, "iso-10646-ucs-2", ""}};
    for (const auto& n : names) {
        EXPECT_STREQ(cp_id_to_name(n.id), n.name);
        EXPECT_STREQ(cp_id_to_short_name(n.id), n.short_name);
    }
    // Parsing accepts utf8, although the short name given out for the same id is utf-8. Matching
    // is case-sensitive, so KOI gives 0.
    EXPECT_EQ(cp_short_name_to_id("utf8"), 22u);
    EXPECT_EQ(cp_short_name_to_id("koi"), 13u);
    EXPECT_EQ(cp_short_name_to_id("KOI"), 0u);
    EXPECT_EQ(cp_short_name_to_id(nullptr), 0u);

    // In windows-1251 most Russian capitals lie 0x20 below their small letters, 0xC0 to 0xDF
    // against 0xE0 to 0xFF. The letter yo stands apart at 0xA8 and 0xB8 and needs its own rule.
    // 0x80 is a letter of another Cyrillic alphabet and is left alone.
    char text[] = "Ab\xC0\xE0\xA8\xB8\xFF\x80";
    EXPECT_STREQ(cp1251_to_lower(text), "ab\xE0\xE0\xB8\xB8\xFF\x80");
    char upper[] = "Ab\xC0\xE0\xA8\xB8\xFF\x80";
    EXPECT_STREQ(cp1251_to_upper(upper), "AB\xC0\xC0\xA8\xA8\xDF\x80");
    EXPECT_EQ(cp1251_char_to_upper(0xB8), 0xA8);
    EXPECT_TRUE(cp1251_is_upper(0xA8));
    EXPECT_TRUE(cp1251_is_upper('Q'));
    EXPECT_FALSE(cp1251_is_upper(0xE0));
    EXPECT_TRUE(cp1251_is_cyrillic_letter(0xB8));
    // 0xBF is the Ukrainian yi, which this check does not count as a letter.
    EXPECT_FALSE(cp1251_is_cyrillic_letter(0xBF));
    char yo[] = "\xB8\xA8x";
    EXPECT_STREQ(cp1251_yo_to_ye(yo), "\xE5\xC5x");
}

}  // namespace
