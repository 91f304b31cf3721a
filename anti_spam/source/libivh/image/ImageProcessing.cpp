/*
 * Turns one image into signatures and text statistics held in an IVHData, after an optional search
 * of its frames for QR codes. ProcessImage drives the work: it runs the QR scan, digests the raw
 * bytes, then decodes frame after frame into the shared grey buffer and passes each to
 * FrameSignatures. There the recogniser sees the frame before it is reduced in place, digested and
 * cut to black and white at levels taken from its own histogram. These steps share the work
 * buffers of IVHDataInternal, so their order matters: a later step overwrites what an earlier one
 * reads.
 */
#include "ImageProcessing.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <tuple>

#include "DIdavo/vex_log.h"
#include "GreyDecoders.h"
#include "IImageContainer.h"
#include "ImageContainers.h"
#include "QRScanner.h"
#include "zar.h"

namespace {

// Counts extractions over all frames of one state, not per frame, because the tally is kept in
// qr_extractions.
constexpr uint32_t kMaxQRExtractions = 20;
constexpr uint32_t kMinQRSide = 30;
// Caps one scan buffer at 3000 x 3000, that is 9,000,000 bytes.
constexpr uint32_t kMaxQRSide = 3000;
constexpr uint32_t kEntryGrowth = 10;
constexpr uint32_t kDigestLength = 16;

// Appends an entry that takes over the data; false (data untouched) when the array cannot grow.
bool AddEntry(const VEXAllocator* allocator, IVHData* data, uint8_t* bytes, uint64_t length, uint32_t kind,
              uint32_t frame) {
    // A full array grows by ten, for instance from 10 to 20 entries, and only the new tail is
    // zeroed. Pointer and capacity are stored once the larger block exists, so a failed growth
    // leaves both as they were.
    if (data->count == data->capacity) {
        const uint64_t capacity = uint64_t{data->capacity} + kEntryGrowth;
        auto* grown = static_cast<IVHSignatureEntry*>(
            VEXRealloc(allocator, data->entries, capacity * sizeof(IVHSignatureEntry)));
        if (grown == nullptr)
            return false;
        std::memset(grown + data->capacity, 0, kEntryGrowth * sizeof(IVHSignatureEntry));
        data->entries = grown;
        data->capacity = static_cast<uint32_t>(capacity);
    }
    data->entries[data->count++] = {bytes, length, kind, frame};
    return true;
}

// 0, or -4 when the digest's block cannot be allocated; a full entry array only loses the entry.
int AddDigest(const VEXAllocator* allocator, IVHData* data, const uint8_t* bytes, uint64_t length, uint32_t kind,
              uint32_t frame) {
    // MD5 fills exactly these 16 bytes. The block belongs to the entry array once AddEntry
    // succeeds; otherwise it is freed here.
    auto* digest = static_cast<uint8_t*>(VEXMalloc(allocator, kDigestLength));
    if (digest == nullptr)
        return kIVHNoMemory;
    unsigned int size = 0;
    if (EVP_Digest(bytes, static_cast<size_t>(length), digest, &size, EVP_md5(), nullptr) != 1 ||
        !AddEntry(allocator, data, digest, kDigestLength, kind, frame))
        VEXFree(allocator, digest);
    return 0;
}

// Tells whether a short input is at least half white space: 5 spaces in 10 bytes give 5 * 2 >= 10,
// so true. Above 49 bytes the answer is false without a look at the content, and for an empty
// input it is true.
bool MostlyWhiteSpace(const uint8_t* bytes, uint64_t length) {
    if (length > 49)
        return false;
    uint64_t spaces = 0;
    for (uint64_t i = 0; i < length; ++i)
        spaces += std::isspace(static_cast<unsigned char>(bytes[i])) != 0;
    return spaces * 2 >= length;
}

// Null when the format has no case here or its factory is not configured; ProcessQRCode then scans
// nothing.
std::shared_ptr<IImageContainer> ContainerOfBytes(const IVHDataInternal& state) {
    IImageContainerFactory* factory = nullptr;
    switch (DetectImageFormat(state.bytes, state.length)) {
        case kImageFormatPng:
            factory = state.config->png_factory;
            break;
        case kImageFormatJpeg:
            factory = state.config->jpg_factory;
            break;
        case kImageFormatGif:
            factory = state.config->gif_factory;
            break;
        default:
            break;
    }
    return factory != nullptr ? factory->Create(state.bytes, state.length) : nullptr;
}

void ScanContainer(const VEXAllocator* allocator, IVHDataInternal* state, IImageContainer* container) {
    qrcode::IScanner* scanner = state->config->qr_scanner;
    for (uint64_t i = 0; i < container->GetFrameCount() && state->qr_extractions < kMaxQRExtractions; ++i) {
        IImageExtractor* frame = container->GetFrame(i);
        if (frame == nullptr)
            continue;
        const uint32_t width = frame->GetWidth();
        const uint32_t height = frame->GetHeight();
        // The sides are tested before the allocation, so a frame of improper size costs no buffer.
        if (width < kMinQRSide || width > kMaxQRSide || height < kMinQRSide || height > kMaxQRSide) {
            vex_log_debug("%hs: Skip image: %ux%u (improper dimensions)", "ProcessQRCode", width, height);
            continue;
        }
        std::unique_ptr<uint8_t, void (*)(uint8_t*)> buffer(new uint8_t[uint64_t{width} * height],
                                                            [](uint8_t* p) { delete[] p; });
        // A frame may yield several images, so Extract is repeated until it returns false or the
        // shared tally reaches its limit. Each image overwrites the previous one in the same
        // buffer.
        while (state->qr_extractions < kMaxQRExtractions && frame->Extract(buffer.get())) {
            ++state->qr_extractions;
            vex_log_debug("%hs: Extracted image: %ux%u", "ProcessQRCode", width, height);
            scanner->Scan(buffer.get(), width, height);
        }
    }
}

// Hands the configuration to the recogniser, recognises the grey frame and gathers its statistics
// and signature lists. 0 or -3.
int DoZarExpertWork(zar_expert_handle* expert, const VEXAllocator* allocator, IVHDataInternal* state,
                    zar_signature slots[4]) {
    IVHData& data = *state->data;
    const IVHConfig& config = *state->config;
    const auto failed = [](const char* line, int code) {
        vex_log_error("%hs(%hs:%hs):error code:%d", "DoZarExpertWork", "anti_spam/source/libivh/ivh2", line, code);
        return kIVHRecogniserFailed;
    };
    zar_set_params(expert, &config);
    int code = zar_process_gray_array(allocator, expert, state->buffers->grey, static_cast<int32_t>(data.image_width),
                                      static_cast<int32_t>(data.image_height));
    if (code != 0)
        return failed("325", code);
    bool text = false;
    uint64_t symbols = 0, words = 0, lines = 0;
    if ((code = zar_is_text_image(expert, &text)) != 0)
        return failed("327", code);
    if ((code = zar_get_symbols_count(expert, &symbols)) != 0)
        return failed("329", code);
    if ((code = zar_get_words_count(expert, &words)) != 0)
        return failed("331", code);
    if ((code = zar_get_lines_count(expert, &lines)) != 0)
        return failed("333", code);
    // Each enabled kind fills its own slot. If a later query fails, the slots already filled stay
    // filled, and FrameSignatures frees them.
    if (config.kind10_enabled != 0 && (code = zar_get_kind10_signature(expert, &slots[0])) != 0)
        return failed("337", code);
    if (config.kind11_enabled != 0 && (code = zar_get_kind11_signature(expert, &slots[1])) != 0)
        return failed("342", code);
    if (config.kind12_enabled != 0 && (code = zar_get_kind12_signature(expert, &slots[2])) != 0)
        return failed("347", code);
    if (config.kind13_enabled != 0 && (code = zar_get_kind13_signature(expert, &slots[3])) != 0)
        return failed("352", code);
    uint32_t percent = 0;
    if ((code = zar_get_text_percent(expert, &percent)) != 0)
        return failed("355", code);
    int32_t width = 0, height = 0;
    if ((code = zar_get_image_size(expert, &width, &height)) != 0)
        return failed("357", code);
    // The statistics change only after every query has succeeded, so a frame that fails adds
    // nothing to them.
    if (text)
        ++data.text_frame_count;
    data.all_frames_symbols_count += static_cast<uint32_t>(symbols);
    data.all_frames_words_count += static_cast<uint32_t>(words);
    data.all_frames_lines_count += static_cast<uint32_t>(lines);
    const auto tuple = [](uint64_t l, uint64_t w, uint64_t s, uint64_t p) {
        return std::make_tuple(l, w, s, p);
    };
    // Lines are compared first, then words, symbols and percentage: 3 lines with 5 words beat 2
    // lines with 50 words. A tie keeps the earlier frame.
    if (tuple(lines, words, symbols, percent) > tuple(data.best_frame_lines_count, data.best_frame_words_count,
                                                      data.best_frame_symbols_count, data.best_frame_text_percentage)) {
        data.best_frame_lines_count = static_cast<uint32_t>(lines);
        data.best_frame_words_count = static_cast<uint32_t>(words);
        data.best_frame_symbols_count = static_cast<uint32_t>(symbols);
        data.best_frame_text_percentage = percent;
        data.best_frame_width = static_cast<uint32_t>(width);
        data.best_frame_height = static_cast<uint32_t>(height);
    }
    return 0;
}

// Emptying each slot allows repeated calls: after a recogniser failure FrameSignatures calls this
// and then ProcessImage does so again, and no block is freed twice.
void FreeSlots(const VEXAllocator* allocator, zar_signature slots[4]) {
    for (int i = 0; i < 4; ++i) {
        if (slots[i].data != nullptr)
            VEXFree(allocator, slots[i].data);
        slots[i] = {0, nullptr};
    }
}

// Narrow frames must be tall: 12 x 100 passes and 12 x 99 does not, while 16 x 16 and 100 x 8 both
// pass. Nothing under 8 wide passes.
bool FrameGetsAllSignatures(uint32_t w, uint32_t h) {
    return (w >= 8 && w <= 15 && h >= 100) || (w >= 16 && w <= 99 && h >= 16) || (w >= 100 && h >= 8);
}

// One frame's signatures; >= 0 goes on (1: the loop ends with 0), else the code to return.
int FrameSignatures(const VEXAllocator* allocator, IVHDataInternal* state, int decoded, zar_signature slots[4]) {
    IVHData& data = *state->data;
    uint32_t w = data.image_width;
    uint32_t h = data.image_height;
    uint8_t* backup = nullptr;
    uint64_t backup_size = 0;
    // A frame that the decoder has already reduced skips both the recogniser and the reduction, so
    // it adds nothing to the text statistics.
    if (decoded != kDecodedReduced) {
        zar_expert_handle* expert = zar_expert_create(allocator);
        if (expert == nullptr) {
            vex_log_error("%hs: no memory", "ProcessImage");
            return kIVHNoMemory;
        }
        const int code = DoZarExpertWork(expert, allocator, state, slots);
        // The expert is destroyed before the slots are read, so the signature blocks have to
        // outlive it.
        zar_expert_destroy(allocator, expert);
        if (code != 0) {
            vex_log_error("%hs: something happened while processing zar. Error code:%d", "ProcessImage", code);
            FreeSlots(allocator, slots);
            return code;
        }
        // Has to follow the recogniser, because it overwrites the start of grey. A failure here
        // ends the loop without an error code, and ProcessImage then frees the slots.
        if (ReduceForSignatures(allocator, state, &backup, &backup_size, &w, &h) != 0)
            return 1;
    }
    const uint64_t n = uint64_t{data.image_width} * data.image_height;
    if (AddDigest(allocator, &data, state->buffers->grey, n, 2, data.frame_count) != 0) {
        VEXFree(allocator, backup);
        return kIVHNoMemory;
    }
    // A frame refused for its shape keeps the digest just added but gets no further entries, and
    // frame_count is not raised.
    if (!FrameGetsAllSignatures(w, h)) {
        VEXFree(allocator, backup);
        return 1;
    }
    // The filtered pass runs only if the plain one produced a bitmap, which a frame of a single
    // grey level does not. MedianFilter goes first, as it fills the buffer that the second call
    // reads.
    if (BinarisedSignatures(allocator, state, state->buffers->grey, false) > 0) {
        MedianFilter(state);
        BinarisedSignatures(allocator, state, state->buffers->filtered, true);
    }
    // Puts back the bytes that the reduction overwrote, so grey holds the decoded frame again.
    if (backup != nullptr) {
        std::memcpy(state->buffers->grey, backup, backup_size);
        VEXFree(allocator, backup);
    }
    // Moves the recogniser's signatures into the entry array as kinds 10 to 13. Clearing a slot
    // marks the change of owner, since FreeSlots would otherwise free a block that an entry still
    // uses. When AddEntry fails the slot keeps its block, and ProcessImage frees it.
    for (uint32_t i = 0; i < 4; ++i) {
        if (slots[i].data == nullptr || slots[i].length == 0)
            continue;
        if (!AddEntry(allocator, &data, slots[i].data, slots[i].length, 10 + i, data.frame_count))
            return kIVHNoMemory;
        slots[i] = {0, nullptr};
    }
    ++data.frame_count;
    return 0;
}

}  // namespace

