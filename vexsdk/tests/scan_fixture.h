#pragma once

// An initialised engine over the fake engine loader, with helpers to prepare, scan and read what
// the fake session received.

#include <arpa/inet.h>

#include <string>

#include "fake_loader_fixture.h"

namespace sdk_test {

class ScanTest : public Inproc {
protected:
    void SetUp() override {
        Inproc::SetUp();
        ASSERT_EQ(VEX_InitializeInprocMode(engine_), VEX_S_OK);
    }

    static VexMessageHandle Prepare(const std::string& content) {
        VexMessageHandle message = 0;
        EXPECT_EQ(VEX_PrepareMessage(&message, content.data(), content.size()), VEX_S_OK);
        return message;
    }
    // The status; the result is destroyed.
    int32_t Scan(VexMessageHandle message) const {
        VexCheckResultHandle result = 0;
        const int32_t status = VEX_ScanMessage(engine_, message, &result);
        EXPECT_EQ(VEX_DestroyCheckResult(result), VEX_S_OK);
        return status;
    }
    vextest::fake_loader::SeenCheck LastCheck() const {
        std::lock_guard lock(state_->mutex);
        return state_->checks.empty() ? vextest::fake_loader::SeenCheck{} : state_->checks.back();
    }
    template <typename Change>
    void Script(Change&& change) const {
        std::lock_guard lock(state_->mutex);
        change(*state_);
    }
    // Holds every check until Release; returns once `count` checks wait.
    void HoldChecks() const { Script([](State& s) { s.hold_checks = true; }); }
    void WaitForHeldChecks(int count) const {
        std::unique_lock lock(state_->mutex);
        state_->checks_changed.wait(lock, [&] { return state_->checks_waiting >= count; });
    }
    void ReleaseChecks() const {
        Script([](State& s) { s.hold_checks = false; });
        state_->checks_changed.notify_all();
    }
};

inline std::vector<uint8_t> Address(int family, const char* text) {
    std::vector<uint8_t> bytes(16, 0);
    EXPECT_EQ(inet_pton(family, text, bytes.data()), 1);
    return bytes;
}

}  // namespace sdk_test
