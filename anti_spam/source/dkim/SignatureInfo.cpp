/*
 * Turns one DKIM-Signature field and the key record that belongs to it into a verification result.
 * The constructor parses the field's tags and keeps the outcome as a status. StartDigests must run
 * before header fields and body lines go in through AddHeader and AddBodyLine, which canonicalise
 * them and hand the bytes to Add. Once the body is complete, FinishSimpleBody covers the empty
 * one, and Verify then parses the key record, checks it against the tags, finishes the digests and
 * tests the RSA signature. A signature can be verified once, because finishing uses up the
 * digests.
 */
#include "SignatureInfo.h"

#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <new>

namespace Dkim {

namespace {

// Null stands for the system clock. Atomic, so the clock can be replaced while another thread
// reads the time.
std::atomic<uint32_t (*)()> g_clock{nullptr};

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Folds ASCII letters only, so the result does not depend on the locale; other bytes must match
// exactly.
bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Items of a ':'-separated list; with `blanks`, SP and TAB separate too.
template <class F>
void ForEachItem(std::string_view text, bool blanks, F&& on_item) {
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        const bool end = i == text.size() || text[i] == ':' || (blanks && (text[i] == ' ' || text[i] == '\t'));
        if (end) {
            on_item(text.substr(start, i - start));
            start = i + 1;
        }
    }
}

// Returns -1 for anything that is not a hex digit; callers test for that before they combine two
// digits.
int HexValue(char c) {
    if (IsDigit(c)) {
        return c - '0';
    }
    const char l = Lower(c);
    return l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
}

// The order must match kSignatureTagNames, because ParseTagList stores each tag at the index of
// its name. kSignatureTags comes last and so equals the number of names.
enum SignatureTag { kV, kA, kB, kD, kH, kS, kC, kI, kL, kQ, kT, kX, kBh, kSignatureTags };
const char* const kSignatureTagNames[] = {"v", "a", "b", "d", "h", "s", "c", "i", "l", "q", "t", "x", "bh"};

enum KeyTag { kKeyV, kKeyG, kKeyH, kKeyK, kKeyP, kKeyS, kKeyT, kKeyN, kKeyTags };
const char* const kKeyTagNames[] = {"v", "g", "h", "k", "p", "s", "t", "n"};

}  // namespace

uint32_t Now() {
    // Loaded once into a local, so the null test and the call see the same pointer even if
    // SetClock runs in between.
    uint32_t (*clock)() = g_clock.load();
    return clock != nullptr ? clock() : static_cast<uint32_t>(time(nullptr));
}

void SetClock(uint32_t (*now)()) {
    g_clock.store(now);
}

// Parses "name=value; name=value" into out, indexed like names. Unknown tags are skipped, a known
// tag given twice fails the whole list, and names are case-sensitive. An empty text is a valid
// list with no tag present, and a ';' after the last tag is accepted. After a failure, out may be
// partly filled.
bool ParseTagList(std::string_view text, const char* const* names, size_t count, TagList* out) {
    out->tags.assign(count, TagList::Tag{});
    size_t seen = 0;
    size_t i = 0;
    while (true) {
        while (i < text.size() && IsSpace(text[i])) {
            ++i;
        }
        if (i == text.size()) {
            return true;
        }
        if (!IsAlpha(text[i])) {
            return false;
        }
        const size_t name_start = i;
        while (i < text.size() && (IsAlpha(text[i]) || IsDigit(text[i]) || text[i] == '-')) {
            ++i;
        }
        const std::string_view name = text.substr(name_start, i - name_start);
        while (i < text.size() && IsSpace(text[i])) {
            ++i;
        }
        if (i == text.size() || text[i] != '=') {
            return false;
        }
        ++i;
        while (i < text.size() && IsSpace(text[i])) {
            ++i;
        }
        const size_t value_start = i;
        while (i < text.size() && text[i] != ';') {
            ++i;
        }
        // Blanks around a value are dropped, but folding inside it stays; the users of the value
        // deal with that themselves.
        size_t value_end = i;
        while (value_end > value_start && IsSpace(text[value_end - 1])) {
            --value_end;
        }
        for (size_t t = 0; t < count; ++t) {
            if (name == names[t]) {
                TagList::Tag& tag = out->tags[t];
                if (tag.present) {
                    return false;
                }
                tag.present = true;
                // Counts known tags only, so an unknown tag in front does not shift the positions.
                // The key record parser relies on this to demand that v= comes first.
                tag.position = seen++;
                tag.value.assign(text.substr(value_start, value_end - value_start));
                break;
            }
        }
        if (i == text.size()) {
            return true;
        }
        ++i;  // the ';'
    }
}

