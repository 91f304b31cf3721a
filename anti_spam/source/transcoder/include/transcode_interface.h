/*
 * Declares the conversion request, its flag, status and error constants, and the abstract class
 * through which callers reach the library. The operations are pure virtual and the library's other
 * types appear only as pointers, so forward declarations are enough here. Convert also writes to
 * fields the caller filled in: detection may change flags, code pages are replaced by their
 * resolved names and ids, and output and output_size follow a grown or moved buffer. A request
 * used again should go through ConverterInit first, or an old from_id would win over a new
 * from_name.
 */
#pragma once

// The code-page conversion library's interface object, registered in the library context under
// TRANSCODE_INTERFACE_ID. Engine code calls it through its table of virtual operations, so the
// order of the operations below is binding.

#include <cstddef>
#include <cstdint>

struct VEXAllocator;
struct dynamic_context_t;
struct norm_text_t;
struct vex_spoof_check_job_t;

inline constexpr uint64_t TRANSCODE_INTERFACE_ID = 805020000;

enum : uint32_t {
    TRANSCODE_NO_TERMINATOR = 0x1,
    TRANSCODE_DETECT = 0x2,
    TRANSCODE_DETECT_ONLY = 0x4,
    // Chooses a detection method together with the signature flag. If detection is asked for and
    // neither is set, Convert turns on both and tries the signature first.
    TRANSCODE_DETECT_STATISTICS = 0x8,
    TRANSCODE_DETECT_SIGNATURE = 0x10,
    TRANSCODE_IN_PLACE = 0x20,
    TRANSCODE_IN_PLACE_MOVABLE = 0x40,
    // Ends the conversion in front of the first bad sequence and keeps the result so far. Without
    // it, bad input is replaced by the substitution, or dropped if there is none.
    TRANSCODE_STOP_ON_INVALID = 0x80,
};

enum : uint32_t {
    // Not set for every nonzero error: a full output or a failed allocation during the run is
    // reported through error without this bit.
    TRANSCODE_STATUS_FAILED = 0x1,
    TRANSCODE_STATUS_OUTPUT_FULL = 0x2,
    TRANSCODE_STATUS_DETECTED = 0x4,
    TRANSCODE_STATUS_IN_PLACE_OVERFLOW = 0x8,
    TRANSCODE_STATUS_INVALID_INPUT = 0x10,
};

// Request error codes.
enum : int32_t {
    TRANSCODE_OK = 0,
    TRANSCODE_ERROR_ARGUMENT = 1,
    TRANSCODE_ERROR_NO_MEMORY = 2,
    TRANSCODE_ERROR_NO_CONVERTER = 3,
    TRANSCODE_ERROR_NOT_DETECTED = 4,
    TRANSCODE_ERROR_OUTPUT_FULL = 5,
};

// One conversion, owned by the caller: zeroed by ConverterInit, filled, run by Convert, finished
// by ReleaseOffsets. An output buffer the run allocates belongs to the caller afterwards.
struct transcode_request_t {
    uint32_t flags;
    int32_t error;
    uint32_t status;
    const char* input;
    size_t input_length;  // 0: up to the NUL
    const VEXAllocator* allocator;
    char* output;
    size_t output_size;
    const char* from_name;
    // A nonzero id takes precedence over from_name; to_id and to_name follow the same rule.
    int32_t from_id;
    const char* to_name;
    int32_t to_id;
    const char* substitution;
    size_t* consumed_out;
    size_t* written_out;  // terminator excluded
    // When the output is full, a non-null pointer here makes the run carry on without writing,
    // just to count the rest.
    size_t* needed_out;
    const char** used_name_out;
    int32_t* used_id_out;
    // Needs an allocator even if the output buffer is the caller's, because the map is allocated
    // by the run.
    void** offsets_out;
    const dynamic_context_t* context;
};

class transcode_interface {
public:
    // The destructor takes up table space ahead of the operations, so removing it or making it
    // non-virtual would shift them all.
    virtual ~transcode_interface() = default;
    virtual const VEXAllocator* GetAllocator() = 0;
    virtual void SetLogLevel(int level) = 0;
    virtual int ConverterInit(transcode_request_t* request) = 0;
    virtual void ReleaseOffsets(transcode_request_t* request) = 0;
    virtual void Convert(transcode_request_t* request) = 0;
    virtual int CodepageId(const char* name) = 0;
    virtual const char* CodepageName(int id) = 0;
    virtual int Utf8EncodeChar(char* buffer, int value) = 0;
    virtual int Utf8DecodeChar(const char* text) = 0;
    virtual int Utf8CharLength(const char* text) = 0;
    virtual int Utf8IsUpper(const char* text) = 0;
    virtual int Utf8IsLower(const char* text) = 0;
    virtual int Utf8IsDigit(const char* text) = 0;
    virtual int Utf8IsPunctOrSymbol(const char* text) = 0;
    virtual int Utf8IsControl(const char* text) = 0;
    virtual int Utf8IsHexDigit(const char* text) = 0;
    virtual int Utf8IsAlpha(const char* text) = 0;
    virtual int Utf8IsAlnum(const char* text) = 0;
    virtual int Utf8IsGraph(const char* text) = 0;
    virtual int Utf8IsPrint(const char* text) = 0;
    virtual int Utf8IsSpace(const char* text) = 0;
    virtual int Utf8CharToLower(char* text) = 0;
    virtual int Utf8CharToUpper(char* text) = 0;
    virtual int Utf8IsCyrillic(const char* text) = 0;
    virtual size_t Utf8CountChars(const uint8_t* data, size_t length) = 0;
    virtual const uint8_t* Utf8SkipChars(const uint8_t* data, size_t length, size_t count) = 0;
    virtual int Utf8IsNonLatinLetter(const char* text) = 0;
    virtual int Utf8HasNonLatinLetter(const char* data, size_t length) = 0;
    virtual int IdnToAscii(const VEXAllocator* allocator, const char* name, int length, char* output,
                           size_t capacity) = 0;
    virtual int AsciiToIdn(const VEXAllocator* allocator, const char* name, int length, char* output,
                           size_t capacity) = 0;
    virtual int TextNormalize(const VEXAllocator* allocator, const char* text, int length, const char* charset,
                              norm_text_t* result) = 0;
    virtual int VersionMajor() = 0;
    virtual int VersionMinor() = 0;
    virtual int VersionCrFix() = 0;
    virtual int VersionBuild() = 0;
    virtual const char* VersionString() = 0;
    virtual int SpoofJobInit(vex_spoof_check_job_t* job) = 0;
    virtual int SpoofJobRelease(vex_spoof_check_job_t* job) = 0;
    virtual int SpoofCheck(vex_spoof_check_job_t* job) = 0;
    virtual size_t Utf8ToLower(const char* source, size_t length, char* buffer, size_t capacity,
                               const char* replacement) = 0;
    virtual size_t Utf8ToUpper(const char* source, size_t length, char* buffer, size_t capacity,
                               const char* replacement) = 0;
};