// Only a lack of memory is reported. Other exceptions are logged and give 0, so a picture that
// cannot be scanned still gets its signatures. The bad_alloc handler comes first because the one
// for std::exception would catch it too.
int ProcessQRCode(const VEXAllocator* allocator, IVHDataInternal* state) {
    try {
        // Keeps a container made here alive until the scan is over; one that came with the state
        // is only borrowed.
        std::shared_ptr<IImageContainer> made;
        IImageContainer* container = state->container;
        if (container == nullptr) {
            made = ContainerOfBytes(*state);
            container = made.get();
        }
        if (container != nullptr)
            ScanContainer(allocator, state, container);
    } catch (const std::bad_alloc&) {
        vex_log_error("%hs: Memory allocation error", "ProcessQRCode");
        return kIVHNoMemory;
    } catch (const std::exception& e) {
        vex_log_info("%hs: QR code scanning error: %hs", "ProcessQRCode", e.what());
    } catch (...) {
        vex_log_error("%hs: QR code scanning internal error", "ProcessQRCode");
    }
    return 0;
}

int ProcessImage(const VEXAllocator* allocator, IVHDataInternal* state) {
    if (state == nullptr || state->config == nullptr)
        return kIVHInvalidArgument;
    // Stands before the checks of buffers and data and before the enabled and statistics_mode
    // tests, so QR scanning depends on none of them.
    if (state->config->qr_scanner != nullptr && state->config->qr_disabled == 0 &&
        ProcessQRCode(allocator, state) == kIVHNoMemory)
        return kIVHNoMemory;
    if (state->buffers == nullptr || state->data == nullptr || (state->bytes == nullptr && state->container == nullptr))
        return kIVHInvalidArgument;
    if (state->config->enabled == 0 || state->config->statistics_mode != 0)
        return 0;
    IVHData& data = *state->data;
    // The raw bytes get an entry of kind 1 at frame 0, unless there are 4 or fewer of them or they
    // are short and mostly white space.
    if (state->bytes != nullptr && state->length > 4 && !MostlyWhiteSpace(state->bytes, state->length) &&
        AddDigest(allocator, &data, state->bytes, state->length, 1, 0) != 0)
        return kIVHNoMemory;
    int status = 0;
    int code = 0;
    zar_signature slots[4] = {};
    // One turn per decoded or skipped frame. The loop goes round again only while gif is set, so
    // an image without an open GIF file ends after its first turn.
    while (state->bytes != nullptr && state->length > 6) {
        const int decoded = UnpackImage(allocator, state, &status);
        if (decoded < 0) {
            // Only a lack of memory becomes the return code. Other decoding failures return 0 and
            // show through status, where kStatusFailed sets corrupted.
            code = decoded == kIVHNoMemory ? kIVHNoMemory : 0;
            break;
        }
        if (status == kStatusGifEnd || status == kStatusUnknown)
            break;
        if (status == kStatusGifSkipped) {
            if (state->gif != nullptr)
                continue;
            break;
        }
        if (decoded == kTooLarge || decoded == kTooSmall)
            break;
        const int frame = FrameSignatures(allocator, state, decoded, slots);
        if (frame < 0) {
            FreeSlots(allocator, slots);
            if (frame == kIVHNoMemory)
                return kIVHNoMemory;
            return frame;
        }
        if (frame == 1 || state->gif == nullptr)
            break;
    }
    // Frees signatures that no entry has taken over, as when the shape of the frame ended the
    // loop.
    FreeSlots(allocator, slots);
    data.image_type = kImageTypeNone;
    switch (status) {
        case kStatusFailed:
            data.corrupted = 1;
            break;
        case kStatusJpeg:
            data.image_type = kImageTypeJpeg;
            break;
        case kStatusPng:
            data.image_type = kImageTypePng;
            break;
        case kStatusGifFrame:
        case kStatusGifEnd:
            data.image_type = kImageTypeGif;
            // The loop can stop with the file still open, for instance when a frame's shape is
            // refused.
            CloseGifState(allocator, state);
            break;
        default:
            break;
    }
    return code;
}

