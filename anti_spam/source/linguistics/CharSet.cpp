/*
 * Serves per-byte character tables for one language, either read in place from storage, copied
 * into one owned buffer, or taken from built-in arrays. The header sits in the given section and
 * the six tables in the six sections after it. Each way of opening first releases the previous
 * set, then points the table members at the new data; a failure leaves the object empty. owned_ is
 * non-null only when the tables live in the object's own buffer, which decides both what is freed
 * and whether the mode can be changed.
 */
#include "CharSet.h"

#include "CharSetTables.h"
#include "pcommon/convert.h"
#include "LingCodes.h"
#include <initializer_list>
#include "Sections.h"

namespace {

constexpr uint32_t kMagic = 0x0f032a12;
// Nine big-endian 32-bit words: magic, four format words, flags, language, code page and mode.
constexpr size_t kHeaderSize = 36;
constexpr uint32_t kUtf8Bit = 1u << 14;
// Concerns only the class words and the keys; the header is big-endian either way.
constexpr uint32_t kBigEndianBit = 1u << 15;

// Buffer offsets of the owned copy, in table order.
constexpr size_t kClassAt = 0, kUpperAt = 1024, kLowerAt = 1280, kFoldAt = 1536, kAllowedAt = 1792, kKeysAt = 2048;

transcode_interface* FindCodepage(const dynamic_context_t* context) {
    if (context == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<transcode_interface*>(context_find_interface(context, kCodepageInterfaceId));
}

// Reverses each element in place: with width 4, bytes 1 2 3 4 become 4 3 2 1. Works on single
// bytes, so the data may be unaligned.
void ReverseWords(uint8_t* p, size_t count, size_t width) {
    for (size_t i = 0; i < count; ++i, p += width) {
        for (size_t a = 0, b = width - 1; a < b; ++a, --b) {
            const uint8_t t = p[a];
            p[a] = p[b];
            p[b] = t;
        }
    }
}

}  // namespace

CCharSet::CCharSet(const VEXAllocator* allocator, const dynamic_context_t* context)
    : allocator_(allocator), context_(context), codepage_(FindCodepage(context)) {}

// Frees nothing: the buffer in owned_ is allocated and released by CCharSetFS.
CCharSet::~CCharSet() = default;

uint8_t CCharSet::GetCharCode(const char* text) const {
    if (!utf8_) {
        return static_cast<uint8_t>(text[0]);
    }
    // A UTF-8 character is mapped to one byte so that the 256-entry tables still apply:
    // Windows-1251 for language 1049 (Russian), ISO 8859-1 for the others.
    return cp_utf8_first_char_to_8bit(text, language_ == 1049 ? CP_WINDOWS_1251 : CP_ISO_8859_1);
}

// Works in place and stops at a NUL or at length, whichever comes first. UTF-8 text goes through
// the byte table too when there is no code-page interface.
char* CCharSet::ToUpper(char* text, size_t length) const {
    if (text == nullptr || to_upper_ == nullptr) {
        return text;
    }
    size_t i = 0;
    size_t end = 0;  // of the text, found at the first UTF-8 character
    while (i < length && text[i] != '\0') {
        if (!utf8_ || codepage_ == nullptr) {
            text[i] = static_cast<char>(to_upper_[static_cast<uint8_t>(text[i])]);
            ++i;
            continue;
        }
        // The text may end without a NUL within `length`: a character near its end is read padded.
        char pad[ling::kPadSize];
        // text[i] is not NUL here, so end becomes at least 1 and the scan runs only once.
        if (end == 0) {
            end = i + strnlen(text + i, length - i);
        }
        const size_t left = end - i;
        const char* c = ling::PaddedChar(text + i, left, pad);
        const int n = codepage_->Utf8CharLength(c);
        // An invalid character, or one cut off by the end, stops the conversion and leaves the
        // rest as it was. For example, a 2-byte character with one byte left is not touched.
        if (n <= 0 || static_cast<size_t>(n) > left) {
            break;
        }
        if (c == text + i) {
            codepage_->Utf8CharToUpper(text + i);
        } else {
            // The character was read from the pad, so it is converted there and only its n bytes
            // are copied back, which keeps the write inside the text.
            codepage_->Utf8CharToUpper(pad);
            std::memcpy(text + i, pad, static_cast<size_t>(n));
        }
        i += static_cast<size_t>(n);
    }
    return text;
}

CCharSetFS::CCharSetFS(const VEXAllocator* allocator, const dynamic_context_t* context)
    : CCharSet(allocator, context) {}

CCharSetFS::~CCharSetFS() { Release(); }

// Forgets the buffer without freeing it, so anything owned must go through Release instead. It
// also looks the code-page interface up again from the context.
void CCharSetFS::Reset() {
    owned_ = nullptr;
    language_ = kNoLanguage;
    code_page_ = kNoLanguage;
    mode_ = 0;
    utf8_ = false;
    classes_ = to_upper_ = to_lower_ = folding_ = allowed_ = keys_ = nullptr;
    codepage_ = FindCodepage(context_);
}

// Only the owned buffer is freed; tables in storage or built in are just forgotten. Repeating the
// call is harmless because Reset clears owned_.
void CCharSetFS::Release() {
    if (owned_ != nullptr) {
        VEXFree(allocator_, owned_);
    }
    Reset();
}

// Keeps language, code page and mode in the stored_ members; the callers make them current only
// once all tables are in place.
int CCharSetFS::ReadHeader(fstorage* storage, uint32_t section) {
    const uint8_t* header = ling::SectionData(storage, section, kHeaderSize);
    if (header == nullptr) {
        return LP_NO_SECTION;
    }
    magic_ = ling::LoadBE32(header);
    for (int i = 0; i < 4; ++i) {
        words_[i] = ling::LoadBE32(header + 4 + 4 * i);
    }
    const uint32_t flags = ling::LoadBE32(header + 20);
    byte_swapped_ = (flags & kBigEndianBit) != 0;
    stored_language_ = ling::LoadBE32(header + 24);
    stored_code_page_ = ling::LoadBE32(header + 28);
    stored_mode_ = ling::LoadBE32(header + 32);
    // The version's position depends on the byte order flag. Save writes 1 to all four words, so
    // either position matches.
    const uint32_t version = byte_swapped_ ? words_[2] : words_[0];
    if (magic_ != kMagic || version != 1) {
        return LP_BAD_FORMAT;
    }
    utf8_ = (flags & kUtf8Bit) != 0;
    return LP_OK;
}

// The previous set is gone even if opening fails. On success without a copy, the tables point into
// the storage, which must stay available while they are used.
int CCharSetFS::Open(fstorage* storage, uint32_t section) {
    Release();
    if (storage == nullptr) {
        return LP_BAD_ARGUMENT;
    }
    if (const int rc = ReadHeader(storage, section); rc != LP_OK) {
        Release();
        return rc;
    }
    // Class and Key read the words as they lie, so reversed ones need a private copy that can be
    // turned round.
    if (byte_swapped_) {
        return OpenCopy(storage, section);
    }
    const bool utf8 = utf8_;
    to_upper_ = ling::SectionData(storage, section + 2, 256);
    to_lower_ = ling::SectionData(storage, section + 3, 256);
    folding_ = ling::SectionData(storage, section + 4, 256);
    allowed_ = ling::SectionData(storage, section + 5, 256);
    classes_ = ling::SectionData(storage, section + 1, 1024);
    keys_ = ling::SectionData(storage, section + 6, 512);
    // A set is taken whole or not at all, so HasTables implies the other tables are there too.
    if (!to_upper_ || !to_lower_ || !folding_ || !allowed_ || !classes_ || !keys_) {
        Release();
        return LP_NO_SECTION;
    }
    language_ = static_cast<int>(stored_language_);
    code_page_ = static_cast<int>(stored_code_page_);
    mode_ = stored_mode_;
    utf8_ = utf8;
    return LP_OK;
}

int CCharSetFS::OpenCopy(fstorage* storage, uint32_t section) {
    Release();
    if (storage == nullptr) {
        return LP_BAD_ARGUMENT;
    }
    if (const int rc = ReadHeader(storage, section); rc != LP_OK) {
        Release();
        return rc;
    }
    const bool utf8 = utf8_;
    auto* buffer = static_cast<uint8_t*>(VEXMalloc(allocator_, kOwnedSize));
    if (buffer == nullptr) {
        Release();
        return LP_NO_MEMORY;
    }
    // Recorded before the tables are copied, so that Release frees the buffer if a section is
    // missing.
    owned_ = buffer;
    // Section offset, byte size and place in the buffer of each table. The sizes add up to 1024 +
    // 4 * 256 + 512 = 2560, which is kOwnedSize.
    const struct {
        uint32_t offset;
        size_t size, at;
    } subs[] = {{1, 1024, kClassAt}, {2, 256, kUpperAt}, {3, 256, kLowerAt},
                 {4, 256, kFoldAt},   {5, 256, kAllowedAt}, {6, 512, kKeysAt}};
    for (const auto& sub : subs) {
        const uint8_t* data = ling::SectionData(storage, section + sub.offset, sub.size);
        if (data == nullptr) {
            Release();
            return LP_NO_SECTION;
        }
        std::memcpy(buffer + sub.at, data, sub.size);
    }
    // The other four tables hold single bytes and have no byte order.
    if (byte_swapped_) {
        ReverseWords(buffer + kClassAt, 256, 4);
        ReverseWords(buffer + kKeysAt, 256, 2);
    }
    classes_ = buffer + kClassAt;
    to_upper_ = buffer + kUpperAt;
    to_lower_ = buffer + kLowerAt;
    folding_ = buffer + kFoldAt;
    allowed_ = buffer + kAllowedAt;
    keys_ = buffer + kKeysAt;
    language_ = static_cast<int>(stored_language_);
    code_page_ = static_cast<int>(stored_code_page_);
    mode_ = stored_mode_;
    utf8_ = utf8;
    return LP_OK;
}

// Needs a loaded set and a storage whose flag is 0. The header is written last, after all six
// tables, so a table failure returns before it is touched.
int CCharSetFS::Save(fstorage* storage, uint32_t section, bool big_endian) {
    if (storage == nullptr) {
        return LP_BAD_ARGUMENT;
    }
    if (language_ == kNoLanguage || fstorage_get_flag(storage) != 0 || classes_ == nullptr) {
        return LP_WRONG_STATE;
    }
    const struct {
        uint32_t offset;
        const uint8_t** table;
    } bytes[] = {{2, &to_upper_}, {3, &to_lower_}, {4, &folding_}, {5, &allowed_}};
    for (const auto& sub : bytes) {
        // The table may lie in the very section being prepared, so its bytes are saved on the
        // stack first. PrepareSection also gets the address of the member pointer, which may
        // therefore change during the call.
        uint8_t copy[256];
        std::memcpy(copy, *sub.table, 256);
        uint8_t* data = ling::PrepareSection(storage, section + sub.offset, 256, sub.table);
        if (data == nullptr) {
            return LP_NO_SECTION;
        }
        std::memcpy(data, copy, 256);
    }
    const struct {
        uint32_t offset;
        const uint8_t** table;
        size_t count, width;
    } words[] = {{1, &classes_, 256, 4}, {6, &keys_, 256, 2}};
    for (const auto& sub : words) {
        // Large enough for the bigger of the two tables, 256 class words of 4 bytes; the keys use
        // 512.
        uint8_t copy[1024];
        const size_t size = sub.count * sub.width;
        std::memcpy(copy, *sub.table, size);
        uint8_t* data = ling::PrepareSection(storage, section + sub.offset, size, sub.table);
        if (data == nullptr) {
            return LP_NO_SECTION;
        }
        // Only the stack copy is reversed, so an owned or built-in table keeps its order.
        if (big_endian) {
            ReverseWords(copy, sub.count, sub.width);
            if (*sub.table == data) {
                *sub.table = nullptr;  // never left pointing at reversed words
            }
        }
        std::memcpy(data, copy, size);
    }
    // With a table pointer cleared, lookups could no longer work, so the whole set is dropped and
    // must be opened again.
    if (classes_ == nullptr || keys_ == nullptr) {
        Release();
        return LP_WRONG_STATE;
    }
    uint8_t* header = ling::PrepareSection(storage, section, kHeaderSize);
    if (header == nullptr) {
        return LP_NO_SECTION;
    }
    ling::StoreBE32(header, kMagic);
    for (int i = 0; i < 4; ++i) {
        ling::StoreBE32(header + 4 + 4 * i, 1);
    }
    // A UTF-8 set saved big-endian gets 0x4000 | 0x8000 = 0xC000.
    ling::StoreBE32(header + 20, (utf8_ ? kUtf8Bit : 0) | (big_endian ? kBigEndianBit : 0));
    ling::StoreBE32(header + 24, static_cast<uint32_t>(language_));
    ling::StoreBE32(header + 28, static_cast<uint32_t>(code_page_));
    ling::StoreBE32(header + 32, mode_);
    return LP_OK;
}

int CCharSetFS::BuildBuiltIn(int lcid, bool owned_copy, bool utf8) {
    Release();
    // Set after Release, which clears it. The mode stays 0 from the same reset.
    utf8_ = utf8;
    const lingtables::BuiltInSet* set = lingtables::BuiltInFor(lcid);
    if (set == nullptr) {
        Release();
        return -1;
    }
    const auto* classes = reinterpret_cast<const uint8_t*>(set->classes);
    const auto* keys = reinterpret_cast<const uint8_t*>(set->keys);
    if (owned_copy) {
        auto* buffer = static_cast<uint8_t*>(VEXMalloc(allocator_, kOwnedSize));
        if (buffer == nullptr) {
            Release();
            return -1;
        }
        owned_ = buffer;
        std::memcpy(buffer + kClassAt, classes, 1024);
        std::memcpy(buffer + kUpperAt, set->upper, 256);
        std::memcpy(buffer + kLowerAt, set->lower, 256);
        std::memcpy(buffer + kFoldAt, set->folding, 256);
        std::memcpy(buffer + kAllowedAt, set->allowed, 256);
        std::memcpy(buffer + kKeysAt, keys, 512);
        classes_ = buffer + kClassAt;
        to_upper_ = buffer + kUpperAt;
        to_lower_ = buffer + kLowerAt;
        folding_ = buffer + kFoldAt;
        allowed_ = buffer + kAllowedAt;
        keys_ = buffer + kKeysAt;
    } else {
        // Points straight at the built-in arrays; owned_ stays null, so Release frees nothing and
        // SetCharsetMode refuses.
        classes_ = classes;
        to_upper_ = set->upper;
        to_lower_ = set->lower;
        folding_ = set->folding;
        allowed_ = set->allowed;
        keys_ = keys;
    }
    code_page_ = set->code_page;
    language_ = lcid;
    return 0;
}

// Writes into the tables, hence the need for an owned copy. Only bit 0 has an effect here, though
// the whole value is kept and later saved.
int CCharSetFS::SetCharsetMode(uint32_t mode) {
    if (owned_ == nullptr) {
        return -1;
    }
    const uint32_t apostrophe = (mode & 1) != 0 ? CS_PUNCT : (CS_WORD | CS_PUNCT);
    const uint8_t allowed = (mode & 1) != 0 ? 0 : 1;
    // 0x27 is the ASCII apostrophe and 0x92 the curly one in Windows-1251 and 1252. For 0x27 the
    // class word is at 4 * 39 = 156 and the allowed byte at 1792 + 39 = 1831; with bit 0 clear
    // they become 0x40010 and 1.
    for (const uint8_t b : {uint8_t{0x27}, uint8_t{0x92}}) {
        std::memcpy(owned_ + kClassAt + 4 * b, &apostrophe, 4);
        owned_[kAllowedAt + b] = allowed;
    }
    mode_ = mode;
    return 0;
}
