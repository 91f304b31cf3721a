/*
 * Reads numbers from XML-like elements and locates the tags around compound values. The results
 * share one meaning: 0 is complete, with the bytes taken as the count, 1 is text that ends too
 * early, and -1 is text that does not fit. A container reads its opening tag with ReadOpenTag and
 * can pass the tag found there to FindClosingTag.
 */
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "dwc/codec.h"

namespace dwc::detail {

namespace {

// The value buffer must hold 256 bytes. The length is dropped because the callers parse the value
// as a C string.
bool ReadValueText(const char* text, int64_t size, int level, const char* name, char* value, CodecResult* result) {
    int64_t length = 0;
    *result = xml_read_element(text, size, level, value, &length, name);
    return result->status == 0;
}

}  // namespace

CodecResult ReadNumberText(uint64_t* out, const char* text, int64_t size, int level, const char* name,
                           const char* default_name) {
    char value[256];
    CodecResult result{0, 0};
    if (text == nullptr || !ReadValueText(text, size, level, name != nullptr ? name : default_name, value, &result)) {
        // With a null text the reader did not run and result still says success, so incomplete has
        // to be returned explicitly.
        return text == nullptr ? CodecResult{1, 0} : result;
    }
    uint64_t number = 0;
    // The text must start with a number; what follows the digits is not looked at. The output is
    // set only after this succeeds.
    if (std::sscanf(value, "%" SCNu64, &number) != 1) {
        return {-1, 0};
    }
    *out = number;
    return result;
}

CodecResult ReadSignedText(int64_t* out, const char* text, int64_t size, int level, const char* name) {
    char value[256];
    CodecResult result{0, 0};
    if (text == nullptr || !ReadValueText(text, size, level, name != nullptr ? name : "int64-t", value, &result)) {
        return text == nullptr ? CodecResult{1, 0} : result;
    }
    int64_t number = 0;
    if (std::sscanf(value, "%" SCNd64, &number) != 1) {
        return {-1, 0};
    }
    *out = number;
    return result;
}

// The tag returned points into the text, so it lives only as long as the text does. For the tag
// item the count is 6 with both brackets and the length is 4.
CodecResult ReadOpenTag(const char* text, int64_t size, int64_t position, const char* name, const char** tag,
                        int64_t* tag_length) {
    CodecResult open = ReadAnyTag(text, size, position);
    if (open.status != 0) {
        return open;
    }
    *tag = text + position + 1;
    *tag_length = open.count - 2;
    const int64_t name_length = static_cast<int64_t>(std::strlen(name));
    // Only the start of the tag has to match. Anything between the name and the bracket stays part
    // of the tag, and FindClosingTag then expects it in the closing tag too.
    if (*tag_length < name_length || std::memcmp(*tag, name, static_cast<size_t>(name_length)) != 0) {
        return {-1, 0};
    }
    return open;
}

CodecResult ReadAnyTag(const char* text, int64_t size, int64_t position) {
    // The first character is taken as the '<' without looking at it.
    if (position + 1 > size) {
        return {1, 0};
    }
    const void* end = std::memchr(text + position + 1, '>', static_cast<size_t>(size - position - 1));
    if (end == nullptr) {
        return {1, 0};
    }
    return {0, static_cast<const char*>(end) - (text + position) + 1};
}

// Returns the offset of the closing tag's first character, or -1. The first match counts; nesting
// is not tracked.
int64_t FindClosingTag(const char* text, int64_t size, int64_t position, const char* tag, int64_t tag_length) {
    const int64_t needle = tag_length + 3;
    for (int64_t at = position; at + needle <= size; ++at) {
        // Looks only at starts where the whole closing tag still fits, which keeps the reads below
        // within the text. With size 20, at 5 and needle 7 that is 9 places, 5 to 13.
        const void* found = std::memchr(text + at, '<', static_cast<size_t>(size - at - needle + 1));
        if (found == nullptr) {
            return -1;
        }
        at = static_cast<const char*>(found) - text;
        if (text[at + 1] == '/' && std::memcmp(text + at + 2, tag, static_cast<size_t>(tag_length)) == 0 &&
            text[at + 2 + tag_length] == '>') {
            return at;
        }
    }
    return -1;
}

}  // namespace dwc::detail
