/*
 * Runs the Base64, quoted-printable, Q-encoding and uuencode decoders on short literal inputs and
 * on fixture files, then decodes whole header values that contain encoded words. The byte decoders
 * return the number of bytes they wrote, so the tests cut their buffers to that count before
 * comparing. Base64 can carry unfinished bits from one call to the next in a state object. Header
 * values go through one function that copies text, words and warning count out of the store before
 * the store is destroyed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "decoded_value_store.h"
#include "encoded_word_decoder.h"
#include "mime_decoders.h"
#include "mime_issue_list.h"
#include "testing/engine/counting_allocator.h"
#include "testing/paths.h"
#include "testing/temp_dir.h"

namespace {

// The output starts four bytes longer than the input and is then shrunk to the returned count, so
// a full buffer never ends the decoding here. With a null state each call stands alone; calls that
// share a state read as one stream.
std::string B64(const std::string& in, Base64State* state = nullptr) {
    std::string out(in.size() + 4, '\0');
    out.resize(Base64DecodeStream(out.data(), out.size(), in.data(), in.size(), state, nullptr));
    return out;
}

TEST(Base64, Rfc4648VectorsSplitAtEveryPositionWithOneState) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"}, {"Zm9vYmE=", "fooba"}, {"Zm9vYmFy", "foobar"}};
    for (const auto& [encoded, plain] : vectors) {
        const std::string e = encoded;
        // The range includes 0 and the full length, so either piece may be empty. A cut inside a
        // group leaves bits in the state: "Zm9v" cut at 2 gives "f" with four bits left, and "9v"
        // completes them to "oo".
        for (size_t cut = 0; cut <= e.size(); ++cut) {
            Base64State state{0, 0};
            std::string got = B64(e.substr(0, cut), &state);
            got += B64(e.substr(cut), &state);
            EXPECT_EQ(got, plain) << encoded << " cut at " << cut;
        }
        char buffer[16];
        // The string is built from the returned length, so the encoder need not terminate the
        // buffer. The longest encoded vector has 8 characters.
        EXPECT_EQ(std::string(buffer, Base64Encode(plain, std::strlen(plain), buffer)), e);
        EXPECT_EQ(Base64EncodedLength(std::strlen(plain)), e.size());
    }
}

TEST(Base64, SkipsJunkStopsAtPaddingAndAtAFullOutput) {
    Base64State state{0, 0};
    // "QU" carries 12 bits: eight make "A" and four wait in the state. "JD" adds 12 more, and the
    // 16 bits make "BC".
    EXPECT_EQ(B64("QU", &state), "A");
    EXPECT_EQ(B64("JD", &state), "BC");
    // Padding ends the decoding, so the "QUJD" behind it is ignored. Without padding, "QUI" still
    // gives two bytes and its two spare bits are dropped.
    EXPECT_EQ(B64("QUI=QUJD"), "AB");
    EXPECT_EQ(B64("QUI"), "AB");
    EXPECT_EQ(B64("QU\r\nJ D\xC3\xA9!"), "ABC");

    // A full output stops at the byte that would need room; the bits wait in the state.
    char out[2];
    size_t stop = 0;
    state = {0, 0};
    // Q, U and J bring 18 bits, which fill both bytes and leave two bits over. D, at index 3,
    // would complete a third byte, so it is not consumed and must be passed again with the same
    // state.
    EXPECT_EQ(Base64DecodeStream(out, 2, "QUJD", 4, &state, &stop), 2u);
    EXPECT_EQ(stop, 3u);
    char rest[4];
    EXPECT_EQ(Base64DecodeStream(rest, 4, "D", 1, &state, nullptr), 1u);
    EXPECT_EQ(rest[0], 'C');

    // In place.
    std::string buffer = "Zm9vYmFy";
    // Four symbols become three bytes, so the write position stays behind the read position and
    // one buffer can serve as both.
    EXPECT_EQ(Base64DecodeStream(buffer.data(), buffer.size(), buffer.data(), buffer.size(), nullptr, nullptr), 6u);
    EXPECT_EQ(buffer.substr(0, 6), "foobar");
}

TEST(QuotedPrintable, SoftBreaksEscapesAndLeftovers) {
    // The two expected columns differ only for the underscore, which Q encoding turns into a
    // blank; an escaped =5F stays an underscore in both. An escape with bad digits is kept as it
    // stands, while one cut off by the end of the input is dropped.
    struct Case {
        const char* in;
        const char* qp;
        const char* q;
    } cases[] = {
        {"a=3Db", "a=b", "a=b"},
        {"a=\r\nb", "ab", "ab"},
        {"a=\nb", "ab", "ab"},
        {"a=ZZ", "a=ZZ", "a=ZZ"},
        {"a=3Z", "a=3Z", "a=3Z"},
        {"a=\rb", "a=\rb", "a=\rb"},
        {"a=4", "a", "a"},
        {"a=", "a", "a"},
        {"a=\r", "a", "a"},
        {"a_b=5Fc", "a_b_c", "a b_c"},
        {"x=e9 \r\n", "x\xE9 \r\n", "x\xE9 \r\n"},
    };
    for (const Case& c : cases) {
        std::string in = c.in;
        std::string out(in.size(), '\0');
        out.resize(QuotedPrintableDecode(out.data(), out.size(), in.data(), in.size(), nullptr));
        EXPECT_EQ(out, c.qp) << c.in;
        out.assign(in.size(), '\0');
        out.resize(QEncodingDecode(out.data(), out.size(), in.data(), in.size(), nullptr));
        EXPECT_EQ(out, c.q) << c.in;
    }
    size_t stop;
    char out[8];
    // The stop position is the index of the "=" that begins the unfinished escape, not the end of
    // the input, so a caller can keep "=4" and pass it again with the bytes that follow.
    EXPECT_EQ(QuotedPrintableDecode(out, sizeof out, "ab=4", 4, &stop), 2u);
    EXPECT_EQ(stop, 2u);
}

// Takes two digits at a time; a single digit left at the end is ignored, and an empty string gives
// an empty result. std::stoi throws on a pair that does not start with a hex digit.
std::string Unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

TEST(BodyDecoders, DecodeWhatPythonsCodecsWrote) {
    std::ifstream file(vextest::FixturePath("codecs.txt"));
    int cases = 0;
    // Each line has a name, the encoded bytes and the decoded bytes, separated by tabs, with both
    // byte columns in hex. An empty last column leaves the expected value empty.
    for (std::string line; std::getline(file, line); ++cases) {
        std::istringstream cols(line);
        std::string name, encoded, decoded;
        std::getline(cols, name, '\t');
        std::getline(cols, encoded, '\t');
        std::getline(cols, decoded, '\t');
        std::string in = Unhex(encoded);
        std::string out(in.size(), '\0');
        size_t n;
        // rfind with position 0 tests for a prefix. A name with neither prefix goes to the Q
        // decoder, so a misspelt name in the fixture would pick the wrong decoder instead of being
        // reported.
        if (name.rfind("base64", 0) == 0) n = Base64DecodeStream(out.data(), out.size(), in.data(), in.size(), nullptr, nullptr);
        else if (name.rfind("quopri", 0) == 0) n = QuotedPrintableDecode(out.data(), out.size(), in.data(), in.size(), nullptr);
        else n = QEncodingDecode(out.data(), out.size(), in.data(), in.size(), nullptr);
        EXPECT_EQ(out.substr(0, n), Unhex(decoded)) << name;
        // In place as well, as bodies are decoded.
        n = name.rfind("base64", 0) == 0 ? Base64DecodeStream(in.data(), in.size(), in.data(), in.size(), nullptr, nullptr)
                                          : name.rfind("quopri", 0) == 0 ? QuotedPrintableDecode(in.data(), in.size(), in.data(), in.size(), nullptr)
                                                                          : QEncodingDecode(in.data(), in.size(), in.data(), in.size(), nullptr);
        EXPECT_EQ(in.substr(0, n), Unhex(decoded)) << name << " in place";
    }
    // A fixture that is missing or cut short would run the loop too few times without failing any
    // comparison; the count catches that.
    EXPECT_EQ(cases, 18);
}

TEST(Uuencode, DecodesTheOutputOfUuencode) {
    const std::string encoded = vextest::ReadFile(vextest::FixturePath("uu_sample.uu"));
    const std::string expected = vextest::ReadFile(vextest::FixturePath("uu_sample.bin"));
    std::string out(encoded.size(), '\0');
    const char* end = nullptr;
    char name[64];
    const size_t n = DecodeUuencodedBody(out.data(), out.size(), encoded.data(), encoded.size(), &end, name, sizeof name);
    ASSERT_EQ(n, expected.size());
    EXPECT_EQ(out.substr(0, n), expected);
    // The end pointer stands just behind the line that closes the body, which here is the end of
    // the file.
    EXPECT_EQ(end, encoded.data() + encoded.size());
    EXPECT_STREQ(name, "sample.bin");

    // In place, with CR LF lines and text after the end line.
    std::string crlf;
    for (char c : encoded) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    crlf += "trailer";
    // The null name with size 0 says that the file name is not wanted.
    EXPECT_EQ(DecodeUuencodedBody(crlf.data(), crlf.size(), crlf.data(), crlf.size(), &end, nullptr, 0), expected.size());
    EXPECT_EQ(crlf.substr(0, expected.size()), expected);
    // The text behind the end line survives decoding in place because the output is shorter than
    // the encoded input and does not reach it.
    EXPECT_STREQ(end, "trailer");
}

TEST(Uuencode, MalformedBodiesGiveNothing) {
    const std::string good = vextest::ReadFile(vextest::FixturePath("uu_sample.uu"));
    // Cuts off the last six characters, the zero-length line and the end line, so the fixture must
    // finish with exactly these.
    const std::string without_end = good.substr(0, good.size() - std::string("`\nend\n").size());
    std::string broken = good;
    broken[200] = '\x7f';  // a byte outside the symbol range
    std::string short_line = good;
    // The count symbol is its value plus 32, so "M" (77) announces 45 bytes, which need 60
    // symbols; the inserted line has two.
    short_line.insert(good.find('\n') + 1, "M!!\n");  // fewer groups than the count says
    // The fourth entry is well formed but holds no data, so its result is 0 like that of a
    // failure: the return value alone does not tell the two apart. The last two fail on a
    // two-digit mode and on a capital B.
    const std::string cases[] = {without_end, broken, short_line, "begin 644 x\n`\nend\n",
                                 "begin 64 name\n#86)C\n`\nend\n", "Begin 644 name\n#86)C\n`\nend\n"};
    for (const std::string& in : cases) {
        std::string out(in.size() + 8, '\0');
        const char* end = reinterpret_cast<const char*>(1);
        EXPECT_EQ(DecodeUuencodedBody(out.data(), out.size(), in.data(), in.size(), &end, nullptr, 0), 0u);
    }
    // The output must hold three more bytes plus one; a short output fails instead of truncating.
    const std::string abc = "begin 644 name\n#86)C\n`\nend\n";
    char out[4];
    EXPECT_EQ(DecodeUuencodedBody(out, 4, abc.data(), abc.size(), nullptr, nullptr, 0), 3u);
    EXPECT_EQ(std::string(out, 3), "abc");
    EXPECT_EQ(DecodeUuencodedBody(out, 3, abc.data(), abc.size(), nullptr, nullptr, 0), 0u);
    // A name that does not fit the buffer is not copied.
    char name[4] = "old";
    // "name" needs five bytes with its terminator and the buffer has four. The body is still
    // decoded and the old content stays.
    EXPECT_EQ(DecodeUuencodedBody(out, 4, abc.data(), abc.size(), nullptr, name, 4), 3u);
    EXPECT_STREQ(name, "old");
}

// Offset and length count bytes in the decoded text, not in the raw value.
struct Word {
    int offset;
    int length;
    std::string charset;
};

// The result is 0 when the value had no complete word, otherwise the store index plus one. Text
// and words stay empty when the result is 0.
struct Decoded {
    int result;
    std::string text;
    std::vector<Word> words;
    int warnings;
};

// Copies all it reads, because the store and its allocator are gone on return. The allocator is
// declared first so that it is destroyed after the list and the store that use it.
Decoded DecodeValue(const std::string& value) {
    vextest::CountingAllocator alloc;
    MimeIssueList issues(alloc);
    DecodedValueStore store(alloc);
    // Occupies index 0, so that a decoded value lands at index 1 and comes back as 2. Without it,
    // a decoder that returned a constant 1 would go unnoticed.
    store.Add("earlier", 7, nullptr, true);
    EncodedWordDecoder decoder(issues);
    Decoded d;
    d.result = decoder.Decode(store, value.c_str());
    d.warnings = issues.Count('W');
    const char* text;
    int32_t length;
    const int32_t* words;
    if (d.result > 0 && store.Get(d.result - 1, &text, &length, &words)) {
        d.text.assign(text, length);
        DecWordsIterator it;
        it.Attach(words);
        int32_t wlen;
        const char* cs;
        for (int off = it.First(&wlen, &cs); off >= 0; off = it.Next(&wlen, &cs)) d.words.push_back({off, wlen, cs});
    }
    return d;
}

TEST(EncodedWords, Rfc2047Examples) {
    // Blanks between two adjacent words vanish, while blanks next to plain text stay. A word with
    // an unknown encoding letter gives its text unchanged. A blank in the charset disqualifies a
    // word but not the next one, and a second "=?" inside an unfinished word starts afresh,
    // leaving the first part as plain text.
    const std::pair<const char*, const char*> cases[] = {
        {"(=?ISO-8859-1?Q?a?=)", "(a)"},
        {"(=?ISO-8859-1?Q?a?= b)", "(a b)"},
        {"(=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=)", "(ab)"},
        {"(=?ISO-8859-1?Q?a?=  =?ISO-8859-1?Q?b?=)", "(ab)"},
        {"(=?ISO-8859-1?Q?a?=\r\n    =?ISO-8859-1?Q?b?=)", "(ab)"},
        {"(=?ISO-8859-1?Q?a_b?=)", "(a b)"},
        {"(=?ISO-8859-1?Q?a?= =?ISO-8859-2?Q?_b?=)", "(a b)"},
        {"=?a?Q?b?=\tc", "b c"},
        {"Re: =?a?Q?b?=", "Re: b"},
        {"=?cs?Q?abc?x=", "abc"},
        {"=?cs?X?raw=20?=", "raw=20"},
        {"=?cs?B?QUI=?=", "AB"},
        {"a =?c s?Q?x?= =?u?q?y?=", "a =?c s?Q?x?= y"},
        {"=?a?Q?x=?b?Q?y?=", "=?a?Q?xy"},
    };
    for (const auto& [value, text] : cases) {
        const Decoded d = DecodeValue(value);
        EXPECT_EQ(d.result, 2) << value;
        EXPECT_EQ(d.text, text) << value;
    }
}

TEST(EncodedWords, WordsCarryOffsetsAndCharsets) {
    // In "x bABC y" the first word stands at 2. The blank between the words is gone, so the second
    // begins right behind it at 3.
    const Decoded d = DecodeValue("x =?a?Q?b?= =?c?B?QUJD?= y");
    EXPECT_EQ(d.text, "x bABC y");
    ASSERT_EQ(d.words.size(), 2u);
    EXPECT_EQ(d.words[0].offset, 2);
    EXPECT_EQ(d.words[0].length, 1);
    EXPECT_EQ(d.words[0].charset, "a");
    EXPECT_EQ(d.words[1].offset, 3);
    EXPECT_EQ(d.words[1].length, 3);
    EXPECT_EQ(d.words[1].charset, "c");
}

TEST(EncodedWords, ValuesWithoutACompleteWordGetNoBlock) {
    // In the fourth value a blank separates the "?" from the "=", and in the last one a blank
    // stands in the charset; neither counts as a word.
    for (const char* value : {"plain text", "=?", "=?cs?Q?abc", "=?cs?Q?abc? =", "=?c s?Q?a?="})
        EXPECT_EQ(DecodeValue(value).result, 0) << value;
}

TEST(EncodedWords, OverlongPartsAreCutWithWarnings) {
    Decoded d = DecodeValue("=?" + std::string(300, 'c') + "?Q?x?=");
    // There is one warning for each character dropped: 300 - 255 = 45 for the charset, and 1000 -
    // 974 = 26 for the text below.
    EXPECT_EQ(d.warnings, 45);
    ASSERT_EQ(d.words.size(), 1u);
    EXPECT_EQ(d.words[0].charset, std::string(255, 'c'));
    d = DecodeValue("=?cs?Q?" + std::string(1000, 't') + "?=");
    EXPECT_EQ(d.warnings, 26);
    EXPECT_EQ(d.text, std::string(974, 't'));
    d = DecodeValue("=?cs?" + std::string(256, 'q') + "?t?=");
    EXPECT_EQ(d.warnings, 1);
    EXPECT_EQ(d.text, "t");
}

}  // namespace
