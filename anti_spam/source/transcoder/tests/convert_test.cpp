/*
 * Runs the converter through transcode_request_t: a test lets ConverterInit set the defaults,
 * fills in the fields it needs, calls Convert and reads error, status and output back from the
 * same struct. Results are compared with glibc's iconv, with fixed byte strings and with fixture
 * texts. The cases cover output that is fixed, grown by the allocator or laid over the input, as
 * well as offset maps and detection of Russian code pages. The trigram table behind that detection
 * is checked directly, and a last test converts on several threads while contexts are created and
 * destroyed.
 */
#include <iconv.h>
#include <string.h>

#include <optional>
#include <atomic>
#include <thread>

#include "transcode_fixture.h"
#include "trigram_table.h"

namespace transcode_test {
namespace {

// The whole text through glibc's iconv, or nothing when it refuses any of it.
std::optional<std::string> Iconv(const std::string& text, const char* from, const char* to) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    // There is no retry when the buffer fills up, so it is sized generously: a two-byte letter
    // gets 2 * 8 + 16 = 32 bytes, enough for escape sequences or a byte order mark around it.
    std::string out(text.size() * 8 + 16, '\0');
    char* in = const_cast<char*>(text.data());
    size_t in_left = text.size();
    char* target = out.data();
    size_t out_left = out.size();
    const size_t done = iconv(cd, &in, &in_left, &target, &out_left);
    // A null input makes iconv write what returns the output to its initial shift state. Without
    // it, ISO-2022 text would lack its closing sequence.
    const size_t flushed = iconv(cd, nullptr, nullptr, &target, &out_left);
    // Closing before the results are examined keeps the descriptor from leaking on the failure
    // return.
    iconv_close(cd);
    if (done == static_cast<size_t>(-1) || flushed == static_cast<size_t>(-1)) return std::nullopt;
    // out_left has been lowered by both calls, so the difference is the total number of bytes
    // written.
    out.resize(out.size() - out_left);
    return out;
}

// ICU's converter of "gb_2312-80" writes the two-byte codes without their high bits, as they
// stand inside ISO-2022 text; glibc knows them only as EUC-CN.
std::string SevenBit(std::string text) {
    // The EUC-CN bytes D6 D0, for example, become 56 50; ASCII bytes do not change.
    for (char& c : text) c = static_cast<char>(c & 0x7F);
    return text;
}

// Run leaves the outcome of the latest conversion in the members, so a test must look at them
// before its next Run. A request that Convert rejects at once does not touch written_, which then
// keeps its earlier value.
class ConvertTest : public TranscodeTest {
protected:
    // Converts with a growing output from the test allocator.
    std::string Run(const std::string& input, int from, int to, uint32_t flags = 0, const char* substitution = nullptr) {
        transcode_request_t request;
        // This has to come before the assignments, because it sets the fields that Run leaves
        // alone, such as output.
        iface_->ConverterInit(&request);
        request.flags = flags;
        request.input = input.data();
        request.input_length = input.size();
        request.allocator = allocator_.get();
        request.from_id = from;
        request.to_id = to;
        request.substitution = substitution;
        request.written_out = &written_;
        iface_->Convert(&request);
        error_ = request.error;
        status_ = request.status;
        // Convert stores the source code page it settled on in from_id, so after detection this is
        // the detected id and not the 0 that was passed in.
        used_id_ = request.from_id;
        // The length comes from written_ and not from a terminator, because UTF-16 and UTF-32
        // output contains zero bytes. The copy is made before the output goes back to its
        // allocator.
        std::string result = request.output != nullptr ? std::string(request.output, written_) : std::string();
        VEXFree(allocator_.get(), request.output);
        return result;
    }