// Characters outside the alphabet, including folding blanks and the '=' padding, are skipped
// instead of failing, so the result is empty when fewer than two usable characters are found.
// Example: "TQ==" gives 19 and 16, bits become 19 * 64 + 16 = 1232, and 1232 >> 4 = 77 is the
// single byte 'M'; the 4 bits left over are dropped.
std::string DecodeBase64(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    uint32_t bits = 0;
    int held = 0;
    for (const char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z') {
            value = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            value = c - 'a' + 26;
        } else if (IsDigit(c)) {
            value = c - '0' + 52;
        } else if (c == '+') {
            value = 62;
        } else if (c == '/') {
            value = 63;
        } else {
            continue;
        }
        // Old bits fall off the top of the 32-bit value without harm: after each step at most 7
        // bits are still waiting to be written.
        bits = (bits << 6) | static_cast<uint32_t>(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<char>((bits >> held) & 0xFF));
        }
    }
    return out;
}

// Digits only, with no sign or blanks. Values too large for 32 bits become 0xFFFFFFFF, which the
// users of l= and x= treat as no limit and no expiry.
bool ParseDecimal(std::string_view text, uint32_t* value) {
    if (text.empty()) {
        return false;
    }
    uint64_t number = 0;
    for (const char c : text) {
        if (!IsDigit(c)) {
            return false;
        }
        // Stops growing after the first value beyond 32 bits, so the 64-bit number cannot wrap,
        // while the remaining characters are still checked for being digits.
        if (number <= 0xFFFFFFFFull) {
            number = number * 10 + static_cast<uint64_t>(c - '0');
        }
    }
    *value = number > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(number);
    return true;
}

// A run of blanks or line breaks becomes one space, written only when another character follows.
// Leading blanks therefore leave one space and trailing ones vanish: " \t a  b \r\n" gives " a b".
std::string ReduceWhitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_run = false;
    for (const char c : text) {
        if (IsSpace(c)) {
            in_run = true;
            continue;
        }
        if (in_run) {
            out.push_back(' ');
            in_run = false;
        }
        out.push_back(c);
    }
    return out;
}

// Returns the field in the form that gets hashed, without adding a line end. Relaxed turns
// "Subject : Hello  World" into "subject:Hello World"; nowsp lowers the name and removes blanks
// everywhere; other modes leave the bytes untouched.
std::string CanonicalHeader(std::string_view field, uint32_t canon) {
    if (canon == DKIM_CANON_RELAXED) {
        std::string out = ReduceWhitespace(field);
        const size_t colon = out.find(':');
        // Without a colon there is no name to lower, so only the blanks are reduced.
        if (colon == std::string::npos) {
            return out;
        }
        size_t value_start = colon + 1;
        if (value_start < out.size() && out[value_start] == ' ') {
            ++value_start;
        }
        size_t name_end = colon;
        if (name_end > 0 && out[name_end - 1] == ' ') {
            --name_end;
        }
        std::string result;
        result.reserve(out.size());
        for (size_t i = 0; i < name_end; ++i) {
            result.push_back(Lower(out[i]));
        }
        result.push_back(':');
        result.append(out, value_start, std::string::npos);
        return result;
    }
    if (canon == DKIM_CANON_NOWSP) {
        std::string out;
        out.reserve(field.size());
        bool in_name = true;
        for (const char c : field) {
            if (IsSpace(c)) {
                continue;
            }
            if (c == ':') {
                in_name = false;
            }
            out.push_back(in_name ? Lower(c) : c);
        }
        return out;
    }
    return std::string(field);
}

// ---- key records ----------------------------------------------------------------------------

SelectorInfo::~SelectorInfo() {
    EVP_PKEY_free(public_key_);
}

// A null record is treated as an empty one, which ends in DKIM_SELECTOR_INVALID because p= is
// missing.
int32_t SelectorInfo::ParseKeyRecord(const char* record) {
    const std::string copy = record != nullptr ? record : "";
    status_ = Parse(copy);
    return status_;
}

