#pragma once

// What librepute serves: the reputation engine (class 0x479496ba, interface 0xc99cd135).

#include <cstdint>

#include "oxa/rtl/object.h"
#include "oxa/rtl/vector.h"
#include "reputation_types.h"

namespace repute {

inline constexpr oxa::clsid_t kReputationEngineClass = 0x479496ba;

struct IReputationEngine : oxa::IObject {
    static constexpr oxa::iid_t iid = 0xc99cd135;
    using base_interface = oxa::IObject;

    // Once, before the first Check; a second call keeps the first parameter block.
    virtual oxa::result_t Init(const ReputationRequestParams* params) = 0;
    // The verdict of the cloud reputation service on the subjects (kVerdict*); any number of
    // threads at once after Init.
    virtual oxa::result_t Check(const oxa::vector_t<ReputationSubject>& subjects, int32_t timeout,
                                int32_t* verdict) = 0;

protected:
    ~IReputationEngine() = default;
};

}  // namespace repute
