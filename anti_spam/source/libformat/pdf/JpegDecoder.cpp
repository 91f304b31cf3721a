/*
 * Decodes a JPEG stream line by line with libjpeg, pulling the compressed bytes from the provider
 * below. The constructor wires up the callbacks, reads the header and starts decoding; NextLine
 * then yields one row per call and finishes the decoder along with the last row. Library errors
 * travel by longjmp from OnError to the step that is running, which returns false, and only then
 * does the provider throw with the saved message. JpegState holds what the callbacks share and is
 * reached through client_data.
 */
#include "JpegDecoder.h"

#include <csetjmp>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace pdf {

struct JpegState {
    // Here rather than in the provider, whose destructor does not run when its constructor fails.
    ~JpegState() {
        if (created) {
            jpeg_destroy_decompress(&decompressor);
        }
    }

    jpeg_decompress_struct decompressor;
    jpeg_error_mgr error_manager;
    jpeg_source_mgr source_manager;
    // Usable only while the function that called setjmp on it is still running, so each library
    // step has to set it anew.
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    IDataProvider* below;
    JOCTET input[1024];
    std::vector<uint8_t> line;
    uint32_t expected_width = 0;
    uint32_t expected_height = 0;
    bool created = false;
};

namespace {

const JOCTET kEndOfImage[2] = {0xFF, 0xD9};

JpegState* StateOf(j_common_ptr info) { return reinterpret_cast<JpegState*>(info->client_data); }

// The library requires that this handler does not return. The text is saved first, since the jump
// carries only a number.
[[noreturn]] void OnError(j_common_ptr info) {
    JpegState* state = StateOf(info);
    (*info->err->format_message)(info, state->message);
    std::longjmp(state->jump, 1);
}

// Replaces the default handler, which prints to stderr.
void OnMessage(j_common_ptr) {}

void InitSource(j_decompress_ptr) {}
void TermSource(j_decompress_ptr) {}

boolean FillInput(j_decompress_ptr info) {
    JpegState* state = StateOf(reinterpret_cast<j_common_ptr>(info));
    int32_t got = 0;
    // The source below may throw; no exception may cross the C library, and its failure reads
    // as the end of the data.
    try {
        got = state->below->Read(state->input, sizeof state->input);
    } catch (...) {
        got = -1;
    }
    // A made-up end marker lets the library wind up a cut-off stream. An entirely empty one fails
    // at the header, as it does not begin with a start marker.
    if (got <= 0) {
        info->src->next_input_byte = kEndOfImage;
        info->src->bytes_in_buffer = 2;
    } else {
        info->src->next_input_byte = state->input;
        info->src->bytes_in_buffer = static_cast<size_t>(got);
    }
    return TRUE;
}

void SkipInput(j_decompress_ptr info, long count) {
    jpeg_source_mgr* src = info->src;
    while (count > 0) {
        // Stops at the made-up marker and leaves it unread; otherwise a long skip past the end
        // would go on refilling two bytes at a time.
        if (src->bytes_in_buffer == 2 && src->next_input_byte == kEndOfImage) {
            return;
        }
        if (src->bytes_in_buffer == 0) {
            FillInput(info);
            continue;
        }
        // Skipping 3000 bytes with 500 buffered takes those, two full refills of 1024 and 452
        // bytes of a third.
        const size_t step = static_cast<size_t>(count) < src->bytes_in_buffer ? static_cast<size_t>(count)
                                                                               : src->bytes_in_buffer;
        src->next_input_byte += step;
        src->bytes_in_buffer -= step;
        count -= static_cast<long>(step);
    }
}

// Each step runs under its own jump point; nothing with a destructor lives in these frames.
bool Start(JpegState* s, J_COLOR_SPACE out_space, uint32_t* width, uint32_t* height, int* components) {
    if (setjmp(s->jump) != 0) {
        return false;
    }
    // Set before the call so that a jump out of it still leads to cleanup; jpeg_destroy_decompress
    // copes with a half-made object.
    s->created = true;
    jpeg_create_decompress(&s->decompressor);
    s->decompressor.client_data = s;
    // Attached after creation, because creating the object clears this field.
    s->decompressor.src = &s->source_manager;
    jpeg_read_header(&s->decompressor, TRUE);
    *width = s->decompressor.image_width;
    *height = s->decompressor.image_height;
    if (*width != s->expected_width || *height != s->expected_height) {
        // Decoding buffers follow the frame's size, so a frame that differs from the image is
        // refused before any of them is made.
        *components = 0;
        // Not a library error, so no message is set; the constructor compares the sizes again and
        // throws.
        return true;
    }
    // Must fall between the two calls: reading the header sets a default, and starting fixes the
    // conversion. One the library lacks, such as CMYK to RGB, comes back as an error.
    s->decompressor.out_color_space = out_space;
    jpeg_start_decompress(&s->decompressor);
    *width = s->decompressor.output_width;
    *height = s->decompressor.output_height;
    *components = s->decompressor.output_components;
    return true;
}

bool ReadLine(JpegState* s, JSAMPROW row, JDIMENSION* count) {
    if (setjmp(s->jump) != 0) {
        return false;
    }
    *count = jpeg_read_scanlines(&s->decompressor, &row, 1);
    return true;
}

// Valid only once all rows are read; the library treats an earlier call as an error.
bool Finish(JpegState* s) {
    if (setjmp(s->jump) != 0) {
        return false;
    }
    jpeg_finish_decompress(&s->decompressor);
    return true;
}

[[noreturn]] void Fail(const char* message) { throw std::runtime_error(std::string("Error extracting JPEG: ") + message); }

}  // namespace

