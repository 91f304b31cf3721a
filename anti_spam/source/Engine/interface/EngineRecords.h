#pragma once

// The records a host hands to a check and reads back from a session, laid out as the engine's C
// interface passes them.

#include <cstdint>

#include "DIdavo/VEXAllocator.h"
#include "VEXCheckSettings.h"

namespace oxa {
struct IServiceLocator;
}

struct lua_State;

namespace oxa {
struct IServiceLocator;
}

struct CheckOptionPair {
    uint32_t id;
    int32_t value;
};

struct CheckOptionList {
    CheckOptionPair* pairs;
    uint32_t count;
};

// Read by the check context; the engine itself reads only check_timeout (milliseconds, 0: none).
using EngineCheckOptions = VEXCheckSettings;

// What the MIME information operations parse with: images, content filtration and every parser.
inline EngineCheckOptions MimeCheckOptions() {
    EngineCheckOptions options{};
    options.use_IVH = 1;
    options.use_content_filtration = 1;
    options.parse_plain_text = 1;
    options.parse_html = 1;
    options.parse_pdf = 1;
    options.parse_msoffice = 1;
    options.parse_rtf = 1;
    return options;
}

// The caller's session parameters; every field may be empty.
struct EngineSessionParameters {
    const VEXAllocator* allocator;
    void* resolver;
    void* resolver_extra;
    void* rule_value;
    oxa::IServiceLocator* service_locator;
};

// Handed to each check context.
struct ResolverRecord {
    const VEXAllocator* allocator;
    void* resolver;
    void* resolver_extra;
    void* rule_value;
    oxa::IServiceLocator* service_locator;
};

struct TextList {
    char** texts;
    uint32_t count;
};

// Verdict codes of a check.
enum : int32_t {
    kResultNotChecked = -1,
    kResultUnknown = -10,
    kResultNotSpam = 0,
    kResultSpam = 1,
    kResultProbableSpam = 2,
    kResultAutoReply = 3,
    kResultBlacklisted = 4,
    kResultTrusted = 5,
    kResultMassMail = 6,
};

// The check's time-out; it has no name among the engine's error codes.
constexpr int kCheckTimedOut = 36;

struct EngineCheckResult {
    int32_t code;
    uint32_t rate;
    char* method;
    char** headers;
    uint32_t header_count;
    TextList white_phrases;
    TextList black_phrases;
    TextList white_emails;
    TextList black_emails;
    uint32_t* options_result;
    uint32_t options_result_count;
    uint32_t quarantine;
};

struct IvhResultBlock {
    char* text;
    uint64_t length;
    uint32_t value;
};

struct ExecutedRuleRecord {
    const char* rule_id;  // the check context's
    int32_t value;
};

struct ChecksumRecord {
    int32_t kind;
    uint8_t checksum[16];
};

// A found term of the filtration library as the check context worked it, with owned copies of
// its term text and category text.
struct FoundTermRecord {
    uint16_t key;
    uint16_t attribute;
    uint8_t flags[2];
    char* term;
    uint64_t values[4];
    char* category;
    uint32_t not_recent;
};

// A sample of the signature base that an entity's text matched: category id and name,
// similarity, sample id and the sample's text.
struct EntityTermRecord {
    uint16_t first_id;
    char* category;
    double weight;
    uint16_t second_id;
    char* term;
};

struct EngineServiceResult {
    uint32_t service_code;
    IvhResultBlock* ivh;
    uint32_t register98;
    ExecutedRuleRecord* executed_rules;
    uint32_t executed_rule_count;
    ChecksumRecord* checksums;
    uint32_t checksum_count;
    char* category;
    FoundTermRecord* recent_terms;
    uint32_t recent_term_count;
    FoundTermRecord* other_terms;
    uint32_t other_term_count;
    EntityTermRecord* entity_terms;
    uint8_t (*entity_term_keys)[16];
    uint32_t entity_term_count;
    lua_State* lua;
};

struct ImageSignatureText {
    char* text;
    uint64_t length;
    uint32_t value;
};

// An image signature as text, for comparing two of them.
struct IVHSignatureText {
    const char* text;
    uint32_t type;
};

// One MIME part or one data URL of a message.
struct MimePartRecord {
    ImageSignatureText* signatures;
    uint64_t signature_count;
    char* content;
    uint64_t content_length;
    char* body;
    uint64_t body_length;
    char* visible_text;
    uint64_t visible_text_length;
    FoundTermRecord* terms;
    uint64_t term_count;
    EntityTermRecord* entity_terms;
    uint64_t entity_term_count;
    const void* items;  // the check context's
    uint64_t item_count;
    uint32_t first_code;
    uint32_t second_code;
    uint64_t file_name_length;
    char* file_name;
    const char* first_header_text;  // the MIME entity's
    const char* second_header_text;
    uint64_t further_value;
    uint32_t first_extra;
    uint32_t second_extra;
};

struct PartPathRecord {
    uint32_t index;
    char* content_type;
    char* content_disposition;
};

struct PartPath {
    PartPathRecord* records;
    uint64_t count;
};

struct UrlList {
    char** urls;
    uint64_t count;
};

// A text the caller owns; the engine replaces it through its allocator.
struct EngineText {
    char* data;
    uint64_t length;
    const VEXAllocator* allocator;
};

struct DmarcAuthResult {
    int32_t result;
    int32_t policy;  // 1 "reject", 2 "quarantine", 0 any other text
    EngineText text;
};

struct SpfAuthResult {
    int32_t result;
    EngineText first;
    EngineText second;
};

struct DkimAuthResult {
    int32_t status;
    EngineText text;
};

// Growable through its allocator; the caller owns it.
struct DkimAuthResults {
    DkimAuthResult* items;
    uint32_t count;
    uint32_t capacity;
    const VEXAllocator* allocator;
};

struct DomainPair {
    EngineText raw;
    EngineText normalised;
};

struct DomainList {
    DomainPair* items;
    uint32_t count;
    const VEXAllocator* allocator;
};

// Frees what the engine wrote into the caller's records.
void FreeEngineText(EngineText* text);
void FreeDkimAuthResults(DkimAuthResults* results);
void FreeDomainList(DomainList* list);

// The MIME information of a message (slots 23 and 24).
struct MimeInfoRecord {
    uint64_t first_value;
    uint64_t second_value;
    uint32_t image_statistics[18];
    char* subject;
    uint64_t subject_length;
    char** urls;
    uint64_t url_count;
    uint64_t part_count;
    MimePartRecord* parts;
    MimePartRecord* primary_part;
};

// The call context of DataBaseCompile, five words as the wrapper's compiler builds it: the call's
// allocator record (none: the process allocator), the host's notification record, two words that
// stay zero, then the host environment (a service locator that serves the shingles searcher).
struct DataBaseCompileParameters {
    const VEXAllocator* allocator;
    const void* callbacks;
    void* reserved[2];
    oxa::IServiceLocator* environment;
};
