#pragma once

// The rule scripts' "VexUtf8" object: IDN conversion and lower-casing of UTF-8 text over the
// code-page interface. One object per script session, used by that session's thread only.

#include <memory>
#include <string>
#include <string_view>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/file_utils.h"

class transcode_interface;
struct lua_State;

namespace vex_utf8 {

class VexUtf8 {
public:
    using Text = std::basic_string<char, std::char_traits<char>, VexStdAllocator<char>>;

    // Throws VEXErrorException(3) when the work string cannot be made.
    VexUtf8(const VEXAllocator* allocator, transcode_interface* codepages);
    VexUtf8(const VexUtf8&) = delete;
    VexUtf8& operator=(const VexUtf8&) = delete;

    const VEXAllocator* GetAllocator() const { return allocator_; }

    // Throw std::runtime_error with "vex_idn_to_ascii failed" / "vex_ascii_to_idn failed".
    std::string_view ConvertToALabel(std::string_view name);
    std::string_view ConvertToULabel(std::string_view name);
    // replacement may be null: ill-formed sequences are then kept as they are.
    Text ConvertToLower(std::string_view text, const std::string* replacement);

private:
    const VEXAllocator* allocator_;
    Text work_;  // output of the IDN conversions
    transcode_interface* codepages_;
};

struct VexUtf8Deleter {
    void operator()(VexUtf8* object) const;
};
using VexUtf8Holder = std::unique_ptr<VexUtf8, VexUtf8Deleter>;

}  // namespace vex_utf8

// Makes a new object in the holder (destroying the one held before) and publishes it as the
// global "VexUtf8". 0, 3 when memory ran out, 16 on any other failure.
int RegisterVexUtf8(vex_utf8::VexUtf8Holder* holder, transcode_interface* codepages, lua_State* L,
                    const VEXAllocator* allocator);
