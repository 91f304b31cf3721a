#pragma once

// The module's cloud packet: the six alternatives of the protocol's requests, responses and
// notifications, and two that carry a reputation request (7) and its answers (8). Its version-2
// response item has a third alternative with reputation answers. Both read base-128 numbers of
// any length. They are the module's own types (an inline namespace): a file includes this header
// or the engine's packet, never both.

#include <cstdint>

#include "cloud_records/Notify.h"
#include "cloud_records/Request.h"
#include "cloud_records/Response.h"
#include "reputation_records.h"

namespace dwc {
inline namespace repute_records {

class CC_Response2Item
    : public Choice<CC_Response2Item, kReputeRules, Alt<1, "answer_strings", StringMap>,
                    Alt<2, "pqm2responses_as_blobs", SequenceOF<OctetString>>,
                    Alt<3, "reputation_responses", CC_ReputationResponsePackets>> {
public:
    static constexpr const char* kTypeName = "CC_Response2Item";
    enum : int32_t { kAnswerStrings = 1, kBlobs = 2, kReputationResponses = 3 };
    using Choice::Choice;
    const char* TypeName() const override { return kTypeName; }
    void Choose(int32_t number) { Select(number); }

    StringMap* Get_answer_strings() const { return Get<1>(); }
    SequenceOF<OctetString>* Get_pqm2responses_as_blobs() const { return Get<2>(); }
    CC_ReputationResponsePackets* Get_reputation_responses() const { return Get<3>(); }
};

class CC_Packet
    : public Choice<CC_Packet, kReputeRules, Alt<1, "request", CC_Request>, Alt<2, "response", CC_Response>,
                    Alt<3, "notify", CC_Notify>, Alt<4, "request2", SequenceOF<CC_Request2Item>>,
                    Alt<5, "response2", SequenceOF<CC_Response2Item>>, Alt<6, "notify2", SequenceOF<CC_Notify2Item>>,
                    Alt<7, "reputation_request", CC_ReputationRequestPacket>,
                    Alt<8, "reputation_response", CC_ReputationResponsePackets>> {
public:
    static constexpr const char* kTypeName = "CC_Packet";
    enum : int32_t {
        kRequest = 1,
        kResponse = 2,
        kNotify = 3,
        kRequest2 = 4,
        kResponse2 = 5,
        kNotify2 = 6,
        kReputationRequest = 7,
        kReputationResponse = 8,
    };
    using Choice::Choice;
    const char* TypeName() const override { return kTypeName; }
    void Choose(int32_t number) { Select(number); }

    CC_Request* Get_request() const { return Get<1>(); }
    CC_Response* Get_response() const { return Get<2>(); }
    CC_Notify* Get_notify() const { return Get<3>(); }
    SequenceOF<CC_Request2Item>* Get_request2() const { return Get<4>(); }
    SequenceOF<CC_Response2Item>* Get_response2() const { return Get<5>(); }
    SequenceOF<CC_Notify2Item>* Get_notify2() const { return Get<6>(); }
    CC_ReputationRequestPacket* Get_reputation_request() const { return Get<7>(); }
    CC_ReputationResponsePackets* Get_reputation_response() const { return Get<8>(); }
};

}  // namespace repute_records
}  // namespace dwc
