#pragma once

#include "DIdavo/DynamicContext.h"
#include "transcode_interface.h"

namespace vextest {

// A code-page interface whose every operation answers "nothing": the base of the test stand-ins,
// which override only what they do.
class NullTranscoder : public transcode_interface {
public:
    // The object as a library context's interface table holds it.
    PluginInterface* as_registered() { return reinterpret_cast<PluginInterface*>(this); }

    const VEXAllocator* GetAllocator() override { return nullptr; }
    void SetLogLevel(int) override {}
    // Answers 1 and leaves the request as it was, whereas FakeTranscoder clears the request and
    // answers 0.
    int ConverterInit(transcode_request_t*) override { return 1; }
    void ReleaseOffsets(transcode_request_t*) override {}
    // Output and error fields keep whatever the caller put there before the call.
    void Convert(transcode_request_t*) override {}
    // FakeTranscoder gives the same 0 for a name it does not know.
    int CodepageId(const char*) override { return 0; }
    const char* CodepageName(int) override { return nullptr; }
    int Utf8EncodeChar(char*, int) override { return 0; }
    int Utf8DecodeChar(const char*) override { return 0; }
    // One rather than zero, so a loop that advances by this length still moves on, a byte at a
    // time.
    int Utf8CharLength(const char*) override { return 1; }
    int Utf8IsUpper(const char*) override { return 0; }
    int Utf8IsLower(const char*) override { return 0; }
    int Utf8IsDigit(const char*) override { return 0; }
    int Utf8IsPunctOrSymbol(const char*) override { return 0; }
    int Utf8IsControl(const char*) override { return 0; }
    int Utf8IsHexDigit(const char*) override { return 0; }
    int Utf8IsAlpha(const char*) override { return 0; }
    int Utf8IsAlnum(const char*) override { return 0; }
    int Utf8IsGraph(const char*) override { return 0; }
    int Utf8IsPrint(const char*) override { return 0; }
    int Utf8IsSpace(const char*) override { return 0; }
    int Utf8CharToLower(char*) override { return 0; }
    int Utf8CharToUpper(char*) override { return 0; }
    int Utf8IsCyrillic(const char*) override { return 0; }
    size_t Utf8CountChars(const uint8_t*, size_t) override { return 0; }
    // Null rather than the input position, so a caller cannot go on reading from the result.
    const uint8_t* Utf8SkipChars(const uint8_t*, size_t, size_t) override { return nullptr; }
    int Utf8IsNonLatinLetter(const char*) override { return 0; }
    int Utf8HasNonLatinLetter(const char*, size_t) override { return 0; }
    int IdnToAscii(const VEXAllocator*, const char*, int, char*, size_t) override { return 0; }
    int AsciiToIdn(const VEXAllocator*, const char*, int, char*, size_t) override { return 0; }
    // The result record stays unfilled. WordNormaliser also answers 0 when told to fail, and its
    // word count plus one otherwise.
    int TextNormalize(const VEXAllocator*, const char*, int, const char*, norm_text_t*) override { return 0; }
    int VersionMajor() override { return 6; }
    int VersionMinor() override { return 1; }
    int VersionCrFix() override { return 1; }
    int VersionBuild() override { return 27; }
    const char* VersionString() override { return "6.1.1.27"; }
    int SpoofJobInit(vex_spoof_check_job_t*) override { return 0; }
    int SpoofJobRelease(vex_spoof_check_job_t*) override { return 0; }
    int SpoofCheck(vex_spoof_check_job_t*) override { return 0; }
    size_t Utf8ToLower(const char*, size_t, char*, size_t, const char*) override { return 0; }
    size_t Utf8ToUpper(const char*, size_t, char*, size_t, const char*) override { return 0; }
};

}  // namespace vextest
