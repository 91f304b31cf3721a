#pragma once

// The MIME information object's interfaces and records, as a host sees them.

#include <cstdint>

#include "WrapperInterfaces.h"
#include "oxa/rtl/string.h"
#include "oxa/rtl/vector.h"

namespace vex_engine {

// A header text that may be absent, which is not the same as empty.
struct OptionalText {
    oxa::string_t text;
    uint8_t present = 0;
};

struct PartPathItem {
    int32_t position = 0;
    OptionalText content_type;
    OptionalText content_disposition;
};

// The getters answer in the framework's convention: 0 on success.
struct IVEXMimeInfo : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x3fabfaf2;
    using base_interface = oxa::IObject;

    virtual oxa::result_t GetUrls(oxa::vector_t<oxa::string_t>* urls) = 0;
    virtual oxa::result_t GetPartsCount(int32_t* count) = 0;
    virtual oxa::result_t GetPrimaryPartIndex(int32_t* index) = 0;
    virtual oxa::result_t GetPartPath(uint32_t index, oxa::vector_t<PartPathItem>* path) = 0;
    virtual oxa::result_t GetPartBodyWTE(uint32_t index, oxa::vector_t<uint8_t>* body) = 0;
    virtual oxa::result_t GetPartVisibleText(uint32_t index, oxa::vector_t<uint8_t>* text) = 0;
    virtual oxa::result_t GetQuarantineContext(oxa::string_t* context) = 0;

protected:
    ~IVEXMimeInfo() = default;
};

namespace vex_engine610 {
struct IVEXMimeInfo : vex_engine::IVEXMimeInfo {
    static constexpr oxa::iid_t iid = 0xcb4cb4de;
    using base_interface = vex_engine::IVEXMimeInfo;

protected:
    ~IVEXMimeInfo() = default;
};
}  // namespace vex_engine610

}  // namespace vex_engine
