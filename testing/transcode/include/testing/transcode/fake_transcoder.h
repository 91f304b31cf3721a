#pragma once

#include <cstdint>
#include <string>

#include "DIdavo/DynamicContext.h"
#include "transcode_interface.h"

namespace vextest {

// A stand-in for the code-page conversion library's interface: identity conversions, latin-1
// (id 5) to and from UTF-8 (id 22), and scripted failures. Output is allocated through the
// request's allocator, as the library does.
class FakeTranscoder final : public transcode_interface {
public:
    struct Answer {
        int32_t error = 0;
        uint32_t status = 0;
        bool with_output = false;  // allocate an output buffer even though the answer fails
    };

    // The next Convert answers with this instead of converting.
    void Script(const Answer& answer) {
        scripted_ = true;
        answer_ = answer;
    }
    // The next Convert hands out its output without a capacity.
    void OmitCapacity() { omit_capacity_ = true; }

    // What the last Convert was asked.
    const transcode_request_t& last_request() const { return last_; }
    std::string last_input() const { return last_input_; }
    int init_calls() const { return init_calls_; }
    int convert_calls() const { return convert_calls_; }
    int release_calls() const { return release_calls_; }

    // The object as a library context's interface table holds it.
    PluginInterface* as_registered() { return reinterpret_cast<PluginInterface*>(this); }

    const VEXAllocator* GetAllocator() override { return nullptr; }
    void SetLogLevel(int) override {}
    int ConverterInit(transcode_request_t* request) override;
    void ReleaseOffsets(transcode_request_t*) override { ++release_calls_; }
    void Convert(transcode_request_t* request) override;
    int CodepageId(const char* name) override;
    const char* CodepageName(int) override { return nullptr; }
    int Utf8EncodeChar(char*, int) override { return 0; }
    int Utf8DecodeChar(const char*) override { return 0; }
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
    const uint8_t* Utf8SkipChars(const uint8_t*, size_t, size_t) override { return nullptr; }
    int Utf8IsNonLatinLetter(const char*) override { return 0; }
    int Utf8HasNonLatinLetter(const char*, size_t) override { return 0; }
    int IdnToAscii(const VEXAllocator*, const char*, int, char*, size_t) override { return 0; }
    int AsciiToIdn(const VEXAllocator*, const char*, int, char*, size_t) override { return 0; }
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

private:
    bool scripted_ = false;
    bool omit_capacity_ = false;
    Answer answer_;
    transcode_request_t last_{};
    std::string last_input_;
    int init_calls_ = 0;
    int convert_calls_ = 0;
    int release_calls_ = 0;
};

}  // namespace vextest
