#pragma once

// Named and numeric character references of HTML text.

#include <cstdint>

#include "DIdavo/EString.h"
#include "DIdavo/VEXAllocator.h"

class transcode_interface;

namespace zel {

class HtmlString;

struct HtmlEntity {
    const char* name;
    int64_t name_length;
    const char* text;  // UTF-8
    int64_t text_length;
};

// The 191 entries in their table order.
const HtmlEntity* HtmlEntityTable(int64_t* count);

// Unsigned bytes over the shorter length plus its terminating NUL: a proper prefix sorts first.
bool TEStringLess(const char* a, int64_t na, const char* b, int64_t nb);
inline bool TEStringLess(const TEString<char>& a, const TEString<char>& b) {
    return TEStringLess(a.Data(), a.Length(), b.Data(), b.Length());
}

// True when the text starts, regardless of ASCII case, with the name of a table entry.
bool MatchesEntityName(const char* text, int64_t length);

// The UTF-8 of one 16-bit unit (a value above 0xFFFF keeps its low 16 bits; a lone surrogate
// gives nothing); returns the byte count.
int EncodeUtf16Unit(char* buffer, uint64_t value);

class HtmlEntityDecoder {
public:
    // Names decode from the start; Init binds the code-page interface.
    HtmlEntityDecoder();
    // Throws VEXErrorException (1) without a code-page interface.
    void Init(transcode_interface* codepage, const VEXAllocator* allocator);

    // text starts with '&' and lacks the closing ';'. The output is replaced, not appended to.
    bool Decode(const char* text, int64_t length, HtmlString& output) const;

private:
    const HtmlEntity* Find(const char* name, int64_t length) const;

    transcode_interface* codepage_ = nullptr;
    const VEXAllocator* allocator_ = nullptr;
    // The table ordered by TEStringLess, shared by every decoder.
    const HtmlEntity* const* map_ = nullptr;
    int64_t map_size_ = 0;
};

}  // namespace zel
