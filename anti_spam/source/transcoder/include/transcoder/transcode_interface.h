#pragma once

// The code-page conversion library's interface, registered in the library context under
// kCodepageInterfaceId (805020000). Every engine library converts, classifies and case-maps text,
// converts international domain names, normalises words and runs spoof checks through it. The
// order of the virtual operations is binding: other libraries call them by position.

#include <stddef.h>
#include <stdint.h>

#include "DIdavo/VEXAllocator.h"
#include "plugin/PluginInterface.h"

// Request flags.
enum : uint32_t {
    TRANSCODE_NO_TERMINATOR = 0x1,
    TRANSCODE_DETECT = 0x2,
    TRANSCODE_DETECT_ONLY = 0x4,
    TRANSCODE_DETECT_STATISTICS = 0x8,
    TRANSCODE_DETECT_SIGNATURE = 0x10,
    TRANSCODE_IN_PLACE = 0x20,
    TRANSCODE_IN_PLACE_MOVABLE = 0x40,
    TRANSCODE_STOP_ON_INVALID = 0x80,
};

// Result bits.
enum : uint32_t {
    TRANSCODE_STATUS_FAILED = 0x1,
    TRANSCODE_STATUS_OUTPUT_FULL = 0x2,
    TRANSCODE_STATUS_DETECTED = 0x4,
    TRANSCODE_STATUS_IN_PLACE_OVERFLOW = 0x8,
    TRANSCODE_STATUS_INVALID_INPUT = 0x10,
};

// Result codes in `error`.
enum : int32_t {
    TRANSCODE_OK = 0,
    TRANSCODE_ERROR_ARGUMENT = 1,  // also an unknown code page
    TRANSCODE_ERROR_NO_MEMORY = 2,
    TRANSCODE_ERROR_CONVERTER = 3,
    TRANSCODE_ERROR_NOT_DETECTED = 4,
    TRANSCODE_ERROR_OUTPUT_FULL = 5,
};

// Highest code-page id; ids run 0..112.
constexpr int kTranscodeMaxCodepageId = 112;

// A conversion request: zero it with ConverterInit, fill it, run Convert, release the offsets map
// with ReleaseOffsets.
//
// Output: an `output` handed in together with an `allocator` must come from that allocator: the
// run may grow it (VEXRealloc) or replace it, and leaves the buffer it ends with in
// `output`/`output_size`, the caller's to free. Without an allocator the run never writes past
// `output_size`, terminator included.
//
// In place (TRANSCODE_IN_PLACE, TRANSCODE_IN_PLACE_MOVABLE): `output`/`output_size` name the input's
// own buffer and its capacity, and are required. The result never overtakes input not yet read.
// When it outgrows that room, TRANSCODE_IN_PLACE ends with TRANSCODE_ERROR_OUTPUT_FULL; the
// movable form continues in a new buffer from the allocator, put in `output`/`output_size`, and
// leaves the input buffer to the caller.
struct transcode_request_t {
    uint32_t flags;
    int32_t error;
    uint32_t status;
    const char* input;
    size_t input_length;  // 0: up to the terminating zero
    const VEXAllocator* allocator;
    char* output;
    size_t output_size;
    const char* from_name;
    int32_t from_id;  // 0: use from_name
    const char* to_name;
    int32_t to_id;  // 0: use to_name
    const char* substitution;  // in the target code page; replaces ill-formed input
    size_t* consumed_out;
    size_t* written_out;  // terminator excluded
    size_t* needed_out;   // bytes of the whole result, terminator excluded
    const char** used_name_out;
    int32_t* used_id_out;
    void** offsets_out;  // 8-byte output offset per input byte, from the request's allocator
    void* context;       // the caller's; never read
};

// One word of a normalised text.
struct norm_word_t {
    int32_t out_start;   // offset in norm_text_t::text
    int32_t out_end;     // just after the word
    int32_t src_start;   // byte offset in norm_text_t::normalized
    int32_t src_length;  // bytes to the next word's start; the last word's in characters
    uint8_t reserved[8];
};

