/*
 * Decodes URL bytes into code points and writes a parsed URL back out as text. The two decoders
 * fill the kind of code-point text that Normalize8 and Normalize16 take as a span. Both of these
 * run Normalize, which parses into a UrlStorage local to the call, checks it and passes it to one
 * writer. The writers share Compose, which walks the stored text and replaces a numeric host by
 * its dotted form; they differ in the functor that encodes a code point. Normalize clears the
 * output first, because the writers append.
 */
#include "normalizer.h"

#include <exception>

#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/trace.h"

namespace netweave::url {

namespace {

// The sequence length of a lead byte, or 0 for a byte that cannot lead one.
int SequenceLength(uint8_t lead) {
    // The masks test the fixed high bits: 0xC3 & 0xE0 is 0xC0, so two bytes. A continuation byte
    // such as 0xA9 matches no case and gets 0.
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 0;
}

// Passes the UTF-8 bytes of c to put, lead byte first. U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 |
// 0x29 = 0xA9. The last branch takes whatever is left, so callers drop values above 0x10FFFF
// beforehand.
template <typename Put>
void Utf8Bytes(CodePoint c, Put put) {
    if (c < 0x80) {
        put(static_cast<uint8_t>(c));
    } else if (c < 0x800) {
        put(static_cast<uint8_t>(0xC0 | (c >> 6)));
        put(static_cast<uint8_t>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        put(static_cast<uint8_t>(0xE0 | (c >> 12)));
        put(static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)));
        put(static_cast<uint8_t>(0x80 | (c & 0x3F)));
    } else {
        put(static_cast<uint8_t>(0xF0 | (c >> 18)));
        put(static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F)));
        put(static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)));
        put(static_cast<uint8_t>(0x80 | (c & 0x3F)));
    }
}

// ASCII goes out as it stands, '%' included, so escapes kept by the parser are not escaped twice.
// Other code points become one upper-case escape per UTF-8 byte: U+00E9 is written as %C3%A9.
// Values above 0x10FFFF are dropped silently.
struct TechnicalNarrow {
    oxa::string_t& out;
    void operator()(CodePoint c) const {
        static constexpr char kHex[] = "0123456789ABCDEF";
        if (c > 0x10FFFF) return;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            return;
        }
        Utf8Bytes(c, [this](uint8_t b) {
            const char escape[] = {'%', kHex[b >> 4], kHex[b & 15]};
            out.append(escape, 3);
        });
    }
    void Address(uint32_t address) const { AppendDottedIpv4Narrow(address, out); }
};

struct FriendlyNarrow {
    oxa::string_t& out;
    void operator()(CodePoint c) const {
        if (c > 0x10FFFF) return;
        Utf8Bytes(c, [this](uint8_t b) { out.push_back(static_cast<char>(b)); });
    }
    void Address(uint32_t address) const { AppendDottedIpv4Narrow(address, out); }
};

struct FriendlyWide {
    oxa::u16string_t& out;
    void operator()(CodePoint c) const {
        if (c > 0x10FFFF) return;
        if (c < 0x10000) {
            out.push_back(static_cast<char16_t>(c));
            return;
        }
        // Surrogate pair: U+1F600 less 0x10000 is 0xF600, whose high ten bits give 0xD83D and
        // whose low ten bits give 0xDE00.
        out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
    void Address(uint32_t address) const { AppendDottedIpv4Wide(address, out); }
};

// The host written as an address when it reads as one, and a port '*' right after the host.
template <typename Writer>
void Compose(const UrlStorage& storage, Writer write) {
    const Span text = storage.Text();
    const auto put = [&](uint64_t a, uint64_t b) {
        for (uint64_t i = a; i < b; ++i) write(text[i]);
    };
    // With no host there is nothing to rewrite, and host.begin and host.end below would mean
    // nothing.
    if (!storage.Valid(ComponentKind::Host)) return put(0, text.length);
    const Range host = storage.range(ComponentKind::Host);
    uint32_t address = 0;
    // The address replaces the host text alone; scheme and user info before it are copied
    // unchanged. A host of 127.1 comes out as 127.0.0.1.
    if (ParseIpv4Number(storage.Component(ComponentKind::Host), address)) {
        put(0, host.begin);
        write.Address(address);
    } else {
        put(0, host.end);
    }
    const Span port = storage.Component(ComponentKind::Port);
    if (port.length == 1 && port[0] == '*') {
        write('*');
        return put(storage.range(ComponentKind::Port).end, text.length);
    }
    put(host.end, text.length);
}

}  // namespace