    size_t written_ = 0;
    int32_t error_ = 0;
    uint32_t status_ = 0;
    int32_t used_id_ = 0;
};

TEST_F(ConvertTest, NamesAndIds) {
    struct Case {
        const char* name;
        int id;
    };
    // Spelling matters: "iso-8859-2" is 15 but "iso8859-2" is 3. An id of 0 means the name is not
    // known, and a known name with extra characters behind it must give 0 too, not match by its
    // prefix.
    const Case cases[] = {{"KOI8-R", 13},        {"iso-8859-1", 5},  {"iso-8859-2", 15},          {"iso8859-2", 3},
                          {"iso-8859-9", 20},    {"iso8859-9", 26},  {"windows-1252", 29},        {"CP1251", 4},
                          {"utf-16", 0},         {"", 0},            {"ks_c_5601-1987", 111},     {"866", 12},
                          {"iso_8859-15:1998", 28}, {"iso_8859-5:1988x", 0}, {"csisolatincyrillic", 16},
                          {"csisolatincyrillicx", 0}};  // 19 bytes whose first 18 are a known name
    for (const Case& c : cases) EXPECT_EQ(iface_->CodepageId(c.name), c.id) << c.name;
    EXPECT_EQ(iface_->CodepageId(nullptr), 0);
    EXPECT_STREQ(iface_->CodepageName(112), "windows-874");
    EXPECT_STREQ(iface_->CodepageName(2), "unicodefffe");
    // Ids have gaps: 6 lies inside the range without a name, while 113 and -1 lie outside it.
    EXPECT_EQ(iface_->CodepageName(6), nullptr);
    EXPECT_EQ(iface_->CodepageName(113), nullptr);
    EXPECT_EQ(iface_->CodepageName(-1), nullptr);
}

// glibc's name for each id; both converters must agree on letters of that code page.
TEST_F(ConvertTest, AgreesWithIconvForEveryCodepage) {
    struct Case {
        int id;
        const char* glibc;
    };
    // Different ids may share a glibc name, such as 3 and 15, because they are separate names on
    // this side. Ids 24 and 32 are both compared with EUC-CN, but 32 only after SevenBit.
    const Case cases[] = {{1, "ASCII"},        {3, "ISO-8859-2"},    {4, "CP1251"},       {5, "CP1252"},
                          {11, "MACCYRILLIC"}, {12, "IBM866"},       {13, "KOI8-R"},      {14, "KOI8-U"},
                          {15, "ISO-8859-2"},  {16, "ISO-8859-5"},   {17, "ISO-8859-6"},  {18, "ISO-8859-7"},
                          {19, "ISO-8859-8"},  {20, "ISO-8859-9"},   {21, "UTF-7"},       {22, "UTF-8"},
                          {23, "GBK"},         {24, "EUC-CN"},       {25, "ISO-2022-JP"}, {26, "ISO-8859-9"},
                          {27, "ISO-8859-13"}, {28, "ISO-8859-15"},  {29, "CP1252"},      {30, "CP1255"},
                          {31, "CP1256"},      {32, "EUC-CN"},       {33, "BIG5"},        {34, "CP1250"},
                          {35, "CP1253"},      {36, "CP1254"},       {37, "CP1257"},      {38, "CP932"},
                          {39, "CP936"},       {40, "CP949"},        {41, "BIG5"},        {101, "UTF-16BE"},
                          {102, "UTF-16LE"},   {103, "UTF-32BE"},    {104, "UTF-32LE"},   {105, "SHIFT_JIS"},
                          {107, "ISO-2022-CN"}, {108, "ISO-2022-KR"}, {109, "GB18030"},   {110, "EUC-JP"},
                          {111, "EUC-KR"},     {112, "CP874"}};
    // Letters from many scripts, so that each code page finds some it can hold; the others drop
    // out in the loop below.
    const char* const sample[] = {"A", "b", "z", "Ж", "я", "Ё", "Ω", "λ", "א", "ש", "ب", "ك", "ก", "ข", "日",
                                  "本", "中", "한", "국", "Ä", "ö", "Ł", "ą", "Š", "ř", "Ğ", "ş", "€", "ā", "ķ"};
    int opened = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        if (iface_->CodepageName(c.id) == nullptr) continue;
        // Only the error left behind by this run matters; it shows whether the converter could be
        // opened at all.
        std::string probe = Run("A", 22, c.id);
        if (error_ == TRANSCODE_ERROR_NO_CONVERTER) continue;  // ICU has no converter of that name
        ++opened;
        std::string text;
        for (const char* ch : sample) {
            auto theirs = Iconv(ch, "UTF-8", c.glibc);
            if (!theirs) continue;
            if (c.id == 32) *theirs = SevenBit(*theirs);
            const std::string ours = Run(ch, 22, c.id);
            // A letter is kept only if both converters give the same bytes and ours reports
            // neither an error nor a replaced character.
            if (error_ == 0 && status_ == 0 && ours == *theirs) text += ch;
        }
        // With too few common letters the way back would prove little. A failure here ends the
        // whole test, not just this row.
        ASSERT_GE(text.size(), 3u);
        // The text is encoded again as a whole instead of joining the single results, since
        // stateful encodings would wrap each letter in its own escape sequences.
        auto encoded = Iconv(text, "UTF-8", c.glibc);
        ASSERT_TRUE(encoded.has_value()) << c.glibc;
        if (c.id == 32) *encoded = SevenBit(*encoded);
        EXPECT_EQ(Run(*encoded, c.id, 22), text) << c.glibc;
        EXPECT_EQ(error_, 0);
    }
    // Skipped rows would otherwise let the test pass without comparing anything. The table has 46
    // rows, so at most six may be missing.
    EXPECT_GE(opened, 40);
    // Id 2 has a name, but no converter opens for it, which is a different error from an id out of
    // range.
    Run("abc", 2, 22);
    EXPECT_EQ(error_, TRANSCODE_ERROR_NO_CONVERTER);
    EXPECT_EQ(status_, TRANSCODE_STATUS_FAILED);
}

