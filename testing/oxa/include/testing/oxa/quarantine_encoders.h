#pragma once

// Encoders a test host gives the quarantine: one that changes nothing, one that XORs every byte,
// and one that fails on its n-th call.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "QuarantineInterfaces.h"
#include "testing/oxa/host_object.h"

namespace vextest::oxa {

class IdentityEncoder : public HostObject<vex_engine::quarantine::IQuarantineEncoder> {
public:
    ::oxa::result_t Encode(uint8_t*, uint32_t) override { return Count(); }
    ::oxa::result_t Decode(uint8_t*, uint32_t) override { return Count(); }

    // Encode and Decode calls from now on: the n-th one (1 = the next) fails; 0 disarms.
    void FailAt(size_t n) { fail_at_ = calls_.load() + n; }
    size_t calls() const { return calls_.load(); }

protected:
    ::oxa::result_t Count() {
        const size_t call = ++calls_;
        return call == fail_at_.load() ? ::oxa::result::InvalidArgument : ::oxa::result::NoError;
    }

private:
    std::atomic<size_t> calls_{0};
    std::atomic<size_t> fail_at_{0};
};

class XorEncoder : public IdentityEncoder {
public:
    explicit XorEncoder(uint8_t key = 0x5A) : key_(key) {}
    ::oxa::result_t Encode(uint8_t* buffer, uint32_t length) override { return Apply(buffer, length); }
    ::oxa::result_t Decode(uint8_t* buffer, uint32_t length) override { return Apply(buffer, length); }
    uint8_t key() const { return key_; }

private:
    ::oxa::result_t Apply(uint8_t* buffer, uint32_t length) {
        const ::oxa::result_t rc = Count();
        if (rc >= 0) {
            for (uint32_t i = 0; i < length; ++i)
                buffer[i] ^= key_;
        }
        return rc;
    }
    uint8_t key_;
};

}  // namespace vextest::oxa