// The result of TextNormalize; every buffer comes from the call's allocator and is the caller's.
struct norm_text_t {
    char* text;  // words, each followed by one space, then a zero byte
    int32_t text_capacity;
    int32_t text_length;
    char* normalized;  // the whole normalised text, UTF-8
    int32_t normalized_length;
    norm_word_t* words;
    int32_t words_capacity;
    int32_t words_count;
};

// A spoof check job, the caller's; its checker lives until SpoofJobRelease. One thread at a time.
struct vex_spoof_check_job_t {
    uint32_t checks;             // the Unicode security check bits; 0xFFFF all
    uint32_t restriction_level;  // 0x30000000 highly restrictive
    const char* text;
    int32_t length;  // -1: zero-terminated
    void* checker;
    int32_t status;  // the Unicode library's code of the last check; <= 0 success
    int32_t result;  // bits of the failed checks
};

class transcode_interface : public PluginInterface, public INonCopyable {
public:
    transcode_interface(const VEXAllocator* allocator, dynamic_context_t* context);
    ~transcode_interface() override;

    virtual int ConverterInit(transcode_request_t* request);
    virtual void ReleaseOffsets(transcode_request_t* request);
    virtual void Convert(transcode_request_t* request);
    virtual int CodepageId(const char* name);
    virtual const char* CodepageName(int id);
    virtual int Utf8EncodeChar(char* buffer, int value);
    virtual int Utf8DecodeChar(const char* text);
    virtual int Utf8CharLength(const char* text);
    virtual int Utf8IsUpper(const char* text);
    virtual int Utf8IsLower(const char* text);
    virtual int Utf8IsDigit(const char* text);
    virtual int Utf8IsPunctOrSymbol(const char* text);
    virtual int Utf8IsControl(const char* text);
    virtual int Utf8IsHexDigit(const char* text);
    virtual int Utf8IsAlpha(const char* text);
    virtual int Utf8IsAlnum(const char* text);
    virtual int Utf8IsGraph(const char* text);
    virtual int Utf8IsPrint(const char* text);
    virtual int Utf8IsSpace(const char* text);
    virtual int Utf8CharToLower(char* text);
    virtual int Utf8CharToUpper(char* text);
    virtual int Utf8IsCyrillic(const char* text);
    virtual size_t Utf8CountChars(const unsigned char* data, size_t length);
    virtual const unsigned char* Utf8SkipChars(const unsigned char* data, size_t length, size_t count);
    virtual int Utf8IsNonLatinLetter(const char* text);
    virtual int Utf8HasNonLatinLetter(const char* data, size_t length);
    virtual size_t IdnToAscii(const VEXAllocator* allocator, const char* name, int length, char* output,
                              size_t capacity);
    virtual size_t AsciiToIdn(const VEXAllocator* allocator, const char* name, int length, char* output,
                              size_t capacity);
    virtual int TextNormalize(const VEXAllocator* allocator, const char* text, int length, const char* charset,
                              norm_text_t* result);
    virtual uint32_t VersionMajor();
    virtual uint32_t VersionMinor();
    virtual uint32_t VersionCrFix();
    virtual uint32_t VersionBuild();
    virtual const char* VersionString();
    virtual void SpoofJobInit(vex_spoof_check_job_t* job);
    virtual void SpoofJobRelease(vex_spoof_check_job_t* job);
    virtual void SpoofCheck(vex_spoof_check_job_t* job);
    virtual size_t Utf8ToLower(const char* source, size_t length, char* buffer, size_t capacity,
                               const char* replacement);
    virtual size_t Utf8ToUpper(const char* source, size_t length, char* buffer, size_t capacity,
                               const char* replacement);

    uint32_t Major() override { return VersionMajor(); }
    uint32_t Minor() override { return VersionMinor(); }
    uint32_t CrFix() override { return VersionCrFix(); }
    uint32_t Build() override { return VersionBuild(); }
    const char* Text() override { return VersionString(); }
};
