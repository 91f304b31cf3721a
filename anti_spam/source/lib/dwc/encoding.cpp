/*
 * Turns numbers, raw blocks and text into varint bytes, XML elements or JSON members, and reads
 * varints, blocks and numeric elements back. Output goes in pieces through detail::Emit to a
 * writer callback, and since a null writer still yields the counts, a dry run gives the size in
 * advance. Results pair a status (0 done, 1 input ends too early, -1 rejected) with a byte count.
 * Number writers format into a local buffer and hand it to the element or member writer; number
 * readers do the reverse through xml_read_element. Lead-in widths must agree between writing and
 * reading, because readers skip them by arithmetic.
 */
#include "dwc/encoding.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "DIdavo/EString.h"
#include "dwc/emit.h"

namespace dwc {

// The base value has no content of its own, so it succeeds with zero bytes and leaves the writer
// untouched.
CodecResult Atom::Encode(Writer, void*) const {
    return {0, 0};
}

// Consumes nothing and succeeds whatever the input, matching the zero bytes that Encode produces.
CodecResult Atom::Decode(const uint8_t*, int64_t) {
    return {0, 0};
}

// Writes a self-closed element, since there is no content to enclose. At level 1 with the name "a"
// the count is 9: a newline, four spaces and the four characters of "<a/>".
CodecResult Atom::WriteXml(Writer writer, void* context, int level, const char* name) const {
    if (name == nullptr) {
        name = TypeName();
    }
    int64_t total = write_lead_in(level, writer, context);
    total += write_three_texts("<", name, "/>", writer, context);
    return {0, total};
}

// An empty value appears in JSON as an empty string; the length 2 is the pair of quotes.
CodecResult Atom::WriteJson(Writer writer, void* context, int level, const char* name) const {
    return json_write_member("\"\"", 2, writer, context, level, name);
}

// Puts the decode progress back to its start. The slot pointer is only set to null; nothing it
// pointed to is released here.
void Atom::Clear() {
    decode_stage_ = 0;
    decode_count_ = 0;
    decode_remaining_ = 0;
    decode_slot_ = nullptr;
}

const char* Atom::TypeName() const {
    return "Atom";
}

// Seven bits go into each byte, lowest group first, with the top bit set while more follow. 300
// gives 0xAC 0x02: the low group 0x2C with the top bit set, then 300 >> 7 = 2. Ten bytes are
// enough for 64 bits, and zero still takes one byte.
CodecResult varint_write(uint64_t value, Writer writer, void* context) {
    uint8_t bytes[10];
    int64_t n = 0;
    while (value >= 0x80) {
        bytes[n++] = static_cast<uint8_t>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    bytes[n++] = static_cast<uint8_t>(value);
    if (!detail::Emit(bytes, n, writer, context)) {
        return {-1, 0};
    }
    return {0, n};
}

// The pointer is dereferenced without a check, so it must refer to a number.
CodecResult varint_write_value(const uint64_t* value, Writer writer, void* context) {
    return varint_write(*value, writer, context);
}

CodecResult varint_read(uint64_t* out, const uint8_t* bytes, int64_t size) {
    return varint_read_limited(out, bytes, size, kVarintReadLimit);
}

// First finds the last byte, the one whose top bit is clear, then assembles the value, so *out is
// written only on success. A limit of zero or less leaves size as the only bound. With limit 5 and
// five continuation bytes, size 5 returns status 1, while size 6 returns -1 with count 6.
CodecResult varint_read_limited(uint64_t* out, const uint8_t* bytes, int64_t size, int64_t limit) {
    if (out == nullptr || bytes == nullptr) {
        return {-1, 0};
    }
    if (size <= 0) {
        return {1, 0};
    }
    int64_t i = 0;
    while (bytes[i] & 0x80) {
        if (limit > 0 && i + 1 == limit) {
            // A further byte shows the number is longer than the limit; without one, more may come.
            if (i + 1 < size) {
                return {-1, limit + 1};
            }
            return {1, 0};
        }
        // Checked before stepping on, so that bytes[i] in the loop condition is never read at or
        // beyond size.
        if (i + 1 == size) {
            return {1, 0};
        }
        ++i;
    }
    uint64_t value = 0;
    // The index stops at 9 because the shift is then 63, the largest valid one for 64 bits. For
    // 0xAC 0x02, i is 1 and the value is (2 << 7) + 44 = 300, with count 2.
    for (int64_t k = i < 9 ? i : 9; k >= 0; --k) {
        // Groups past the 64th bit are lost, as a writer never produces them.
        value |= static_cast<uint64_t>(bytes[k] & 0x7F) << (7 * k);
    }
    *out = value;
    return {0, i + 1};
}

CodecResult varint_read_value(uint64_t* out, const uint8_t* bytes, int64_t size) {
    uint64_t value = 0;
    // A null out is passed on as null so that varint_read rejects it; otherwise the number lands
    // in a local first and the caller's variable changes only on status 0.
    CodecResult result = varint_read(out == nullptr ? nullptr : &value, bytes, size);
    if (result.status == 0) {
        *out = value;
    }
    return result;
}

CodecResult raw_write(const void* bytes, int64_t n, Writer writer, void* context) {
    if (!detail::Emit(bytes, n, writer, context)) {
        return {-1, 0};
    }
    return {0, n};
}

// Copies exactly n bytes or none. Empty or null input is an error (-1), whereas a non-empty block
// that is too short asks for more (1), so a caller that wants 1 for empty input has to test the
// size itself, as the RAW_MD5Signature codec does.
CodecResult raw_read(void* destination, int64_t n, const uint8_t* bytes, int64_t size, RawCheck check) {
    if (bytes == nullptr || size <= 0) {
        return {-1, 0};
    }
    if (size < n) {
        return {1, 0};
    }
    std::memcpy(destination, bytes, static_cast<size_t>(n));
    // The check sees the copied bytes, so after a rejection the destination already holds the new
    // content.
    if (check != nullptr && check(destination) < 0) {
        return {-1, n};
    }
    return {0, n};
}

// Raw blocks have no text form that can be read back, so this fails for any input.
CodecResult raw_read_xml(const char*, int64_t, int, const char*) {
    return {-1, 0};
}

// Puts a placeholder string where the value would be and reports success, so the surrounding
// output carries on. The 14 is twelve letters plus two quotes.
CodecResult json_write_unsupported(Writer writer, void* context, int level, const char* name) {
    return json_write_member("\"notsupported\"", 14, writer, context, level, name);
}

// Writes a newline and four spaces per level, and returns the number of spaces alone. A negative
// level counts as zero but still gets its newline. Writer failures are not reported.
int64_t write_indent(int level, Writer writer, void* context) {
    static const char kSpaces[] = "\n                                                                ";
    int64_t spaces = 4 * static_cast<int64_t>(level);
    if (spaces < 0) {
        spaces = 0;
    }
    // The number of spaces in the literal: its size less the newline and the terminating zero.
    // Deeper indents repeat that stretch from kSpaces + 1, so the newline goes out once.
    constexpr int64_t kChunk = sizeof(kSpaces) - 2;
    detail::Emit(kSpaces, 1 + (spaces < kChunk ? spaces : kChunk), writer, context);
    for (int64_t left = spaces - kChunk; left > 0; left -= kChunk) {
        detail::Emit(kSpaces + 1, left < kChunk ? left : kChunk, writer, context);
    }
    // The newline is not counted here; readers skip it with xml_indent_width.
    return spaces;
}

// At level 0 nothing is written, so a top-level element begins at once. At level 2 this returns 8
// + 1 = 9, the same as xml_indent_width(2).
int64_t write_lead_in(int level, Writer writer, void* context) {
    return level > 0 ? write_indent(level, writer, context) + 1 : 0;
}

// Unlike write_lead_in, this breaks the line even at level 0, where it returns 1.
int64_t write_closing_lead_in(int level, Writer writer, void* context) {
    return write_indent(level, writer, context) + 1;
}

// Gives 1 for level 0, though write_lead_in writes nothing there, so readers must apply it only to
// levels above 0.
int64_t xml_indent_width(int level) {
    return 4 * static_cast<int64_t>(level) + 1;
}

// Null texts are skipped. The total grows by the full length even if the writer fails, so the
// result is a size and not proof of delivery.
int64_t write_three_texts(const char* a, const char* b, const char* c, Writer writer, void* context) {
    int64_t total = 0;
    for (const char* text : {a, b, c}) {
        if (text == nullptr) {
            continue;
        }
        int64_t n = static_cast<int64_t>(std::strlen(text));
        detail::Emit(text, n, writer, context);
        total += n;
    }
    return total;
}

// The value goes out exactly as given, without escaping, so it must not contain markup characters;
// the number writers meet this with formatted digits. Only a failed write of the value gives -1,
// with the count reached before it.
CodecResult xml_write_element(const void* value, int64_t n, Writer writer, void* context, int level,
                              const char* name) {
    if (name == nullptr) {
        name = "";
    }
    int64_t total = write_lead_in(level, writer, context);
    total += write_three_texts("<", name, ">", writer, context);
    if (!detail::Emit(value, n, writer, context)) {
        return {-1, total};
    }
    total += n;
    total += write_three_texts("</", name, ">", writer, context);
    return {0, total};
}

namespace {

// Writes runs of plain bytes in one call each and a replacement text for each special byte.
template <typename Replace>
CodecResult EscapeWith(const void* data, int64_t n, Writer writer, void* context, Replace replace) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    int64_t total = 0;
    // Start of the plain bytes not yet written; it moves just past each replaced byte.
    int64_t run = 0;
    char replacement[8];
    for (int64_t i = 0; i < n; ++i) {
        int64_t replacement_length = replace(bytes[i], replacement);
        if (replacement_length == 0) {
            continue;
        }
        int64_t plain = i - run;
        if (plain > 0) {
            if (!detail::Emit(bytes + run, plain, writer, context)) {
                return {-1, total};
            }
            total += plain;
        }
        if (!detail::Emit(replacement, replacement_length, writer, context)) {
            return {-1, total};
        }
        total += replacement_length;
        run = i + 1;
    }
    // Plain bytes after the last replacement are still pending; without this step, text with
    // nothing to escape would not be written at all.
    if (n - run > 0) {
        if (!detail::Emit(bytes + run, n - run, writer, context)) {
            return {-1, total};
        }
        total += n - run;
    }
    return {0, total};
}

// Tab, line feed and carriage return are exempt and pass through unchanged.
bool IsEscapedControl(uint8_t byte) {
    return byte < 0x20 && byte != 0x09 && byte != 0x0A && byte != 0x0D;
}

const char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

// The longest replacement is the six-character form for a control byte, where the two nibbles
// index the digit table: 0x1F gives "&#x1F;".
CodecResult xml_escape_text(const void* bytes, int64_t n, Writer writer, void* context) {
    return EscapeWith(bytes, n, writer, context, [](uint8_t byte, char* out) -> int64_t {
        switch (byte) {
            case '<':
                std::memcpy(out, "&lt;", 4);
                return 4;
            case '>':
                std::memcpy(out, "&gt;", 4);
                return 4;
            case '&':
                std::memcpy(out, "&amp;", 5);
                return 5;
            default:
                break;
        }
        if (IsEscapedControl(byte)) {
            std::memcpy(out, "&#x", 3);
            out[3] = kHexDigits[byte >> 4];
            out[4] = kHexDigits[byte & 0xF];
            out[5] = ';';
            return 6;
        }
        return 0;
    });
}

CodecResult json_escape_text(const void* bytes, int64_t n, Writer writer, void* context) {
    return EscapeWith(bytes, n, writer, context, [](uint8_t byte, char* out) -> int64_t {
        if (byte == '"') {
            std::memcpy(out, "\\x22", 4);
            return 4;
        }
        if (IsEscapedControl(byte)) {
            out[0] = '\\';
            out[1] = 'x';
            out[2] = kHexDigits[byte >> 4];
            out[3] = kHexDigits[byte & 0xF];
            return 4;
        }
        return 0;
    });
}

// Same layout as xml_write_element, but the body is escaped and so may be longer than n. If the
// body fails, the closing tag is left out and the count covers what came before.
CodecResult xml_write_escaped(const void* bytes, int64_t n, Writer writer, void* context, int level,
                              const char* name) {
    if (name == nullptr) {
        name = "raw";
    }
    int64_t total = write_lead_in(level, writer, context);
    total += write_three_texts("<", name, ">", writer, context);
    CodecResult body = xml_escape_text(bytes, n, writer, context);
    total += body.count;
    if (body.status != 0) {
        return {-1, total};
    }
    total += write_three_texts("</", name, ">", writer, context);
    return {0, total};
}

// A null or empty name writes the value alone, which suits array items. The value must already be
// valid JSON text, quotes included, and separators between members are left to the caller.
CodecResult json_write_member(const void* value, int64_t n, Writer writer, void* context, int level,
                              const char* name) {
    int64_t total = write_lead_in(level, writer, context);
    if (name != nullptr && name[0] != '\0') {
        total += write_three_texts("\"", name, "\":", writer, context);
    }
    if (!detail::Emit(value, n, writer, context)) {
        return {-1, total};
    }
    return {0, total + n};
}

// The count runs from the start of text to just past the close mark: for "<a>5" the '>' is at
// index 2, so the count is 3 and *out points at "a". *out is set before the search, so it may be
// set even when the status is 1.
CodecResult xml_find_tag(const char* open, const char** out, const char* close, const char* text,
                         int64_t size) {
    int64_t skip = static_cast<int64_t>(std::strlen(open));
    if (size < skip) {
        return {1, 0};
    }
    *out = text + skip;
    const void* found = std::memchr(text + skip, close[0], static_cast<size_t>(size - skip));
    if (found == nullptr) {
        return {1, 0};
    }
    int64_t index = static_cast<const char*>(found) - text;
    return {0, index + static_cast<int64_t>(std::strlen(close))};
}

CodecResult xml_find_tag_checked(const char* open, const char** out, const char* close, const char* text,
                                 int64_t size) {
    if (text == nullptr || size <= 0) {
        return {1, 0};
    }
    return xml_find_tag(open, out, close, text, size);
}

// Copies the text of one flat element into out, which needs room for 256 bytes. "<a>5</a>" at
// level 0 has an opening tag of 3 bytes and a value of 1, and the final '>' is at index 7, so the
// count is 8. The count includes any lead-in skipped at the start.
CodecResult xml_read_element(const char* text, int64_t size, int level, char* out, int64_t* out_length,
                             const char* name) {
    int64_t pos = level > 0 ? xml_indent_width(level) : 0;
    if (size < pos) {
        return {1, 0};
    }
    const char* tag = nullptr;
    CodecResult open = xml_find_tag_checked("<", &tag, ">", text + pos, size - pos);
    if (open.status != 0) {
        return {open.status, 0};
    }
    int64_t name_length = name == nullptr ? 0 : static_cast<int64_t>(std::strlen(name));
    int64_t tag_length = open.count - 2;  // between "<" and ">"
    // The name has to match only the beginning of the tag. The length test comes first so that
    // memcmp stays within the tag, and a null name has length 0 and matches any tag.
    if (tag_length < name_length || std::memcmp(tag, name, static_cast<size_t>(name_length)) != 0) {
        return {-1, 0};
    }
    pos += open.count;
    const char* value = text + pos;
    const void* lt = std::memchr(value, '<', static_cast<size_t>(size - pos));
    int64_t value_length = lt == nullptr ? size - pos : static_cast<const char*>(lt) - value;
    // Tested before the missing '<' so that an overlong value is rejected at once; the other order
    // would keep asking for more input.
    if (value_length > 255) {
        return {-1, 0};
    }
    if (lt == nullptr) {
        return {1, 0};
    }
    // From here on out is filled, even if the closing '>' has not arrived and the status is 1.
    std::memcpy(out, value, static_cast<size_t>(value_length));
    out[value_length] = '\0';
    if (out_length != nullptr) {
        *out_length = value_length;
    }
    pos += value_length;
    const void* gt = std::memchr(text + pos, '>', static_cast<size_t>(size - pos));
    if (gt == nullptr) {
        return {1, 0};
    }
    return {0, static_cast<const char*>(gt) - text + 1};
}

namespace {

// The length is capped because snprintf returns what the full text would need, not what fitted:
// 1e308 with "%.6f" needs 316 characters, and using that length would read past the buffer.
template <typename T>
CodecResult WriteNumberXml(const char* format, T value, Writer writer, void* context, int level,
                           const char* name, const char* default_name) {
    char text[256];
    int n = std::snprintf(text, sizeof(text), format, value);
    if (n < 0) {
        return {-1, 0};
    }
    if (n > 255) {
        n = 255;
    }
    return xml_write_element(text, n, writer, context, level, name != nullptr ? name : default_name);
}

// The same cap as in WriteNumberXml applies, but there is no default name: without one the bare
// number is written.
template <typename T>
CodecResult WriteNumberJson(const char* format, T value, Writer writer, void* context, int level,
                            const char* name) {
    char text[256];
    int n = std::snprintf(text, sizeof(text), format, value);
    if (n < 0) {
        return {-1, 0};
    }
    if (n > 255) {
        n = 255;
    }
    return json_write_member(text, n, writer, context, level, name);
}

// A status of 1 is passed on so the caller can retry with more text. An element with no content,
// such as "<a></a>", parses no number and gives -1. The format must match the type of T, since
// sscanf stores through the pointer unchecked.
template <typename T>
CodecResult ReadNumberXml(const char* format, T* out, const char* text, int64_t size, int level,
                          const char* name, const char* default_name) {
    char value[256];
    int64_t length = 0;
    CodecResult result =
        xml_read_element(text, size, level, value, &length, name != nullptr ? name : default_name);
    if (result.status != 0) {
        return result;
    }
    if (std::sscanf(value, format, out) != 1) {
        return {-1, 0};
    }
    return result;
}

}  // namespace

CodecResult xml_write_uint64(uint64_t value, Writer writer, void* context, int level, const char* name) {
    return WriteNumberXml("%" PRIu64, value, writer, context, level, name, "uint64-t");
}

CodecResult xml_write_int64(int64_t value, Writer writer, void* context, int level, const char* name) {
    return WriteNumberXml("%" PRId64, value, writer, context, level, name, "int64-t");
}

// Six decimals are kept, so 2.5 is written as 2.500000 and finer digits are rounded away;
// json_write_double has the same precision.
CodecResult xml_write_double(double value, Writer writer, void* context, int level, const char* name) {
    return WriteNumberXml("%.6f", value, writer, context, level, name, "double");
}

CodecResult json_write_uint64(uint64_t value, Writer writer, void* context, int level, const char* name) {
    return WriteNumberJson("%" PRIu64, value, writer, context, level, name);
}

CodecResult json_write_int64(int64_t value, Writer writer, void* context, int level, const char* name) {
    return WriteNumberJson("%" PRId64, value, writer, context, level, name);
}

CodecResult json_write_double(double value, Writer writer, void* context, int level, const char* name) {
    return WriteNumberJson("%f", value, writer, context, level, name);
}

CodecResult xml_read_uint64(uint64_t* out, const char* text, int64_t size, int level, const char* name) {
    return ReadNumberXml("%" SCNu64, out, text, size, level, name, "uint64-t");
}

CodecResult xml_read_int64(int64_t* out, const char* text, int64_t size, int level, const char* name) {
    return ReadNumberXml("%" SCNd64, out, text, size, level, name, "int64-t");
}

CodecResult xml_read_double(double* out, const char* text, int64_t size, int level, const char* name) {
    return ReadNumberXml("%lf", out, text, size, level, name, "double");
}

// A writer for the functions above, whose context must be a TEString<char>, as the cast is
// unchecked. A negative n means zero-terminated text, which only a direct call can pass because
// Emit drops lengths of zero or less. The returned length is never negative, so Emit takes it as
// success.
int64_t AppendToEStringSink(const void* bytes, int64_t n, void* string) {
    const char* text = static_cast<const char*>(bytes);
    if (n < 0) {
        n = static_cast<int64_t>(std::strlen(text));
    }
    static_cast<TEString<char>*>(string)->AppendOrThrow(text, n);
    return n;
}

}  // namespace dwc
