/*
 * Turns JPEG, PNG or GIF bytes into grey rows packed without gaps in the shared grey buffer, and
 * tells the caller whether that picture is to be processed. UnpackImage picks the decoder by
 * signature and maps the outcome to a status. JPEG and PNG finish in one call. GIF keeps its open
 * file, canvas and timing in the state between calls and draws each image over the last, after
 * which GifFrameGate accepts or skips the result. A caller that stops before the trailer releases
 * the file with CloseGifState.
 */
#include "GreyDecoders.h"

#include <cstddef>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>

#include "DIdavo/vex_log.h"

namespace {

constexpr int kMaxDecodedSide = static_cast<int>(kMaxGreySide);
constexpr int kMaxScreenWidth = 12000;
constexpr long kJpegMemoryLimit = 10485760;

// The reduction factor of a large image, decided by the other side; 1 when there is none.
int ReductionFactor(int64_t width, int64_t height) {
    // A 3000 x 500 image has side 500 and gets factor 4, giving 750 x 125. At 1600 x 150 the
    // factor stays 1 and the picture is still too wide, so callers test the size again. When both
    // sides are over the limit, the height decides.
    int64_t side;
    if (width > kMaxDecodedSide)
        side = height;
    else if (height > kMaxDecodedSide)
        side = width;
    else
        return 1;
    return side > 800 ? 8 : side > 400 ? 4 : side > 200 ? 2 : 1;
}

bool IsLarge(int64_t width, int64_t height) {
    return width > kMaxDecodedSide || height > kMaxDecodedSide;
}

// --- JPEG

struct JpegError {
    // Must stay the first member: the error handler casts libjpeg's pointer to it back to
    // JpegError to reach jump.
    jpeg_error_mgr standard;
    jmp_buf jump;
};

const JOCTET kFakeEnd[2] = {0xFF, JPEG_EOI};

struct JpegSource {
    jpeg_source_mgr manager;
};

void JpegInitSource(j_decompress_ptr) {}
// Past the end libjpeg sees an end-of-image marker, as many times as it asks.
boolean JpegFill(j_decompress_ptr info) {
    // A truncated image therefore decodes with what arrived instead of failing for want of input.
    info->src->next_input_byte = kFakeEnd;
    info->src->bytes_in_buffer = 2;
    return TRUE;
}
void JpegSkip(j_decompress_ptr info, long count) {
    if (count <= 0)
        return;
    jpeg_source_mgr* src = info->src;
    // The whole image is already in memory, so a skip beyond the buffer has nothing to wait for
    // and moves on to the end marker. With 3 bytes left, a skip of 5 ends there, while a skip of 3
    // leaves an empty buffer.
    if (static_cast<size_t>(count) > src->bytes_in_buffer) {
        JpegFill(info);
        return;
    }
    src->next_input_byte += count;
    src->bytes_in_buffer -= static_cast<size_t>(count);
}
void JpegTerm(j_decompress_ptr) {}

// --- PNG

struct PngContext {
    const VEXAllocator* allocator;
    const uint8_t* data;
    uint64_t size;
    uint64_t position;
    jmp_buf jump;
};

void PngError(png_structp png, png_const_charp message) {
    vex_log_error("libpng: %hs", message != nullptr ? message : "");
    png_longjmp(png, 1);
}
void PngWarning(png_structp, png_const_charp message) {
    vex_log_warning("libpng: %hs", message != nullptr ? message : "");
}
png_voidp PngMalloc(png_structp png, png_alloc_size_t size) {
    auto* context = static_cast<PngContext*>(png_get_mem_ptr(png));
    return VEXMalloc(context->allocator, size);
}
void PngFree(png_structp png, png_voidp block) {
    auto* context = static_cast<PngContext*>(png_get_mem_ptr(png));
    if (block != nullptr)
        VEXFree(context->allocator, block);
}
void PngRead(png_structp png, png_bytep out, size_t wanted) {
    auto* context = static_cast<PngContext*>(png_get_io_ptr(png));
    // position stays at or below size, so the subtraction can't wrap. png_error doesn't return,
    // which keeps the copy from running on a short source.
    if (wanted > context->size - context->position)
        png_error(png, "Requested size greater than available file size");
    std::memcpy(out, context->data + context->position, wanted);
    context->position += wanted;
}

// --- GIF

uint8_t GifPaletteGrey(const IVHWorkBuffers& buffers, const GifFileType* gif, int index) {
    // A frame's own palette wins over the global one. Without a map, or past its end, the index
    // itself serves as the grey level, so index 7 gives 7.
    const ColorMapObject* map = gif->Image.ColorMap != nullptr ? gif->Image.ColorMap : gif->SColorMap;
    if (map == nullptr || index < 0 || index >= map->ColorCount)
        return static_cast<uint8_t>(index);
    const GifColorType& c = map->Colors[index];
    return Luminance(buffers, c.Red, c.Green, c.Blue);
}

int FailGif(IVHDataInternal* state) {
    gifrecords::Close(state->gif);
    return -1;
}

int Scaled(int value, float inverse) {
    return static_cast<int>(static_cast<float>(value) * inverse + 0.5f);
}

}  // namespace

