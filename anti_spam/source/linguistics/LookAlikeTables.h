#pragma once

// Cyrillic and Latin look-alike letters: whether a word belongs to one script and the maps that
// rewrite its look-alike letters (and letter-like digits) into that script. All three tables are
// indexed by windows-1251 bytes.

#include <cstddef>
#include <cstdint>

#include "DIdavo/DynamicContext.h"
#include "DIdavo/VEXAllocator.h"
#include "fstorage.h"

class transcode_interface;

class LookAlikeTables {
public:
    static constexpr uint32_t kBaseId = 0x15a0010;
    static constexpr size_t kAllOnes = ~size_t{0};

    LookAlikeTables(const VEXAllocator* allocator, const dynamic_context_t* context);
    ~LookAlikeTables();
    LookAlikeTables(const LookAlikeTables&) = delete;
    LookAlikeTables& operator=(const LookAlikeTables&) = delete;

    void UseBuiltIn();
    void Reset();
    int LoadCopy(fstorage* storage, uint32_t base_id);
    int LoadInPlace(fstorage* storage, uint32_t base_id);
    int Save(fstorage* storage, uint32_t base_id);

    // 0 (leave the word), 1 (to Latin) or 2 (to Cyrillic). A length of all ones: up to the NUL.
    int DecideConversion(const char* word, size_t length, int mixed_default, int none_default, bool utf8) const;
    // Writes the converted word and a NUL; out_length receives the bytes before the NUL.
    void ConvertWord(int type, char* out, size_t size, size_t* out_length, const char* word, size_t length,
                     bool utf8) const;
    void Dump() const;

    bool Loaded() const { return classes_ != nullptr; }
    const uint8_t* classes() const { return classes_; }

private:
    // ASCII is its own byte in both target code pages; only other characters need the code pages.
    uint8_t ByteOf(const char* text, size_t left, int* length, bool utf8) const {
        if (!utf8 || codepage_ == nullptr || static_cast<uint8_t>(text[0]) < 0x80) {
            *length = 1;
            return static_cast<uint8_t>(text[0]);
        }
        return WideByteOf(text, left, length);
    }
    uint8_t WideByteOf(const char* text, size_t left, int* length) const;

    // Bytes of the two-byte characters met so far (by ling::TwoByteIndex), 0x100 added once known;
    // a word is decided and then converted, so each of its characters is asked for twice. Made on
    // first use; the processor owning these tables serves one text at a time.
    mutable uint16_t* two_byte_ = nullptr;

    const VEXAllocator* allocator_;
    const dynamic_context_t* context_;
    transcode_interface* codepage_;
    const uint8_t* classes_ = nullptr;
    const uint8_t* to_latin_ = nullptr;
    const uint8_t* to_cyrillic_ = nullptr;
    uint8_t* owned_ = nullptr;
};
