// MIME information and entities of a checked or handed-over message.

#include <cstring>
#include <exception>
#include <new>

#include "CFLibraryInterface.h"
#include "ContentDigests.h"
#include "DIdavo/VEXBoundary.h"
#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "DIdavo/VexMemory.h"
#include "EngineInterface.h"
#include "DataURL.h"
#include "EngineSession.h"
#include "Dkim.h"
#include "content_entity.h"
#include "content_interpreter.h"
#include "mime_codes.h"
#include "mime_entity.h"

namespace {

// Releases what a part record owns. The item list is left alone because FillPart borrows it from
// the built shingles instead of copying it. The record is blanked at the end, so no pointer to
// released memory stays behind in it.
void FreePart(const VEXAllocator* allocator, MimePartRecord& part) {
    VEXFree(allocator, part.body);
    VEXFree(allocator, part.content);
    VEXFree(allocator, part.visible_text);
    VEXFree(allocator, part.file_name);
    // The array pointer is tested together with the index, so a count without an array behind it
    // is never followed.
    for (uint64_t i = 0; part.signatures != nullptr && i < part.signature_count; ++i) {
        VEXFree(allocator, part.signatures[i].text);
    }
    VEXFree(allocator, part.signatures);
    for (uint64_t i = 0; part.entity_terms != nullptr && i < part.entity_term_count; ++i) {
        VEXFree(allocator, part.entity_terms[i].term);
        VEXFree(allocator, part.entity_terms[i].category);
    }
    VEXFree(allocator, part.entity_terms);
    for (uint64_t i = 0; part.terms != nullptr && i < part.term_count; ++i) {
        VEXFree(allocator, part.terms[i].term);
        VEXFree(allocator, part.terms[i].category);
    }
    VEXFree(allocator, part.terms);
    part = MimePartRecord{};
}

}  // namespace