TEST_F(ConvertTest, RejectsInvalidRequests) {
    transcode_request_t request;
    iface_->ConverterInit(&request);
    // An arbitrary starting value shows that a request without input is refused before any result
    // is stored.
    size_t written = 77;
    request.written_out = &written;
    request.allocator = allocator_.get();
    request.from_id = 4;
    request.to_id = 22;
    iface_->Convert(&request);
    EXPECT_EQ(request.error, 1);
    EXPECT_EQ(request.status, 1u);
    EXPECT_EQ(written, 77u);  // nothing else touched

    // Without output or allocator only detection alone is valid.
    iface_->ConverterInit(&request);
    request.input = "abc";
    request.from_id = 4;
    request.to_id = 22;
    iface_->Convert(&request);
    EXPECT_EQ(request.error, 1);
    // The same request becomes valid by its flags alone, as detection produces no text and needs
    // no place to put it. Asking for offsets makes it invalid again, because there is no
    // conversion to map.
    request.flags = TRANSCODE_DETECT_ONLY;
    iface_->Convert(&request);
    EXPECT_EQ(request.error, 0);
    void* offsets = nullptr;
    request.offsets_out = &offsets;
    iface_->Convert(&request);
    EXPECT_EQ(request.error, 1);

    // A source id of 0 is allowed only together with detection. With the flag, "abc" fails because
    // nothing in it can be recognised; without it, the same 0 is a wrong argument, as is a target
    // of 0 or 113.
    EXPECT_EQ(Run("abc", 0, 22, TRANSCODE_DETECT), "");
    EXPECT_EQ(error_, TRANSCODE_ERROR_NOT_DETECTED);
    EXPECT_EQ(status_, TRANSCODE_STATUS_FAILED);
    Run("abc", 0, 22);
    EXPECT_EQ(error_, TRANSCODE_ERROR_ARGUMENT);
    EXPECT_EQ(status_, TRANSCODE_STATUS_FAILED);
    Run("abc", 4, 0);
    EXPECT_EQ(error_, TRANSCODE_ERROR_ARGUMENT);
    Run("abc", 4, 113);
    EXPECT_EQ(error_, TRANSCODE_ERROR_ARGUMENT);
}

TEST_F(ConvertTest, FixedOutputOneByteShort) {
    const std::string input = "\xcf\xf0\xe8\xe2\xe5\xf2";  // windows-1251, 12 bytes of UTF-8
    char output[12];
    size_t written = 0, needed = 0;
    transcode_request_t request;
    iface_->ConverterInit(&request);
    // input_length stays at its default, so the end is found at the terminator and the input has
    // to have one.
    request.input = input.data();
    request.output = output;
    request.output_size = sizeof(output);
    request.from_id = 4;
    request.to_id = 22;
    request.written_out = &written;
    request.needed_out = &needed;
    iface_->Convert(&request);
    // Six letters of two bytes fill all 12 bytes and leave no room for the terminator. The needed
    // size does not include it, so a caller who wants one must provide needed + 1 bytes.
    EXPECT_EQ(request.error, TRANSCODE_ERROR_OUTPUT_FULL);
    EXPECT_EQ(request.status, TRANSCODE_STATUS_OUTPUT_FULL);
    EXPECT_EQ(needed, 12u);
    EXPECT_LE(written, 11u);
    EXPECT_EQ(request.output, output);

    // Without a terminator the same 12 bytes are enough. The result must then be read by its
    // written length, as no NUL follows it.
    request.flags = TRANSCODE_NO_TERMINATOR;
    iface_->Convert(&request);
    EXPECT_EQ(request.error, 0);
    EXPECT_EQ(std::string(output, written), "Привет");
}

