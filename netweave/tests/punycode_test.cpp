// The punycode coder against RFC 3492's samples and Python's codec, and the two host-name
// conversions.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "idna.h"
#include "punycode.h"

namespace netweave {
namespace {

std::vector<punycode_uint> Points(const std::u32string& text) { return {text.begin(), text.end()}; }

// Points and flags run in parallel, one flag per code point, and both are empty unless the status
// is success.
struct Decoded {
    punycode_status status;
    std::vector<punycode_uint> points;
    std::vector<unsigned char> flags;
};

Decoded Decode(const std::string& code, punycode_uint capacity = 1024) {
    Decoded d;
    d.points.resize(capacity);
    d.flags.resize(capacity);
    // The length works in both directions: it goes in as the room available and comes out as the
    // number of code points written.
    punycode_uint length = capacity;
    d.status = punycode_decode(static_cast<punycode_uint>(code.size()), code.data(), &length, d.points.data(),
                               d.flags.data());
    // After a failure the contents are dropped, so a test cannot mistake partial output for a
    // result.
    d.points.resize(d.status == punycode_success ? length : 0);
    d.flags.resize(d.points.size());
    return d;
}

// Checks the status itself against the expected one and returns an empty string when a failure was
// expected. Null flags leave out the case information.
std::string Encode(const std::vector<punycode_uint>& points, const unsigned char* flags = nullptr,
                   punycode_uint capacity = 1024, punycode_status expected = punycode_success) {
    std::string out(capacity, '\0');
    punycode_uint length = capacity;
    EXPECT_EQ(punycode_encode(static_cast<punycode_uint>(points.size()), points.data(), flags, &length, out.data()),
              expected);
    out.resize(expected == punycode_success ? length : 0);
    return out;
}

// RFC 3492 section 7.1. The upper-case digit of (I) comes from a case flag, which the decoder
// gives back and the encoder honours.
TEST(Punycode, RfcSamplesEncodeAndDecodeExactly) {
    // A code is the ASCII characters in their order, a hyphen if there were some, and then the
    // digits for the rest. Sample S is pure ASCII, so its code is the text with one more hyphen;
    // sample A has no ASCII, so no hyphen appears.
    const struct {
        const char* name;
        std::u32string text;
        std::string code;
    } samples[] = {
        {"A", U"ليهمابتكلموشعربي؟", "egbpdaj6bu4bxfgehfvwxn"},
        {"B", U"他们为什么不说中文", "ihqwcrb4cv8a8dqg056pqjye"},
        {"C", U"他們爲什麽不說中文", "ihqwctvzc91f659drss3x8bo0yb"},
        {"D", U"Pročprostěnemluvíčesky", "Proprostnemluvesky-uyb24dma41a"},
        {"E", U"למההםפשוטלאמדבריםעברית", "4dbcagdahymbxekheh6e0a7fei0b"},
        {"F", U"यहलोगहिन्दीक्योंनहींबोलसकतेहैं", "i1baa7eci9glrd9b2ae1bj0hfcgg6iyaf8o0a1dig0cd"},
        {"G", U"なぜみんな日本語を話してくれないのか", "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa"},
        {"H", U"세계의모든사람들이한국어를이해한다면얼마나좋을까",
         "989aomsvi5e83db1d2a355cv1e0vak1dwrv93d5xbh15a0dt30a5jpsd879ccm6fea98c"},
        {"I", U"почемужеонинеговорятпорусски", "b1abfaaepdrnnbgefbaDotcwatmq2g4l"},
        {"J", U"PorquénopuedensimplementehablarenEspañol", "PorqunopuedensimplementehablarenEspaol-fmd56a"},
        {"K", U"TạisaohọkhôngthểchỉnóitiếngViệt", "TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g"},
        {"L", U"3年B組金八先生", "3B-ww4c5e180e575a65lsy2b"},
        {"M", U"安室奈美恵-with-SUPER-MONKEYS", "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"},
        {"N", U"Hello-Another-Way-それぞれの場所", "Hello-Another-Way--fc4qua05auwb3674vfr0b"},
        {"O", U"ひとつ屋根の下2", "2-u9tlzr9756bt3uc0v"},
        {"P", U"MajiでKoiする5秒前", "MajiKoi5-783gue6qz075azm5e"},
        {"Q", U"パフィーdeルンバ", "de-jg4avhby1noc0d"},
        {"R", U"そのスピードで", "d9juau41awczczp"},
        {"S", U"-> $1.00 <-", "-> $1.00 <--"},
    };
    for (const auto& sample : samples) {
        const Decoded decoded = Decode(sample.code);
        ASSERT_EQ(decoded.status, punycode_success) << sample.name;
        EXPECT_EQ(decoded.points, Points(sample.text)) << sample.name;
        // Encoding starts from the decoded points and flags, so this closes the round trip,
        // including the capital letter in sample I.
        EXPECT_EQ(Encode(decoded.points, decoded.flags.data()), sample.code) << sample.name;
    }
}

TEST(Punycode, AgreesWithPythonsCodecOnRandomLabels) {
    std::ifstream in(VEX_TEST_BINARY_DIR "/punycode_labels.txt");
    ASSERT_TRUE(in) << "punycode_labels.txt was not written";
    size_t count = 0;
    for (std::string line; std::getline(in, line); ++count) {
        // A line holds the code points in hex, separated by spaces, then a tab and the expected
        // code.
        const size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos);
        std::istringstream hex(line.substr(0, tab));
        std::vector<punycode_uint> points;
        // Extraction fails at the end of the text, which ends the loop.
        for (punycode_uint p; hex >> std::hex >> p;) points.push_back(p);
        const std::string code = line.substr(tab + 1);
        EXPECT_EQ(Encode(points), code) << line;
        EXPECT_EQ(Decode(code).points, points) << line;
    }
    // Without this count an empty or shortened file would pass, since the loop would simply
    // compare less.
    EXPECT_EQ(count, 1000u);
}

TEST(Punycode, RefusesWhatDoesNotFitOrIsNoCode) {
    const std::vector<punycode_uint> buecher = Points(U"bücher");
    // The code has 9 characters: five basic ones, the hyphen and three digits. Room for exactly 9
    // is enough and 8 is not.
    EXPECT_EQ(Encode(buecher, nullptr, 9), "bcher-kva");
    Encode(buecher, nullptr, 8, punycode_big_output);
    Encode(buecher, nullptr, 1, punycode_big_output);  // no room for a basic code point and more
    // The decoded name has 6 code points. With room for 5 the basic letters fit and the inserted
    // one does not; with 4 even the five basic letters are too many.
    EXPECT_EQ(Decode("bcher-kva", 5).status, punycode_big_output);
    EXPECT_EQ(Decode("bcher-kva", 4).status, punycode_big_output);  // the basic part alone is too long
    // A byte outside ASCII in the basic part and a character that is no digit after the hyphen are
    // both bad input, not overflow.
    EXPECT_EQ(Decode("b\xc3-kva").status, punycode_bad_input);
    EXPECT_EQ(Decode("bcher-k!a").status, punycode_bad_input);
    EXPECT_EQ(Decode("bcher-k").status, punycode_bad_input);  // ends inside an integer
    // Every 9 is a valid digit that says the number goes on, and the weights grow from digit to
    // digit until the sum no longer fits the integer type.
    EXPECT_EQ(Decode("99999999999").status, punycode_overflow);
    // Code points are encoded in rising order, so the step from 0x10FFFF up to 0xFFFFFFFF comes
    // last. Multiplied by the number of positions it exceeds the integer range.
    EXPECT_EQ(Encode({0x10FFFF, 0x80, 0xFFFFFFFF}, nullptr, 1024, punycode_overflow), "");
}

std::wstring W(const std::u32string& text) { return {text.begin(), text.end()}; }

TEST(Idna, ConvertsLabelByLabelWithoutNameprep) {
    const std::wstring u200(200, L'ü');
    const std::wstring ascii256(256, L'a');
    const struct {
        // Case is kept, since nothing is folded: the capital Ü is another code point than ü and
        // gives 2pa in place of kva. Empty labels pass through, and 256 characters is the longest
        // name accepted.
        std::wstring unicode;
        std::wstring ascii;
    } both_ways[] = {
        {L"bücher.xy", L"xn--bcher-kva.xy"},
        {L"BÜCHER.xy", L"xn--BCHER-2pa.xy"},
        {L".a..b.", L".a..b."},
        {L"a.bücher.xy", L"a.xn--bcher-kva.xy"},
        {ascii256, ascii256},
    };
    for (const auto& row : both_ways) {
        // The old text must be replaced and not appended to, in both directions.
        std::wstring out = L"old";
        EXPECT_EQ(IdnaToAscii(row.unicode, out), 0);
        EXPECT_EQ(out, row.ascii);
        EXPECT_EQ(IdnaToUnicode(row.ascii, out), 0);
        EXPECT_EQ(out, row.unicode);
    }
    std::wstring out;
    // On the way to ASCII these three separators count as dots and are written as a plain full
    // stop, so both labels are converted apart.
    for (const wchar_t separator : {L'\x3002', L'\xFF0E', L'\xFF61'}) {
        EXPECT_EQ(IdnaToAscii(std::wstring(L"bücher") + separator + L"xy", out), 0);
        EXPECT_EQ(out, L"xn--bcher-kva.xy");
    }
    EXPECT_EQ(IdnaToUnicode(std::wstring(L"a\x3002xn--bcher-kva"), out), 0);
    EXPECT_EQ(out, std::wstring(L"a\x3002xn--bcher-kva"));  // only the full stop separates here
    // The label is far longer than the 63 characters DNS allows, and the conversion still takes
    // it; the limit tested here is the length of the name.
    EXPECT_EQ(IdnaToAscii(u200 + L".xy", out), 0);
    std::wstring back;
    EXPECT_EQ(IdnaToUnicode(out, back), 0);
    EXPECT_EQ(back, u200 + L".xy");
    // Prefix and digits are read without regard to case. The basic letters keep their capitals,
    // while the decoded ü comes out in lower case.
    EXPECT_EQ(IdnaToUnicode(L"XN--BCHER-KVA.xy", out), 0);
    EXPECT_EQ(out, L"BüCHER.xy");
    // A prefix with nothing behind it is copied unchanged and is no error.
    EXPECT_EQ(IdnaToUnicode(L"xn--.xy", out), 0);
    EXPECT_EQ(out, L"xn--.xy");
}

TEST(Idna, FailuresGiveTheirCodes) {
    std::wstring out;
    // One character above the 256 accepted in the test before, in both directions.
    EXPECT_EQ(IdnaToAscii(std::wstring(257, L'a'), out), oxa::result::OutOfSpace);
    EXPECT_EQ(IdnaToUnicode(std::wstring(257, L'a'), out), oxa::result::OutOfSpace);
    // The input length is within the limit, but each ü takes at least one digit, so with the four
    // characters of the prefix the code needs 260 or more. This failure has another result code
    // than a name that is too long from the start.
    EXPECT_EQ(IdnaToAscii(std::wstring(256, L'ü'), out), oxa::result::UnspecifiedError);
    // Neither an exclamation mark nor, below, a non-ASCII letter is a punycode digit, so a label
    // that carries the prefix fails instead of being copied as it is.
    EXPECT_EQ(IdnaToUnicode(L"xn--!!", out), oxa::result::UnspecifiedError);
    EXPECT_EQ(IdnaToUnicode(L"xn--bcher-kvü", out), oxa::result::UnspecifiedError);
}

}  // namespace
}  // namespace netweave