int DetectImageFormat(const uint8_t* bytes, uint64_t length) {
    if (bytes == nullptr)
        return kImageFormatOther;
    if (length > 4 && bytes[0] == 0x89 && bytes[1] == 'P' && bytes[2] == 'N' && bytes[3] == 'G')
        return kImageFormatPng;
    // The tag sits after the first segment's marker and length. A JPEG that opens with another
    // kind of segment is reported as other.
    if (length > 10 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF &&
        (std::memcmp(bytes + 6, "JFIF", 4) == 0 || std::memcmp(bytes + 6, "Exif", 4) == 0))
        return kImageFormatJpeg;
    if (length == 5 || length == 6)
        return kImageFormatOther;
    if (length >= 6 && (std::memcmp(bytes, "GIF87a", 6) == 0 || std::memcmp(bytes, "GIF89a", 6) == 0))
        return kImageFormatGif;
    return kImageFormatOther;
}

int DecodeJpegToGrey(const VEXAllocator*, IVHDataInternal* state) {
    if (state == nullptr || state->buffers == nullptr || state->data == nullptr || state->bytes == nullptr)
        return -1;
    jpeg_decompress_struct info{};
    JpegError error{};
    JpegSource source{};
    info.err = jpeg_std_error(&error.standard);
    error.standard.error_exit = [](j_common_ptr common) {
        longjmp(reinterpret_cast<JpegError*>(common->err)->jump, 1);
    };
    error.standard.output_message = [](j_common_ptr) {};
    // Set before the decompressor exists, since creating it can fail too. info was zeroed, so
    // destroying it from here works even when nothing has been allocated.
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        return -1;
    }
    jpeg_create_decompress(&info);
    info.mem->max_memory_to_use = kJpegMemoryLimit;
    source.manager.init_source = JpegInitSource;
    source.manager.fill_input_buffer = JpegFill;
    source.manager.skip_input_data = JpegSkip;
    source.manager.resync_to_restart = jpeg_resync_to_restart;
    source.manager.term_source = JpegTerm;
    source.manager.next_input_byte = state->bytes;
    source.manager.bytes_in_buffer = static_cast<size_t>(state->length);
    info.src = &source.manager;
    jpeg_read_header(&info, TRUE);
    const bool reduced = IsLarge(info.image_width, info.image_height);
    const int factor = ReductionFactor(info.image_width, info.image_height);
    // libjpeg scales while it decodes, so the picture isn't held at full size. The scale must be
    // set between reading the header and starting, which fixes output_width and output_height.
    if (factor > 1) {
        info.scale_num = 1;
        info.scale_denom = static_cast<unsigned>(factor);
    }
    info.out_color_space = JCS_GRAYSCALE;
    info.quantize_colors = FALSE;
    jpeg_start_decompress(&info);
    const uint32_t width = info.output_width;
    const uint32_t height = info.output_height;
    int result = reduced ? kDecodedReduced : 0;
    // The size is judged before a row is written, so a refused picture leaves the grey buffer and
    // the stored dimensions as they were.
    if (width < 2 || height < 2) {
        result = kTooSmall;
    } else if (width > kMaxGreySide || height > kMaxGreySide || info.output_components != 1) {
        result = info.output_components != 1 ? -1 : kTooLarge;
    } else {
        state->data->image_width = width;
        state->data->image_height = height;
        const uint64_t end = uint64_t{width} * height;
        while (info.output_scanline < height) {
            const uint64_t offset = uint64_t{info.output_scanline} * width;
            if (offset + width > end) {
                jpeg_destroy_decompress(&info);
                return -1;
            }
            JSAMPROW row = state->buffers->grey + offset;
            if (jpeg_read_scanlines(&info, &row, 1) != 1) {
                jpeg_destroy_decompress(&info);
                return -1;
            }
        }
        // Reached just when all rows have been read. libjpeg raises an error on finishing early,
        // which would turn a size result into -1.
        jpeg_finish_decompress(&info);
    }
    jpeg_destroy_decompress(&info);
    return result;
}