// Shrinks grey in place by keeping the top left pixel of each factor x factor block. The shorter
// side picks the factor: 1000 x 500 gives 4 and so 250 x 125. With a shorter side of 200 or less
// nothing is changed and the outputs stay untouched.
int ReduceForSignatures(const VEXAllocator* allocator, IVHDataInternal* state, uint8_t** backup,
                        uint64_t* backup_size, uint32_t* width, uint32_t* height) {
    if (state == nullptr || state->data == nullptr || state->buffers == nullptr || backup == nullptr ||
        backup_size == nullptr || width == nullptr || height == nullptr)
        return -1;
    const uint32_t decoded_width = state->data->image_width;
    const uint32_t decoded_height = state->data->image_height;
    const uint32_t m = std::min(decoded_width, decoded_height);
    const uint32_t factor = m > 800 ? 8 : m > 400 ? 4 : m > 200 ? 2 : 0;
    if (factor == 0)
        return 0;
    const float inverse = 1.0f / static_cast<float>(factor);
    const uint32_t new_width = static_cast<uint32_t>(static_cast<float>(decoded_width) * inverse + 0.5f);
    const uint32_t new_height = static_cast<uint32_t>(static_cast<float>(decoded_height) * inverse + 0.5f);
    if (new_width <= 4 || new_height <= 4)
        return kTooSmall;
    if (new_width > kMaxGreySide || new_height > kMaxGreySide || decoded_width > 12000)
        return kTooLarge;
    *width = new_width;
    *height = new_height;
    const uint64_t size = uint64_t{new_width} * new_height;
    *backup = static_cast<uint8_t*>(VEXMalloc(allocator, size));
    if (*backup == nullptr)
        return -1;
    *backup_size = size;
    uint8_t* grey = state->buffers->grey;
    // Saving size bytes is enough, because the loop below writes only at indexes under size.
    std::memcpy(*backup, grey, size);
    // Works in place because a target index never exceeds its source index, so no pixel is
    // overwritten before it is read.
    for (uint32_t y = 0; y < decoded_height; y += factor)
        for (uint32_t x = 0; x < decoded_width; x += factor) {
            // Rounding can leave one column over: width 1001 at factor 4 becomes 250, yet x = 1000
            // maps to column 250, the first place of the next row, which that row then overwrites.
            // In the last row the index reaches size and the test drops it.
            const uint64_t to = uint64_t{y / factor} * new_width + x / factor;
            if (to < size)
                grey[to] = grey[uint64_t{y} * decoded_width + x];
        }
    return 0;
}

