#pragma once

// The per-check request helper: collects the entries the parsers add, writes the cloud request
// as the prefixed bytes of a reputation request packet, and reads the verdict from the answer.

#include <cstddef>
#include <cstdint>

#include "data_interfaces.h"
#include "oxa/rtl/service_strategy.h"
#include "packet.h"

namespace repute::data {

class DwcHelper : public IDwcHelper, public oxa::ObjectRootEx<oxa::StoreServiceStrategy> {
public:
    using Interfaces = oxa::Interfaces<IDwcHelper>;

    explicit DwcHelper(oxa::IServiceLocator* locator);

    oxa::result_t Add(const oxa::string_t& text) override;
    oxa::result_t SetRequestParams(const ReputationRequestParams* params) override;
    oxa::result_t GetSerializedRequest(oxa::vector_t<uint8_t>* bytes) override;
    oxa::result_t ExtractReputationVerdict(const oxa::vector_t<uint8_t>& bytes, int32_t* verdict) override;

    oxa::result_t ConvertResponseToVerdict(int32_t answer, int32_t* verdict);

private:
    dwc::CC_Packet request_;
    dwc::CC_Packet response_;
    ReputationRequestParams params_{};
};

oxa::result_t CreateDwcHelper(oxa::IServiceLocator* locator, IDwcHelper** helper);

// The four bytes before every request packet.
inline constexpr uint8_t kRequestPrefix[4] = {0x01, 0x00, 0x00, 0xFF};

// Grows the buffer the request is encoded into (realloc by default; null restores it). A seam for
// tests, which make the growth fail.
using BufferGrowth = void* (*)(void* block, size_t size);
void SetRequestBufferGrowth(BufferGrowth growth);

}  // namespace repute::data