TEST_F(ConvertTest, GrowsThroughTheAllocator) {
    // Each 0xE0 becomes a two-byte letter, so 5000 bytes grow to 10000, and with no output given
    // all of that room comes from the allocator.
    std::string input(5000, '\xe0');
    const std::string result = Run(input, 4, 22);
    EXPECT_EQ(error_, 0);
    ASSERT_EQ(result.size(), 10000u);
    EXPECT_EQ(result.substr(0, 4), "аа");
}

TEST_F(ConvertTest, IllFormedInput) {
    // The literal is split because "c" and "d" are hex digits and would be read as part of the
    // \xfe escape.
    const std::string bad = "ab\xff\xfe" "cd";
    // FF and FE are each ill-formed on their own, hence two question marks. Without a substitution
    // they are dropped, and only the status tells that something was lost.
    EXPECT_EQ(Run(bad, 22, 4, 0, "?"), "ab??cd");
    EXPECT_EQ(status_, TRANSCODE_STATUS_INVALID_INPUT);
    EXPECT_EQ(Run(bad, 22, 4), "abcd");
    EXPECT_EQ(status_, TRANSCODE_STATUS_INVALID_INPUT);

    size_t consumed = 0;
    transcode_request_t request;
    iface_->ConverterInit(&request);
    request.flags = TRANSCODE_STOP_ON_INVALID;
    request.input = bad.data();
    request.input_length = bad.size();
    request.allocator = allocator_.get();
    request.from_id = 22;
    request.to_id = 4;
    request.consumed_out = &consumed;
    iface_->Convert(&request);
    // Stopping is not an error. The caller has to look at the status, and consumed gives the
    // offset of the first bad byte, here 2.
    EXPECT_EQ(request.error, 0);
    EXPECT_EQ(request.status, TRANSCODE_STATUS_INVALID_INPUT);
    EXPECT_STREQ(request.output, "ab");
    EXPECT_EQ(consumed, 2u);
    VEXFree(allocator_.get(), request.output);
}

TEST_F(ConvertTest, OffsetsMap) {
    struct Case {
        std::string input;
        int from, to;
        std::vector<size_t> offsets;
    };
    // Entry i holds the output offset for input byte i. In the first row the letters start at
    // output bytes 1 and 3, as each takes two; in the second both bytes of a letter point to the
    // one byte it became.
    const Case cases[] = {{"a\xe0\xe1", 4, 22, {0, 1, 3}}, {"a\xd0\xb0\xd0\xb1", 22, 4, {0, 1, 1, 2, 2}}};
    // Blocks that were live before the loop must not count as leaks, so the final check compares
    // with this number instead of zero.
    const size_t baseline = allocator_.live_blocks();
    for (const Case& c : cases) {
        void* offsets = nullptr;
        transcode_request_t request;
        iface_->ConverterInit(&request);
        request.input = c.input.data();
        request.allocator = allocator_.get();
        request.from_id = c.from;
        request.to_id = c.to;
        request.offsets_out = &offsets;
        iface_->Convert(&request);
        ASSERT_EQ(request.error, 0);
        ASSERT_NE(offsets, nullptr);
        const auto* map = static_cast<const size_t*>(offsets);
        EXPECT_EQ(std::vector<size_t>(map, map + c.input.size()), c.offsets);
        iface_->ReleaseOffsets(&request);
        VEXFree(allocator_.get(), request.output);
    }
    EXPECT_EQ(allocator_.live_blocks(), baseline);
}

