#pragma once

// The message quarantine as the host sees it, and the host's encoder that every stored file
// passes through. Results are the wrapper's codes (0x20000000 success, bit 31 set for a failure).

#include <cstdint>

#include "oxa/rtl/object.h"
#include "oxa/rtl/string.h"
#include "oxa/rtl/vector.h"

namespace vex_engine {
// As the wrapper's other interfaces have it; repeated so that a host sees this header alone.
using method_result_t = uint32_t;
}  // namespace vex_engine

namespace vex_engine::quarantine {

struct QuarantineParams {
    oxa::u16string_t folder;
    uint32_t countLimit = 0;  // 0: no limit
    uint32_t sizeLimit = 0;   // 0: no limit
    uint8_t addReceivedHeader = 0;
};

struct QuarantineEnvelope {
    oxa::string_t line1;
    oxa::string_t line2;
    oxa::string_t line3;
    oxa::vector_t<oxa::string_t> moreLines;
};

struct QuarantineEntryRecord {
    oxa::string_t content;
    oxa::string_t mimeId;
    QuarantineEnvelope envelope;
};

struct IVEXQuarantine : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x6b4f6566;
    using base_interface = oxa::IObject;

    virtual method_result_t InitQ(const QuarantineParams& params) = 0;
    virtual method_result_t Put(const QuarantineEntryRecord& entry) = 0;
    virtual method_result_t Put2(const oxa::u16string_t& path, const QuarantineEnvelope& envelope,
                                 const oxa::string_t& mimeId) = 0;
    virtual method_result_t Get(const uint64_t& timeout, QuarantineEntryRecord& entry) = 0;
    virtual method_result_t Get2(const oxa::string_t& mimeId, QuarantineEntryRecord& entry) = 0;
    virtual method_result_t Get3(const uint64_t& timeout, oxa::u16string_t& path, oxa::string_t& mimeId,
                                 QuarantineEnvelope& envelope) = 0;
    virtual method_result_t Delete(const oxa::string_t& mimeId) = 0;
    virtual method_result_t GetASQuarantineStatistics(uint32_t& count, uint32_t& size) = 0;
    virtual method_result_t SetCountLimit(uint32_t limit) = 0;
    virtual method_result_t SetSizeLimit(uint32_t limit) = 0;

protected:
    ~IVEXQuarantine() = default;
};

// The host's: transforms a buffer in place, keeping its length; negative is a failure.
struct IQuarantineEncoder : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x5754B3FB;
    using base_interface = oxa::IObject;

    virtual oxa::result_t Encode(uint8_t* buffer, uint32_t length) = 0;
    virtual oxa::result_t Decode(uint8_t* buffer, uint32_t length) = 0;

protected:
    ~IQuarantineEncoder() = default;
};

}  // namespace vex_engine::quarantine