// Stops at the first problem, so fields taken from later tags keep their earlier values. The t=
// flags are only ever switched on here, never cleared, so one object is meant for one record.
int32_t SelectorInfo::Parse(std::string_view record) {
    TagList list;
    if (!ParseTagList(record, kKeyTagNames, kKeyTags, &list)) {
        return DKIM_SELECTOR_INVALID;
    }
    const auto& tags = list.tags;
    if (tags[kKeyV].present) {
        version_ = tags[kKeyV].value;
        // The version is optional, but when given it must be exactly DKIM1 and the first known
        // tag.
        if (tags[kKeyV].value != "DKIM1" || tags[kKeyV].position != 0) {
            return DKIM_SELECTOR_INVALID;
        }
    }
    if (!tags[kKeyP].present) {
        return DKIM_SELECTOR_INVALID;
    }
    public_key_text_ = tags[kKeyP].value;
    granularity_ = tags[kKeyG].present ? tags[kKeyG].value : "*";
    // Without h= both hashes are allowed. With it only the listed ones are, and a list that names
    // neither is refused; unknown names beside a known one do no harm.
    if (tags[kKeyH].present) {
        sha1_allowed_ = false;
        sha256_allowed_ = false;
        ForEachItem(tags[kKeyH].value, false, [&](std::string_view item) {
            sha1_allowed_ = sha1_allowed_ || item == "sha1";
            sha256_allowed_ = sha256_allowed_ || item == "sha256";
        });
        if (!sha1_allowed_ && !sha256_allowed_) {
            return DKIM_SELECTOR_INVALID;
        }
    } else {
        sha1_allowed_ = true;
        sha256_allowed_ = true;
    }
    if (tags[kKeyK].present) {
        key_type_ = tags[kKeyK].value;
        if (key_type_ != "rsa") {
            return DKIM_SELECTOR_INVALID;
        }
    }
    // The record must serve mail: one item has to be "*" or "email". A missing s= passes.
    if (tags[kKeyS].present) {
        service_type_ = tags[kKeyS].value;
        bool found = false;
        ForEachItem(service_type_, false, [&](std::string_view item) { found = found || item == "*" || item == "email"; });
        if (!found) {
            return DKIM_SELECTOR_INVALID;
        }
    }
    if (tags[kKeyT].present) {
        ForEachItem(tags[kKeyT].value, false, [&](std::string_view item) {
            testing_ = testing_ || item == "y";
            same_domain_ = same_domain_ || item == "s";
        });
    }
    const std::string der = DecodeBase64(public_key_text_);
    // A p= that decodes to nothing is how a domain withdraws a key, so it is reported apart from a
    // damaged key.
    if (der.empty()) {
        return DKIM_SELECTOR_KEY_REVOKED;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    // d2i_PUBKEY advances the pointer it is given, hence the separate variable. The key it returns
    // belongs to this code and must be freed on each path that does not store it.
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &bytes, static_cast<long>(der.size()));
    if (key == nullptr) {
        return DKIM_SELECTOR_PUBLIC_KEY_INVALID;
    }
    const int type = EVP_PKEY_get_base_id(key);
    // Short RSA keys can be factored, which forges the sender's signatures.
    if ((type != EVP_PKEY_RSA && type != EVP_PKEY_RSA2) || EVP_PKEY_get_bits(key) < 1024) {
        EVP_PKEY_free(key);
        return DKIM_SELECTOR_PUBLIC_KEY_INVALID;
    }
    EVP_PKEY_free(public_key_);
    public_key_ = key;
    return DKIM_SUCCESS;
}

// The first '*' matches any run of characters, also an empty one; further stars are literal. An
// empty granularity matches nothing, and letters are compared with their case.
bool SelectorInfo::MatchesGranularity(const std::string& local_part) const {
    if (granularity_.empty()) {
        return false;
    }
    const size_t star = granularity_.find('*');
    if (star == std::string::npos) {
        return granularity_ == local_part;
    }
    const std::string_view prefix(granularity_.data(), star);
    const std::string_view suffix(granularity_.data() + star + 1, granularity_.size() - star - 1);
    const std::string_view local(local_part);
    // The length test keeps prefix and suffix from sharing characters: "ab*ba" needs at least
    // four, so "aba" does not match. It also keeps the second substr in range.
    return local.size() >= prefix.size() + suffix.size() && local.substr(0, prefix.size()) == prefix &&
           local.substr(local.size() - suffix.size()) == suffix;
}

