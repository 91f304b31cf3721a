// Word normalisation and whole-string case mapping over arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transcode_object.h"

namespace {

// Built on the first input and kept for the whole process, so later inputs reuse one object.
TranscodeInterface& codepages() {
    static TranscodeInterface* object = new TranscodeInterface(vex_default_allocator(), nullptr);
    return *object;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const VEXAllocator* allocator = vex_default_allocator();
    norm_text_t result{};
    const int words = codepages().TextNormalize(allocator, size ? text : "", static_cast<int>(size), nullptr, &result);
    // Word offsets index two different buffers: out_start and out_end must lie in the output text,
    // src_start in the normalised copy.
    if (words > result.words_count || result.text_length > result.text_capacity) std::abort();
    for (int i = 0; i < result.words_count; ++i) {
        const norm_word_t& w = result.words[i];
        if (w.out_start < 0 || w.out_end > result.text_length || w.out_start > w.out_end) std::abort();
        if (w.src_start < 0 || w.src_start > result.normalized_length) std::abort();
    }
    VEXFree(allocator, result.text);
    VEXFree(allocator, result.words);
    VEXFree(allocator, result.normalized);

    // Half the input's size makes the lower-case result outgrow its buffer for ordinary text,
    // which exercises the bounded write. The returned size then sets the room for the upper-case
    // pass, whose own result may be at most four bytes per input byte.
    const size_t capacity = size / 2;
    std::vector<char> buffer(capacity);
    const size_t needed = codepages().Utf8ToLower(size ? text : nullptr, size, buffer.data(), capacity, "?");
    std::vector<char> full(needed);
    if (codepages().Utf8ToUpper(size ? text : nullptr, size, full.data(), needed, nullptr) > 4 * size) std::abort();
    return 0;
}
