/*
 * Converts text between code pages and offers case and letter helpers for windows-1251.
 * Single-byte pages are recoded in place through 256-byte tables, and UTF-8 is shrunk in place to
 * a single-byte page through two-level tables. Other conversions go through the transcode
 * interface registered in the context, which returns a new buffer for the destination string to
 * adopt. cp_convert_in_place picks between the two routes. The composed tables, built on first
 * use, are the only state kept here.
 */
#include "convert.h"

#include <array>
#include <cstring>

#include "DIdavo/DynamicContext.h"
#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "cp_tables.h"
#include "transcode_interface.h"

namespace {

// The line numbers logged with this path are constants and do not follow edits to this file.
constexpr const char* kSourcePath = "anti_spam/source/lib/DIdavo/pcommon/convert";

using Table = std::array<uint8_t, 256>;

constexpr Table MakeIdentity() {
    Table table{};
    // The counter is an int because a uint8_t would wrap before reaching 256 and the loop would
    // not end.
    for (int i = 0; i < 256; ++i) {
        table[i] = static_cast<uint8_t>(i);
    }
    return table;
}

constexpr Table kIdentity = MakeIdentity();

// The four pages with tables to and from windows-1251, in the order of the composed tables.
int CyrillicIndex(uint32_t id) {
    // The index must match the order of kFrom1251 and kTo1251. Windows-1251 itself gives -1, so
    // RecodeTable has to test for it separately.
    switch (id) {
        case CP_KOI8_R: return 0;
        case CP_IBM866: return 1;
        case CP_MAC_CYRILLIC: return 2;
        case CP_ISO_8859_5: return 3;
        default: return -1;
    }
}

// Each table is indexed by a windows-1251 byte and gives the byte of the other page; kTo1251 goes
// the opposite way.
const uint8_t* const kFrom1251[4] = {cp_tables::k1251ToKoi8r, cp_tables::k1251ToIbm866, cp_tables::k1251ToMac,
                                     cp_tables::k1251ToIso88595};
const uint8_t* const kTo1251[4] = {cp_tables::kKoi8rTo1251, cp_tables::kIbm866To1251, cp_tables::kMacTo1251,
                                   cp_tables::kIso88595To1251};

// Indexed by source page, target page and byte, which makes 4 × 4 × 256 bytes in all.
struct Composed {
    Table tables[4][4];
};

// Built once, on first use, through windows-1251.
const Composed& ComposedTables() {
    // Initialisation of a local static runs once even when several threads arrive together, and
    // the tables are only read afterwards.
    static const Composed composed = [] {
        Composed c{};
        for (int from = 0; from < 4; ++from) {
            for (int to = 0; to < 4; ++to) {
                for (int b = 0; b < 256; ++b) {
                    // From IBM866 to KOI8-R, for example, the byte first goes through
                    // kIbm866To1251 and the result through k1251ToKoi8r.
                    c.tables[from][to][b] = from == to ? static_cast<uint8_t>(b) : kFrom1251[to][kTo1251[from][b]];
                }
            }
        }
        return c;
    }();
    return composed;
}

const uint8_t* RecodeTable(uint32_t source, uint32_t target) {
    const int from = CyrillicIndex(source);
    const int to = CyrillicIndex(target);
    if (source == target) {
        return kIdentity.data();
    }
    if (source == CP_WINDOWS_1251 && to >= 0) {
        return kFrom1251[to];
    }
    if (target == CP_WINDOWS_1251 && from >= 0) {
        return kTo1251[from];
    }
    if (from >= 0 && to >= 0) {
        return ComposedTables().tables[from][to].data();
    }
    // A pair without a table passes its bytes through unchanged, and the caller gets no sign of
    // that.
    return kIdentity.data();
}

// The result is a table of 256-byte rows, chosen by the high byte of a code point and indexed by
// the low byte. Null means the page has no such table, and Lookup then answers '?'.
const uint8_t* const* Utf8Table(uint32_t id) {
    switch (id) {
        case CP_WINDOWS_1251: return cp_tables::kUtf8To4;
        case CP_ISO_8859_1: return cp_tables::kUtf8To5;
        case CP_MAC_CYRILLIC: return cp_tables::kUtf8To11;
        case CP_IBM866: return cp_tables::kUtf8To12;
        case CP_KOI8_R: return cp_tables::kUtf8To13;
        case CP_ISO_8859_5: return cp_tables::kUtf8To16;
        default: return nullptr;
    }
}

// Only the low 16 bits of the code point are used, so larger ones must be sorted out before the
// call. U+0416 is read from row 0x04, column 0x16.
uint8_t Lookup(const uint8_t* const* table, uint32_t code_point) {
    return table != nullptr ? table[(code_point >> 8) & 0xFF][code_point & 0xFF] : '?';
}

// The first character of a one- to three-byte sequence within `length` bytes: its length, or 0
// when the lead byte or a continuation byte is wrong or missing.
size_t DecodeUpTo3(const uint8_t* text, size_t length, uint32_t* code_point) {
    // The first byte is read without a test, so length must be at least 1.
    const uint8_t lead = text[0];
    size_t n;
    if (lead < 0x80) {
        *code_point = lead;
        return 1;
    }
    // The lead byte's marker bits are masked off, and each following byte adds six bits: D0 96
    // gives 0x10, then 0x10 << 6 | 0x16, which is 0x416.
    if ((lead & 0xE0) == 0xC0) {
        n = 2;
        *code_point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        n = 3;
        *code_point = lead & 0x0F;
    } else {
        return 0;
    }
    // Tested before the loop so that a sequence cut off at the end is not read past length.
    if (n > length) {
        return 0;
    }
    for (size_t i = 1; i < n; ++i) {
        if ((text[i] & 0xC0) != 0x80) {
            return 0;
        }
        *code_point = (*code_point << 6) | (text[i] & 0x3F);
    }
    return n;
}

bool IsIn(uint32_t id, std::initializer_list<uint32_t> ids) {
    for (uint32_t candidate : ids) {
        if (candidate == id) {
            return true;
        }
    }
    return false;
}

// Both callers test the result for null, and neither releases it.
transcode_interface* CodePageInterface(const dynamic_context_t* context) {
    // The registered object starts with its primary base, whose table is the interface's.
    return reinterpret_cast<transcode_interface*>(context_find_interface(context, TRANSCODE_INTERFACE_ID));
}

}  // namespace

