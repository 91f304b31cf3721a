/*
 * Converts text to UTF-8 through the code-page interface into the caller's buffer, returning the
 * byte count without the NUL, or -1 on failure.
 */
#include "CodepageText.h"

#include "transcode_interface.h"

namespace ling {

int64_t ConvertToUtf8(transcode_interface* codepage, const char* from_name, const char* text, size_t length,
                      char* out, size_t size) {
    if (codepage == nullptr || size == 0) {
        return -1;
    }
    // Empty input succeeds without calling the converter.
    if (length == 0) {
        out[0] = '\0';
        return 0;
    }
    transcode_request_t request;
    codepage->ConverterInit(&request);
    size_t written = 0;
    int32_t used_id = 0;
    request.input = text;
    request.input_length = length;
    request.output = out;
    request.output_size = size;
    request.from_name = from_name;
    request.to_id = 22;
    request.written_out = &written;
    request.used_id_out = &used_id;
    codepage->Convert(&request);
    codepage->ReleaseOffsets(&request);
    // The NUL needs a byte of its own, so a 10-byte buffer takes at most 9 bytes of text.
    if (request.error != 0 || (request.status & TRANSCODE_STATUS_FAILED) != 0 || written >= size) {
        return -1;
    }
    out[written] = '\0';
    return static_cast<int64_t>(written);
}

}  // namespace ling
