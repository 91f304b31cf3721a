// Message text in UTF-8 recoded in place: never grows, never reads or writes past the bytes given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pcommon/convert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint32_t target = (data[0] % 2 == 0) ? CP_WINDOWS_1251 : (data[0] % 3 == 0 ? CP_KOI8_R : CP_ISO_8859_1);
    // Exactly the bytes: the first is the length's origin, the text follows without a terminator.
    std::vector<char> text(data + 1, data + size);
    if (text.empty()) {
        return 0;
    }
    const int64_t written = cp_utf8_to_8bit_inplace(text.data(), static_cast<int64_t>(text.size()), target);
    if (written < 0 || static_cast<size_t>(written) > text.size()) {
        std::abort();
    }
    // Terminated, the same text measured up to its NUL.
    std::vector<char> terminated(data + 1, data + size);
    terminated.push_back('\0');
    cp_utf8_to_8bit_inplace(terminated.data(), -1, target);
    cp_recode_8bit_inplace(terminated.data(), -1, CP_KOI8_R, CP_IBM866);
    cp_utf8_first_char_to_8bit(terminated.data(), target);
    return 0;
}