// In place the output must be given and bounds every write; sizes 0, 1 and the exact length,
// with and without an allocator, stay inside the buffers under ASan.
TEST_F(ConvertTest, InPlaceAndSizeCombinations) {
    struct Case {
        uint32_t flags;
        int size;  // -1: no output; 100: the exact length
        bool allocator;
        int32_t error;
        uint32_t status;
    };
    constexpr int kExact = 100;
    // Error 1 with status 1 is a request refused as invalid, because in place needs an output.
    // Error 5 is a full output, with status 2, or 8 for a movable run that has no allocator to
    // move with. Plain in place ends as full even when an allocator is given. The exact size has
    // no room for a terminator, so it succeeds only with the terminator switched off or with an
    // allocator to grow through.
    const Case cases[] = {
        {TRANSCODE_IN_PLACE, -1, false, 1, 1},
        {TRANSCODE_IN_PLACE, -1, true, 1, 1},
        {TRANSCODE_IN_PLACE_MOVABLE, -1, true, 1, 1},
        {TRANSCODE_IN_PLACE, 0, false, 5, 2},
        {TRANSCODE_IN_PLACE, 1, false, 5, 2},
        {TRANSCODE_IN_PLACE, kExact, false, 5, 2},
        {TRANSCODE_IN_PLACE, kExact, true, 5, 2},
        {TRANSCODE_IN_PLACE | TRANSCODE_NO_TERMINATOR, kExact, false, 0, 0},
        {TRANSCODE_IN_PLACE_MOVABLE, 0, false, 5, 8},
        {TRANSCODE_IN_PLACE_MOVABLE, kExact, false, 5, 8},
        {TRANSCODE_IN_PLACE_MOVABLE, 1, true, 0, 0},
        {TRANSCODE_IN_PLACE_MOVABLE, kExact, true, 0, 0},
        {0, 0, false, 5, 2},
        {0, 1, false, 5, 2},
        {0, kExact, false, 5, 2},
        {0, 0, true, 0, 0},
        {0, 1, true, 0, 0},
        {0, kExact, true, 0, 0},
        {TRANSCODE_NO_TERMINATOR, 0, false, 5, 2},
        {TRANSCODE_NO_TERMINATOR, kExact, false, 0, 0},
    };
    // UTF-8 to windows-1251 halves the text, so in place it never overtakes its input; the
    // expected result is 100 bytes of 0xE0.
    std::string utf8;
    for (int i = 0; i < kExact; ++i) utf8 += "а";
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << " size " << c.size << " alloc " << c.allocator);
        const bool in_place = c.flags & (TRANSCODE_IN_PLACE | TRANSCODE_IN_PLACE_MOVABLE);
        const size_t size = c.size < 0 ? 0 : static_cast<size_t>(c.size);
        // In place the buffer is the input's own; it must hold the input, so it is the input's
        // room cut to the case's size through output_size.
        std::string source = in_place ? utf8 : utf8.substr(0, 2 * kExact);
        char* buffer = static_cast<char*>(VEXMalloc(allocator_.get(), std::max<size_t>(source.size(), size) + 1));
        memcpy(buffer, source.data(), source.size());
        buffer[source.size()] = '\0';
        char* output = nullptr;
        if (c.size >= 0) {
            // A size of 0 still gets a real block, so that Convert sees an output without room and
            // not a missing one, which is the -1 case.
            output = in_place ? buffer : static_cast<char*>(VEXMalloc(allocator_.get(), std::max<size_t>(size, 1)));
        }
        transcode_request_t request;
        iface_->ConverterInit(&request);
        request.flags = c.flags;
        request.input = buffer;
        request.input_length = source.size();
        request.allocator = c.allocator ? allocator_.get() : nullptr;
        request.output = output;
        request.output_size = size;
        request.from_id = 22;
        request.to_id = 4;
        size_t written = 0;
        request.written_out = &written;
        iface_->Convert(&request);
        EXPECT_EQ(request.error, c.error);
        EXPECT_EQ(request.status, c.status);
        if (c.error == 0) {
            ASSERT_EQ(written, static_cast<size_t>(kExact));
            // The result is read through the request, since Convert may have moved it away from
            // the buffer it was given.
            EXPECT_EQ(std::string(request.output, written), std::string(kExact, '\xe0'));
            if (!(c.flags & TRANSCODE_NO_TERMINATOR)) {
                EXPECT_EQ(request.output[written], '\0');
            }
        }
        // In place, request.output can still be the input buffer, which is freed once below;
        // freeing it here as well would be a double free.
        if (request.output != buffer) VEXFree(allocator_.get(), request.output);
        // With an allocator a separate output was the run's to grow or replace.
        if (output != buffer && output != request.output && !c.allocator) VEXFree(allocator_.get(), output);
        VEXFree(allocator_.get(), buffer);
    }
}

