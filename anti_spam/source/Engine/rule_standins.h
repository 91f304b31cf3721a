#pragma once

// STAND-IN, to be replaced by the message check context's own headers: the header set and the
// rule-side view of the content entities, declared with the operations the Lua binding calls.
// Only the binding and its tests include this file.

#include <cstddef>

class VEXHeaders {
public:
    virtual ~VEXHeaders() = default;
    virtual bool AddHeader(const char* name, const char* value) = 0;
    virtual bool SetHeader(const char* name, const char* value) = 0;
    virtual void DelHeader(const char* name) = 0;
    virtual bool HasHeader(const char* name) = 0;
    virtual const char* GetHeaderValue(const char* name, int code_page) = 0;
    virtual void SetIteratorStart() = 0;
    virtual bool GetNewHeader(const char** name, const char** value) = 0;
    virtual bool GetHeaderFull(const char** name, const char** value) = 0;
};

// What the rules see of one content entity; the digest members write into `digest`.
class RuleContentEntity {
public:
    virtual ~RuleContentEntity() = default;
    virtual const char* get_original_headers_str(size_t* length) const = 0;
    virtual const char* get_original_body_str(size_t* length) const = 0;
    virtual const char* get_cf_body_str(size_t* length) const = 0;
    virtual const char* get_kept_cf_body_str(size_t* length) const = 0;

    mutable char digest[33] = {};
};

class ContentEntityIterator {
public:
    virtual ~ContentEntityIterator() = default;
    virtual const RuleContentEntity* GetNext() = 0;
    virtual void Reset() = 0;
};
