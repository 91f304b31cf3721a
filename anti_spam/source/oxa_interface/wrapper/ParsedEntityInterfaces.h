#pragma once

// The parsed-entity interfaces and the checksum record, as a host sees them.

#include <cstdint>

#include "SessionRecords.h"
#include "WrapperInterfaces.h"

namespace vex_engine {

// One item of an entity's second-generation cloud checksum information.
struct ChecksumInfo {
    oxa::vector_t<uint32_t> first_checksums;
    oxa::vector_t<uint32_t> second_checksums;
    struct Block {
        uint32_t words[4];
        uint16_t halves[3];
        uint8_t bytes[2];
        uint32_t last_word;
    } block{};
};

namespace vex_engine558 {

// Neither interface has an id of its own: both answer only 0.
struct IParsedEntity : oxa::IObject {
    static constexpr oxa::iid_t iid = 0;
    using base_interface = oxa::IObject;

    virtual method_result_t GetParsedDataUrlInfo(oxa::vector_t<MimePartInfo>* out) = 0;
    virtual method_result_t GetParsedMimeInfo(oxa::vector_t<MimePartInfo>* out) = 0;
    virtual method_result_t GetPQM2Info(oxa::vector_t<ChecksumInfo>* out) = 0;

protected:
    ~IParsedEntity() = default;
};

struct IParsedEntityIterator : oxa::IObject {
    static constexpr oxa::iid_t iid = 0;
    using base_interface = oxa::IObject;

    virtual method_result_t GetNext(IParsedEntity** out) = 0;
    virtual void Reset() = 0;

protected:
    ~IParsedEntityIterator() = default;
};
}  // namespace vex_engine558
}  // namespace vex_engine