// ---- signatures -----------------------------------------------------------------------------

SignatureInfo::SignatureInfo(std::string field) : header_field_(std::move(field)) {
    header_digest_ = EVP_MD_CTX_new();
    body_digest_ = EVP_MD_CTX_new();
    // The destructor does not run when a constructor throws, so whichever context was created is
    // freed here.
    if (header_digest_ == nullptr || body_digest_ == nullptr) {
        EVP_MD_CTX_free(header_digest_);
        EVP_MD_CTX_free(body_digest_);
        throw std::bad_alloc();
    }
    signed_names_.reserve(8);
    // A field that fails to parse still yields an object; the status tells the callers, and Verify
    // returns it unchanged.
    parse_status_ = ParseTags();
}

SignatureInfo::~SignatureInfo() {
    EVP_MD_CTX_free(header_digest_);
    EVP_MD_CTX_free(body_digest_);
}

// Fills the members tag by tag and returns at the first problem, so members that belong to later
// checks stay as they were. signed_names_ in particular remains empty unless all checks before it
// pass, including the one for expiry.
int32_t SignatureInfo::ParseTags() {
    const size_t colon = header_field_.find(':');
    const std::string_view value =
        colon == std::string::npos ? std::string_view(header_field_) : std::string_view(header_field_).substr(colon + 1);
    TagList list;
    if (!ParseTagList(value, kSignatureTagNames, kSignatureTags, &list)) {
        return DKIM_BAD_SYNTAX;
    }
    auto& tags = list.tags;
    // A field without v= is still accepted as an older form: versioned_ stays unset, which makes
    // bh= optional below and permits c=nowsp.
    if (tags[kV].present) {
        version_ = tags[kV].value;
        const std::string& v = version_;
        if (v != "1" && v != "0.5" && v != "0.4" && v != "0.3" && v != "0.2") {
            return DKIM_STAT_INCOMPAT;
        }
        versioned_ = true;
    }
    if (!tags[kA].present || !tags[kB].present || !tags[kD].present || !tags[kH].present || !tags[kS].present) {
        return DKIM_BAD_SYNTAX;
    }
    if (tags[kA].value == "rsa-sha1") {
        hash_algorithm_ = DKIM_HASH_SHA1;
    } else if (tags[kA].value == "rsa-sha256") {
        hash_algorithm_ = DKIM_HASH_SHA256;
    } else {
        return DKIM_BAD_SYNTAX;
    }
    signature_source_ = tags[kB].value;
    signature_ = DecodeBase64(signature_source_);
    if (signature_.empty()) {
        return DKIM_BAD_SYNTAX;
    }
    if (tags[kBh].present) {
        body_hash_source_ = tags[kBh].value;
        body_hash_ = DecodeBase64(body_hash_source_);
        if (body_hash_.empty()) {
            return DKIM_BAD_SYNTAX;
        }
        has_body_hash_ = true;
    } else if (versioned_) {
        return DKIM_BAD_SYNTAX;
    }
    if (tags[kD].value.empty()) {
        return DKIM_BAD_SYNTAX;
    }
    domain_ = tags[kD].value;
    if (tags[kH].value.empty()) {
        return DKIM_BAD_SYNTAX;
    }
    signed_headers_text_ = tags[kH].value;
    if (tags[kS].value.empty()) {
        return DKIM_BAD_SYNTAX;
    }
    selector_ = tags[kS].value;

    if (!tags[kC].present) {
        header_canon_ = body_canon_ = DKIM_CANON_SIMPLE;
    } else if (tags[kC].value == "nowsp" && !versioned_) {
        header_canon_ = body_canon_ = DKIM_CANON_NOWSP;
    } else {
        // The part before the slash is for headers, the one after it for the body. A single name
        // covers headers only, so "relaxed" means relaxed headers and a simple body.
        const std::string& c = tags[kC].value;
        const size_t slash = c.find('/');
        const auto canon = [](std::string_view name) -> uint32_t {
            return name == "simple" ? DKIM_CANON_SIMPLE : name == "relaxed" ? DKIM_CANON_RELAXED : DKIM_CANON_UNKNOWN;
        };
        const uint32_t header = canon(std::string_view(c).substr(0, slash));
        const uint32_t body =
            slash == std::string::npos ? DKIM_CANON_SIMPLE : canon(std::string_view(c).substr(slash + 1));
        if (header == DKIM_CANON_UNKNOWN || body == DKIM_CANON_UNKNOWN) {
            return DKIM_BAD_SYNTAX;
        }
        header_canon_ = header;
        body_canon_ = body;
    }

    if (!tags[kI].present) {
        identity_domain_ = domain_;
    } else {
        const std::string& raw = tags[kI].value;
        std::string identity;
        identity.reserve(raw.size());
        for (size_t i = 0; i < raw.size(); ++i) {
            // Decodes "=XX" escapes, so "=40" becomes 4 * 16 + 0 = 64, an '@'. A '=' without two
            // hex digits after it is kept as it stands.
            if (raw[i] == '=' && i + 2 < raw.size() + 0 && HexValue(raw[i + 1]) >= 0 && HexValue(raw[i + 2]) >= 0) {
                identity.push_back(static_cast<char>(HexValue(raw[i + 1]) * 16 + HexValue(raw[i + 2])));
                i += 2;
            } else {
                identity.push_back(raw[i]);
            }
        }
        const size_t at = identity.find('@');
        if (at == std::string::npos) {
            return DKIM_BAD_SYNTAX;
        }
        identity_local_ = identity.substr(0, at);
        identity_domain_ = identity.substr(at + 1);
        const std::string_view id_domain(identity_domain_);
        const bool same = EqualNoCase(id_domain, domain_);
        // The identity may lie in a subdomain of d=, and the dot test makes the match end at a
        // label. With d=foo, "x.foo" has its dot at index 5 - 3 - 1 = 1 and passes, while "xfoo"
        // has 'x' at index 0 and is refused.
        const bool sub = id_domain.size() > domain_.size() && id_domain[id_domain.size() - domain_.size() - 1] == '.' &&
                         EqualNoCase(id_domain.substr(id_domain.size() - domain_.size()), domain_);
        if (!same && !sub) {
            return DKIM_BAD_SYNTAX;
        }
    }
    if (tags[kL].present && !ParseDecimal(tags[kL].value, &body_length_)) {
        return DKIM_BAD_SYNTAX;
    }
    // At least one listed method must be "dns" or start with "dns/". A missing q= passes.
    if (tags[kQ].present) {
        query_method_ = tags[kQ].value;
        bool dns = false;
        const std::string_view q(query_method_);
        const size_t first_end = std::min(q.find(':'), q.size());
        const auto check = [&](std::string_view item) { dns = dns || item == "dns" || item.substr(0, 4) == "dns/"; };
        check(q.substr(0, first_end));
        if (first_end < q.size()) {
            ForEachItem(q.substr(first_end + 1), true, check);
        }
        if (!dns) {
            return DKIM_BAD_SYNTAX;
        }
    }
    if (tags[kT].present && !ParseDecimal(tags[kT].value, &signed_time_)) {
        return DKIM_BAD_SYNTAX;
    }
    if (tags[kX].present && !ParseDecimal(tags[kX].value, &expire_time_)) {
        return DKIM_BAD_SYNTAX;
    }
    // 0xFFFFFFFF stands for no expiry and skips both checks. Otherwise t= must lie before x=, and
    // a signature still counts as valid in the very second named by x=.
    if (expire_time_ != 0xFFFFFFFF) {
        if (tags[kT].present && signed_time_ >= expire_time_) {
            return DKIM_BAD_SYNTAX;
        }
        if (expire_time_ < Now()) {
            return DKIM_SIGNATURE_EXPIRED;
        }
    }
    std::string names;
    names.reserve(signed_headers_text_.size());
    // The header list may be folded over several lines, so blanks are removed before it is split.
    // The names keep their order and their duplicates.
    for (const char c : signed_headers_text_) {
        if (!IsSpace(c)) {
            names.push_back(c);
        }
    }
    bool from = false;
    ForEachItem(names, false, [&](std::string_view item) {
        signed_names_.emplace_back(item);
        from = from || EqualNoCase(item, "From");
    });
    // A signature that does not cover From says nothing about the visible sender, so it is
    // refused.
    return from ? DKIM_SUCCESS : DKIM_BAD_SYNTAX;
}