JpegDataProvider::JpegDataProvider(std::unique_ptr<IDataProvider> below, uint32_t width, uint32_t height,
                                   ColorSpaceKind color_space)
    : below_(std::move(below)), state_(std::make_unique<JpegState>()), height_(height) {
    JpegState* s = state_.get();
    s->below = below_.get();
    s->expected_width = width;
    s->expected_height = height;
    // Fills in the default handlers, so the two replacements must follow it.
    s->decompressor.err = jpeg_std_error(&s->error_manager);
    s->error_manager.error_exit = OnError;
    s->error_manager.output_message = OnMessage;
    s->source_manager.init_source = InitSource;
    s->source_manager.fill_input_buffer = FillInput;
    s->source_manager.skip_input_data = SkipInput;
    s->source_manager.resync_to_restart = jpeg_resync_to_restart;
    s->source_manager.term_source = TermSource;
    // An empty buffer makes the library call FillInput for its first byte.
    s->source_manager.next_input_byte = nullptr;
    s->source_manager.bytes_in_buffer = 0;
    J_COLOR_SPACE out_space;
    switch (color_space) {
        case kDeviceGray: out_space = JCS_GRAYSCALE; break;
        case kDeviceRGB: out_space = JCS_RGB; break;
        case kDeviceCMYK: out_space = JCS_CMYK; break;
        // Thrown before Start, while created is still false, so the destructor leaves the decoder
        // alone.
        default: Fail("Incorrect image color space");
    }
    uint32_t out_width = 0, out_height = 0;
    int components = 0;
    // client_data must be set before the first call that can fail.
    s->decompressor.client_data = s;
    if (!Start(s, out_space, &out_width, &out_height, &components)) {
        Fail(s->message);
    }
    if (out_width != width || out_height != height) {
        Fail("Incorrect image dimensions");
    }
    // The library writes a full row of this size: 200 RGB pixels need 600 bytes.
    line_size_ = static_cast<uint64_t>(out_width) * static_cast<uint64_t>(components);
    s->line.resize(static_cast<size_t>(line_size_));
}

JpegDataProvider::~JpegDataProvider() = default;

// Each call overwrites the same line buffer.
const uint8_t* JpegDataProvider::NextLine() {
    if (lines_read_ >= height_) {
        return nullptr;
    }
    JDIMENSION count = 0;
    if (!ReadLine(state_.get(), state_->line.data(), &count)) {
        Fail(state_->message);
    }
    if (count != 1) {
        Fail("Can't read next line");
    }
    ++lines_read_;
    // Finishing comes before the last row is handed out, so an error at that point throws instead
    // of returning the row.
    if (lines_read_ == height_ && !Finish(state_.get())) {
        Fail(state_->message);
    }
    return state_->line.data();
}

}  // namespace pdf
