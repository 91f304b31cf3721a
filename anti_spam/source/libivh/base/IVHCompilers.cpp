#include "IVHCompilers.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "DIdavo/digest_utils.h"
#include "DIdavo/vex_log.h"
#include "IVHSections.h"

namespace ivh {

int32_t IVHMD5Compiler::AddSignature(const char* text) {
    return AddSignature(SearchEntry{text, text != nullptr ? std::strlen(text) : 0});
}

int32_t IVHMD5Compiler::AddSignature(const SearchEntry& entry) {
    const auto* text = static_cast<const char*>(entry.data);
    if (text == nullptr || entry.length != 32) {
        const std::string shown(text != nullptr ? text : "", text != nullptr ? entry.length : 0);
        vex_log_error("Lantrel: IVHMD5Compiler invalid signature: size=%d,sig=%hs", static_cast<int>(entry.length),
                      shown.c_str());
        return -1;
    }
    // hex_to_bytes reads a NUL-terminated text: an entry need not be one.
    char digits[33];
    std::memcpy(digits, text, 32);
    digits[32] = '\0';
    Digest digest{};
    hex_to_bytes(digest.bytes, digits);
    if (digests_.Append(&digest, 1) != 0)
        return -1;
    sorted_ = false;
    return 0;
}

int32_t IVHMD5Compiler::FindSignature(const char*) {
    vex_log_info("Lantrel.IVH md5 compilers FindSignature methods are not implemented");
    return -1;
}

int32_t IVHMD5Compiler::FindSignature(const SearchEntry&) {
    return FindSignature(static_cast<const char*>(nullptr));
}

void IVHMD5Compiler::Finish() {
    if (sorted_)
        return;
    Digest* begin = digests_.data();
    Digest* end = begin + digests_.size();
    auto less = [](const Digest& a, const Digest& b) { return std::memcmp(a.bytes, b.bytes, 16) < 0; };
    auto same = [](const Digest& a, const Digest& b) { return std::memcmp(a.bytes, b.bytes, 16) == 0; };
    std::sort(begin, end, less);
    digests_.Resize(std::unique(begin, end, same) - begin);
    sorted_ = true;
}

bool IVHMD5Compiler::HasData() {
    Finish();
    return digests_.size() > 0;
}

int64_t IVHMD5Compiler::GetSerializedSize() {
    Finish();
    return digests_.size() > 0 ? static_cast<int64_t>(digests_.size()) * 16 + kSectionHeaderSize : 0;
}

int64_t IVHMD5Compiler::Serialize(void* buffer) {
    Finish();
    if (buffer == nullptr)
        return 0;
    auto* bytes = static_cast<uint8_t*>(buffer);
    const uint64_t payload = static_cast<uint64_t>(digests_.size()) * 16;
    if (payload != 0)
        std::memcpy(bytes + kSectionHeaderSize, digests_.data(), static_cast<size_t>(payload));
    WriteSectionHeader(bytes, static_cast<uint32_t>(digests_.size()), bytes + kSectionHeaderSize, payload);
    return static_cast<int64_t>(payload) + kSectionHeaderSize;
}

}  // namespace ivh
