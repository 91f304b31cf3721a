#pragma once

// One DKIM-Signature field with its digests, and the key record it is verified against.

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Dkim.h"

namespace Dkim {

// Tag lists of signatures and key records: the values of the known tags, in the order of `names`.
struct TagList {
    struct Tag {
        bool present = false;
        size_t position = 0;  // order of appearance among the known tags
        std::string value;
    };
    std::vector<Tag> tags;
};
bool ParseTagList(std::string_view text, const char* const* names, size_t count, TagList* out);

std::string DecodeBase64(std::string_view text);
// One or more digits and nothing else; a value above 32 bits gives 0xFFFFFFFF.
bool ParseDecimal(std::string_view text, uint32_t* value);
// The canonical form of a header field (as received, folding included).
std::string CanonicalHeader(std::string_view field, uint32_t canon);
// Every run of SP, TAB, CR or LF as one SP, a run at the end removed.
std::string ReduceWhitespace(std::string_view text);

class SelectorInfo final : public ISelector {
public:
    SelectorInfo() = default;
    ~SelectorInfo() override;

    const char* GetVersion() const override { return version_.c_str(); }
    const char* GetGranularity() const override { return granularity_.c_str(); }
    bool IsSHA1Allowed() const override { return sha1_allowed_; }
    bool IsSHA256Allowed() const override { return sha256_allowed_; }
    const char* GetKeyType() const override { return key_type_.c_str(); }
    const char* GetServiceType() const override { return service_type_.c_str(); }
    bool IsTesting() const override { return testing_; }
    bool IsSameDomain() const override { return same_domain_; }
    const char* GetPublicKey() const override { return public_key_text_.c_str(); }
    int32_t GetStatus() const override { return status_; }

    int32_t ParseKeyRecord(const char* record);
    bool MatchesGranularity(const std::string& local_part) const;
    EVP_PKEY* key() const { return public_key_; }

private:
    int32_t Parse(std::string_view record);

    EVP_PKEY* public_key_ = nullptr;
    std::string version_;
    std::string granularity_;
    bool sha1_allowed_ = false;
    bool sha256_allowed_ = false;
    std::string key_type_;
    std::string service_type_;
    bool testing_ = false;
    bool same_domain_ = false;
    std::string public_key_text_;
    int32_t status_ = 0;
};

class SignatureInfo final : public ISignature {
public:
    // Parses the field; out of memory throws std::bad_alloc.
    explicit SignatureInfo(std::string field);
    ~SignatureInfo() override;

    const char* GetVersion() const override { return version_.c_str(); }
    const char* GetDomain() const override { return domain_.c_str(); }
    const char* GetSelector() const override { return selector_.c_str(); }
    const char* GetIdentityLocal() const override { return identity_local_.c_str(); }
    const char* GetIdentityDomain() const override { return identity_domain_.c_str(); }
    const char* GetSignatureSource() const override { return signature_source_.c_str(); }
    const char* GetBodyHashSource() const override { return body_hash_source_.c_str(); }
    const char* GetSignedHeaders() const override { return signed_headers_text_.c_str(); }
    const char* GetQueryMethod() const override { return query_method_.c_str(); }
    uint32_t GetBodyLength() const override { return body_length_; }
    uint32_t GetHeaderCanonicalization() const override { return header_canon_; }
    uint32_t GetBodyCanonicalization() const override { return body_canon_; }
    uint32_t GetSignedTime() const override { return signed_time_; }
    uint32_t GetExpiredTime() const override { return expire_time_; }
    uint32_t GetHashAlgorithm() const override { return hash_algorithm_; }
    int32_t GetParseStatus() const override { return parse_status_; }
    int32_t Verify(const char* key_record) override;
    const ISelector* GetParsedSelector() const override { return &selector_info_; }

    // The parser's side.
    const std::vector<std::string>& signed_names() const { return signed_names_; }
    bool has_body_hash() const { return has_body_hash_; }
    void set_parse_status(int32_t status) { parse_status_ = status; }
    // False when the digests cannot be set up.
    bool StartDigests();
    void AddHeader(std::string_view field);
    void AddHeaderBytes(std::string_view bytes) { Add(bytes.data(), bytes.size(), false); }
    void AddBodyLine(const char* line, size_t length, bool last);
    // The simple form of an empty body, once nothing else was hashed.
    void FinishSimpleBody();
    bool WantsData() const { return beyond_limit_ == 0; }

private:
    int32_t ParseTags();
    void Add(const char* bytes, size_t n, bool is_body);
    void AddPendingLines();

    std::vector<std::string> signed_names_;
    std::string body_hash_;
    EVP_MD_CTX* header_digest_ = nullptr;
    EVP_MD_CTX* body_digest_ = nullptr;
    std::string version_;
    std::string header_field_;
    bool versioned_ = false;
    std::string domain_;
    std::string selector_;
    std::string signature_;
    std::string signature_source_;
    std::string body_hash_source_;
    std::string identity_local_;
    std::string identity_domain_;
    std::string signed_headers_text_;
    std::string query_method_;
    uint32_t body_length_ = 0xFFFFFFFF;
    uint32_t header_canon_ = DKIM_CANON_UNKNOWN;
    uint32_t body_canon_ = DKIM_CANON_UNKNOWN;
    uint32_t signed_time_ = 0xFFFFFFFF;
    uint32_t expire_time_ = 0xFFFFFFFF;
    uint32_t body_hashed_ = 0;
    uint32_t beyond_limit_ = 0;
    SelectorInfo selector_info_;
    int32_t parse_status_ = DKIM_MAX_ERROR;
    bool verified_ = false;
    uint32_t hash_algorithm_ = DKIM_HASH_UNKNOWN;
    uint32_t pending_empty_lines_ = 0;
    bool has_body_hash_ = false;
    bool body_started_ = false;
    std::string scratch_;
};

uint32_t Now();

}  // namespace Dkim
