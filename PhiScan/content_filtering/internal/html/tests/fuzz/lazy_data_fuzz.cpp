// A data URL decoded whole and streamed must give the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lazy_data.h"

namespace {

struct Bytes : utils::LazyData::Handler {
    void OnByte(char b) override { bytes.push_back(b); }
    std::string bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    // An odd first byte puts the prefix in front, so most inputs get past the header.
    std::wstring url = size > 0 && (data[0] & 1) ? L"data:" : L"";
    for (size_t i = 0; i < size; ++i) url.push_back(static_cast<wchar_t>(data[i]));
    std::string type1 = "-", type2 = "-";
    auto whole = utils::LazyData::Create(url.data(), url.data() + url.size(), type1);
    auto streamed = utils::LazyData::Create(url.data(), url.data() + url.size(), type2);
    if (!whole != !streamed || type1 != type2) std::abort();
    if (!whole) return 0;
    Bytes bytes;
    streamed->Stream(bytes);
    if (whole->GetData() != bytes.bytes) std::abort();
    return 0;
}