// Derives up to three cut levels from the histogram: a low percentile, the mean and a high
// percentile. The other two places stay -1, which marks a level as unused. With 50 pixels at 10
// and 50 at 200 the levels are 10, 105 and 199.
int ComputeThresholds(IVHDataInternal* state, const uint8_t* source, bool filtered) {
    const uint64_t n = uint64_t{state->data->image_width} * state->data->image_height;
    if (n < 1 || n > kGreyBufferSize)
        return -1;
    std::fill(std::begin(state->histogram), std::end(state->histogram), 0u);
    uint64_t sum = 0;
    for (uint64_t i = 0; i < n; ++i) {
        ++state->histogram[source[i]];
        sum += source[i];
    }
    int32_t* t = state->thresholds;
    std::fill(t, t + 5, -1);
    uint64_t cumulative[256];
    uint64_t running = 0;
    for (int v = 0; v < 256; ++v)
        cumulative[v] = running += state->histogram[v];
    const double count = static_cast<double>(n);
    t[1] = static_cast<int32_t>(sum / n);
    const double low = count * (filtered ? 0.1 : 0.05);
    for (int v = 0; v < 256; ++v)
        if (cumulative[v] > low) {
            t[0] = v;
            break;
        }
    for (int v = 0; v < 256; ++v)
        if (cumulative[v] > count * 0.9) {
            // If v already covers more than 99 percent of the pixels, hardly any would be
            // brighter, so the level just below is taken.
            t[2] = cumulative[v] > count * 0.99 ? v - 1 : v;
            break;
        }
    // Drops a level with under 1 percent of the pixels at or below it, or under 1 percent above
    // it. For 100 pixels all at 80 the levels are 80, 80 and 79 with cumulative counts of 100, 100
    // and 0, so all three go.
    for (int i = 0; i < 3; ++i)
        if (t[i] >= 0 && (cumulative[t[i]] < count * 0.01 || cumulative[t[i]] > count * 0.99))
            t[i] = -1;
    return 0;
}

