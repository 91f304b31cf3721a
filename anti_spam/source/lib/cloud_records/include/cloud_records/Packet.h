#pragma once

// The unit exchanged with the cloud reputation service: a request, a response or a notification,
// in version 1 (one record) or version 2 (a sequence of items).

#include <cstdint>

#include "cloud_records/Notify.h"
#include "cloud_records/Request.h"
#include "cloud_records/Response.h"
#include "dwc/choice.h"

namespace dwc {

class CC_Packet
    : public Choice<CC_Packet, ChoiceRules{}, Alt<1, "request", CC_Request>, Alt<2, "response", CC_Response>,
                    Alt<3, "notify", CC_Notify>, Alt<4, "request2", SequenceOF<CC_Request2Item>>,
                    Alt<5, "response2", SequenceOF<CC_Response2Item>>, Alt<6, "notify2", SequenceOF<CC_Notify2Item>>> {
public:
    static constexpr const char* kTypeName = "CC_Packet";
    enum : int32_t { kRequest = 1, kResponse = 2, kNotify = 3, kRequest2 = 4, kResponse2 = 5, kNotify2 = 6 };
    using Choice::Choice;
    const char* TypeName() const override { return kTypeName; }

    CC_Request* Get_request() const { return Get<1>(); }
    CC_Response* Get_response() const { return Get<2>(); }
    CC_Notify* Get_notify() const { return Get<3>(); }
    SequenceOF<CC_Request2Item>* Get_request2() const { return Get<4>(); }
    SequenceOF<CC_Response2Item>* Get_response2() const { return Get<5>(); }
    SequenceOF<CC_Notify2Item>* Get_notify2() const { return Get<6>(); }
};

}  // namespace dwc
