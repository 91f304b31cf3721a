/*
 * Gives callers a single object for code-page conversion, UTF-8 character tests and case mapping,
 * IDN names, text normalization and spoof checks. Calls arrive through the virtual methods of
 * transcode_interface; the code-page ones pass straight on to functions of the transcode
 * namespace. The object itself keeps little state: the allocator pointer in its first base and
 * whatever the context base holds. Conversion data is shared through a registry that the
 * constructor acquires and the destructor releases, so an object has to exist while its methods
 * are in use.
 */
#pragma once

// The library's interface object. Its bases are laid out as every registered interface's are:
// the primary base (the operations of transcode_interface and the allocator), the context base,
// the version base, then INonCopyable.

// How requests treat their output is told in transcode_records.h.

#include "DIdavo/DynamicContext.h"
#include "plugin/PluginInterface.h"
#include "transcode_interface.h"
#include "transcode_records.h"

// Highest code-page id; ids run 0..112.
constexpr int kTranscodeMaxCodepageId = 112;

// A class of its own so that allocator_ belongs to the first base. Declared in TranscodeInterface
// instead, the field would come after the context and version bases and the layout would change.
class TranscodeAllocatorHolder : public transcode_interface {
public:
    explicit TranscodeAllocatorHolder(const VEXAllocator* allocator) : allocator_(allocator) {}

protected:
    // A plain pointer that this class does not free; the allocator must outlive the object, which
    // MakeInterface also creates from it.
    const VEXAllocator* allocator_;
};

// Keep the order of the bases: it fixes where each subobject lies, and MakeInterface hands out the
// one that comes first.
class TranscodeInterface final : public TranscodeAllocatorHolder,
                                 public ContextHolder,
                                 public VersionInterface,
                                 public INonCopyable {
public:
    TranscodeInterface(const VEXAllocator* allocator, dynamic_context_t* context);
    ~TranscodeInterface() override;

    const VEXAllocator* GetAllocator() override { return allocator_; }
    // Goes to a free function and touches no member, so the level is not kept per object.
    void SetLogLevel(int level) override { vex_set_log_level(level); }
    int ConverterInit(transcode_request_t* request) override;
    void ReleaseOffsets(transcode_request_t* request) override;
    void Convert(transcode_request_t* request) override;
    int CodepageId(const char* name) override;
    const char* CodepageName(int id) override;
    int Utf8EncodeChar(char* buffer, int value) override;
    // The single-character queries from here on get no length, so where the character ends can
    // only be told from the bytes at text.
    int Utf8DecodeChar(const char* text) override;
    int Utf8CharLength(const char* text) override;
    int Utf8IsUpper(const char* text) override;
    int Utf8IsLower(const char* text) override;
    int Utf8IsDigit(const char* text) override;
    int Utf8IsPunctOrSymbol(const char* text) override;
    int Utf8IsControl(const char* text) override;
    int Utf8IsHexDigit(const char* text) override;
    int Utf8IsAlpha(const char* text) override;
    int Utf8IsAlnum(const char* text) override;
    int Utf8IsGraph(const char* text) override;
    int Utf8IsPrint(const char* text) override;
    int Utf8IsSpace(const char* text) override;
    // Unlike the queries, the two case calls take a writable pointer, so text must not point to a
    // constant string.
    int Utf8CharToLower(char* text) override;
    int Utf8CharToUpper(char* text) override;
    int Utf8IsCyrillic(const char* text) override;
    // Counting and skipping work on a run of bytes with an explicit length, so the data needs no
    // terminating zero.
    size_t Utf8CountChars(const uint8_t* data, size_t length) override;
    const uint8_t* Utf8SkipChars(const uint8_t* data, size_t length, size_t count) override;
    int Utf8IsNonLatinLetter(const char* text) override;
    int Utf8HasNonLatinLetter(const char* data, size_t length) override;
    // The allocator comes with each call here and in the two methods below, apart from the
    // allocator_ member; the result goes to the caller's buffer, bounded by capacity.
    int IdnToAscii(const VEXAllocator* allocator, const char* name, int length, char* output,
                   size_t capacity) override;
    int AsciiToIdn(const VEXAllocator* allocator, const char* name, int length, char* output,
                   size_t capacity) override;
    int TextNormalize(const VEXAllocator* allocator, const char* text, int length, const char* charset,
                      norm_text_t* result) override;
    // These four numbers are spelled again in VersionString and once more in the VersionInterface
    // overrides at the end of the class; a version change must touch all of them together.
    int VersionMajor() override { return 6; }
    int VersionMinor() override { return 1; }
    int VersionCrFix() override { return 1; }
    int VersionBuild() override { return 27; }
    const char* VersionString() override { return "6.1.1.27"; }
    int SpoofJobInit(vex_spoof_check_job_t* job) override;
    int SpoofJobRelease(vex_spoof_check_job_t* job) override;
    int SpoofCheck(vex_spoof_check_job_t* job) override;
    size_t Utf8ToLower(const char* source, size_t length, char* buffer, size_t capacity,
                       const char* replacement) override;
    size_t Utf8ToUpper(const char* source, size_t length, char* buffer, size_t capacity,
                       const char* replacement) override;

    // The same version for callers that hold the VersionInterface base, which has its own method
    // names and a separate place in the object.
    uint32_t Major() override { return 6; }
    uint32_t Minor() override { return 1; }
    uint32_t CrFix() override { return 1; }
    uint32_t Build() override { return 27; }
    const char* Text() override { return "6.1.1.27"; }
};
