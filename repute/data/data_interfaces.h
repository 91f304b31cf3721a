#pragma once

// The interfaces between the reputation engine, its subject parsers and its per-check request
// helper.

#include <cstdint>

#include "oxa/rtl/object.h"
#include "oxa/rtl/string.h"
#include "oxa/rtl/vector.h"
#include "reputation_types.h"

namespace repute::data {

struct IDwcRequest : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x68d5b16f;
    using base_interface = oxa::IObject;

    // One entry of the request: the text up to its first NUL.
    virtual oxa::result_t Add(const oxa::string_t& text) = 0;

protected:
    ~IDwcRequest() = default;
};

struct IDwcHelper : IDwcRequest {
    static constexpr oxa::iid_t iid = 0x769abb42;
    using base_interface = IDwcRequest;

    virtual oxa::result_t SetRequestParams(const ReputationRequestParams* params) = 0;
    // The prefixed request bytes; the output is left alone when there is no entry.
    virtual oxa::result_t GetSerializedRequest(oxa::vector_t<uint8_t>* bytes) = 0;
    virtual oxa::result_t ExtractReputationVerdict(const oxa::vector_t<uint8_t>& bytes, int32_t* verdict) = 0;

protected:
    ~IDwcHelper() = default;
};

struct IRequestParser : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x880d785d;
    using base_interface = oxa::IObject;

    // Adds the subject's entries to the request; no caller looks at the result.
    virtual oxa::result_t Parse(const ReputationSubject& subject, IDwcRequest* request) = 0;
    virtual bool CanParse(const ReputationSubject& subject) = 0;

protected:
    ~IRequestParser() = default;
};

inline constexpr oxa::clsid_t kIpParserClass = 0xe7722526;
inline constexpr oxa::clsid_t kDomainParserClass = 0xe27f65e2;

}  // namespace repute::data
