#pragma once

// The content entities of a message as the rules walk them.

#include <cstddef>

// What the rules see of one content entity.
class RuleContentEntity {
public:
    virtual ~RuleContentEntity() = default;
    virtual const char* get_original_headers_str(size_t* length) const = 0;
    virtual const char* get_original_body_str(size_t* length) const = 0;
    virtual const char* get_cf_body_str(size_t* length) const = 0;
    virtual const char* get_kept_cf_body_str(size_t* length) const = 0;

    // Room for the digests the Lua binding writes: 32 hexadecimal digits and a NUL.
    mutable char digest[33] = {};
};

class ContentEntityIterator {
public:
    virtual ~ContentEntityIterator() = default;
    // Null after the last entity; throws VEXErrorException (3) when memory runs out.
    virtual const RuleContentEntity* GetNext() = 0;
    // Back to the root; every entity handed out so far is destroyed.
    virtual void Reset() = 0;
};