// Needs a parsed hash algorithm and must succeed before any bytes are added. Both contexts are
// started, even if a missing bh= leaves the body one unused.
bool SignatureInfo::StartDigests() {
    const EVP_MD* md = hash_algorithm_ == DKIM_HASH_SHA256 ? EVP_sha256() : EVP_sha1();
    return EVP_DigestInit_ex(header_digest_, md, nullptr) == 1 && EVP_DigestInit_ex(body_digest_, md, nullptr) == 1;
}

// Every hashed byte passes through here, and the order of calls is the order of hashing. Body
// bytes beyond l= are counted but not hashed: with l=100, 90 bytes done and 20 arriving, total is
// 110, so 10 are hashed and 10 go to beyond_limit_.
void SignatureInfo::Add(const char* bytes, size_t n, bool is_body) {
    if (is_body) {
        body_started_ = true;
        if (body_length_ != 0xFFFFFFFF) {
            // Summed in 64 bits, so a large n cannot wrap past the limit; the count of excess
            // bytes stops at its maximum for the same reason.
            const uint64_t total = uint64_t{body_hashed_} + n;
            if (total > body_length_) {
                const uint64_t excess = total - body_length_;
                beyond_limit_ = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{beyond_limit_} + excess, 0xFFFFFFFF));
                n = body_length_ - body_hashed_;
                body_hashed_ = body_length_;
            } else {
                body_hashed_ = static_cast<uint32_t>(total);
            }
        }
    }
    if (n == 0) {
        return;
    }
    // With bh= the body has its own digest. Without it the body continues the header digest, and
    // the signature then covers both in one hash.
    EVP_DigestUpdate(is_body && has_body_hash_ ? body_digest_ : header_digest_, bytes, n);
}

