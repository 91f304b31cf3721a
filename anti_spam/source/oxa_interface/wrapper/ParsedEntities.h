#pragma once

// The parsed MIME entities of a session: an iterator over the session's entity list that makes,
// one at a time, entities carrying copies of the engine's MIME, data-URL and checksum records, so
// that reading them never calls the engine.

#include <cstdint>

#include "EngineRecords.h"
#include "ObjectBases.h"
#include "ParsedEntityInterfaces.h"

class ContentEntity;

namespace vex_engine {

class CVEXSession;

// The checksum part of the engine's record; this engine's records carry none, which gives empty
// lists and a zero block.
void CopyChecksumInfo(const MimePartRecord& from, ChecksumInfo* to);

namespace vex_engine558 {

class ParsedEntityIterator : public IParsedEntityIterator, public ObjectRoot {
public:
    using Interfaces = oxa::Interfaces<IParsedEntityIterator>;

    explicit ParsedEntityIterator(oxa::IServiceLocator* locator);
    virtual ~ParsedEntityIterator();

    method_result_t GetNext(IParsedEntity** out) override;
    void Reset() override { position_ = 0; }

    // Takes a reference to the session, releasing the one held before.
    void SetSession(CVEXSession* session);

private:
    method_result_t CreateParsedEntity(IParsedEntity** out);

    CVEXSession* session_ = nullptr;
    uint64_t position_ = 0;
};

class ParsedEntity : public IParsedEntity, public ObjectRoot {
public:
    using Interfaces = oxa::Interfaces<IParsedEntity>;

    explicit ParsedEntity(oxa::IServiceLocator* locator);
    virtual ~ParsedEntity();

    method_result_t GetParsedDataUrlInfo(oxa::vector_t<MimePartInfo>* out) override;
    method_result_t GetParsedMimeInfo(oxa::vector_t<MimePartInfo>* out) override;
    method_result_t GetPQM2Info(oxa::vector_t<ChecksumInfo>* out) override;

    // Records what it describes and fills its three lists: the first failing engine call's result.
    method_result_t Fill(ParsedEntityIterator* iterator, void** session, ContentEntity* entity);

private:
    ParsedEntityIterator* iterator_ = nullptr;
    void** session_ = nullptr;
    ContentEntity* entity_ = nullptr;
    oxa::vector_t<MimePartInfo> mime_info_;
    oxa::vector_t<MimePartInfo> data_url_info_;
    oxa::vector_t<ChecksumInfo> checksum_info_;
};

}  // namespace vex_engine558
}  // namespace vex_engine