oxa::result_t DecodeUtf8ToCodePoints(const uint8_t* first, const uint8_t* last, CodePointBuffer& out, size_t index) {
    size_t count = 0;
    // The first pass checks and counts without touching out, so malformed input leaves the buffer
    // as it was and the second pass can read without bounds checks.
    for (const uint8_t* p = first; p < last;) {
        const int length = SequenceLength(*p);
        if (length == 0 || last - p < length) return oxa::result::InvalidArgument;
        for (int k = 1; k < length; ++k) {
            if ((p[k] & 0xC0) != 0x80) return oxa::result::InvalidArgument;
        }
        p += length;
        ++count;
    }
    try {
        // Elements before index survive the resize, which lets a caller decode behind text that is
        // already there.
        out.resize(index + count);
    } catch (const std::exception&) {
        return oxa::result::OutOfMemory;
    }
    CodePoint* to = out.data() + index;
    for (const uint8_t* p = first; p < last;) {
        const int length = SequenceLength(*p);
        // Indexed by sequence length, it strips the length bits from the lead byte. Entry 0 is a
        // filler, since the first pass refused such bytes. For C3 A9: 0x03 shifted by 6, or 0x29,
        // gives 0xE9.
        static constexpr uint8_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
        CodePoint value = *p & kLeadMask[length];
        for (int k = 1; k < length; ++k) value = (value << 6) | (p[k] & 0x3F);
        *to++ = value;
        p += length;
    }
    return oxa::result::NoError;
}

oxa::result_t DecodeUtf16ToCodePoints(const uint8_t* first, const uint8_t* last, CodePointBuffer& out,
                                      size_t index) {
    const size_t units = static_cast<size_t>(last - first) / 2;
    const auto unit = [first](size_t i) {
        char16_t u;
        // Copying the two bytes avoids an unaligned read; the unit is taken in the machine's own
        // byte order.
        std::memcpy(&u, first + 2 * i, 2);
        return u;
    };
    size_t count = 0;
    for (size_t i = 0; i < units; ++i, ++count) {
        const char16_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate needs a low one right behind it. The check on i + 1 comes first so
            // that a high surrogate at the end is refused without reading past it.
            if (i + 1 >= units || unit(i + 1) < 0xDC00 || unit(i + 1) > 0xDFFF) return oxa::result::InvalidArgument;
            // Skipping the low half makes the pair count as one code point, in step with the
            // second pass.
            ++i;
        }
    }
    try {
        out.resize(index + count);
    } catch (const std::exception&) {
        return oxa::result::OutOfMemory;
    }
    CodePoint* to = out.data() + index;
    for (size_t i = 0; i < units; ++i) {
        const char16_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            *to++ = 0x10000 + (static_cast<CodePoint>(u - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            ++i;
        } else {
            *to++ = u;
        }
    }
    return oxa::result::NoError;
}

// Takes one to four parts, each decimal, octal (leading 0) or hexadecimal (leading 0x). All but
// the last fill one byte each from the top, and the last fills the remaining bytes. 127.1 gives
// 127 << 24 | 1, or 0x7F000001. The address is written on success only.
bool ParseIpv4Number(Span text, uint32_t& address) {
    uint32_t parts[4];
    size_t count = 0;
    uint64_t start = 0;
    // Running to i == length closes the last part without a separate step. An empty text, a
    // doubled dot or a trailing dot gives an empty part and fails.
    for (uint64_t i = 0; i <= text.length; ++i) {
        if (i < text.length && text[i] != '.') continue;
        if (count == 4) return false;  // a fifth part
        const Span part{text.data + start, i - start};
        if (part.empty()) return false;
        unsigned base = 10;
        uint64_t digits = 0;
        if (part.length >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
            base = 16;
            digits = 2;
        } else if (part.length > 1 && part[0] == '0') {
            base = 8;
            digits = 1;
        }
        uint64_t value = 0;
        for (uint64_t k = digits; k < part.length; ++k) {
            const CodePoint c = part[k];
            unsigned digit;
            if (c >= '0' && c <= '9') digit = c - '0';
            else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            else return false;
            if (digit >= base) return false;
            value = value * base + digit;
            // Testing after each digit keeps the 64-bit value from overflowing, however long the
            // part is.
            if (value > 0xFFFFFFFF) return false;
        }
        parts[count++] = static_cast<uint32_t>(value);
        start = i + 1;
    }
    // The loop has stored at least one part by now, so this cannot wrap below zero.
    const size_t dots = count - 1;
    uint32_t result = 0;
    for (size_t k = 0; k < dots; ++k) {
        if (parts[k] > 255) return false;
        result |= parts[k] << (24 - 8 * k);
    }
    // The bound is 64-bit because without dots the shift is 32: 2130706433 alone is a valid
    // 127.0.0.1. With three dots the limit is 255.
    const uint64_t limit = (uint64_t{1} << (32 - 8 * dots)) - 1;
    if (parts[dots] > limit) return false;
    address = result | parts[dots];
    return true;
}

