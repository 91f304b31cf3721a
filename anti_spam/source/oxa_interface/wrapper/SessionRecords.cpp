/*
 * Copies the engine's check, service and MIME records into records the caller owns, field by
 * field, so that no pointer into engine memory remains in the target. CopyMimeInfo goes down
 * through CopyMimePartInfo for each part, and the service and MIME copies share the helpers for
 * bytes and terms. Two update rules live side by side: CopyCheckResult sets each list to the
 * engine's count, even zero, while the service and MIME copies touch a list only when its count is
 * not zero.
 */
#include "SessionRecords.h"

#include <cstring>

namespace vex_engine {

namespace {

// A null text leaves the target as it was; it does not empty it. In a reused record the earlier
// string therefore stays.
void CopyText(const char* text, oxa::string_t* to) {
    if (text != nullptr)
        to->assign(text, strlen(text));
}

// Unlike CopyText, a null entry becomes an empty string here, so positions still match the
// engine's array. With a count of 0 the array is not read and may be null.
void CopyTexts(char* const* texts, uint32_t count, oxa::vector_t<oxa::string_t>* to) {
    to->resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (texts[i] != nullptr)
            (*to)[i].assign(texts[i], strlen(texts[i]));
        else
            (*to)[i].clear();
    }
}

// Replaces the whole target. Without the length test an empty block could pass null pointers to
// memcpy, which the language does not allow even for zero bytes.
void CopyBytes(const void* bytes, uint64_t length, oxa::vector_t<uint8_t>* to) {
    to->resize(length);
    if (length != 0)
        memcpy(to->data(), bytes, length);
}

// Fills all 512 bytes with zeros and copies at most 511, so the result always ends in a zero byte.
// A text of 600 characters keeps its first 511; a null text gives an empty one.
void CopyFixedText(const char* text, char (&to)[kTermTextSize]) {
    memset(to, 0, sizeof to);
    if (text != nullptr)
        strncpy(to, text, sizeof to - 1);
}

void CopyTerms(const FoundTermRecord* from, uint64_t count, oxa::vector_t<TermMatch>* to) {
    to->resize(count);
    for (uint64_t i = 0; i < count; ++i)
        CopyTermMatch(from[i], &(*to)[i]);
}

void CopyEntityTerms(const EntityTermRecord* from, uint64_t count, oxa::vector_t<EntityTermMatch>* to) {
    to->resize(count);
    for (uint64_t i = 0; i < count; ++i) {
        EntityTermMatch& term = (*to)[i];
        term.first_id = from[i].first_id;
        CopyText(from[i].category, &term.first_text);
        term.real_value = from[i].weight;
        term.second_id = from[i].second_id;
        CopyText(from[i].term, &term.second_text);
    }
}

}  // namespace

// Overwrites every field of the target, so nothing from an earlier use remains. The engine's four
// value words have different meanings by position: a 32-bit number, the bits of a double, and two
// full-width numbers.
void CopyTermMatch(const FoundTermRecord& from, TermMatch* to) {
    to->first_id = from.key;
    to->second_id = from.attribute;
    to->first_flag = from.flags[0];
    to->second_flag = from.flags[1];
    CopyFixedText(from.term, to->first_text);
    to->first_value = static_cast<uint32_t>(from.values[0]);
    // The word holds the double's bit pattern, so its bytes are copied; a cast would convert the
    // integer instead. The bits 0x3FF0000000000000 must give 1.0, not 4607182418800017408.0.
    memcpy(&to->real_value, &from.values[1], sizeof to->real_value);
    to->second_value = from.values[2];
    to->third_value = from.values[3];
    CopyFixedText(from.category, to->second_text);
    to->fourth_value = from.not_recent;
}

// All lists are resized without a test for zero, so a reused target shows this check alone. The
// exception is the method, which keeps its old text when the engine gives null.
void CopyCheckResult(const EngineCheckResult& from, SessionCheckResult* to) {
    CopyText(from.method, &to->method);
    to->rate = from.rate;
    to->result = from.code;
    CopyTexts(from.headers, from.header_count, &to->headers);
    CopyTexts(from.white_phrases.texts, from.white_phrases.count, &to->white_phrases);
    CopyTexts(from.black_phrases.texts, from.black_phrases.count, &to->black_phrases);
    CopyTexts(from.white_emails.texts, from.white_emails.count, &to->white_emails);
    CopyTexts(from.black_emails.texts, from.black_emails.count, &to->black_emails);
    to->options_result.resize(from.options_result_count);
    for (uint32_t i = 0; i < from.options_result_count; ++i)
        to->options_result[i] = from.options_result[i];
    to->quarantine = from.quarantine != 0;
}