// Expects the field without its final line end: the line end is added here, and simple mode would
// otherwise hash it twice.
void SignatureInfo::AddHeader(std::string_view field) {
    const std::string canonical = CanonicalHeader(field, header_canon_);
    Add(canonical.data(), canonical.size(), false);
    Add("\r\n", 2, false);
}

// Empty lines count only when more text follows, so they are held back as a number and written out
// just before the next line that has content.
void SignatureInfo::AddPendingLines() {
    for (; pending_empty_lines_ > 0; --pending_empty_lines_) {
        Add("\r\n", 2, true);
    }
}

// Takes one line without its line end; a null line counts as empty. In relaxed mode "a", "", "b",
// "" hashes a, the held empty line and b, each with CRLF, and the empty line at the end is left
// out.
void SignatureInfo::AddBodyLine(const char* line, size_t length, bool last) {
    const std::string_view text(line != nullptr ? line : "", line != nullptr ? length : 0);
    switch (body_canon_) {
    case DKIM_CANON_SIMPLE:
        if (!text.empty()) {
            AddPendingLines();
            Add(text.data(), text.size(), true);
            Add("\r\n", 2, true);
        } else {
            ++pending_empty_lines_;
            if (last) {
                Add("\r\n", 2, true);
            }
        }
        break;
    case DKIM_CANON_RELAXED:
        // A line of nothing but blanks reduces to an empty one here and is held back like it,
        // whereas simple mode hashes its blanks.
        scratch_ = ReduceWhitespace(text);
        if (!scratch_.empty() && scratch_.back() == ' ') {
            scratch_.pop_back();
        }
        if (!scratch_.empty()) {
            AddPendingLines();
            Add(scratch_.data(), scratch_.size(), true);
            // A last line without its line end still gets one, as signers add it.
            Add("\r\n", 2, true);
        } else {
            ++pending_empty_lines_;
        }
        break;
    case DKIM_CANON_NOWSP:
        // Line ends are blanks too in this mode, so none are added and the lines run together.
        scratch_.clear();
        for (const char c : text) {
            if (!IsSpace(c)) {
                scratch_.push_back(c);
            }
        }
        Add(scratch_.data(), scratch_.size(), true);
        break;
    default:
        break;
    }
}

