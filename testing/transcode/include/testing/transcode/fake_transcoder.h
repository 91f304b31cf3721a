#pragma once

#include <cstdint>
#include <string>

#include "testing/transcode/null_transcoder.h"

namespace vextest {

// A stand-in for the code-page conversion library's interface: identity conversions, latin-1
// (id 5) to and from UTF-8 (id 22), and scripted failures. Output is allocated through the
// request's allocator, as the library does.
class FakeTranscoder final : public NullTranscoder {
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


    int ConverterInit(transcode_request_t* request) override;
    void ReleaseOffsets(transcode_request_t*) override { ++release_calls_; }
    void Convert(transcode_request_t* request) override;
    int CodepageId(const char* name) override;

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