// Returns 0 for a missing argument, an empty name, a missing interface and an unknown name alike;
// only the unknown name is logged.
uint32_t CPname2i(const dynamic_context_t* context, const char* name) {
    if (context == nullptr || name == nullptr || name[0] == '\0') {
        return 0;
    }
    transcode_interface* codepages = CodePageInterface(context);
    if (codepages == nullptr) {
        return 0;
    }
    const int id = codepages->CodepageId(name);
    if (id == 0) {
        vex_log_warning("CPname2i: unknown codepage name: %hs", name);
    }
    return static_cast<uint32_t>(id);
}

const char* cp_id_to_name(uint32_t id) {
    switch (id) {
        case CP_US_ASCII: return "us-ascii";
        case CP_UCS2: return "iso-10646-ucs-2";
        case CP_ISO_8859_2: return "iso-8859-2";
        case CP_WINDOWS_1251: return "windows-1251";
        case CP_ISO_8859_1: return "iso-8859-1";
        case CP_MAC_CYRILLIC: return "x-mac-cyrillic";
        case CP_IBM866: return "ibm866";
        case CP_KOI8_R: return "koi8-r";
        case CP_ISO_8859_5: return "iso-8859-5";
        case CP_UTF7: return "utf-7";
        case CP_UTF8: return "utf-8";
        // Unknown ids give an empty text rather than null, so the result can be used as a string
        // without a test.
        default: return "";
    }
}