// A growing result in place may only use what the run has read: short texts fit, a long one
// ends as full in place and continues elsewhere when movable, never reading overwritten input.
TEST_F(ConvertTest, InPlaceNeverOvertakesItsInput) {
    struct Case {
        size_t letters;
        uint32_t flags;
        int32_t error;
    };
    const Case cases[] = {{100, TRANSCODE_IN_PLACE, 0},
                          {3000, TRANSCODE_IN_PLACE, TRANSCODE_ERROR_OUTPUT_FULL},
                          {3000, TRANSCODE_IN_PLACE_MOVABLE, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.letters);
        // The room is enough for the final text in each case: 3000 letters need 6000 bytes and a
        // terminator. When the long text still ends as full, the cause is that two bytes written
        // for each byte read would run over input not yet converted.
        const size_t size = c.letters * 2 + 1;
        char* buffer = static_cast<char*>(VEXMalloc(allocator_.get(), size));
        memset(buffer, '\xe0', c.letters);
        transcode_request_t request;
        iface_->ConverterInit(&request);
        request.flags = c.flags;
        request.input = buffer;
        // The length must be given, because the bytes behind the letters are uninitialised and
        // hold no reliable terminator.
        request.input_length = c.letters;
        request.allocator = allocator_.get();
        request.output = buffer;
        request.output_size = size;
        request.from_id = 4;
        request.to_id = 22;
        iface_->Convert(&request);
        EXPECT_EQ(request.error, c.error);
        std::string expected;
        for (size_t i = 0; i < c.letters; ++i) expected += "а";
        if (c.error == 0) {
            EXPECT_EQ(std::string(request.output), expected);
        }
        // After a move there are two blocks to free, the new output and the original buffer, which
        // stays with the caller.
        if (request.output != buffer) VEXFree(allocator_.get(), request.output);
        VEXFree(allocator_.get(), buffer);
    }
}

TEST(TrigramTable, ShapeAndTellingRows) {
    int used = 0;
    uint32_t low = ~0u, high = 0;
    for (const transcode::TrigramSlot& slot : transcode::kTrigramSlots) {
        // A zero key marks an unused slot, so its weight must not enter the minimum.
        if (slot.key == 0) continue;
        ++used;
        low = std::min(low, slot.weight);
        high = std::max(high, slot.weight);
    }
    // The number of used slots and both extreme weights are fixed, so that a lost or damaged row
    // shows up even if it is not among the samples below.
    EXPECT_EQ(used, 995);
    EXPECT_EQ(low, 10u);
    EXPECT_EQ(high, 991u);
    struct Row {
        uint8_t b1, b2, b3;
        uint32_t weight;
    };
    const Row rows[] = {{0xE5, 0xED, 0xE8, 991}, {0xEE, 0xE3, 0xEE, 806}, {0xF1, 0xF2, 0xE2, 659},
                        {0xED, 0xE8, 0xFF, 629}, {0xEF, 0xF0, 0xE5, 329}, {0xE2, 0xF0, 0xE5, 189},
                        {0xE4, 0xE0, 0xE5, 23},  {0xE4, 0xEE, 0xE1, 10}};
    for (const Row& row : rows) {
        // The first byte goes into the lowest bits of the key: E5 ED E8 is looked up as 0xE8EDE5.
        // Packing in the other order would miss the row.
        EXPECT_EQ(transcode::trigram_weight(row.b1 | row.b2 << 8 | row.b3 << 16), row.weight);
    }
    // A trigram that is not in the table weighs 0 and so adds nothing to a score.
    EXPECT_EQ(transcode::trigram_weight(0x414141), 0u);
}

