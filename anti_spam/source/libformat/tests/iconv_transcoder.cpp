/*
 * Stands in for the code-page library in tests by doing real conversions with iconv. A request is
 * first zeroed by ConverterInit, then filled by the caller, and Convert leaves either an error
 * code or a terminated output buffer in it. That buffer belongs to the request's allocator and has
 * to be freed through it.
 */
#include "iconv_transcoder.h"

#include <iconv.h>

#include <cstring>
#include <string>

#include "DIdavo/VEXAllocator.h"

namespace libformat_test {
namespace {

const char* IconvName(int32_t id) {
    switch (id) {
        case 4: return "WINDOWS-1251";
        case 5: return "ISO-8859-1";
        case 13: return "KOI8-R";
        case 22: return "UTF-8";
        case 102: return "UTF-16LE";
        default: return nullptr;
    }
}

}  // namespace

int IconvTranscoder::ConverterInit(transcode_request_t* request) {
    std::memset(request, 0, sizeof *request);
    return 0;
}

void IconvTranscoder::Convert(transcode_request_t* request) {
    const char* from = IconvName(request->from_id);
    const char* to = IconvName(request->to_id);
    // Tested before the names, because id 0 has no name either and would otherwise be reported as
    // a missing converter.
    if (request->from_id == 0) {
        request->error = TRANSCODE_ERROR_NOT_DETECTED;
        return;
    }
    if (from == nullptr || to == nullptr) {
        request->error = TRANSCODE_ERROR_NO_CONVERTER;
        return;
    }
    iconv_t cd = iconv_open(to, from);
    const size_t length = request->input_length != 0 ? request->input_length : std::strlen(request->input);
    // Between these charsets one input byte grows to three output bytes at most, so room never
    // runs out.
    std::string out(length * 4 + 16, '\0');
    char* in = const_cast<char*>(request->input);
    size_t in_left = length;
    char* dst = out.data();
    size_t dst_left = out.size();
    while (in_left > 0) {
        if (iconv(cd, &in, &in_left, &dst, &dst_left) == static_cast<size_t>(-1)) {
            // An unconvertible byte or unit is passed over, as a lenient conversion does.
            const size_t step = request->from_id == 102 ? 2 : 1;
            in += step < in_left ? step : in_left;
            // Limited to what is left because the count is unsigned: a lone last byte of UTF-16LE
            // would otherwise give 1 minus 2 and wrap round.
            in_left -= step < in_left ? step : in_left;
        }
    }
    iconv_close(cd);
    const size_t written = out.size() - dst_left;
    request->output = static_cast<char*>(VEXMalloc(request->allocator, written + 1));
    if (request->output == nullptr) {
        request->error = TRANSCODE_ERROR_NO_MEMORY;
        return;
    }
    std::memcpy(request->output, out.data(), written);
    request->output[written] = 0;
    // The size includes the terminating zero; the count in written_out does not.
    request->output_size = written + 1;
    if (request->written_out != nullptr) {
        *request->written_out = written;
    }
}

}  // namespace libformat_test
