#pragma once

// The SPF check: one libspf2 evaluation of a message's envelope per call, with every DNS lookup
// libspf2 makes answered by the engine's resolver under one shared time budget.

#include <string>

#include "DIdavo/VEXAllocator.h"
#include "DnsResolver.h"
#include "plugin/PluginInterface.h"

namespace Spf {

// The verdicts the rule scripts see.
enum Verdict : int {
    SPF_RESULT_INVALID = -1,
    SPF_RESULT_NONE = 0,
    SPF_RESULT_PASS = 1,
    SPF_RESULT_FAIL = 2,
    SPF_RESULT_SOFTFAIL = 3,
    SPF_RESULT_NEUTRAL = 4,
    SPF_RESULT_TEMPERROR = 5,
    SPF_RESULT_PERMERROR = 6,
};

class SpfChecker : public INonCopyable {
public:
    // The domain the last evaluation was for; empty before the first.
    virtual const char* GetResolvedDomain() = 0;
    virtual int CallSPF(const char* ip, const char* mailFrom, const char* helo, unsigned timeoutMs) = 0;
};

}  // namespace Spf

class SpfCallWrapper final : public Spf::SpfChecker {
public:
    SpfCallWrapper(DnsResolver::IResolver* resolver, const VEXAllocator* allocator)
        : resolver_(resolver), allocator_(allocator) {}
    const char* GetResolvedDomain() override { return resolved_.c_str(); }
    int CallSPF(const char* ip, const char* mailFrom, const char* helo, unsigned timeoutMs) override;

    const VEXAllocator* allocator() const { return allocator_; }

private:
    std::string resolved_;
    DnsResolver::IResolver* resolver_;
    const VEXAllocator* allocator_;
};

// 0 with a new checker on the allocator, 3 when it cannot be allocated, 16 for another failure.
int CreateSpfChecker(SpfCallWrapper** out, DnsResolver::IResolver* resolver, const VEXAllocator* allocator);
// Destroys a checker of CreateSpfChecker and frees it on its allocator; null is allowed.
void DestroySpfChecker(SpfCallWrapper* checker);