// Works in place because each character takes at least as many bytes in UTF-8 as the single byte
// written for it, so out never passes in. A negative length means up to the NUL. The result is the
// number of bytes written, and conversion ends at the first malformed sequence, keeping what came
// before it.
int64_t cp_utf8_to_8bit_inplace(char* text, int64_t length, uint32_t target_id) {
    if (text == nullptr || text[0] == '\0') {
        return 0;
    }
    if (length == 0) {
        text[0] = '\0';
        return 0;
    }
    // Remembers that the size came from strlen, which proves that a byte for the terminator exists
    // at text[size].
    const bool measured = length < 0;
    const size_t size = measured ? std::strlen(text) : static_cast<size_t>(length);
    const uint8_t* const* table = Utf8Table(target_id);
    auto* bytes = reinterpret_cast<uint8_t*>(text);
    size_t in = 0;
    size_t out = 0;
    while (in < size && bytes[in] != 0) {
        const uint8_t lead = bytes[in];
        if (lead < 0x80) {
            // Even ASCII goes through the table, so a target page without one turns every
            // character into '?'.
            bytes[out++] = table != nullptr ? table[0][lead] : '?';
            ++in;
            continue;
        }
        // Two-byte characters (Cyrillic, Latin-1) are the bulk of what reaches here.
        if ((lead & 0xE0) == 0xC0 && in + 1 < size && (bytes[in + 1] & 0xC0) == 0x80) {
            // Handles the common case without calling DecodeUpTo3; D0 96 gives U+0416 here as
            // well.
            const uint32_t two = ((lead & 0x1Fu) << 6) | (bytes[in + 1] & 0x3Fu);
            bytes[out++] = Lookup(table, two);
            in += 2;
            continue;
        }
        uint32_t code_point;
        // Gives 0 for a four-byte lead as well as for a malformed sequence; the branches below
        // tell the two apart.
        size_t n = DecodeUpTo3(bytes + in, size - in, &code_point);
        uint8_t result;
        if (n > 0) {
            result = Lookup(table, code_point);
        } else if ((bytes[in] & 0xF8) == 0xF0 && size - in >= 4 && (bytes[in + 1] & 0xC0) == 0x80 &&
                   (bytes[in + 2] & 0xC0) == 0x80 && (bytes[in + 3] & 0xC0) == 0x80) {
            // A character beyond 16 bits has no byte in any of these code pages; the text after
            // it still has to reach the filters.
            code_point = ((bytes[in] & 0x07u) << 18) | ((bytes[in + 1] & 0x3Fu) << 12) |
                         ((bytes[in + 2] & 0x3Fu) << 6) | (bytes[in + 3] & 0x3Fu);
            // Refuses four-byte forms of values that need fewer bytes, and values above the
            // Unicode limit.
            if (code_point < 0x10000 || code_point > 0x10FFFF) {
                break;
            }
            // All four bytes are consumed for one '?': F0 9F 98 80 is U+1F600 and becomes a single
            // byte.
            n = 4;
            result = '?';
        } else {
            break;
        }
        bytes[out++] = result;
        in += n;
    }
    // The terminator goes inside the bytes given, or over the NUL that ended them.
    if (out < size || measured) {
        // With a given length of 5 and five ASCII characters, out equals size and no NUL is
        // written, so the caller must go by the returned length.
        bytes[out] = 0;
    }
    return static_cast<int64_t>(out);
}

// Returns the length after conversion. A UTF-8 target is refused with 0, since the text could
// outgrow its buffer; 0 is also the result for null or empty text.
int64_t cp_recode_8bit_inplace(char* text, int64_t length, uint32_t source_id, uint32_t target_id) {
    if (target_id == CP_UTF8 || text == nullptr) {
        return 0;
    }
    if (source_id == CP_UTF8) {
        return cp_utf8_to_8bit_inplace(text, length, target_id);
    }
    if (length < 0) {
        length = static_cast<int64_t>(std::strlen(text));
    }
    const uint8_t* table = RecodeTable(source_id, target_id);
    auto* bytes = reinterpret_cast<uint8_t*>(text);
    // Between single-byte pages the length does not change, so no terminator is written, and with
    // a given length NUL bytes inside the text do not stop the loop.
    for (int64_t i = 0; i < length; ++i) {
        bytes[i] = table[bytes[i]];
    }
    return length;
}

uint8_t cp_unicode_to_8bit_char(uint16_t code_point, uint32_t target_id) {
    return Lookup(Utf8Table(target_id), code_point);
}

