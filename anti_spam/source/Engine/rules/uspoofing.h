#pragma once

// The spoof checker of a session and its set of checks. The bit values and restriction levels are
// those of ICU's spoof checker. A checker made over the code-page interface runs that library's
// spoof check; one made without it (for the binding's tests) answers with the result its owner
// sets (`canned_result`) and keeps the request it was given. The settings persist across checks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "plugin/INonCopyable.h"

class transcode_interface;
struct vex_spoof_check_job_t;

namespace uspoofing {

inline constexpr int32_t CHECK_ASCII = 0x10000000;
inline constexpr int32_t SINGLE_SCRIPT_RESTRICTIVE = 0x20000000;
inline constexpr int32_t HIGHLY_RESTRICTIVE = 0x30000000;
inline constexpr int32_t MODERATELY_RESTRICTIVE = 0x40000000;
inline constexpr int32_t MINIMALLY_RESTRICTIVE = 0x50000000;
inline constexpr int32_t UNRESTRICTIVE = 0x60000000;

class Checks {
public:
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
        kAll = 0xffff,
    };

    Checks() = default;
    explicit Checks(uint32_t bits) : bits_(bits) {}

    // True when every bit of the member is set.
    template <uint32_t Bits>
    bool Read() const {
        return (bits_ & Bits) == Bits;
    }
    // Sets or clears the member's bits and gives this set.
    template <uint32_t Bits>
    Checks* Write(bool on) {
        bits_ = on ? (bits_ | Bits) : (bits_ & ~Bits);
        return this;
    }

    uint32_t bits() const { return bits_; }

private:
    uint32_t bits_ = 0;
};

class Checker : public INonCopyable {
public:
    Checker() = default;
    // Throws VEXErrorException (3) when the job block cannot be allocated.
    explicit Checker(transcode_interface* codepage);
    ~Checker() override;

    Checks* GetChecks() { return &checks_; }
    uint32_t GetRestrictionLevel() const { return static_cast<uint32_t>(level_); }
    void SetRestrictionLevel(int32_t level) { level_ = level; }
    // The checks that found a problem in the text (an absent text is empty).
    Checks Check(const char* text);

    uint32_t canned_result = 0;
    std::string last_text;
    size_t last_length = 0;
    uint32_t last_checks = 0;
    int32_t last_level = 0;

private:
    transcode_interface* codepage_ = nullptr;
    std::shared_ptr<vex_spoof_check_job_t> job_;
    Checks checks_{Checks::kAll};
    int32_t level_ = HIGHLY_RESTRICTIVE;
};

}  // namespace uspoofing