int DecodePngToGrey(const VEXAllocator* allocator, IVHDataInternal* state) {
    if (state == nullptr || state->buffers == nullptr || state->data == nullptr || state->bytes == nullptr ||
        state->length <= 7 || png_sig_cmp(state->bytes, 0, 8) != 0)
        return -1;
    PngContext context{allocator, state->bytes, state->length, 0, {}};
    png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &context, PngError, PngWarning, &context,
                                               PngMalloc, PngFree);
    if (png == nullptr)
        return -1;
    png_infop info = png_create_info_struct(png);
    // Volatile: set after setjmp and read after the jump back.
    uint8_t* volatile kept = nullptr;
    // A libpng error comes back here a second time. kept is null unless the reducing branch below
    // has allocated it.
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        if (kept != nullptr)
            VEXFree(allocator, kept);
        png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
        return -1;
    }
    png_set_read_fn(png, &context, PngRead);
    png_read_info(png, info);
    // From the image data on, a chunk with a wrong checksum is used and reported through
    // PngWarning. The chunks before it were already read under libpng's default rule.
    png_set_crc_action(png, PNG_CRC_WARN_USE, PNG_CRC_WARN_USE);
    png_set_strip_alpha(png);
    if (png_get_color_type(png, info) == PNG_COLOR_TYPE_PALETTE) {
        png_set_palette_to_rgb(png);
        png_set_gamma(png, 2.2, 0.45455);
    }
    png_set_rgb_to_gray(png, 1, -1, -1);
    if (png_get_bit_depth(png, info) < 8)
        png_set_expand_gray_1_2_4_to_8(png);
    png_set_strip_16(png);
    const int passes = png_set_interlace_handling(png);
    // Until this call the getters describe the file, not the output of the transforms requested
    // above. The check that follows needs the output: with more than one byte per pixel,
    // png_read_row would write past the width bytes set aside for a row.
    png_read_update_info(png, info);
    const uint32_t width = png_get_image_width(png, info);
    const uint32_t height = png_get_image_height(png, info);
    if (png_get_color_type(png, info) != PNG_COLOR_TYPE_GRAY || png_get_rowbytes(png, info) != width) {
        png_destroy_read_struct(&png, &info, nullptr);
        return -1;
    }
    auto finish = [&](int result) {
        png_destroy_read_struct(&png, &info, nullptr);
        return result;
    };
    if (width == 0 || height == 0)
        return finish(kTooSmall);
    int factor = 1;
    if (IsLarge(width, height)) {
        factor = ReductionFactor(width, height);
        if (factor == 1)
            return finish(kTooLarge);
    }
    // The division truncates. A height of 502 at factor 4 gives 125 rows, taken from source rows 0
    // to 496; row 500 would be number 125 and goes to scratch.
    const uint32_t out_width = width / factor;
    const uint32_t out_height = height / factor;
    if (out_width > kMaxGreySide || out_height > kMaxGreySide)
        return finish(kTooLarge);
    state->data->image_width = out_width;
    state->data->image_height = out_height;
    uint8_t* grey = state->buffers->grey;
    if (factor == 1) {
        // Full size: the rows go straight into the grey buffer, interlaced or not.
        for (int pass = 0; pass < passes; ++pass)
            for (uint32_t y = 0; y < height; ++y)
                png_read_row(png, grey + uint64_t{y} * width, nullptr);
    } else {
        // Only every factor-th row is kept; an interlaced image needs them all until its last pass.
        const bool interlaced = passes > 1;
        const uint64_t kept_rows = interlaced ? out_height : 1;
        // The extra width at the end is the scratch row for lines that are read and dropped, as
        // libpng delivers rows strictly in order. Interlaced passes fill in different pixels of
        // the same row, so kept rows stay at full width until the last pass and are thinned
        // afterwards.
        kept = static_cast<uint8_t*>(VEXCalloc(allocator, kept_rows * width + width));
        if (kept == nullptr)
            return finish(-1);
        uint8_t* scratch = kept + kept_rows * width;
        for (int pass = 0; pass < passes; ++pass) {
            for (uint32_t y = 0; y < height; ++y) {
                const bool keep = y % factor == 0 && y / factor < out_height;
                uint8_t* row = !keep ? scratch : interlaced ? kept + uint64_t{y / factor} * width : kept;
                png_read_row(png, row, nullptr);
                if (keep && !interlaced) {
                    uint8_t* out = grey + uint64_t{y / factor} * out_width;
                    for (uint32_t x = 0; x < out_width; ++x)
                        out[x] = row[uint64_t{x} * factor];
                }
            }
        }
        if (interlaced)
            for (uint32_t y = 0; y < out_height; ++y)
                for (uint32_t x = 0; x < out_width; ++x)
                    grey[uint64_t{y} * out_width + x] = kept[uint64_t{y} * width + uint64_t{x} * factor];
        VEXFree(allocator, kept);
        kept = nullptr;
    }
    return finish(factor > 1 ? kDecodedReduced : 0);
}