void CopyServiceResult(const EngineServiceResult& from, SessionServiceResult* to) {
    CopyText(from.category, &to->category);
    // Without a signature both fields are reset, so one from an earlier check cannot pass for this
    // one's. The lists further down follow the opposite rule.
    if (from.ivh != nullptr) {
        CopyBytes(from.ivh->text, from.ivh->length, &to->image_signature_text);
        to->image_signature_value = from.ivh->value;
    } else {
        to->image_signature_text.clear();
        to->image_signature_value = 0;
    }
    to->service_code = from.service_code;
    to->register98 = from.register98;
    // A list the engine reports empty keeps what the caller had.
    if (from.entity_term_count != 0) {
        // Terms and keys share one count and one index: the key at position i goes with the term
        // at position i. They are therefore resized under the same condition.
        CopyEntityTerms(from.entity_terms, from.entity_term_count, &to->entity_terms);
        to->entity_term_keys.resize(from.entity_term_count);
        for (uint32_t i = 0; i < from.entity_term_count; ++i)
            memcpy(to->entity_term_keys[i].bytes, from.entity_term_keys[i], 16);
    }
    if (from.recent_term_count != 0)
        CopyTerms(from.recent_terms, from.recent_term_count, &to->recent_terms);
    if (from.other_term_count != 0)
        CopyTerms(from.other_terms, from.other_term_count, &to->other_terms);
    if (from.executed_rule_count != 0) {
        to->executed_rules.resize(from.executed_rule_count);
        for (uint32_t i = 0; i < from.executed_rule_count; ++i) {
            CopyText(from.executed_rules[i].rule_id, &to->executed_rules[i].rule_id);
            to->executed_rules[i].value = from.executed_rules[i].value;
        }
    }
    if (from.checksum_count != 0) {
        to->checksums.resize(from.checksum_count);
        for (uint32_t i = 0; i < from.checksum_count; ++i) {
            to->checksums[i].kind = from.checksums[i].kind;
            memcpy(to->checksums[i].checksum, from.checksums[i].checksum, 16);
        }
    }
}

// Lists, content and body follow the keep-if-empty rule of CopyServiceResult, while the codes and
// extras are overwritten each time.
void CopyMimePartInfo(const MimePartRecord& from, MimePartInfo* to) {
    if (from.signature_count != 0) {
        to->image_signatures.resize(from.signature_count);
        for (uint64_t i = 0; i < from.signature_count; ++i) {
            CopyBytes(from.signatures[i].text, from.signatures[i].length, &to->image_signatures[i].bytes);
            to->image_signatures[i].value = from.signatures[i].value;
        }
    }
    if (from.content_length != 0)
        CopyBytes(from.content, from.content_length, &to->content);
    if (from.body_length != 0)
        CopyBytes(from.body, from.body_length, &to->body);
    if (from.term_count != 0)
        CopyTerms(from.terms, from.term_count, &to->terms);
    if (from.entity_term_count != 0)
        CopyEntityTerms(from.entity_terms, from.entity_term_count, &to->entity_terms);
    if (from.item_count != 0 && from.items != nullptr) {
        // Items of 16 bytes; the first word of each is the value.
        to->item_values.resize(from.item_count);
        const auto* items = static_cast<const uint8_t*>(from.items);
        // Steps through the array by 16 bytes and takes 4: the value of item 2 comes from bytes 32
        // to 35. memcpy makes no demand on the alignment of the items.
        for (uint64_t i = 0; i < from.item_count; ++i)
            memcpy(&to->item_values[i], items + i * 16, sizeof(uint32_t));
    }
    to->first_code = from.first_code;
    to->second_code = from.second_code;
    // A file name may hold zero bytes: it is copied by its length.
    if (from.file_name != nullptr)
        to->file_name.assign(from.file_name, from.file_name_length);
    CopyText(from.first_header_text, &to->first_header_text);
    CopyText(from.second_header_text, &to->second_header_text);
    to->first_extra = from.first_extra;
    to->second_extra = from.second_extra;
}

// Copies the message-wide fields and then each part. The subject is raw bytes with a length, not a
// text ending in zero.
void CopyMimeInfo(const MimeInfoRecord& from, SessionMimeInfo* to) {
    if (from.subject_length != 0)
        CopyBytes(from.subject, from.subject_length, &to->subject);
    to->first_value = static_cast<uint32_t>(from.first_value);
    to->second_value = static_cast<uint32_t>(from.second_value);
    // The size is the target's, 18 words or 72 bytes, so the engine's array must hold at least as
    // many.
    memcpy(to->image_statistics, from.image_statistics, sizeof to->image_statistics);
    if (from.part_count != 0) {
        to->parts.resize(from.part_count);
        for (uint64_t i = 0; i < from.part_count; ++i)
            CopyMimePartInfo(from.parts[i], &to->parts[i]);
    }
    if (from.url_count != 0) {
        to->urls.resize(from.url_count);
        for (uint64_t i = 0; i < from.url_count; ++i)
            CopyText(from.urls[i], &to->urls[i]);
    }
}

}  // namespace vex_engine