// Releases the filled records and then the array that holds them, so the caller must not touch the
// array afterwards. A count of 0 is refused and nothing is released, which is why EntityParts
// frees an array with no filled records itself.
int FreeMimeParts(const VEXAllocator* allocator, MimePartRecord* parts, uint64_t count) {
    if (parts == nullptr || count == 0 || allocator == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    for (uint64_t i = 0; i < count; ++i)
        FreePart(allocator, parts[i]);
    VEXFree(allocator, parts);
    return VEX_OK;
}

// Empties the record but does not free the record itself, because it is a member of the session
// state and gets filled again. FillMimeInfo calls this both before filling and after a failure.
void FreeMimeInfo(const VEXAllocator* allocator, MimeInfoRecord* info) {
    VEXFree(allocator, info->subject);
    info->subject = nullptr;
    info->subject_length = 0;
    for (uint64_t i = 0; info->urls != nullptr && i < info->url_count; ++i)
        VEXFree(allocator, info->urls[i]);
    VEXFree(allocator, info->urls);
    info->urls = nullptr;
    info->url_count = 0;
    if (info->parts != nullptr)
        FreeMimeParts(allocator, info->parts, info->part_count);
    info->parts = nullptr;
    info->part_count = 0;
    // Points into the parts array just released, so it is cleared and not freed.
    info->primary_part = nullptr;
}

// ---- the operations -------------------------------------------------------------------------

int ResetContext(EngineSession* session);
int NewCheckContext(EngineSession* session, EngineCheckOptions* check_options, bool with_check_inputs);

namespace {

// The room the filtration library is given for the checksums of one sample.
constexpr size_t kMaxSampleChecksums = 32;

// Null or empty input gives null without counting as a failure; the flag is raised just when
// memory runs out. It is never lowered here, so a caller can run several copies against one flag
// and test it once at the end.
char* CopyBytes(const VEXAllocator* allocator, const char* bytes, uint64_t length, bool* failed) {
    if (bytes == nullptr || length == 0)
        return nullptr;
    // One byte more than the length leaves room for the closing zero: 5 bytes of text take 6 bytes
    // of memory. The reported length stays 5.
    auto* copy = static_cast<char*>(VEXMalloc(allocator, length + 1));
    if (copy == nullptr) {
        *failed = true;
        return nullptr;
    }
    memcpy(copy, bytes, length);
    copy[length] = '\0';
    return copy;
}

SessionCheckState* StateOf(void** handle) {
    EngineSession* session = SessionOf(handle);
    return session != nullptr ? &session->state() : nullptr;
}

// The outcome is logged and not returned, so a scanner that cannot be switched on does not stop
// the parts from being prepared.
void SwitchQRScannerOn(CheckContext* context) {
    const unsigned rc = context->SetQRCodeEnabled(true);
    if (rc == VEX_OK) {
        vex_log_info("QR code scanner: %s successfully", "enabled");
    } else if (rc == 37) {
        vex_log_info("QR code scanner: not implemented in this build");
    } else {
        vex_log_error("QR code scanner: not initialized (VEXError: %d)", static_cast<int>(rc));
    }
}

// The parts of the message as the check context's filtration, image and checksum parts see them,
// in the order each needs the one before: the filter pass sets the content mask that the PDF
// attachments are read with, and the image pass makes the part records. The filter pass gives
// no code: without a filter database the parts are reported all the same.
int PrepareMimeParts(SessionCheckState& state, bool qr, bool pdf_images) {
    CheckContext* context = state.check_context;
    // Options left by an earlier check are kept; the session's MIME options step in when there are
    // none. The image part is configured from the MIME options in both cases.
    if (state.check_options == nullptr)
        state.check_options = &state.mime_options;
    context->IVHReconfigure(&state.mime_options);
    if (qr)
        SwitchQRScannerOn(context);
    context->CallFilter(nullptr);
    // MimeInfo asks for the PDF images, while Entities passes false.
    if (int rc = context->ProcessPdfAttachments(pdf_images); rc != VEX_OK)
        return rc;
    if (int rc = context->IVHProcessMessageImages(true); rc != VEX_OK)
        return rc;
    // Attributes are set just when image handling is on; with it off the pass goes straight on to
    // the shingles.
    if (context->IsIVHEnabled()) {
        if (int rc = context->SetIVHAttributes(); rc != VEX_OK)
            return rc;
    }
    // The code of this last step becomes the result of the whole preparation. FillPart later looks
    // for each part's shingles among those the check context holds.
    return static_cast<int>(context->PQMMakeShinglesFromMIME(0));
}

// A handed-over message fed as a whole, with a check context of its own and no rules run.
int PutMimeData(EngineSession* session, const void* data, uint32_t size, const char* name) {
    // The order matters. The session is reset first, then the same bytes go to the interpreter and
    // to the DKIM parser, and the check context is made once both have taken them. The interpreter
    // and the DKIM parser are used without a null test, so ResetContext has to leave both in place
    // when it succeeds.
    SessionCheckState& state = session->state();
    int rc = ResetContext(session);
    if (rc != VEX_OK)
        return rc;
    rc = state.interpreter->put_data(static_cast<const char*>(data), size, true);
    if (rc != VEX_OK)
        return rc;
    // Just -1 counts as a failure here; other answers of the parser let the message through.
    if (state.dkim->Process(static_cast<const char*>(data), static_cast<int>(size), true) == -1) {
        vex_log_error("%hs dkim parser returned error", name);
        return VEX_ERROR_INTERNAL;
    }
    // Set to the same options the new context gets, so PrepareMimeParts finds the pointer filled
    // and does not have to replace it.
    state.check_options = &state.mime_options;
    return NewCheckContext(session, &state.mime_options, false);
}

// Builds one part record from an image record and its content entity. Body, kept filter body and
// file name are copied with the given allocator, while the item list is borrowed. On failure the
// record comes back blank, so the caller need not release it and must not count it.
int FillPart(const VEXAllocator* allocator, const IVHImageRecord& record, const ShinglesArr& made,
             MimePartRecord* part) {
    *part = MimePartRecord{};
    ContentEntity* entity = record.entity;
    // The item list is the long shingles of the part, the further value their checksum.
    for (size_t i = 0; i < made.mShinglesCount; ++i) {
        const shingles& built = made.mPqm2Shingles[i].sh;
        if (made.mPqm2Shingles[i].entity == entity && built.num > 0 && built.sarr != nullptr) {
            // Borrowed pointer: FreePart does not release it, and it is good just as long as the
            // shingles it came from.
            part->items = built.sarr;
            part->item_count = static_cast<uint64_t>(built.num);
            part->further_value = built.cks;
            break;
        }
    }
    // Shared by the three copies below and tested once after them.
    bool failed = false;
    uint64_t length = 0;
    const char* body = entity->GetBody(&length);
    part->body = CopyBytes(allocator, body, length, &failed);
    // The length follows the copy and not the source, so a null pointer is never paired with a
    // length above 0. The content and file name below keep the same rule.
    part->body_length = part->body != nullptr ? length : 0;
    const char* content = entity->GetKeptFilterBody(&length);
    part->content = CopyBytes(allocator, content, length, &failed);
    part->content_length = part->content != nullptr ? length : 0;
    const char* name = entity->GetFileName(&length);
    part->file_name = CopyBytes(allocator, name, length, &failed);
    part->file_name_length = part->file_name != nullptr ? length : 0;
    part->first_extra = 0xFFFF;
    part->second_extra = 0xFFFF;
    // With a MIME entity the codes are those of its type and subtype. Without one the first code
    // depends on a single flag bit and the second is fixed: flags 0x81 & 0x80 give 0x80, so the
    // codes are 2 and 1, while flags 0x01 & 0x80 give 0, so they are 1 and 1.
    if (entity->GetMimeEntity() != nullptr) {
        part->first_code = static_cast<uint32_t>(*entity->GetTypeCode());
        part->second_code = static_cast<uint32_t>(*entity->GetSubtypeCode());
    } else {
        part->first_code = (entity->GetPropertyFlags() & 0x80) != 0 ? 2 : 1;
        part->second_code = 1;
    }
    if (failed) {
        // Some of the copies may have succeeded before one failed; this releases those and blanks
        // the record.
        FreePart(allocator, *part);
        return VEX_ERROR_NO_MEMORY;
    }
    return VEX_OK;
}

// A data: URL image of a part: its decoded data as the body, the URL's media codes. The image
// library made no signatures of it, so none are listed.
int FillDataUrlPart(const VEXAllocator* allocator, const IVHImageRecord& record, MimePartRecord* part) {
    *part = MimePartRecord{};
    // Both the raw data and the parsed URL must be there; the record is already blank at this
    // point, so refusing leaves nothing to release.
    if (record.data == nullptr || record.data_url == nullptr)
        return VEX_ERROR_INVALID_DATA;
    // A local array that ends with this function, which is why the body below has to be a copy.
    const zel::ByteArray data = record.data_url->get_data(true);
    bool failed = false;
    part->body = CopyBytes(allocator, data.data(), data.size(), &failed);
    // A URL that decodes to no bytes gives a null body with length 0 and still counts as a good
    // part.
    part->body_length = part->body != nullptr ? data.size() : 0;
    part->first_code = static_cast<uint32_t>(LookupMimeTypeCode(record.data_url->GetType()));
    part->second_code = static_cast<uint32_t>(LookupMimeSubtypeCode(record.data_url->GetSubtype()));
    part->first_extra = 0xFFFF;
    part->second_extra = 0xFFFF;
    if (failed) {
        FreePart(allocator, *part);
        return VEX_ERROR_NO_MEMORY;
    }
    return VEX_OK;
}

// Fills the record from the prepared check context. The previous result is released first, so
// pointers a caller kept from an earlier call are no longer good. Memory failures after the URL
// array is made are gathered in one flag and handled at the end, where the half-filled record is
// emptied.
int FillMimeInfo(const VEXAllocator* allocator, SessionCheckState& state, MimeInfoRecord* info) {
    FreeMimeInfo(allocator, info);
    CheckContext* context = state.check_context;
    bool failed = false;
    // The iterator is started before the count is taken and the URLs are fetched, since GetMsgUrl
    // is given no index and moves along by itself.
    context->MsgUrlsIteratorStart(false);
    const size_t urls = context->GetMsgUrlsCount();
    if (urls > 0) {
        info->urls = vex::NewZeroedArray<char*>(allocator, urls);
        if (info->urls == nullptr)
            return VEX_ERROR_NO_MEMORY;
        for (size_t i = 0; i < urls; ++i) {
            size_t length = 0;
            const char* url = context->GetMsgUrl(&length);
            // The iterator may end before the count is reached; the URLs copied so far are kept
            // and nothing is reported as failed.
            if (url == nullptr)
                break;
            // The slot is url_count and not i, so an empty URL leaves no gap. With lengths 10, 0
            // and 12 the copies land in slots 0 and 1 and url_count ends at 2, though the array
            // has room for 3.
            info->urls[info->url_count] = CopyBytes(allocator, url, length, &failed);
            if (failed)
                break;
            if (info->urls[info->url_count] != nullptr)
                ++info->url_count;
        }
    }
    info->first_value = state.interpreter->GetMessageSize();
    info->second_value = state.interpreter->GetBodySize();
    // The size is that of the destination, so the source must hold at least as many bytes.
    memcpy(info->image_statistics, context->GetImageStatistics(), sizeof info->image_statistics);

    IVHCheckContext::ImageRecordList records(allocator);
    // These are the records made by the image pass in PrepareMimeParts, so that has to run before
    // this function.
    context->GetImageRecordsKind0(records);
    if (!failed && records.size() > 0) {
        info->parts =
            vex::NewZeroedArray<MimePartRecord>(allocator, records.size());
        if (info->parts == nullptr)
            failed = true;
        ContentEntity* primary = state.interpreter->GetMainTextEntity();
        // Fetched once and used for all parts, as FillPart searches it by entity.
        const ShinglesArr made = context->GetBuiltShingles();
        for (int64_t i = 0; !failed && i < records.size(); ++i) {
            if (FillPart(allocator, records.data()[i], made, &info->parts[i]) != VEX_OK) {
                failed = true;
                break;
            }
            // Raised after the part is filled, so FreeMimeInfo visits completed records and does
            // not rely on the one that failed.
            ++info->part_count;
            // Marks the part that holds the main text by pointing into the array. If several
            // records share that entity, the last one is kept; if none has it, the pointer stays
            // null.
            if (records.data()[i].entity == primary)
                info->primary_part = &info->parts[i];
        }
    }
    // A missing or empty subject leaves a null pointer and length 0 without being a failure.
    size_t subject_length = 0;
    const char* subject = context->GetSubjectUTF8(&subject_length);
    if (!failed) {
        info->subject = CopyBytes(allocator, subject, subject_length, &failed);
        info->subject_length = info->subject != nullptr ? subject_length : 0;
    }
    if (failed) {
        FreeMimeInfo(allocator, info);
        return VEX_ERROR_NO_MEMORY;
    }
    return VEX_OK;
}

// Common end of both MIME information operations. The result stays in the session state and the
// caller gets a pointer to it, not a copy, so it is good until the session fills or empties it
// again. The out pointer is written after everything has succeeded.
int MimeInfo(EngineSession* session, MimeInfoRecord** out, bool qr) {
    SessionCheckState& state = session->state();
    if (state.check_context == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    int rc = PrepareMimeParts(state, qr, true);
    if (rc != VEX_OK)
        return rc;
    rc = FillMimeInfo(session->GetAllocator(), state, &state.mime_info);
    if (rc != VEX_OK)
        return rc;
    *out = &state.mime_info;
    vex_log_debug("VEXSrvMIMEInfo: urls_count=%lu", static_cast<unsigned long>(state.mime_info.url_count));
    return VEX_OK;
}

// Runs an operation's body and turns anything it throws into an error code, so that no exception
// from the body reaches the caller. VEXExceptionCode has to be called inside the handler, while
// the exception is still the current one. The name tells which operation it was.
template <class F>
int Guarded(const char* name, F&& f) {
    try {
        return f();
    } catch (...) {
        return VEXExceptionCode(name, VEX_ERROR_INTERNAL);
    }
}

// Lists the entities of the session's message. Just the array is made for the caller, to be given
// back through FreeMimeEntities; the entities stay with the message. With no records the outputs
// keep the null and 0 the caller set, and the answer is VEX_OK. A check context must exist
// already.
int Entities(EngineSession* session, ContentEntity*** out, uint32_t* count) {
    SessionCheckState& state = session->state();
    int rc = PrepareMimeParts(state, false, false);
    if (rc != VEX_OK)
        return rc;
    IVHCheckContext::ImageRecordList records(session->GetAllocator());
    state.check_context->GetImageRecordsKind0(records);
    if (records.size() == 0)
        return VEX_OK;
    // One slot per record, in the order of the records; an entity with two records would be listed
    // twice.
    auto* array = vex::NewArray<ContentEntity*>(session->GetAllocator(), records.size());
    if (array == nullptr)
        return VEX_ERROR_NO_MEMORY;
    for (int64_t i = 0; i < records.size(); ++i)
        array[i] = records.data()[i].entity;
    *out = array;
    *count = static_cast<uint32_t>(records.size());
    return VEX_OK;
}

// Reports the records that belong to one entity. It does not call PrepareMimeParts, so it sees
// what an earlier pass left in the check context. Kind 0 reads one record list and any other kind
// the other.
int EntityParts(EngineSession* session, ContentEntity* entity, uint32_t kind, MimePartRecord** out,
                uint32_t* count) {
    SessionCheckState& state = session->state();
    const VEXAllocator* allocator = session->GetAllocator();
    IVHCheckContext::ImageRecordList records(allocator);
    if (kind == 0) {
        state.check_context->GetImageRecordsKind0(records);
    } else {
        state.check_context->GetImageRecordsKind1(records);
    }
    if (records.size() == 0)
        return VEX_OK;
    const ShinglesArr made = state.check_context->GetBuiltShingles();
    // Sized for all records because the number of matches is not known yet. With 5 records of
    // which 2 match, slots 0 and 1 are filled, the count is 2 and the other 3 stay zeroed.
    auto* parts = vex::NewZeroedArray<MimePartRecord>(allocator, records.size());
    if (parts == nullptr)
        return VEX_ERROR_NO_MEMORY;
    uint32_t filled = 0;
    int rc = VEX_OK;
    for (int64_t i = 0; i < records.size() && rc == VEX_OK; ++i) {
        const IVHImageRecord& record = records.data()[i];
        if (record.entity != entity)
            continue;
        // A part body and a data URL are filled from different sources, so the record's own kind
        // decides, not the kind argument.
        rc = record.kind == IVHImageRecord::kPartBody ? FillPart(allocator, record, made, &parts[filled])
                                                      : FillDataUrlPart(allocator, record, &parts[filled]);
        if (rc == VEX_OK)
            ++filled;
    }
    if (rc != VEX_OK || filled == 0) {
        // FreeMimeParts refuses a count of 0, so an array without filled records is freed
        // directly. A record whose fill failed was blanked there and is not in the count. When
        // nothing matched and nothing failed, the answer is VEX_OK with the outputs still null and
        // 0.
        if (filled > 0) {
            FreeMimeParts(allocator, parts, filled);
        } else {
            VEXFree(allocator, parts);
        }
        return rc;
    }
    *out = parts;
    *count = filled;
    return VEX_OK;
}

// Common entry of the operations that take one entity. The outputs are cleared as soon as the
// arguments are accepted, so later errors leave null and 0 behind. The check context must exist,
// since EntityParts uses it without a test.
int EntityPartsSlot(void** handle, ContentEntity* entity, uint32_t kind, const char* name,
                    MimePartRecord** parts, uint32_t* count) {
    EngineSession* session = SessionOf(handle);
    if (session == nullptr || entity == nullptr || parts == nullptr || count == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    *parts = nullptr;
    *count = 0;
    if (session->state().check_context == nullptr)
        return VEX_ERROR_ENGINE_INIT;
    return Guarded(name, [&] { return EntityParts(session, entity, kind, parts, count); });
}

}  // namespace

// The output is cleared even when the session is missing. A session without a check context is
// turned away in MimeInfo, before any work is done. The QR code scanner is not switched on here.
int EngineInterface::SrvGetMIMEInfoFromLastCheck(void** handle, MimeInfoRecord** info) {
    EngineSession* session = SessionOf(handle);
    if (info != nullptr)
        *info = nullptr;
    if (session == nullptr || info == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    return Guarded("GetMIMEInfoFromLastCheck", [&] { return MimeInfo(session, info, false); });
}

// Works on the session itself, so its context is reset and later calls for the last check read the
// state this message leaves. Unlike the call for the last check, this one asks for the QR code
// scanner.
int EngineInterface::SrvGetMIMEInfoFromMIME(void** handle, const void* data, uint32_t size,
                                            MimeInfoRecord** info) {
    EngineSession* session = SessionOf(handle);
    if (info != nullptr)
        *info = nullptr;
    if (session == nullptr || info == nullptr || data == nullptr || size == 0)
        return VEX_ERROR_INVALID_ARGUMENT;
    return Guarded("GetMIMEInfoFromMIME", [&] {
        const int rc = PutMimeData(session, data, size, "GetMIMEInfoFromMIME_impl");
        return rc != VEX_OK ? rc : MimeInfo(session, info, true);
    });
}

// Computes the checksums of a sample and keeps them in the session's service result. The caller
// gets a borrowed pointer, which the next successful computation replaces. Neither data nor body
// is required to be non-null.
int EngineInterface::SrvGetPQMChecksumsFromSample(void** handle, const void* data, int32_t size,
                                                  const void* body, uint64_t body_size,
                                                  ChecksumRecord** items, uint32_t* count) {
    EngineSession* session = SessionOf(handle);
    if (session == nullptr || items == nullptr || count == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    *items = nullptr;
    *count = 0;
    return Guarded("GetPQMChecksumsFromSample", [&]() -> int {
        constexpr const char* kName = "GetPQMChecksumsFromSample_impl";
        // The interface is found by its id and cast without a type check, so the id must have been
        // registered with an object of this type.
        auto* filtration = static_cast<CFLibraryInterface*>(
            context_find_interface(session->GetContext(), kFiltrationInterfaceId));
        if (filtration == nullptr) {
            vex_log_error("%hs: Can't query CFLibrary interface", kName);
            return static_cast<int>(VEX_ERROR_ENGINE_INIT);
        }
        SessionCheckState& state = session->state();
        ContentDigest digests[kMaxSampleChecksums];
        // A negative size is no sample; the normaliser reads nothing of it.
        const int made = filtration->NormalizeText(
            state.filtration, static_cast<const char*>(data), size > 0 ? static_cast<size_t>(size) : 0,
            static_cast<const char*>(body), body != nullptr ? body_size : 0, 6, digests, kMaxSampleChecksums);
        // Tested before the stored result is released, so a failed computation leaves the earlier
        // checksums in place.
        if (made < 0) {
            vex_log_error("%hs: couldn't calculate FUZ content checksums", kName);
            return static_cast<int>(VEX_ERROR_INTERNAL);
        }
        const VEXAllocator* allocator = session->GetAllocator();
        EngineServiceResult& service = state.service;
        VEXFree(allocator, service.checksums);
        // Cleared at once, because both an empty result and a failed allocation leave the function
        // without setting a new array.
        service.checksums = nullptr;
        service.checksum_count = static_cast<uint32_t>(made);
        // An empty sample is a success: the caller sees the null and 0 set at the start.
        if (made == 0) {
            vex_log_debug("%hs: empty content for calculate FUZ content checksums", kName);
            return static_cast<int>(VEX_OK);
        }
        service.checksums = vex::NewArray<ChecksumRecord>(allocator, made);
        if (service.checksums == nullptr) {
            // The count was already set to the new number, so it goes back to 0 to agree with the
            // null array.
            service.checksum_count = 0;
            return static_cast<int>(VEX_ERROR_NO_MEMORY);
        }
        for (int i = 0; i < made; ++i) {
            service.checksums[i].kind = digests[i].type;
            memcpy(service.checksums[i].checksum, digests[i].md5, sizeof digests[i].md5);
        }
        *items = service.checksums;
        *count = service.checksum_count;
        return static_cast<int>(VEX_OK);
    });
}

int EngineInterface::SrvSendPQMChecksums(void** handle, const ChecksumRecord* items, uint32_t count,
                                         int32_t timeout_seconds, int32_t kind, uint16_t* value) {
    if (SessionOf(handle) == nullptr || items == nullptr || count == 0 || value == nullptr ||
        timeout_seconds <= 0 || kind < 2 || kind > 4) {
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    SessionCheckState& state = SessionOf(handle)->state();
    if (state.resolver_record == nullptr || state.resolver_record->allocator == nullptr ||
        state.database == nullptr) {
        return VEX_ERROR_INTERNAL;
    }
    // The cloud query itself asks nothing of any server yet, so the value comes back unchanged.
    return VEX_OK;
}

int EngineInterface::SrvGetMimeEntitiesFromLastCheck(void** handle, ContentEntity*** entities,
                                                     uint32_t* count) {
    EngineSession* session = SessionOf(handle);
    if (session == nullptr || entities == nullptr || count == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    *entities = nullptr;
    *count = 0;
    if (session->state().check_context == nullptr)
        return VEX_ERROR_INTERNAL;
    return Guarded("GetMimeEntitiesFromLastCheck", [&] { return Entities(session, entities, count); });
}

// The message takes the place of the session's current one, as in SrvGetMIMEInfoFromMIME. The
// returned entities therefore belong to the session's message and not to the caller's data. When
// the arguments are refused, the outputs are left as they were.
int EngineInterface::SrvGetMimeEntitiesFromMIME(void** handle, const void* data, uint32_t size,
                                                ContentEntity*** entities, uint32_t* count) {
    EngineSession* session = SessionOf(handle);
    if (session == nullptr || data == nullptr || size == 0 || entities == nullptr || count == nullptr) {
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    *entities = nullptr;
    *count = 0;
    return Guarded("GetMimeEntitiesFromMIME", [&] {
        const int rc = PutMimeData(session, data, size, "PutMimeData");
        return rc != VEX_OK ? rc : Entities(session, entities, count);
    });
}

int EngineInterface::SrvGetMIMEInfoFromMimeEntity(void** handle, ContentEntity* entity,
                                                  MimePartRecord** parts, uint32_t* count) {
    return EntityPartsSlot(handle, entity, 0, "GetMIMEInfoFromMimeEntity", parts, count);
}

int EngineInterface::SrvGetDataUrlInfoFromMimeEntity(void** handle, ContentEntity* entity,
                                                     MimePartRecord** parts, uint32_t* count) {
    return EntityPartsSlot(handle, entity, 1, "GetDataUrlInfoFromMimeEntity", parts, count);
}

// The item list and its checksum are already part of the record FillPart makes, so the same answer
// serves here.
int EngineInterface::SrvGetPqm2InfoFromMimeEntity(void** handle, ContentEntity* entity,
                                                  MimePartRecord** parts, uint32_t* count) {
    return SrvGetMIMEInfoFromMimeEntity(handle, entity, parts, count);
}

// Writes into a record the caller supplies and touches just the visible text and its length. The
// old pointer is overwritten without being released, so the record must not own an earlier text.
// The copy is released with the rest of the record by FreePart.
int EngineInterface::SrvGetVisibleTextFromMimeEntity(void** handle, ContentEntity* entity,
                                                     MimePartRecord* part) {
    EngineSession* session = SessionOf(handle);
    if (session == nullptr || entity == nullptr || part == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    if (session->state().interpreter == nullptr)
        return VEX_ERROR_ENGINE_INIT;
    return Guarded("GetVisibleTextFromMimeEntity", [&]() -> int {
        // The visible text is prepared on demand, so this has to succeed before GetVisibleText is
        // read.
        const int rc = session->state().interpreter->PrepareEntity(entity, CE_PREP_VISIBLE_TEXT);
        if (rc != VEX_OK)
            return rc;
        uint64_t length = 0;
        const char* text = entity->GetVisibleText(&length);
        bool failed = false;
        part->visible_text = CopyBytes(session->GetAllocator(), text, length, &failed);
        part->visible_text_length = part->visible_text != nullptr ? length : 0;
        return failed ? VEX_ERROR_NO_MEMORY : VEX_OK;
    });
}

// Describes the way from the outermost MIME entity down to this one, a record per level with its
// position among its siblings and two header values. For the second child of the first child of
// the root there are 3 records with the indexes 0, 0 and 1.
int EngineInterface::SrvGetPartPathFromMimeEntity(void** handle, ContentEntity* entity, PartPath* path) {
    EngineSession* session = SessionOf(handle);
    if (session == nullptr || entity == nullptr || path == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    *path = PartPath{nullptr, 0};
    if (session->state().check_context == nullptr)
        return VEX_ERROR_ENGINE_INIT;
    const VEXAllocator* allocator = session->GetAllocator();
    return Guarded("GetPartPathFromMimeEntity", [&]() -> int {
        MimeEntity* mime = entity->GetMimeEntity();
        // An entity without a MIME entity behind it has no path; that is a success with no
        // records.
        if (mime == nullptr)
            return VEX_OK;
        // The first walk up the parents just counts, so that the array can be made in one piece.
        uint64_t depth = 0;
        for (MimeEntity* e = mime; e != nullptr; e = e->Parent())
            ++depth;
        path->records = vex::NewZeroedArray<PartPathRecord>(allocator, depth);
        if (path->records == nullptr)
            return static_cast<int>(VEX_ERROR_NO_MEMORY);
        // Set before the records are filled, so FreePartPath covers the whole array if the second
        // walk stops early. The records start zeroed.
        path->count = depth;
        uint64_t slot = depth;
        int rc = VEX_OK;
        bool failed = false;
        for (MimeEntity* e = mime; e != nullptr && rc == VEX_OK; e = e->Parent()) {
            // The walk goes from the inside out while the records run from the outside in, so
            // slots are filled from the back: with depth 3 the entity itself gets slot 2 and the
            // root slot 0.
            PartPathRecord& record = path->records[--slot];
            // The root has no parent and keeps the index 0 from the zeroed array.
            if (MimeEntity* parent = e->Parent(); parent != nullptr) {
                uint32_t index = 0;
                MimeEntity* child = parent->FirstChild();
                while (child != nullptr && child != e) {
                    child = child->NextSibling();
                    ++index;
                }
                // The parent does not list this entity among its children, so the position counted
                // is meaningless and the walk ends with an error.
                if (child == nullptr)
                    rc = VEX_ERROR_INTERNAL;
                record.index = index;
            }
            for (auto [field, out] : {std::pair{"Content-Type", &record.content_type},
                                      std::pair{"Content-Disposition", &record.content_disposition}}) {
                const char* value = e->GetHeader(field, 0);
                // Blanks and tabs before the value are dropped, so a value of two spaces and
                // text/plain is copied as text/plain. A missing header, or one with nothing but
                // blanks, leaves the field null.
                while (value != nullptr && (*value == ' ' || *value == '\t'))
                    ++value;
                if (value != nullptr)
                    *out = CopyBytes(allocator, value, strlen(value), &failed);
            }
            if (failed)
                rc = VEX_ERROR_NO_MEMORY;
        }
        // Releases the records made so far and resets the path, so the caller has nothing to give
        // back after an error.
        if (rc != VEX_OK)
            FreePartPath(handle, path);
        return rc;
    });
}

// Unlike the URLs in the MIME information record, these copies belong to the caller, who returns
// them through FreeMIMEUrls. A message without URLs gives VEX_OK and an empty list.
int EngineInterface::SrvGetMIMEUrlsFromLastCheck(void** handle, UrlList* urls) {
    EngineSession* session = SessionOf(handle);
    if (session == nullptr || urls == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    *urls = UrlList{nullptr, 0};
    CheckContext* context = session->state().check_context;
    if (context == nullptr)
        return VEX_ERROR_ENGINE_INIT;
    const VEXAllocator* allocator = session->GetAllocator();
    return Guarded("GetMIMEUrlsFromLastCheck", [&]() -> int {
        context->MsgUrlsIteratorStart(false);
        const size_t count = context->GetMsgUrlsCount();
        if (count == 0)
            return static_cast<int>(VEX_OK);
        urls->urls = vex::NewZeroedArray<char*>(allocator, count);
        if (urls->urls == nullptr)
            return static_cast<int>(VEX_ERROR_NO_MEMORY);
        bool failed = false;
        for (size_t i = 0; i < count && !failed; ++i) {
            size_t length = 0;
            const char* url = context->GetMsgUrl(&length);
            if (url == nullptr)
                break;
            char* copy = CopyBytes(allocator, url, length, &failed);
            // An empty URL gives no copy and takes no slot, so the list has no null entries within
            // its count.
            if (copy != nullptr)
                urls->urls[urls->count++] = copy;
        }
        if (failed) {
            // Also resets the list, so the caller does not receive part of it.
            FreeMIMEUrls(handle, urls);
            return static_cast<int>(VEX_ERROR_NO_MEMORY);
        }
        return static_cast<int>(VEX_OK);
    });
}

// Hands out the interpreter's own entity and not a copy, so the caller must not free it.
int EngineInterface::SrvGetPrimaryMimeEntityFromLastCheck(void** handle, ContentEntity** entity) {
    EngineSession* session = SessionOf(handle);
    if (session == nullptr || entity == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    *entity = nullptr;
    if (session->state().check_context == nullptr || session->state().interpreter == nullptr)
        return VEX_ERROR_ENGINE_INIT;
    *entity = session->state().interpreter->GetMainTextEntity();
    return VEX_OK;
}

// The text belongs to the check context and is not copied, so it must not be freed or kept beyond
// that context.
int EngineInterface::SrvGetOutQuarantineContextFromLastCheck(void** handle, const char** context) {
    EngineSession* session = SessionOf(handle);
    if (session == nullptr || context == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    *context = nullptr;
    if (session->state().check_context == nullptr)
        return VEX_ERROR_ENGINE_INIT;
    *context = session->state().check_context->GetOutQuarantineContext();
    return VEX_OK;
}

// For the arrays made by the operations on one entity. The allocator must be the session's, which
// they were made with. Parts inside a MIME information record are not for this call, since
// FreeMimeInfo releases them.
int EngineInterface::FreeMimePartsInfo(const VEXAllocator* allocator, MimePartRecord* parts, uint64_t count) {
    return FreeMimeParts(allocator, parts, count);
}

// Frees the array and leaves the entities alone, since they belong to the message. The count is
// just tested for 0, which is what a message without records gives along with a null array.
int EngineInterface::FreeMimeEntities(void** handle, ContentEntity** entities, uint32_t count) {
    EngineSession* session = SessionOf(handle);
    if (session == nullptr || entities == nullptr || count == 0)
        return VEX_ERROR_INVALID_ARGUMENT;
    VEXFree(session->GetAllocator(), entities);
    return VEX_OK;
}

// The texts go before the array that leads to them. Resetting the list keeps a repeated call from
// meeting the same pointers again.
int EngineInterface::FreeMIMEUrls(void** handle, UrlList* urls) {
    EngineSession* session = SessionOf(handle);
    if (session == nullptr || urls == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    for (uint64_t i = 0; urls->urls != nullptr && i < urls->count; ++i)
        VEXFree(session->GetAllocator(), urls->urls[i]);
    VEXFree(session->GetAllocator(), urls->urls);
    *urls = UrlList{nullptr, 0};
    return VEX_OK;
}

// Releases the two header copies of each record and then the array. SrvGetPartPathFromMimeEntity
// also uses it to undo a half-built path, whose remaining records are still zeroed.
int EngineInterface::FreePartPath(void** handle, PartPath* path) {
    EngineSession* session = SessionOf(handle);
    if (session == nullptr || path == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    for (uint64_t i = 0; path->records != nullptr && i < path->count; ++i) {
        VEXFree(session->GetAllocator(), path->records[i].content_type);
        VEXFree(session->GetAllocator(), path->records[i].content_disposition);
    }
    VEXFree(session->GetAllocator(), path->records);
    *path = PartPath{nullptr, 0};
    return VEX_OK;
}