int DecodeGifFrameToGrey(const VEXAllocator* allocator, IVHDataInternal* state) {
    if (state == nullptr || state->bytes == nullptr || state->length <= 5 || state->data == nullptr ||
        state->buffers == nullptr || state->buffers->grey == nullptr)
        return -1;
    IVHWorkBuffers& buffers = *state->buffers;
    const bool first_call = state->gif == nullptr;
    if (first_call) {
        // giflib keeps the address of this source across calls, so it lives in the state and not
        // on the stack.
        state->gif_source = {state->bytes, state->length, 0};
        int error = 0;
        state->gif = gifrecords::Open(&state->gif_source, &error);
        if (state->gif == nullptr)
            return -1;
    }
    GifFileType* gif = state->gif;
    if (gif->SWidth <= 0 || gif->SHeight <= 0) {
        gifrecords::Close(state->gif);
        return kTooSmall;
    }
    const bool reduced = IsLarge(gif->SWidth, gif->SHeight);
    const int factor = ReductionFactor(gif->SWidth, gif->SHeight);
    const float inverse = 1.0f / static_cast<float>(factor);
    const int width = Scaled(gif->SWidth, inverse);
    const int height = Scaled(gif->SHeight, inverse);
    if (width <= 4 || height <= 4)
        return kTooSmall;
    // The screen width has its own limit because rounding can hide an excess: 12003 at factor 8
    // becomes 1500, yet is refused.
    if (width > kMaxDecodedSide || height > kMaxDecodedSide || gif->SWidth > kMaxScreenWidth)
        return kTooLarge;
    uint8_t* canvas = buffers.grey;
    // gif_packed still belongs to the image drawn by the previous call, whose disposal is carried
    // out before the next one is drawn. A packed value of 13 means disposal 3, as 13 >> 2 is 3,
    // with transparency, as bit 0 is set.
    const int disposal = (state->gif_packed >> 2) & 7;
    if (disposal == 2 || disposal == 3) {
        const uint8_t background = GifPaletteGrey(buffers, gif, gif->SBackGroundColor);
        for (int y = state->saved_top; y <= state->saved_bottom; ++y)
            for (int x = state->saved_left; x <= state->saved_right; ++x) {
                const size_t at = size_t(y) * width + x;
                if (disposal == 2)
                    canvas[at] = background;
                else if (buffers.gif_saved != nullptr)
                    canvas[at] = buffers.gif_saved[at];
            }
    }
    state->data->image_width = static_cast<uint32_t>(width);
    state->data->image_height = static_cast<uint32_t>(height);
    if (first_call)
        std::memset(canvas, static_cast<uint8_t>(gif->SBackGroundColor), size_t(width) * height);
    const int done = reduced ? kDecodedReduced : 0;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR)
            return FailGif(state);
        if (type == EXTENSION_RECORD_TYPE) {
            gifrecords::GraphicControl control;
            if (gifrecords::ReadExtension(gif, &control) != gifrecords::ExtensionResult::kOk)
                return FailGif(state);
            if (control.present) {
                if (!control.has_data)
                    return FailGif(state);
                state->gif_packed = control.packed;
                state->gif_transparent_index = control.transparent_index;
                // The total is the time at which the coming image ends, and GifFrameGate subtracts
                // gif_delay to get its start. Delays of 10 and 20 make the second image run from
                // 10 to 30.
                state->gif_total_delay += control.delay;
                state->gif_delay = control.delay;
            } else {
                state->gif_delay = 0;
                state->gif_packed = 0;
                state->gif_transparent_index = 0;
            }
        } else if (type == IMAGE_DESC_RECORD_TYPE) {
            // giflib fills gif->Image in this call, so the bounds can't be tested sooner. A whole
            // source line goes into gif_row before reduction, which is why the unscaled width is
            // limited.
            if (DGifGetImageDesc(gif) == GIF_ERROR || !gifrecords::FrameInsideScreen(gif) ||
                gif->Image.Width > static_cast<int>(kGifRowBufferSize))
                return FailGif(state);
            const GifImageDesc& frame = gif->Image;
            // The area must be saved before the rows are drawn. Its right and bottom edges are
            // inclusive: at factor 4, a frame at column 10 with width 20 gives columns 3 to 7.
            if (((state->gif_packed >> 2) & 7) == 3) {
                state->saved_left = std::min(Scaled(frame.Left, inverse), width - 1);
                state->saved_top = std::min(Scaled(frame.Top, inverse), height - 1);
                state->saved_right = std::min(Scaled(frame.Left + frame.Width, inverse), width) - 1;
                state->saved_bottom = std::min(Scaled(frame.Top + frame.Height, inverse), height) - 1;
                if (buffers.gif_saved == nullptr) {
                    buffers.gif_saved = static_cast<uint8_t*>(VEXMalloc(allocator, kGreyBufferSize));
                    if (buffers.gif_saved == nullptr)
                        return FailGif(state);
                }
                for (int y = state->saved_top; y <= state->saved_bottom; ++y)
                    for (int x = state->saved_left; x <= state->saved_right; ++x)
                        buffers.gif_saved[size_t(y) * width + x] = canvas[size_t(y) * width + x];
            }
            const bool transparency = (state->gif_packed & 1) != 0;
            const bool first_frame = !state->gif_first_decoded;
            const uint8_t background = GifPaletteGrey(buffers, gif, gif->SBackGroundColor);
            uint8_t* row = buffers.gif_row;
            const bool read = gifrecords::ForEachRow(frame.Height, frame.Interlace, [&](int y) {
                // A line is read even when it is then dropped, since giflib decompresses the
                // pixels in sequence.
                if (frame.Width > 0 && DGifGetLine(gif, row, frame.Width) == GIF_ERROR)
                    return false;
                const int source_row = frame.Top + y;
                if (source_row % factor != 0 || source_row / factor >= height)
                    return true;
                uint8_t* out = canvas + size_t(source_row / factor) * width;
                for (int x = 0; x < frame.Width; ++x) {
                    const int column = frame.Left + x;
                    // A screen 1601 wide at factor 4 rounds to a width of 400, so column 1600
                    // would land at 400, in the next row. The second test drops it, as the one
                    // above does for rows.
                    if (column % factor != 0 || column / factor >= width)
                        continue;
                    // Transparent pixels let the earlier image show through. Under the first image
                    // there is none, so the background grey is written.
                    if (transparency && row[x] == state->gif_transparent_index) {
                        if (first_frame)
                            out[column / factor] = background;
                    } else {
                        out[column / factor] = GifPaletteGrey(buffers, gif, row[x]);
                    }
                }
                return true;
            });
            if (!read)
                return FailGif(state);
            if (state->gif_first_decoded)
                ++state->gif_frames_after_first;
            state->gif_first_decoded = true;
            return done;
        } else if (type == TERMINATE_RECORD_TYPE) {
            // No image was drawn, so the canvas still shows the last one. The cleared pointer
            // tells GifFrameGate that the file has ended; decoding again with this state would
            // reopen it from the first byte.
            gifrecords::Close(state->gif);
            return done;
        }
    }
}

