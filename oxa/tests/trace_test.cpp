/*
 * Tests the text stream that writes into a trace record, using a recording tracer to see what was
 * delivered. A record is opened on the tracer at some level, the stream formats into it, and the
 * line arrives once both go out of scope. The first tests compare the formatted text through Line,
 * while the later ones look at the tracer's open calls to check how a record grows, is refused or
 * is filtered out.
 */
#include "oxa/rtl/trace.h"

#include <string>

#include <gtest/gtest.h>

#include "testing/oxa/recording_tracer.h"

namespace {

using oxa::TextFormatStream;
using vextest::oxa::RecordingTracer;

// Formats one line at level 300 with `write` and returns what the tracer received.
template <typename Write>
std::string Line(Write write) {
    RecordingTracer tracer;
    {
        // The stream writes into the record, so it is declared second and destroyed first. The
        // tracer is read only after this block, when the line has been delivered and the reference
        // to the tracer given back.
        oxa::TraceRecord record(&tracer, 300);
        TextFormatStream stream(record);
        write(stream);
    }
    EXPECT_EQ(tracer.references(), 0);
    const auto texts = tracer.texts();
    // With any number of lines other than one the result is a text such as "(0 lines)", so the
    // caller's comparison fails and shows the count.
    return texts.size() == 1 ? texts[0] : "(" + std::to_string(texts.size()) + " lines)";
}

TEST(TextFormatStream, IntegerFormatting) {
    using S = TextFormatStream;
    // `value` is wide enough for both kinds, and `is_signed` picks the call. The signed path works
    // on 32 bits, so -255 in hex is ffffff01, while the unsigned path takes 64 bits and turns -1
    // into sixteen f digits. With `internal` the fill goes between the sign or prefix and the
    // digits: -255 at width 6 becomes "-", "00", "255". Octal with showbase puts a 0 even before a
    // zero.
    struct Case {
        uint32_t flags;
        size_t width;
        char fill;
        bool is_signed;
        int64_t value;
        const char* expected;
    } cases[] = {
        {S::hex | S::showbase, 0, ' ', true, -255, "0xffffff01"},
        {S::dec | S::internal, 6, '0', true, -255, "-00255"},
        {S::oct | S::showbase, 0, ' ', false, 0, "00"},
        {S::oct | S::showbase, 0, ' ', false, 8, "010"},
        {S::dec, 0, ' ', true, INT32_MIN, "-2147483648"},
        {S::dec | S::showbase, 0, ' ', true, -7, "-7"},
        {S::hex | S::showbase | S::internal, 8, '0', false, 0xab, "0x0000ab"},
        {S::hex | S::left, 5, '.', false, 0xab, "ab..."},
        {S::dec, 5, '*', true, 42, "***42"},
        {S::hex, 0, ' ', false, -1, "ffffffffffffffff"},
        {S::dec, 0, ' ', false, 0, "0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Line([&](S& s) {
                      // The mask names the whole base and adjustment groups, so a case does not
                      // inherit a bit the stream started with.
                      s.setf(c.flags, S::basefield | S::adjustfield | S::showbase);
                      s.set_width(c.width);
                      s.set_fill(c.fill);
                      if (c.is_signed) {
                          s.WriteInt(static_cast<int32_t>(c.value));
                      } else {
                          s.WriteUnsigned(static_cast<uint64_t>(c.value));
                      }
                  }),
                  c.expected)
            << c.expected;
    }
}

TEST(TextFormatStream, TextsPadOnceAndNullIsSpelledOut) {
    EXPECT_EQ(Line([](TextFormatStream& s) {
                  // "(null)" has six characters, so a width of 8 adds two spaces. The width is
                  // used up by that write, which is why the "|" gets no padding.
                  s.set_width(8);
                  s.WriteCString(nullptr);
                  s.WriteCString("|");
              }),
              "  (null)|");
    // UTF-16 text goes out as UTF-8, padded by units (three here, not seven bytes).
    EXPECT_EQ(Line([](TextFormatStream& s) {
                  // The surrogate pair is joined into one four-byte character. The lone surrogate
                  // of the second write is neither replaced nor dropped but encoded in three
                  // bytes.
                  s.set_width(4);
                  s.WriteU16String(oxa::u16string_t(u"\x00E9\xD83D\xDE00"));
                  s.WriteUtf16(u"\xD800", 1);
              }),
              " \xC3\xA9\xF0\x9F\x98\x80\xED\xA0\x80");
    EXPECT_EQ(Line([](TextFormatStream& s) { s << "n=" << 5u << " " << int32_t{-3}; }), "n=5 -3");
}

TEST(TextFormatStream, ResultCodeWriter) {
    EXPECT_EQ(Line([](TextFormatStream& s) { oxa::WriteResultCode(s, oxa::result::FileNotFound); }),
              "0x80010102 (File not found)");
    // A code without a known text still prints its number, so the trace line stays usable.
    EXPECT_EQ(Line([](TextFormatStream& s) { oxa::WriteResultCode(s, oxa::result::Code(0x80020000)); }),
              "0x80020000 (Unknown result code)");
}

TEST(TextFormatStream, LongTextEnlargesOnceThroughLevel1000) {
    RecordingTracer tracer;
    // Longer than the 512 bytes of the first request, so the stream must ask once more. That
    // second request goes out at level 1000 for twice the size, yet the delivered line keeps level
    // 300.
    const std::string text(600, 'x');
    {
        oxa::TraceRecord record(&tracer, 300);
        TextFormatStream stream(record);
        stream.WriteText(text.data(), text.size());
    }
    const auto calls = tracer.open_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].level, 300);
    EXPECT_EQ(calls[0].size, 512u);
    EXPECT_EQ(calls[1].level, 1000);
    EXPECT_EQ(calls[1].size, 1024u);
    EXPECT_TRUE(calls[1].enlargement);
    ASSERT_EQ(tracer.lines().size(), 1u);
    EXPECT_EQ(tracer.lines()[0].level, 300);
    EXPECT_EQ(tracer.lines()[0].text, text);
}

TEST(TextFormatStream, RefusedEnlargementEmptiesTheRecord) {
    RecordingTracer tracer;
    tracer.set_refuse_enlargements(true);
    const std::string text(600, 'x');
    {
        oxa::TraceRecord record(&tracer, 300);
        TextFormatStream stream(record);
        stream.WriteCString("lost ");
        stream.WriteText(text.data(), text.size());
        // The refusal also throws away "lost ", which had already been written, so no half line is
        // delivered.
        EXPECT_EQ(stream.length(), 0u);
        // Later writes ask the tracer again.
        tracer.set_refuse_enlargements(false);
        stream.WriteCString("after");
    }
    EXPECT_EQ(tracer.texts(), std::vector<std::string>{"after"});
}

TEST(TextFormatStream, FilteredLevelCommitsNothing) {
    RecordingTracer tracer(500);
    // Long enough that an active record would have needed enlarging, which gives the check for a
    // single open call its meaning.
    const std::string text(2000, 'x');
    {
        oxa::TraceRecord record(&tracer, 800);
        EXPECT_FALSE(record.active());
        TextFormatStream stream(record);
        stream.WriteText(text.data(), text.size());
        stream << "more" << 1u;
    }
    EXPECT_TRUE(tracer.lines().empty());
    EXPECT_EQ(tracer.open_calls().size(), 1u);  // no enlargement of a record that does not exist
    EXPECT_EQ(tracer.references(), 0);
}

}  // namespace
