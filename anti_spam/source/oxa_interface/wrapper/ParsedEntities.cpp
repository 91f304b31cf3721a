/*
 * Walks a session's entity list and hands out objects filled with copies of the engine's records.
 * GetNext checks the position and leaves creation to CreateParsedEntity, which calls Fill; Fill
 * gets three lists through DoGetInfo, and the getters give them out through CopyOut. Each filled
 * entity holds a reference to its iterator, and the iterator one to its session, so a live entity
 * also keeps alive the session its iterator currently holds.
 */
#include "ParsedEntities.h"

#include <exception>

#include "MethodResult.h"
#include "Session.h"
#include "VEXEngineCalls.h"

namespace vex_engine {

void CopyChecksumInfo(const MimePartRecord&, ChecksumInfo* to) {
    to->first_checksums.clear();
    to->second_checksums.clear();
    to->block = {};
}

namespace vex_engine558 {

namespace {

using EntityCall = int (*)(void**, ContentEntity*, MimePartRecord**, uint32_t*);

// Empties `list`, asks the engine for the entity's records and converts each into the list.
template <typename T>
method_result_t DoGetInfo(oxa::vector_t<T>& list, EntityCall call, void (*copy)(const MimePartRecord&, T*),
                          void** session, ContentEntity* entity) {
    list.clear();
    MimePartRecord* records = nullptr;
    uint32_t count = 0;
    // A failed call returns before the guard exists, with the list already emptied.
    const int rc = call(session, entity, &records, &count);
    if (rc != 0)
        return EngineResult(rc);
    struct Guard {
        void** session;
        MimePartRecord* records;
        uint32_t count;
        // Gives the records back after the conversion, and also when resizing or copying throws.
        ~Guard() {
            if (records != nullptr && count != 0)
                FreeMimePartsInfo(session, records, count);
        }
    } guard{session, records, count};
    return Boundary("DoGetInfo", [&] {
        // Sized up front so that record i is converted into slot i; with no records the list stays
        // empty.
        list.resize(count);
        for (uint32_t i = 0; i < count; ++i)
            copy(records[i], &list.at(i));
        return kOk;
    });
}

// The whole copy first, then swapped in: a failure leaves the caller's vector as it was.
template <typename T>
method_result_t CopyOut(const char* name, const oxa::vector_t<T>& list, oxa::vector_t<T>* out) {
    if (out == nullptr)
        return kInvalidArgument;
    return Boundary(name, [&] {
        oxa::vector_t<T> copy(list);
        out->swap(copy);
        return kOk;
    });
}

}  // namespace

ParsedEntityIterator::ParsedEntityIterator(oxa::IServiceLocator* locator) : ObjectRoot(locator) {}

ParsedEntityIterator::~ParsedEntityIterator() {
    // Setting null drops the held session reference without taking a new one.
    SetSession(nullptr);
}

void ParsedEntityIterator::SetSession(CVEXSession* session) {
    // Adding before releasing keeps the session alive when the same one is set again.
    if (session != nullptr)
        session->AddRef();
    CVEXSession* old = session_;
    session_ = session;
    if (old != nullptr)
        old->Release();
}

method_result_t ParsedEntityIterator::GetNext(IParsedEntity** out) {
    if (out == nullptr)
        return kInvalidArgument;
    // The end of the list is told by a null entity, not by the code: with two entities, the third
    // call gives null and kOk. An iterator without a session behaves as if at the end.
    if (session_ == nullptr || position_ >= session_->EntityCount()) {
        *out = nullptr;
        return kOk;
    }
    return CreateParsedEntity(out);
}

method_result_t ParsedEntityIterator::CreateParsedEntity(IParsedEntity** out) {
    return Boundary("CreateParsedEntity", [&] {
        oxa::Object<ParsedEntity, oxa::LocatorObjectFactory>* entity = nullptr;
        const oxa::result_t created = NewObject<ParsedEntity>(GetServiceLocator(), &entity);
        if (created < 0)
            return static_cast<method_result_t>(created);
        // Advanced before filling, so an entity that fails is passed over: after a failure at
        // position 1, the next call tries 2. A failed object creation returns earlier and leaves
        // the position alone.
        const uint64_t position = position_++;
        ContentEntity* engine_entity = session_->EntityAt(position);
        void** engine_session = session_->GetEngineSession();
        // This result stands when the session yields no entity or no engine session.
        method_result_t filled = kInvalidArgument;
        if (engine_entity != nullptr && engine_session != nullptr)
            filled = entity->Fill(this, engine_session, engine_entity);
        if (Failed(filled)) {
            entity->Release();
            return filled;
        }
        // The query gives the caller a reference of its own, and the Release then drops the one
        // from creation.
        entity->QueryInterface(0, reinterpret_cast<void**>(out));
        entity->Release();
        // A delivered entity gives 0 while the end of the list gives kOk; Failed is false for
        // both.
        return method_result_t{0};
    });
}

ParsedEntity::ParsedEntity(oxa::IServiceLocator* locator) : ObjectRoot(locator) {}

ParsedEntity::~ParsedEntity() {
    checksum_info_.clear();
    data_url_info_.clear();
    mime_info_.clear();
    // Comes last, as it may destroy the iterator and so release the session too.
    if (iterator_ != nullptr)
        iterator_->Release();
}

method_result_t ParsedEntity::Fill(ParsedEntityIterator* iterator, void** session, ContentEntity* entity) {
    iterator->AddRef();
    if (iterator_ != nullptr)
        iterator_->Release();
    iterator_ = iterator;
    session_ = session;
    entity_ = entity;
    // The lists are filled in a fixed order and the first failure skips the rest. Failed looks at
    // the sign bit, so 0xA0000001 stops the chain and kOk, 0x20000000, lets it go on.
    method_result_t result =
        DoGetInfo(mime_info_, VEXSrvGetMIMEInfoFromMimeEntity, CopyMimePartInfo, session_, entity_);
    if (!Failed(result))
        result = DoGetInfo(data_url_info_, VEXSrvGetDataUrlInfoFromMimeEntity, CopyMimePartInfo, session_, entity_);
    if (!Failed(result))
        result = DoGetInfo(checksum_info_, VEXSrvGetPqm2InfoFromMimeEntity, CopyChecksumInfo, session_, entity_);
    return result;
}

method_result_t ParsedEntity::GetParsedDataUrlInfo(oxa::vector_t<MimePartInfo>* out) {
    return CopyOut("GetParsedDataUrlInfo", data_url_info_, out);
}

method_result_t ParsedEntity::GetParsedMimeInfo(oxa::vector_t<MimePartInfo>* out) {
    return CopyOut("GetParsedMimeInfo", mime_info_, out);
}

method_result_t ParsedEntity::GetPQM2Info(oxa::vector_t<ChecksumInfo>* out) {
    return CopyOut("GetPQM2Info", checksum_info_, out);
}

}  // namespace vex_engine558
}  // namespace vex_engine