int GifFrameGate(IVHDataInternal* state) {
    if (state == nullptr || state->data == nullptr || state->config == nullptr)
        return 2;
    IVHData& data = *state->data;
    const IVHConfig& config = *state->config;
    if (state->gif != nullptr) {
        // To pass, an image must start inside the time window, last long enough and end at least
        // gif_min_interval after the last accepted one. With an interval of 50 and delays of 20,
        // ends at 20 and 40 are skipped, 60 passes, and the next to pass ends at 120.
        const int32_t start = state->gif_total_delay - state->gif_delay;
        if (static_cast<int64_t>(data.frame_count) >= config.gif_max_frames || start >= config.gif_time_window ||
            state->gif_delay < config.gif_min_delay ||
            state->gif_total_delay < int64_t{state->gif_last_end_time} + config.gif_min_interval)
            return 1;
        state->gif_last_end_time = state->gif_total_delay;
        state->gif_frames_at_last_accept = state->gif_frames_after_first;
        state->gif_frame_accepted = true;
        return 0;
    }
    // At the end of the file, equal counters mean that nothing was drawn after the last accepted
    // image, or after the first if none was accepted. A lone image that was skipped left
    // frame_count at 1, so the count is taken back and the image processed now. A lone accepted
    // one ends the run.
    if (state->gif_frames_after_first == state->gif_frames_at_last_accept) {
        if (state->gif_frame_accepted || data.frame_count == 0)
            return 2;
        --data.frame_count;
        return 0;
    }
    // Images drawn since the last accepted one were skipped, and the canvas holds the final one.
    // It is processed now, so the count added by its skip is taken back.
    if (data.frame_count > 0)
        --data.frame_count;
    return 0;
}

