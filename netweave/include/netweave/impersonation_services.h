#pragma once

// The host services through which a worker thread takes on the interactive user's context.

#include "oxa/rtl/object.h"

namespace netweave {

struct IUserImpersonator : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x7bd1c982;
    using base_interface = oxa::IObject;

    virtual oxa::result_t Impersonate() = 0;
    virtual oxa::result_t Revert() = 0;

protected:
    ~IUserImpersonator() = default;
};

// A security context; the calling thread takes it on.
struct IImpersonationToken : oxa::IObject {
    virtual oxa::result_t Impersonate() = 0;

protected:
    ~IImpersonationToken() = default;
};

struct ITokenProvider : oxa::IObject {
    static constexpr oxa::iid_t iid = 0xe5db9697;
    using base_interface = oxa::IObject;

    virtual oxa::result_t CreateUserToken(IImpersonationToken** token) = 0;
    virtual oxa::result_t Reserved1() = 0;
    virtual oxa::result_t Reserved2() = 0;
    virtual oxa::result_t CreateRevertToSelfToken(IImpersonationToken** token) = 0;

protected:
    ~ITokenProvider() = default;
};

}  // namespace netweave
