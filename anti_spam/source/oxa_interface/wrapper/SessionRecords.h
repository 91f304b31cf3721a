/*
 * Plain value types that the copy functions at the end fill from the engine's records. The check,
 * service and MIME results are the outer records; the other structs are elements of their vectors,
 * or of the vectors inside a MIME part. The default values matter: the service and MIME copies
 * skip lists the engine reports empty, so a caller who wants the data of one check alone has to
 * pass a fresh record.
 */
#pragma once

// The records in which a scan session hands the host what a check found: the engine's records,
// which live only until the session's next call, copied into framework strings and vectors that
// the caller owns.

#include <cstdint>

#include "EngineRecords.h"
#include "WrapperInterfaces.h"
#include "oxa/rtl/string.h"
#include "oxa/rtl/vector.h"

namespace vex_engine {

struct SessionCheckResult {
    // Starts as not checked, so a record that was never filled cannot be mistaken for a verdict.
    int32_t result = kResultNotChecked;
    uint32_t rate = 0;
    oxa::string_t method;
    oxa::vector_t<oxa::string_t> headers;
    oxa::vector_t<oxa::string_t> white_phrases;
    oxa::vector_t<oxa::string_t> black_phrases;
    oxa::vector_t<oxa::string_t> white_emails;
    oxa::vector_t<oxa::string_t> black_emails;
    oxa::vector_t<uint32_t> options_result;
    bool quarantine = false;
};

struct ExecutedRule {
    oxa::string_t rule_id;
    int32_t value = 0;
};

struct CloudChecksumItem {
    int32_t kind = 0;
    uint8_t checksum[16] = {};
};

// Counts the ending zero, which leaves room for 511 characters.
inline constexpr size_t kTermTextSize = 512;

// Both texts are stored in place, so an element takes over 1 KB and copying one into it allocates
// nothing. The price is that long texts are cut.
struct TermMatch {
    uint16_t first_id = 0;
    uint16_t second_id = 0;
    uint8_t first_flag = 0;
    uint8_t second_flag = 0;
    char first_text[kTermTextSize] = {};
    uint32_t first_value = 0;
    double real_value = 0;
    uint64_t second_value = 0;
    uint64_t third_value = 0;
    char second_text[kTermTextSize] = {};
    uint32_t fourth_value = 0;
};

// Here the texts are growing strings, so they are kept at full length, unlike those of TermMatch.
struct EntityTermMatch {
    uint16_t first_id = 0;
    oxa::string_t first_text;
    double real_value = 0;
    uint16_t second_id = 0;
    oxa::string_t second_text;
};

// Wraps the 16 bytes in a struct so that they can be a vector's element.
struct EntityTermKey {
    uint8_t bytes[16] = {};
};

struct SessionServiceResult {
    uint32_t service_code = 0;
    oxa::vector_t<uint8_t> image_signature_text;
    uint32_t image_signature_value = 0;
    uint32_t register98 = 0;
    oxa::vector_t<ExecutedRule> executed_rules;
    oxa::vector_t<CloudChecksumItem> checksums;
    oxa::vector_t<TermMatch> recent_terms;
    oxa::vector_t<TermMatch> other_terms;
    oxa::vector_t<EntityTermMatch> entity_terms;
    // Runs parallel to entity_terms: same length, same order.
    oxa::vector_t<EntityTermKey> entity_term_keys;
    oxa::string_t category;
};

struct ImageSignature {
    oxa::vector_t<uint8_t> bytes;
    uint32_t value = 0;
};

struct MimePartInfo {
    oxa::vector_t<ImageSignature> image_signatures;
    oxa::vector_t<uint8_t> content;
    oxa::vector_t<uint8_t> body;
    oxa::vector_t<TermMatch> terms;
    oxa::vector_t<EntityTermMatch> entity_terms;
    // One value for each of the engine's 16-byte items; the other 12 bytes are not kept.
    oxa::vector_t<uint32_t> item_values;
    uint32_t first_code = 0;
    uint32_t second_code = 0;
    oxa::string_t file_name;
    oxa::string_t first_header_text;
    oxa::string_t second_header_text;
    uint32_t first_extra = 0;
    uint32_t second_extra = 0;
};

inline constexpr size_t kImageStatistics = 18;

struct SessionMimeInfo {
    uint32_t first_value = 0;
    uint32_t second_value = 0;
    uint32_t image_statistics[kImageStatistics] = {};
    oxa::vector_t<uint8_t> subject;
    oxa::vector_t<oxa::string_t> urls;
    oxa::vector_t<MimePartInfo> parts;
};

// Each copy throws the framework's exceptions when a string or vector cannot grow; the target is
// then partly filled.
void CopyCheckResult(const EngineCheckResult& from, SessionCheckResult* to);
// Texts given as null and lists with a count of 0 leave the target's earlier contents in place.
void CopyServiceResult(const EngineServiceResult& from, SessionServiceResult* to);
void CopyMimeInfo(const MimeInfoRecord& from, SessionMimeInfo* to);
void CopyMimePartInfo(const MimePartRecord& from, MimePartInfo* to);
void CopyTermMatch(const FoundTermRecord& from, TermMatch* to);

}  // namespace vex_engine
