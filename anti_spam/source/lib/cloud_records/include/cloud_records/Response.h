/*
 * Carries the answer to a cloud check in two encodings. CC_Response holds both parts and writes
 * them in the order of Fields(), while CC_Response2Item holds at most one part behind its number
 * and length. The checksum responses are decoded into CC_PQM2Response objects in the record but
 * stay byte strings in the item, so a user of the item has to decode each blob separately.
 */
#pragma once

// The cloud check responses: the version-1 record and the version-2 item (answer strings, or the
// checksum responses as blobs carried unchanged).

#include <cstdint>

#include "cloud_records/Checksum.h"
#include "dwc/choice.h"
#include "dwc/map.h"
#include "dwc/record.h"
#include "dwc/sequence.h"
#include "dwc/string_atom.h"

namespace dwc {

class CC_Response : public Record<CC_Response> {
public:
    static constexpr const char* kTypeName = "CC_Response";
    explicit CC_Response(const VEXAllocator* allocator) : answer_strings(allocator), pqm2responses(allocator) {}
    CC_Response(const StringMap& answers, const SequenceOF<CC_PQM2Response>& responses)
        : answer_strings(answers), pqm2responses(responses) {}
    const char* TypeName() const override { return kTypeName; }
    static constexpr auto Fields() {
        // The answers come first on the wire. With both parts empty the encoding is two zero
        // counts, 00 00.
        return std::tuple{MakeField("answer_strings", &CC_Response::answer_strings),
                          MakeField("pqm2responses", &CC_Response::pqm2responses)};
    }

    StringMap answer_strings;
    SequenceOF<CC_PQM2Response> pqm2responses;
};

// One blob "ab" encodes as 02 04 01 02 61 62: alternative 2, four bytes of value, one string, its
// length 2, the text.
class CC_Response2Item : public Choice<CC_Response2Item, ChoiceRules{}, Alt<1, "answer_strings", StringMap>,
                                       Alt<2, "pqm2responses_as_blobs", SequenceOF<OctetString>>> {
public:
    static constexpr const char* kTypeName = "CC_Response2Item";
    enum : int32_t { kAnswerStrings = 1, kBlobs = 2 };
    using Choice::Choice;
    const char* TypeName() const override { return kTypeName; }

    StringMap* Get_answer_strings() const { return Get<1>(); }
    SequenceOF<OctetString>* Get_pqm2responses_as_blobs() const { return Get<2>(); }
};

}  // namespace dwc
