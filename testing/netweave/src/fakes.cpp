#include <atomic>

#include "testing/netweave/host.h"

namespace vextest::netweave {

namespace {

class FakeToken final : public ::netweave::IImpersonationToken {
public:
    FakeToken(FakeTokenProvider& provider, const char* name) : provider_(provider), name_(name) { ++provider_.live; }
    uint32_t AddRef() override { return static_cast<uint32_t>(++references_); }
    uint32_t Release() override {
        const int now = --references_;
        if (now == 0) {
            --provider_.live;
            delete this;
        }
        return static_cast<uint32_t>(now);
    }
    ::oxa::result_t QueryInterface(::oxa::iid_t id, void** out) override {
        *out = id == 0 ? this : nullptr;
        if (id != 0) return ::oxa::result::InterfaceNotSupported;
        AddRef();
        return 0;
    }
    ::oxa::result_t Impersonate() override {
        provider_.taken.push_back(name_);
        return provider_.token_result;
    }

private:
    FakeTokenProvider& provider_;
    const char* name_;
    std::atomic<int> references_{1};
};

::oxa::result_t HandOut(FakeTokenProvider& provider, ::oxa::result_t result, const char* name,
                        ::netweave::IImpersonationToken** token) {
    if (::oxa::Failed(result)) {
        *token = nullptr;
        return result;
    }
    *token = new FakeToken(provider, name);
    return 0;
}

}  // namespace

::oxa::result_t FakeUserImpersonator::Impersonate() {
    ++impersonations;
    return impersonate_result;
}

::oxa::result_t FakeUserImpersonator::Revert() {
    ++reverts;
    return revert_result;
}

::oxa::result_t FakeTokenProvider::CreateUserToken(::netweave::IImpersonationToken** token) {
    return HandOut(*this, user_token_result, "user", token);
}

::oxa::result_t FakeTokenProvider::CreateRevertToSelfToken(::netweave::IImpersonationToken** token) {
    return HandOut(*this, revert_token_result, "self", token);
}

}  // namespace vextest::netweave