// Gives 0 for null or empty text, a malformed start or a four-byte character, and '?' when the
// target page has no table.
uint8_t cp_utf8_first_char_to_8bit(const char* text, uint32_t target_id) {
    if (text == nullptr || text[0] == '\0') {
        return 0;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(text);
    size_t available = 1;
    // Counts at most three bytes and stops at the NUL, so decoding cannot read past the end of a
    // short text.
    while (available < 3 && bytes[available] != 0) {
        ++available;
    }
    uint32_t code_point;
    if (DecodeUpTo3(bytes, available, &code_point) == 0) {
        return 0;
    }
    return Lookup(Utf8Table(target_id), code_point);
}

// Strict mode (lenient false) fails on invalid input, while lenient mode accepts the converter's
// result. When false comes back with status VEX_OK, the text was the obstacle: it held invalid
// input or its code page was not detected.
bool cp_convert_string(const dynamic_context_t* context, const char* source, int64_t length, uint32_t source_id,
                       TEString<char>* destination, uint32_t target_id, bool lenient, int* status) {
    int ignored;
    // Binding to a local when status is null lets the code below set the result without testing
    // the pointer each time.
    int& code = status != nullptr ? *status : ignored;
    // Set in advance so that both early returns below report an invalid argument.
    code = VEX_ERROR_INVALID_ARGUMENT;
    if (context == nullptr) {
        vex_log_error_indication(kSourcePath, 398);
        return false;
    }
    transcode_interface* codepages = CodePageInterface(context);
    if (codepages == nullptr) {
        vex_log_error_indication(kSourcePath, 404);
        return false;
    }
    code = VEX_OK;
    if (source != nullptr && length < 0) {
        length = static_cast<int64_t>(std::strlen(source));
    }
    // Equal ids mean a plain copy, and the bytes are not checked for validity in that page.
    if (source_id == target_id) {
        if (source == nullptr) {
            destination->Assign(nullptr, 0);
            return true;
        }
        if (destination->Assign(source, length) != VEX_OK) {
            code = VEX_ERROR_NO_MEMORY;
            return false;
        }
        return true;
    }
    // The converter must allocate from the destination's own allocator, because the destination
    // takes the output buffer over at the end.
    const VEXAllocator* allocator = destination->GetAllocator();
    transcode_request_t request;
    codepages->ConverterInit(&request);
    size_t written = 0;
    // CP_NONE as the source asks the converter to detect the page.
    request.flags = (source_id == CP_NONE ? uint32_t{TRANSCODE_DETECT} : 0u) | (lenient ? 0u : uint32_t{TRANSCODE_STOP_ON_INVALID});
    request.input = source;
    request.input_length = source != nullptr ? static_cast<size_t>(length) : 0;
    request.allocator = allocator;
    request.from_id = static_cast<int32_t>(source_id);
    request.to_id = static_cast<int32_t>(target_id);
    request.written_out = &written;
    request.context = context;
    codepages->Convert(&request);
    // Called before the result is examined, so every return below is covered.
    codepages->ReleaseOffsets(&request);

    // Tested before the general error, so invalid input in strict mode leaves status at VEX_OK
    // whatever error the converter reports with it.
    if (!lenient && (request.status & TRANSCODE_STATUS_INVALID_INPUT) != 0) {
        VEXFree(allocator, request.output);
        return false;
    }
    if (request.error != TRANSCODE_OK) {
        VEXFree(allocator, request.output);
        switch (request.error) {
            case TRANSCODE_ERROR_NO_CONVERTER: code = VEX_ERROR_INVALID_DATA; break;
            case TRANSCODE_ERROR_NOT_DETECTED: code = VEX_OK; break;
            case TRANSCODE_ERROR_NO_MEMORY: code = VEX_ERROR_NO_MEMORY; break;
            default: code = VEX_ERROR_INTERNAL; break;
        }
        return false;
    }
    // No error and no buffer counts as an empty result: the condition is logged, the destination
    // is emptied and the call succeeds.
    if (request.output == nullptr) {
        VEX_LOG_FALSE_CONDITION(VEX_ESTRING_SOURCE, "buffer != NULL");
        destination->Assign(nullptr, 0);
        return true;
    }
    const auto signed_length = static_cast<int64_t>(written);
    const int64_t text_length = signed_length < 0 ? static_cast<int64_t>(std::strlen(request.output)) : signed_length;
    int64_t capacity = static_cast<int64_t>(request.output_size);
    if (capacity < 1) {
        VEX_LOG_FALSE_CONDITION(VEX_ESTRING_SOURCE, "capacity > 0");
    }
    // The converter terminates its output, so the buffer holds at least the text and its NUL.
    if (capacity < text_length + 1) {
        capacity = text_length + 1;
    }
    // Ownership of the output passes to the destination here, so it must not be freed afterwards.
    // The source has been fully read by now, which is why cp_convert_in_place may pass the
    // destination's own bytes as source.
    destination->Adopt(request.output, text_length, capacity);
    return true;
}

bool cp_convert(const dynamic_context_t* context, const char* source, int64_t length, uint32_t source_id,
                TEString<char>* destination, uint32_t target_id, bool lenient) {
    return cp_convert_string(context, source, length, source_id, destination, target_id, lenient, nullptr);
}

bool cp_convert_in_place(const dynamic_context_t* context, TEString<char>* text, uint32_t source_id,
                         uint32_t target_id) {
    // Empty text or equal pages count as done, even when both ids are CP_NONE.
    if (text->Data() == nullptr || text->Length() == 0 || source_id == target_id) {
        return true;
    }
    // No detection on this route: both pages must be known.
    if (source_id == CP_NONE || target_id == CP_NONE) {
        vex_log_error_indication(kSourcePath, 343);
        return false;
    }
    // These ids have tables here. UTF-8 (22) is accepted only as a source, since converting to it
    // can lengthen the text; that direction takes the converter route below.
    if (IsIn(source_id, {4, 5, 11, 12, 13, 16, 22}) && IsIn(target_id, {4, 5, 11, 12, 13, 16})) {
        auto* data = const_cast<char*>(text->Data());
        const int64_t result = cp_recode_8bit_inplace(data, text->Length(), source_id, target_id);
        // The text is not empty at this point, so 0 means that not even its first character could
        // be converted.
        if (result == 0) {
            return false;
        }
        // Assign of the string's own bytes sets the length, terminates and resizes the buffer.
        if (text->Assign(data, result) != VEX_OK || !text->Reserve(result + 1)) {
            vex_log_error_indication(kSourcePath, 371);
            return false;
        }
        return true;
    }
    // Runs in lenient mode, so invalid input alone does not make the call fail.
    if (!cp_convert_string(context, text->Data(), text->Length(), source_id, text, target_id, true, nullptr)) {
        vex_log_error_indication(kSourcePath, 382);
        return false;
    }
    return true;
}

// Latin letters and the main Cyrillic block both have their lower case 0x20 above, so 0xC6 becomes
// 0xE6. The letter at 0xA8 lies outside that block and needs its own case. The text must not be
// null and must end in a NUL.
char* cp1251_to_lower(char* text) {
    for (auto* p = reinterpret_cast<uint8_t*>(text); *p != 0; ++p) {
        if ((*p >= 'A' && *p <= 'Z') || (*p >= 0xC0 && *p <= 0xDF)) {
            *p = static_cast<uint8_t>(*p + 0x20);
        } else if (*p == 0xA8) {
            *p = 0xB8;
        }
    }
    return text;
}

// The inverse of the mapping in cp1251_to_lower; 0xE0 to 0xFF are all lower-case letters, so no
// upper bound is needed.
uint8_t cp1251_char_to_upper(uint8_t byte) {
    if ((byte >= 'a' && byte <= 'z') || byte >= 0xE0) {
        return static_cast<uint8_t>(byte - 0x20);
    }
    return byte == 0xB8 ? 0xA8 : byte;
}

char* cp1251_to_upper(char* text) {
    for (auto* p = reinterpret_cast<uint8_t*>(text); *p != 0; ++p) {
        *p = cp1251_char_to_upper(*p);
    }
    return text;
}

bool cp1251_is_upper(uint8_t byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 0xC0 && byte <= 0xDF) || byte == 0xA8;
}

