#pragma once

// What libbundleio serves: class 0xf8a6f064, the packed-file reader, with its two interfaces.

#include <cstdint>

#include "oxa/system/file_io.h"

namespace bundleio {

inline constexpr oxa::clsid_t kBundleIoClass = 0xf8a6f064;

// Callers outside this tree call by slot: openFromIo is slot 5 and unpackIo slot 6, so unpackIo is
// declared here as well, after the operations of this interface.
struct IBundleIo : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x5fd84aff;
    using base_interface = oxa::IObject;

    // Opens a packed file by its zero-terminated UTF-16 name; `mode` 1 (reading) is the only one
    // accepted, `reserved` is not read.
    virtual oxa::result_t openByName(const char16_t* name, uint32_t mode, uint32_t reserved, oxa::IIO** out) = 0;
    virtual oxa::result_t openByName2(const char16_t* name, uint32_t mode, uint32_t reserved, oxa::IIO** out) = 0;
    // 0 and the unpacked file, or 1 and the input as it was when it is no packed file.
    virtual oxa::result_t openFromIo(oxa::IIO* input, oxa::IIO** out) = 0;
    virtual oxa::result_t unpackIo(oxa::IIO* input, oxa::IIO** out) = 0;

protected:
    ~IBundleIo() = default;
};

struct IBundleUnpacker : oxa::IObject {
    static constexpr oxa::iid_t iid = 0xda859bd3;
    using base_interface = oxa::IObject;

    // The unpacked file, also when it is empty.
    virtual oxa::result_t unpackIo(oxa::IIO* input, oxa::IIO** out) = 0;

protected:
    ~IBundleUnpacker() = default;
};

}  // namespace bundleio