// Simple mode hashes an empty body as a single CRLF. Call this after the last body line and before
// Verify; it does nothing once body bytes have been added.
void SignatureInfo::FinishSimpleBody() {
    if (parse_status_ == DKIM_SUCCESS && body_canon_ == DKIM_CANON_SIMPLE && !body_started_) {
        Add("\r\n", 2, true);
    }
}

int32_t SignatureInfo::Verify(const char* key_record) {
    if (verified_) {
        return DKIM_SIGNATURE_VERIFIED_ALREADY;
    }
    // Set before any check, so a failed attempt also counts, and a second call cannot touch
    // digests that are already finished.
    verified_ = true;
    if (parse_status_ != DKIM_SUCCESS) {
        return parse_status_;
    }
    const int32_t key_status = selector_info_.ParseKeyRecord(key_record);
    if (key_status != DKIM_SUCCESS) {
        return key_status;
    }
    if (!selector_info_.MatchesGranularity(identity_local_)) {
        return DKIM_SELECTOR_GRANULARITY_MISMATCH;
    }
    // SHA-1 signatures are no longer trusted, whatever the key record allows.
    if (hash_algorithm_ == DKIM_HASH_SHA1 || (hash_algorithm_ == DKIM_HASH_SHA256 && !selector_info_.IsSHA256Allowed())) {
        return DKIM_SELECTOR_ALGORITHM_MISMATCH;
    }
    // The s flag of the key record forbids subdomains: an identity in "x.foo" passed the parser
    // for d=foo but is refused here.
    if (selector_info_.IsSameDomain() && !EqualNoCase(domain_, identity_domain_)) {
        return DKIM_BAD_SYNTAX;
    }
    const bool testing = selector_info_.IsTesting();
    if (has_body_hash_) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        // The sizes are compared first, so memcmp never reads past a decoded bh= of the wrong
        // length. If the key is marked as testing, the mismatch is reported by its own code.
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(body_digest_, digest, &size) != 1 || size != body_hash_.size() ||
            memcmp(digest, body_hash_.data(), size) != 0) {
            return testing ? DKIM_SIGNATURE_BAD_BUT_TESTING : DKIM_BODY_HASH_MISMATCH;
        }
    } else {
        // The body is already in the header digest here, so this CRLF separates it from the
        // signature field that follows.
        Add("\r\n", 2, false);
    }
    // The field with an empty b= value.
    std::string field = header_field_;
    const size_t colon = field.find(':');
    if (colon != std::string::npos) {
        // The signature cannot cover its own value, so that value is cut from a copy, up to but
        // not including the next ';'. A tag starts after a separator and must be followed by '=',
        // so "bh=" is passed over: "; bh=X; b=abc; d=foo" becomes "; bh=X; b=; d=foo".
        for (size_t i = colon; i + 1 < field.size(); ++i) {
            const char c = field[i];
            if ((c != '\t' && c != ' ' && c != ';' && c != ':') || field[i + 1] != 'b') {
                continue;
            }
            size_t j = i + 2;
            while (j < field.size() && IsSpace(field[j])) {
                ++j;
            }
            if (j < field.size() && field[j] == '=') {
                const size_t end = std::min(field.find(';', j + 1), field.size());
                field.erase(j + 1, end - (j + 1));
                break;
            }
        }
    }
    std::string canonical = CanonicalHeader(field, header_canon_);
    if (header_canon_ == DKIM_CANON_NOWSP && canonical.size() >= 14) {
        canonical.replace(0, 14, "dkim-signature");
    }
    // Goes in last and without a CRLF, unlike the fields from AddHeader, because the signed data
    // ends with this field.
    Add(canonical.data(), canonical.size(), false);
    const int valid =
        EVP_VerifyFinal(header_digest_, reinterpret_cast<const unsigned char*>(signature_.data()),
                        static_cast<unsigned int>(signature_.size()), selector_info_.key());
    // EVP_VerifyFinal returns 0 for a mismatch and may return a negative value on error, so only 1
    // counts as valid. A valid signature with body bytes beyond l= gets its own code, since those
    // bytes are not covered.
    if (valid == 1) {
        return beyond_limit_ > 0 ? DKIM_SUCCESS_BUT_EXTRA : DKIM_SUCCESS;
    }
    return testing ? DKIM_SIGNATURE_BAD_BUT_TESTING : DKIM_SIGNATURE_BAD;
}

}  // namespace Dkim
