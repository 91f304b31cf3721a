#pragma once

// DKIM signatures of one message: the DKIM-Signature fields are parsed and their header and body
// hashes computed while the message streams through; the rules verify each signature against the
// key record they looked up themselves.

#include <cstddef>
#include <cstdint>

#include "plugin/INonCopyable.h"

struct lua_State;

namespace Dkim {

enum : uint32_t {
    DKIM_HASH_UNKNOWN = 0,
    DKIM_HASH_SHA1 = 1,
    DKIM_HASH_SHA256 = 2,
};

enum : uint32_t {
    DKIM_CANON_UNKNOWN = 0,
    DKIM_CANON_SIMPLE = 1,
    DKIM_CANON_NOWSP = 2,
    DKIM_CANON_RELAXED = 3,
};

enum : int32_t {
    DKIM_SIGNATURE_VERIFIED_ALREADY = 2,
    DKIM_SUCCESS_BUT_EXTRA = 1,
    DKIM_SUCCESS = 0,
    DKIM_BAD_SYNTAX = -1,
    DKIM_SIGNATURE_BAD = -2,
    DKIM_SIGNATURE_BAD_BUT_TESTING = -3,
    DKIM_SIGNATURE_EXPIRED = -4,
    DKIM_SELECTOR_INVALID = -5,
    DKIM_SELECTOR_GRANULARITY_MISMATCH = -6,
    DKIM_SELECTOR_KEY_REVOKED = -7,
    DKIM_SELECTOR_DOMAIN_NAME_TOO_LONG = -8,
    DKIM_SELECTOR_DNS_TEMP_FAILURE = -9,
    DKIM_SELECTOR_DNS_PERM_FAILURE = -10,
    DKIM_SELECTOR_PUBLIC_KEY_INVALID = -11,
    DKIM_BODY_HASH_MISMATCH = -12,
    DKIM_SELECTOR_ALGORITHM_MISMATCH = -13,
    DKIM_STAT_INCOMPAT = -14,
    DKIM_UNSIGNED_FROM = -15,
    DKIM_MAX_ERROR = -16,
};

class ISelector : public INonCopyable {
public:
    virtual const char* GetVersion() const = 0;
    virtual const char* GetGranularity() const = 0;
    virtual bool IsSHA1Allowed() const = 0;
    virtual bool IsSHA256Allowed() const = 0;
    virtual const char* GetKeyType() const = 0;
    virtual const char* GetServiceType() const = 0;
    virtual bool IsTesting() const = 0;
    virtual bool IsSameDomain() const = 0;
    virtual const char* GetPublicKey() const = 0;
    virtual int32_t GetStatus() const = 0;
};

class ISignature : public INonCopyable {
public:
    virtual const char* GetVersion() const = 0;
    virtual const char* GetDomain() const = 0;
    virtual const char* GetSelector() const = 0;
    virtual const char* GetIdentityLocal() const = 0;
    virtual const char* GetIdentityDomain() const = 0;
    virtual const char* GetSignatureSource() const = 0;
    virtual const char* GetBodyHashSource() const = 0;
    virtual const char* GetSignedHeaders() const = 0;
    virtual const char* GetQueryMethod() const = 0;
    virtual uint32_t GetBodyLength() const = 0;
    virtual uint32_t GetHeaderCanonicalization() const = 0;
    virtual uint32_t GetBodyCanonicalization() const = 0;
    virtual uint32_t GetSignedTime() const = 0;
    virtual uint32_t GetExpiredTime() const = 0;
    virtual uint32_t GetHashAlgorithm() const = 0;
    virtual int32_t GetParseStatus() const = 0;
    virtual int32_t Verify(const char* key_record) = 0;
    virtual const ISelector* GetParsedSelector() const = 0;
};

class ISignaturesParser;

struct SignaturesIterator {
    ISignaturesParser* parser;
    uint64_t next;

    // The next signature, or null after the last one.
    ISignature* GetNext();
    void Reset() { next = 0; }
};

class ISignaturesParser : public INonCopyable {
public:
    // 0 go on; 1 no signature field; 2 no usable signature; 3 no signature wants more body;
    // -1 internal failure; -2 disabled.
    virtual int Process(const char* data, int length, bool last) = 0;
    virtual bool IsDisabled() const = 0;
    virtual SignaturesIterator GetResults() = 0;
    virtual ISignature* GetSignature(size_t index) = 0;
    virtual size_t GetSignaturesCount() = 0;
};

// The answer of the rules' "IsDkimEnabled"; false on any failure, with its log line.
bool IsDkimEnabled(lua_State* lua);

// The real parser or the disabled one, by the rules' choice, published under globalName; 0, 3 or
// 16.
int CreateSignaturesParser(ISignaturesParser** out, lua_State* lua, const char* globalName);
// Ends the rules' view of the parser, then deletes it.
void DestroySignaturesParser(ISignaturesParser* parser, lua_State* lua);

// The registration of the Lua module "Dkim".
int tolua_dkim_register(lua_State* L);

// The clock of t= and x= (seconds since 1970); null restores the system clock.
void SetClock(uint32_t (*now)());

}  // namespace Dkim