// Covers the Russian alphabet only: other Cyrillic letters of the page, such as the Ukrainian one
// at 0xB3, give false.
bool cp1251_is_cyrillic_letter(uint8_t byte) {
    return byte >= 0xC0 || byte == 0xA8 || byte == 0xB8;
}

// Replaces 0xB8 by 0xE5 and 0xA8 by 0xC5, so the case is kept and spellings with either letter
// compare equal.
char* cp1251_yo_to_ye(char* text) {
    for (auto* p = reinterpret_cast<uint8_t*>(text); *p != 0; ++p) {
        if (*p == 0xB8) {
            *p = 0xE5;
        } else if (*p == 0xA8) {
            *p = 0xC5;
        }
    }
    return text;
}

// The match is exact and case-sensitive, so "WIN" gives 0, as does null.
uint32_t cp_short_name_to_id(const char* name) {
    if (name == nullptr) {
        return 0;
    }
    static const struct {
        const char* name;
        uint32_t id;
    } kNames[] = {{"win", 4}, {"mac", 11}, {"dos", 12}, {"koi", 13}, {"iso", 16}, {"utf-8", 22}, {"utf8", 22}};
    for (const auto& entry : kNames) {
        if (std::strcmp(entry.name, name) == 0) {
            return entry.id;
        }
    }
    return 0;
}

// Reverses cp_short_name_to_id, except that 22 always comes back as "utf-8", even when it was
// found through "utf8". Ids without a short name give an empty text.
const char* cp_id_to_short_name(uint32_t id) {
    switch (id) {
        case 4: return "win";
        case 11: return "mac";
        case 12: return "dos";
        case 13: return "koi";
        case 16: return "iso";
        case 22: return "utf-8";
        default: return "";
    }
}
