#pragma once

// A URL as code points: the storage that keeps its canonical text and component ranges, the
// one-pass parser that cuts it into components, and the canonicaliser that cleans each component
// under the normalisation flags.

#include <cstdint>

#include "vector_cache.h"

namespace netweave::url {

namespace flags {
inline constexpr uint64_t DecodeEscapes = 0x00001;
inline constexpr uint64_t KeepScheme = 0x00002;
inline constexpr uint64_t KeepUser = 0x00004;
inline constexpr uint64_t KeepPassword = 0x00008;
inline constexpr uint64_t KeepPath = 0x00010;
inline constexpr uint64_t KeepPort = 0x00020;
inline constexpr uint64_t KeepQuery = 0x00040;
inline constexpr uint64_t KeepFragment = 0x00080;
inline constexpr uint64_t KeepWwwPrefix = 0x00100;
inline constexpr uint64_t NormalizePath = 0x00200;
inline constexpr uint64_t HostToAscii = 0x00400;
inline constexpr uint64_t HostToUnicode = 0x00800;
inline constexpr uint64_t LenientScheme = 0x01000;
inline constexpr uint64_t KeepCase = 0x04000;
inline constexpr uint64_t PlusAsSpace = 0x08000;
inline constexpr uint64_t KeepTrailingSlash = 0x10000;
inline constexpr uint64_t SpaceAsEscape = 0x20000;
inline constexpr uint64_t KeepReservedEscaped = 0x40000;
}  // namespace flags
using NormalizeFlags = uint64_t;

enum class ComponentKind : int {
    Scheme = 1,
    User = 2,
    Password = 3,
    Host = 4,
    Port = 5,
    Path = 6,
    Query = 7,
    Fragment = 8,
    SchemeDelimiter = 9,
    UserInfoDelimiter = 10,
    PortDelimiter = 11,
};

// Builds the lower-case tables from a copy of the process locale as it is now; a module calls it
// once at load, tests after they pin their locale. Raises std::bad_alloc.
void UrlTablesStartup();
// Gives the tables back; lower-casing is the identity until the next start-up.
void UrlTablesShutdown();

CodePoint ToLowerCodePoint(CodePoint c);
uint8_t AsciiLower(uint8_t byte);
// 0 to 15, or 127 for a byte that is no hexadecimal digit.
uint8_t HexDigitValue(uint8_t byte);

// What the code points from a '%' on stand for: a decoded code point (`count` code points read), or
// `count` code points to copy unchanged.
struct Escape {
    bool decoded;
    CodePoint value;
    uint64_t count;
};
Escape DecodeEscape(const CodePoint* at, uint64_t remaining, bool keep_reserved);

uint64_t EstimateAsciiHostLength(Span host);
// Both give false, and leave `out` to be ignored, when the host does not convert.
bool ConvertHostToAscii(Span host, CodePointBuffer& out, uint64_t capacity);
bool ConvertHostToUnicode(Span host, CodePointBuffer& out, uint64_t capacity);

// Pieces and scratch come from the caller's caches.
struct CanonicalizerScratch {
    VectorCache<CodePointBuffer>& buffers;
    VectorCache<SpanList>& spans;
};

// The pieces of the component, appended to `out`, written into `buffer`; nothing for an excluded or
// empty one. An invalid scheme (with KeepScheme) raises oxa::ResultCodeException 0x8000004b.
void CanonicalizeComponent(ComponentKind kind, Span text, NormalizeFlags flags, CodePointBuffer& buffer,
                           SpanList& out, CanonicalizerScratch scratch);

// Every code point of every piece through the escape, '+' and ' ' rules and the lower-case table.
bool ConvertPieces(ComponentKind kind, NormalizeFlags flags, const SpanList& pieces, CodePointBuffer& out);

struct Range {
    uint64_t begin = 0;
    uint64_t end = 0;
};

class UrlStorage {
public:
    UrlStorage() { Reset(); }

    // True when the URL was accepted; a rejected one leaves the storage empty. Exceptions of the
    // canonicaliser pass through.
    bool Parse(Span input, NormalizeFlags flags);
    bool IsUrlValid() const { return !text_.empty(); }
    void Reset();

    Span Component(ComponentKind kind) const;
    Span Query(bool without_delimiter) const;
    Span Fragment(bool without_delimiter) const;
    Span Text() const { return {text_.data(), text_.size()}; }
    Range range(ComponentKind kind) const { return ranges_[static_cast<int>(kind) - 1]; }
    bool Valid(ComponentKind kind) const;

    int32_t scheme_id() const { return scheme_id_; }
    uint64_t port_number() const { return port_number_; }

    VectorCache<CodePointBuffer>& buffers() { return buffers_; }
    VectorCache<SpanList>& spans() { return spans_; }
    CodePointBuffer& text() { return text_; }

    // Canonicalises and appends one piece, recording its range for kinds 1 to 8.
    void HandOver(ComponentKind kind, Span text, NormalizeFlags flags);

private:
    void Record(ComponentKind kind, uint64_t begin);

    VectorCache<CodePointBuffer> buffers_;
    VectorCache<SpanList> spans_;
    CodePointBuffer text_;
    Range ranges_[8];
    int32_t scheme_id_ = -1;
    uint64_t port_number_ = 0;
};

}  // namespace netweave::url