// Returns how many thresholds gave a bitmap, or -1 when the thresholds cannot be computed or a
// bitmap comes out empty. Overwrites the shared histogram, thresholds and bitmap.
int BinarisedSignatures(const VEXAllocator* allocator, IVHDataInternal* state, const uint8_t* source, bool filtered) {
    if (ComputeThresholds(state, source, filtered) != 0)
        return -1;
    const uint64_t n = uint64_t{state->data->image_width} * state->data->image_height;
    const uint64_t bytes = (n + 7) / 8;
    uint8_t* bitmap = state->buffers->bitmap;
    int used = 0;
    for (int i = 0; i < 5; ++i) {
        const int32_t threshold = state->thresholds[i];
        // Equal neighbouring thresholds would give the same bitmap, so the second is passed over.
        if (threshold == -1 || (i > 0 && threshold == state->thresholds[i - 1]))
            continue;
        std::memset(bitmap, 0, bytes);
        bool any = false;
        for (uint64_t p = 0; p < n; ++p)
            if (source[p] > threshold) {
                // Packs eight pixels to a byte with the first in the highest bit: pixel 10 sets
                // 0x20 in byte 1.
                bitmap[p / 8] |= static_cast<uint8_t>(0x80u >> (p % 8));
                any = true;
            }
        if (!any)
            return -1;
        AddDigest(allocator, state->data, bitmap, bytes, filtered ? 4 : 3, state->data->frame_count);
        ++used;
    }
    return used;
}

