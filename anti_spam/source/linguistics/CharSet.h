#pragma once

// The characters of one language: per byte a class word, case forms, a folded form, whether it
// may stand in a word, and a collation key; in UTF-8 mode single characters are asked of the
// code-page interface instead. Tables are read in place from a base, copied from it, or built in.

#include <cstdint>
#include <cstring>

#include "DIdavo/DynamicContext.h"
#include "DIdavo/VEXAllocator.h"
#include "fstorage.h"
#include "transcode_interface.h"

enum : uint32_t {
    CS_UPPER = 0x1,
    CS_LOWER = 0x2,
    CS_DIGIT = 0x4,
    CS_SPACE = 0x8,
    CS_PUNCT = 0x10,
    CS_CONTROL = 0x20,
    CS_BLANK = 0x40,
    CS_HEX = 0x80,
    CS_TOKEN_START = 0x100,
    CS_FOLDS = 0x10000,
    CS_LIGATURE = 0x20000,
    CS_WORD = 0x40000,
    CS_SYMBOL = 0x80000,
    CS_HYPHEN = 0x100000,
    CS_IGNORABLE = 0x200000,
};

class CCharSet {
public:
    static constexpr int kNoLanguage = 0xffff;
    static constexpr size_t kOwnedSize = 2560;

    CCharSet(const VEXAllocator* allocator, const dynamic_context_t* context);
    virtual ~CCharSet();
    CCharSet(const CCharSet&) = delete;
    CCharSet& operator=(const CCharSet&) = delete;

    // In-place tables may be unaligned: the class words and keys are read byte-safe.
    uint32_t Class(uint8_t b) const {
        uint32_t v;
        std::memcpy(&v, classes_ + 4 * b, 4);
        return v;
    }
    uint16_t Key(uint8_t b) const {
        uint16_t v;
        std::memcpy(&v, keys_ + 2 * b, 2);
        return v;
    }
    uint8_t Upper(uint8_t b) const { return to_upper_[b]; }
    uint8_t Lower(uint8_t b) const { return to_lower_[b]; }
    uint8_t Fold(uint8_t b) const { return folding_[b]; }
    uint8_t Allowed(uint8_t b) const { return allowed_[b]; }
    bool HasTables() const { return classes_ != nullptr; }

    // The byte that indexes the allowed table for the character at text.
    uint8_t GetCharCode(const char* text) const;
    char* ToUpper(char* text, size_t length) const;

    int language() const { return language_; }
    int code_page() const { return code_page_; }
    uint32_t mode() const { return mode_; }
    bool utf8() const { return utf8_; }
    void set_utf8(bool on) { utf8_ = on; }
    transcode_interface* codepage() const { return codepage_; }
    const VEXAllocator* allocator() const { return allocator_; }
    const dynamic_context_t* context() const { return context_; }

protected:
    const VEXAllocator* allocator_;
    const dynamic_context_t* context_;
    transcode_interface* codepage_ = nullptr;
    const uint8_t* classes_ = nullptr;  // 256 little-endian u32
    const uint8_t* to_upper_ = nullptr;
    const uint8_t* to_lower_ = nullptr;
    const uint8_t* folding_ = nullptr;
    const uint8_t* allowed_ = nullptr;
    const uint8_t* keys_ = nullptr;  // 256 little-endian u16
    uint8_t* owned_ = nullptr;
    int language_ = kNoLanguage;
    int code_page_ = kNoLanguage;
    uint32_t mode_ = 0;
    bool utf8_ = false;
};

class CCharSetFS final : public CCharSet {
public:
    CCharSetFS(const VEXAllocator* allocator, const dynamic_context_t* context);
    ~CCharSetFS() override;

    void Reset();
    void Release();
    int ReadHeader(fstorage* storage, uint32_t section);
    int Open(fstorage* storage, uint32_t section);
    int OpenCopy(fstorage* storage, uint32_t section);
    int Save(fstorage* storage, uint32_t section, bool big_endian);

    // The built-in set of the language; 0, or -1 for a language without one.
    int BuildBuiltIn(int lcid, bool owned_copy, bool utf8);
    // Bit 0: apostrophes are punctuation. Needs an owned copy (-1 without).
    int SetCharsetMode(uint32_t mode);

private:
    uint32_t magic_ = 0;
    uint32_t words_[4] = {};
    bool byte_swapped_ = false;
    uint32_t stored_language_ = 0;
    uint32_t stored_code_page_ = 0;
    uint32_t stored_mode_ = 0;
};