int UnpackImage(const VEXAllocator* allocator, IVHDataInternal* state, int* status) {
    switch (DetectImageFormat(state->bytes, state->length)) {
        case kImageFormatJpeg: {
            *status = kStatusFailed;
            const int result = DecodeJpegToGrey(allocator, state);
            // The size refusals are positive too, so a picture that is too large still gets this
            // status and the caller must look at the result as well.
            if (result >= 0)
                *status = kStatusJpeg;
            return result;
        }
        case kImageFormatGif: {
            *status = kStatusFailed;
            const int result = DecodeGifFrameToGrey(allocator, state);
            if (result >= 0) {
                *status = kStatusGifFrame;
                switch (GifFrameGate(state)) {
                    case 1:
                        // The skipped image has been drawn all the same, because later images
                        // build on the canvas.
                        ++state->data->frame_count;
                        *status = kStatusGifSkipped;
                        break;
                    case 2:
                        *status = kStatusGifEnd;
                        break;
                    default:
                        ++state->data->processed_frames_count;
                        break;
                }
            }
            return result;
        }
        case kImageFormatPng: {
            *status = kStatusFailed;
            const int result = DecodePngToGrey(allocator, state);
            if (result >= 0)
                *status = kStatusPng;
            return result;
        }
        default:
            *status = kStatusUnknown;
            // Zero is also the full-size result, so the status alone shows that nothing was
            // decoded.
            return 0;
    }
}

void CloseGifState(const VEXAllocator*, IVHDataInternal* state) {
    if (state != nullptr)
        gifrecords::Close(state->gif);
}