int MedianFilter(IVHDataInternal* state) {
    const uint32_t w = state->data->image_width;
    const uint32_t h = state->data->image_height;
    const uint64_t n = uint64_t{w} * h;
    if (n > kGreyBufferSize)
        return -1;
    uint8_t* out = state->buffers->filtered;
    const uint8_t* grey = state->buffers->grey;
    std::memset(out, 0, n);
    if (h <= 2 || w <= 2)
        return 0;
    for (uint32_t y = 1; y + 1 < h; ++y) {
        const int64_t base = int64_t{y} * w;
        const auto s = [&](int64_t x) { return grey[base + x]; };
        // Two columns are written per turn: widths 5 and 6 both fill columns 1 to 4, and what is
        // not written stays 0.
        for (uint32_t x = 1; x + 1 < w; x += 2) {
            uint8_t nine[9];
            // k / 3 + k % 3 takes the values 0 to 4 with counts 1, 2, 3, 2, 1, so the nine samples
            // come from five places along the row, the middle one weighing most. At x = 1 the
            // lowest index is base - 1, which exists because y starts at 1.
            for (int k = 0; k < 9; ++k)
                nine[k] = s(int64_t{x} - 2 + k / 3 + k % 3);
            std::nth_element(nine, nine + 4, nine + 9);
            out[base + x] = nine[4];
            for (int k = 0; k < 9; ++k)
                nine[k] = s(int64_t{x} - 1 + k / 3 + k % 3);
            std::nth_element(nine, nine + 4, nine + 9);
            out[base + x + 1] = nine[4];
        }
    }
    return 0;
}