TEST_F(ConvertTest, DetectsCyrillicCodepages) {
    struct Case {
        const char* file;
        int id;
    };
    const Case cases[] = {{"russian.koi8-r.txt", 13},
                          {"russian.cp866.txt", 12},
                          {"russian.maccyrillic.txt", 11},
                          {"russian.iso-8859-5.txt", 16},
                          {"russian.windows-1251.txt", 4}};
    const std::string expected = ReadFixture("russian.utf8.txt");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // One Russian text is stored in five encodings. Comparing the converted text as well as
        // the id checks that the detected code page is really the one used for the conversion.
        const std::string converted = Run(ReadFixture(c.file), 0, 22, TRANSCODE_DETECT | TRANSCODE_DETECT_STATISTICS);
        EXPECT_EQ(error_, 0);
        EXPECT_EQ(status_, TRANSCODE_STATUS_DETECTED);
        EXPECT_EQ(used_id_, c.id);
        EXPECT_EQ(converted, expected);
    }
}

TEST_F(ConvertTest, DetectionNeedsTenHitsAndPrefersTheSignature) {
    // "пре" and "ени" twice each: four hits are too few.
    Run("\xef\xf0\xe5 \xe5\xed\xe8 \xef\xf0\xe5 \xe5\xed\xe8", 0, 22, TRANSCODE_DETECT);
    EXPECT_EQ(error_, TRANSCODE_ERROR_NOT_DETECTED);
    EXPECT_EQ(status_, TRANSCODE_STATUS_FAILED);

    // A windows-1251 Russian text behind a UTF-8 signature: the signature decides.
    const std::string text = "\xef\xbb\xbf" + ReadFixture("russian.windows-1251.txt");
    transcode_request_t request;
    iface_->ConverterInit(&request);
    // Detection alone needs no target id, output or allocator; the answer arrives through the two
    // pointers set below.
    request.flags = TRANSCODE_DETECT_ONLY;
    request.input = text.data();
    request.input_length = text.size();
    int32_t used = 0;
    const char* name = nullptr;
    request.used_id_out = &used;
    request.used_name_out = &name;
    iface_->Convert(&request);
    EXPECT_EQ(request.error, 0);
    EXPECT_EQ(request.status, TRANSCODE_STATUS_DETECTED);
    EXPECT_EQ(used, 22);
    EXPECT_STREQ(name, "utf-8");
    // Convert writes the flags back: asking for detection without naming a method switches on
    // both. A request that is used again must therefore have its flags set anew, as is done next.
    EXPECT_EQ(request.flags, TRANSCODE_DETECT_ONLY | TRANSCODE_DETECT_STATISTICS | TRANSCODE_DETECT_SIGNATURE);

    // Statistics alone skip the signature.
    request.flags = TRANSCODE_DETECT_ONLY | TRANSCODE_DETECT_STATISTICS;
    iface_->Convert(&request);
    EXPECT_EQ(used, 4);
}

}  // namespace
}  // namespace transcode_test

namespace transcode_test {
namespace {

// Conversions share the registry's converters without a lock while other contexts come and go.
TEST_F(ConvertTest, ConvertsOnManyThreadsWhileContextsComeAndGo) {
    // Both texts are loaded before the threads start and are only read afterwards, so sharing them
    // by reference needs no lock.
    const std::string koi8 = ReadFixture("russian.koi8-r.txt");
    const std::string expected = ReadFixture("russian.utf8.txt");
    auto init = library().Get<InitLibraryFn>("InitLibrary");
    std::vector<std::thread> threads;
    // Six threads add to this counter, so it is atomic; its value is checked after all of them
    // have been joined.
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        // The lambda holds references to locals of this test, so the threads must be joined before
        // it returns.
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                transcode_request_t request;
                iface_->ConverterInit(&request);
                request.flags = TRANSCODE_DETECT;
                request.input = koi8.data();
                request.input_length = koi8.size();
                request.allocator = allocator_.get();
                request.to_id = 22;
                iface_->Convert(&request);
                // The error is tested first, so the output is compared only after a successful
                // run. The comparison reads it as a C string and relies on the terminator.
                if (request.error != 0 || expected != request.output) ++failures;
                VEXFree(allocator_.get(), request.output);
            }
        });
    }
    // Two threads set up 40 contexts in total while the other four do 80 conversions, so that
    // setup and teardown overlap with converters in use.
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                OwnedContext context(allocator_.get());
                // Only the low byte of the result tells success, and zero there counts as a
                // failure. The context is released at the end of each round.
                if (!(init(context.get(), allocator_.get(), nullptr, 0) & 0xFF)) ++failures;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace transcode_test
