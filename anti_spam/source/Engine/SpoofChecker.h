#pragma once

// The confusable-text and spoofing checker the rule scripts reach through the check context
// ("uspoofing"): a set of check bits and a restriction level over the code-page library's spoof
// check. One checker per session; its settings persist across the session's checks.

#include <cstdint>
#include <memory>

#include "plugin/INonCopyable.h"

class transcode_interface;
struct vex_spoof_check_job_t;

namespace uspoofing {

// Bit values and restriction levels equal the Unicode library's spoof-check constants.
enum : uint32_t {
    kSingleScriptConfusable = 1,
    kMixedScriptConfusable = 2,
    kWholeScriptConfusable = 4,
    kConfusable = 7,
    kAnyCase = 8,
    kRestrictionLevel = 16,
    kInvisible = 32,
    kCharLimit = 64,
    kMixedNumbers = 128,
    kAll = 0xFFFF,
};

enum : uint32_t {
    CHECK_ASCII = 0x10000000,
    SINGLE_SCRIPT_RESTRICTIVE = 0x20000000,
    HIGHLY_RESTRICTIVE = 0x30000000,
    MODERATELY_RESTRICTIVE = 0x40000000,
    MINIMALLY_RESTRICTIVE = 0x50000000,
    UNRESTRICTIVE = 0x60000000,
};

class Checks {
public:
    explicit Checks(uint32_t value = 0) : value_(value) {}

    // Every bit of the mask set.
    bool Has(uint32_t mask) const { return (value_ & mask) == mask; }
    // Sets or clears the mask's bits and returns this set.
    Checks* Set(uint32_t mask, bool on) {
        value_ = on ? (value_ | mask) : (value_ & ~mask);
        return this;
    }
    uint32_t value() const { return value_; }

#define VEX_SPOOF_CHECK(name)                                   \
    bool name() const { return Has(k##name); }                 \
    Checks* name(bool on) { return Set(k##name, on); }
    VEX_SPOOF_CHECK(SingleScriptConfusable)
    VEX_SPOOF_CHECK(MixedScriptConfusable)
    VEX_SPOOF_CHECK(WholeScriptConfusable)
    VEX_SPOOF_CHECK(Confusable)
    VEX_SPOOF_CHECK(AnyCase)
    VEX_SPOOF_CHECK(RestrictionLevel)
    VEX_SPOOF_CHECK(Invisible)
    VEX_SPOOF_CHECK(CharLimit)
    VEX_SPOOF_CHECK(MixedNumbers)
    VEX_SPOOF_CHECK(All)
#undef VEX_SPOOF_CHECK

private:
    uint32_t value_;
};

class Checker : public INonCopyable {
public:
    // Throws VEXErrorException (3) when the job cannot be allocated.
    explicit Checker(transcode_interface* codepage);
    ~Checker() override;

    Checks* GetChecks() { return &checks_; }
    uint32_t GetRestrictionLevel() const { return restriction_level_; }
    void SetRestrictionLevel(uint32_t level) { restriction_level_ = level; }
    // The failed checks of the UTF-8 text; none when the library reports an error.
    Checks Check(const char* text);

private:
    transcode_interface* codepage_;
    std::shared_ptr<vex_spoof_check_job_t> job_;
    Checks checks_{kAll};
    uint32_t restriction_level_ = HIGHLY_RESTRICTIVE;
};

}  // namespace uspoofing
