// Conversion requests over hostile text: any code pages, flags and output room. The first bytes
// choose the request; the rest is the input. Outputs must stay inside their buffers and every
// failure must be a code.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transcode_object.h"

namespace {

TranscodeInterface& codepages() {
    static TranscodeInterface* object = new TranscodeInterface(vex_default_allocator(), nullptr);
    return *object;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const int from = data[0] % 114;  // 0: detect or fail
    const int to = data[1] % 114;
    const uint32_t flags = data[2];
    const uint8_t room = data[3];
    const char* substitution = (room & 0x80) ? "?" : nullptr;
    const bool use_allocator = room & 0x40;
    const bool want_offsets = (room & 0x20) && use_allocator;
    const size_t capacity = room & 0x1F;
    const bool in_place = flags & (TRANSCODE_IN_PLACE | TRANSCODE_IN_PLACE_MOVABLE);

    // Exact-size copies, so a read or write past the end is caught.
    std::vector<char> input(data + 4, data + size);
    if (in_place) input.resize(input.size() + capacity);
    const VEXAllocator* allocator = vex_default_allocator();
    char* output = nullptr;
    size_t output_size = 0;
    if (in_place) {
        output = input.data();
        output_size = input.size();
    } else if (capacity != 0) {
        output_size = capacity;
        output = static_cast<char*>(VEXMalloc(allocator, output_size));
    }

    size_t consumed = 0, written = 0, needed = 0;
    int32_t used_id = 0;
    const char* used_name = nullptr;
    void* offsets = nullptr;
    transcode_request_t request;
    codepages().ConverterInit(&request);
    request.flags = flags;
    request.input = input.empty() ? "" : input.data();
    request.input_length = size - 4;
    request.allocator = use_allocator ? allocator : nullptr;
    request.output = output;
    request.output_size = output_size;
    request.from_id = from;
    request.to_id = to == 0 ? 22 : to;
    request.substitution = substitution;
    request.consumed_out = &consumed;
    request.written_out = &written;
    request.needed_out = &needed;
    request.used_id_out = &used_id;
    request.used_name_out = &used_name;
    request.offsets_out = want_offsets ? &offsets : nullptr;
    if (request.input_length == 0) request.input = "";
    codepages().Convert(&request);

    if (request.error == 0 && request.output != nullptr && !(request.flags & TRANSCODE_DETECT_ONLY)) {
        if (written > request.output_size) std::abort();
        if (!(flags & TRANSCODE_NO_TERMINATOR) && request.output[written] != '\0') std::abort();
    }
    if (consumed > request.input_length) std::abort();
    if (offsets != nullptr) {
        const auto* map = static_cast<const size_t*>(offsets);
        for (size_t i = 0; i < consumed; ++i) {
            if (map[i] > needed) std::abort();
        }
        codepages().ReleaseOffsets(&request);
    }
    // A buffer the run grew or moved is the caller's; one it was handed without an allocator too.
    if (request.output != nullptr && request.output != input.data()) VEXFree(allocator, request.output);
    if (output != nullptr && output != input.data() && output != request.output && !use_allocator)
        VEXFree(allocator, output);
    return 0;
}
