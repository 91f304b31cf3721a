#pragma once

// A read-only snapshot of what the engine found in the MIME structure of a session's last check:
// URLs, one record per listed entity (its path, visible text and body), the primary entity and
// the quarantine context. Filled once from the engine, then answered from its own copies, so it
// outlives the session and its database.

#include <cstdint>

#include "MimeInfoInterfaces.h"
#include "ObjectBases.h"

namespace vex_engine {

struct MimeInfoPart {
    oxa::vector_t<PartPathItem> path;
    oxa::vector_t<uint8_t> visible_text;
    oxa::vector_t<uint8_t> body;
};

class CVEXMimeInfo : public vex_engine610::IVEXMimeInfo, public ObjectRoot {
public:
    using Interfaces = oxa::Interfaces<vex_engine610::IVEXMimeInfo>;

    explicit CVEXMimeInfo(oxa::IServiceLocator* locator);
    virtual ~CVEXMimeInfo() = default;

    // Fills the object from the last check of the engine session; called once, on a fresh object.
    method_result_t Init(void** session);

    oxa::result_t GetUrls(oxa::vector_t<oxa::string_t>* urls) override;
    oxa::result_t GetPartsCount(int32_t* count) override;
    oxa::result_t GetPrimaryPartIndex(int32_t* index) override;
    oxa::result_t GetPartPath(uint32_t index, oxa::vector_t<PartPathItem>* path) override;
    oxa::result_t GetPartBodyWTE(uint32_t index, oxa::vector_t<uint8_t>* body) override;
    oxa::result_t GetPartVisibleText(uint32_t index, oxa::vector_t<uint8_t>* text) override;
    oxa::result_t GetQuarantineContext(oxa::string_t* context) override;

private:
    template <typename T>
    oxa::result_t CopyPartField(const char* name, uint32_t index, oxa::vector_t<T> MimeInfoPart::*field,
                                oxa::vector_t<T>* out) const;

    oxa::vector_t<oxa::string_t> urls_;
    oxa::string_t quarantine_context_;
    int32_t primary_part_index_ = 0;
    oxa::vector_t<MimeInfoPart> parts_;
};

}  // namespace vex_engine
