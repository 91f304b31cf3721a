// MIME information and entities of a checked or handed-over message.

#include "DIdavo/VEXError.h"
#include "EngineInterface.h"
#include "EngineSession.h"

namespace {

// Frees what the part owns, but not the record itself, which lies inside the caller's array. Texts
// inside an array go before the array that holds their pointers.
void FreePart(const VEXAllocator* allocator, MimePartRecord& part) {
    VEXFree(allocator, part.body);
    VEXFree(allocator, part.content);
    VEXFree(allocator, part.visible_text);
    VEXFree(allocator, part.file_name);
    // The null test sits in the loop condition so that a non-zero count with no array runs no
    // iterations.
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

int FreeMimeParts(const VEXAllocator* allocator, MimePartRecord* parts, uint64_t count) {
    if (parts == nullptr || count == 0 || allocator == nullptr) return VEX_ERROR_INVALID_ARGUMENT;
    for (uint64_t i = 0; i < count; ++i) FreePart(allocator, parts[i]);
    // The records share one block, so it can go only after the loop has read each of them.
    VEXFree(allocator, parts);
    return VEX_OK;
}

// Empties the record but leaves the record itself to the caller. Pointers and counts are reset
// together, so it reads as empty afterwards.
void FreeMimeInfo(const VEXAllocator* allocator, MimeInfoRecord* info) {
    VEXFree(allocator, info->subject);
    info->subject = nullptr;
    info->subject_length = 0;
    for (uint64_t i = 0; info->urls != nullptr && i < info->url_count; ++i) VEXFree(allocator, info->urls[i]);
    VEXFree(allocator, info->urls);
    info->urls = nullptr;
    info->url_count = 0;
    if (info->parts != nullptr) FreeMimeParts(allocator, info->parts, info->part_count);
    info->parts = nullptr;
    info->part_count = 0;
    // Only cleared, not freed, so it must not be the sole owner of a part.
    info->primary_part = nullptr;
}
