/*
 * Convert notes the request and its input, chooses a scripted answer, a latin-1 or UTF-8
 * conversion or a plain copy, and then puts the result in a newly allocated buffer. A scripted
 * answer serves one call and may end it before any output is made.
 */
#include "testing/transcode/fake_transcoder.h"

#include <cstring>

#include "DIdavo/VEXAllocator.h"

namespace vextest {

int FakeTranscoder::ConverterInit(transcode_request_t* request) {
    ++init_calls_;
    std::memset(request, 0, sizeof *request);
    return 0;
}

int FakeTranscoder::CodepageId(const char* name) {
    static const struct {
        const char* name;
        int id;
    } kNames[] = {{"windows-1251", 4}, {"iso-8859-1", 5}, {"koi8-r", 13}, {"utf-8", 22}, {"utf-16le", 102}};
    for (const auto& entry : kNames) {
        if (std::strcmp(entry.name, name) == 0) {
            return entry.id;
        }
    }
    return 0;
}

void FakeTranscoder::Convert(transcode_request_t* request) {
    ++convert_calls_;
    // Copied before any field is changed, so it shows what the caller sent. Its pointers still
    // belong to the caller, while last_input_ keeps its own bytes.
    last_ = *request;
    // A zero length means the input ends at its NUL, so even empty input needs a terminator.
    const size_t length = request->input_length != 0 ? request->input_length : std::strlen(request->input);
    last_input_.assign(request->input, length);
    std::string out;
    if (scripted_) {
        scripted_ = false;
        request->error = answer_.error;
        request->status = answer_.status;
        if (!answer_.with_output) {
            return;
        }
        out = "partial";
    } else if (request->from_id == 5 && request->to_id == 22) {
        for (unsigned char c : last_input_) {
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else {
                // Two bytes carry the top two and the low six bits: 0xE9 becomes 0xC3 0xA9.
                out += static_cast<char>(0xC0 | (c >> 6));
                out += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
    } else if (request->from_id == 22 && request->to_id == 5) {
        for (size_t i = 0; i < last_input_.size(); ++i) {
            const auto c = static_cast<unsigned char>(last_input_[i]);
            if ((c & 0xE0) == 0xC0 && i + 1 < last_input_.size()) {
                // Joins the pair again, 0xC3 0xA9 giving 0xE9, and the increment skips the second
                // byte.
                out += static_cast<char>(((c & 0x1F) << 6) | (last_input_[++i] & 0x3F));
            } else {
                out += static_cast<char>(c);
            }
        }
    } else {
        out = last_input_;
    }
    // The spare bytes leave room for the terminator, and empty output still gets a buffer.
    const size_t capacity = out.size() + 8;
    request->output = static_cast<char*>(VEXMalloc(request->allocator, capacity));
    if (request->output == nullptr) {
        request->error = 2;
        return;
    }
    std::memcpy(request->output, out.data(), out.size());
    request->output[out.size()] = '\0';
    request->output_size = omit_capacity_ ? 0 : capacity;
    // Cleared only after a buffer was handed out, so the request outlasts a scripted failure
    // without output.
    omit_capacity_ = false;
    if (request->written_out != nullptr) {
        *request->written_out = out.size();
    }
}

}  // namespace vextest