namespace {

template <typename Out, typename Unit>
void AppendDotted(uint32_t address, Out& out) {
    for (int k = 3; k >= 0; --k) {
        const unsigned byte = (address >> (8 * k)) & 0xFF;
        if (byte >= 100) out.push_back(static_cast<Unit>('0' + byte / 100));
        // Tested on the whole byte, not on the tens digit, so 105 keeps its middle zero while 7 is
        // written as one digit.
        if (byte >= 10) out.push_back(static_cast<Unit>('0' + byte / 10 % 10));
        out.push_back(static_cast<Unit>('0' + byte % 10));
        if (k) out.push_back(static_cast<Unit>('.'));
    }
}

}  // namespace

void AppendDottedIpv4Narrow(uint32_t address, oxa::string_t& out) { AppendDotted<oxa::string_t, char>(address, out); }
void AppendDottedIpv4Wide(uint32_t address, oxa::u16string_t& out) {
    AppendDotted<oxa::u16string_t, char16_t>(address, out);
}

void WriteTechnicalNarrow(const UrlStorage& storage, oxa::string_t& out) { Compose(storage, TechnicalNarrow{out}); }
void WriteUserFriendlyNarrow(const UrlStorage& storage, oxa::string_t& out) { Compose(storage, FriendlyNarrow{out}); }
void WriteUserFriendlyWide(const UrlStorage& storage, oxa::u16string_t& out) { Compose(storage, FriendlyWide{out}); }

void UrlNormalizer::TraceFailure(const char* text) {
    // Tracing is best effort: without a locator or a tracer the failure still reaches the caller
    // through the result code.
    if (!locator_) return;
    oxa::RefPtr<oxa::ITracer> tracer;
    if (oxa::Failed(oxa::GetService(locator_, tracer)) || !tracer) return;
    oxa::TraceRecord record(tracer.get(), oxa::trace_level::Error);
    oxa::TextFormatStream stream(record);
    stream << "Normalize" << text;
}

template <typename Out, typename Write>
oxa::result_t UrlNormalizer::Normalize(Span input, Out& out, bool technical, NormalizeFlags f, Write write) {
    out.clear();
    try {
        UrlStorage storage;
        const uint64_t reserve = PowerOfTwoAtLeast(input.length);
        storage.text().reserve(reserve);
        if (CodePointBuffer* next = storage.buffers().Next()) next->reserve(reserve);
        if (!storage.Parse(input, f)) {
            TraceFailure("urlStorage.Parse failed");
            return oxa::result::Unexpected;
        }
        if (!storage.IsUrlValid()) {
            TraceFailure("urlStorage.IsUrlValid returned false");
            return oxa::result::InvalidArgument;
        }
        const Span path = storage.Component(ComponentKind::Path);
        const bool drop_slash = (f & flags::NormalizePath) && !(f & flags::KeepTrailingSlash) && !path.empty() &&
                                storage.Component(ComponentKind::Query).empty() &&
                                storage.Component(ComponentKind::Fragment).empty() && path[path.length - 1] == '/';
        const Span text = storage.Text();
        uint64_t ascii = 0;
        for (const CodePoint c : text) ascii += c < 0x80 ? 1 : 0;
        const uint64_t others = text.length - ascii;
        // Six units fit a two-byte sequence written as two escapes. The figure sizes the
        // reservation; the writers do not check against it.
        const uint64_t estimate = ascii + (technical ? 6 : 2) * others;
        out.reserve_extra(nullptr, PowerOfTwoAtLeast(estimate + 1));
        write(storage, out);
        if (drop_slash && !out.empty()) out.resize(out.size() - 1);
    } catch (const std::exception&) {
        // Parsing can throw as well as allocation: a malformed scheme raises an exception instead
        // of making Parse return false.
        return oxa::TraceCurrentExceptionVia(locator_, "Normalize");
    }
    return oxa::result::NoError;
}

oxa::result_t UrlNormalizer::Normalize8(Span input, oxa::string_t& out, int form, NormalizeFlags f) {
    if (form == 0) return Normalize(input, out, true, f, WriteTechnicalNarrow);
    return Normalize(input, out, false, f, WriteUserFriendlyNarrow);
}

// The form is ignored here; UTF-16 output is user-friendly in every case.
oxa::result_t UrlNormalizer::Normalize16(Span input, oxa::u16string_t& out, int, NormalizeFlags f) {
    return Normalize(input, out, false, f, WriteUserFriendlyWide);
}

}  // namespace netweave::url
