/*
 * Declares the records for asking about a list of strings and for carrying the answers, on top of
 * the Choice and Record templates. A request is a choice with a single alternative, the list of
 * strings. An answer body pairs one overall verdict with a list of parts, and each part pairs an
 * answer code with its own strings. Verdict and codes are both ResponseAnswer, where the selected
 * number carries the meaning and the value behind it is a bool, read and written by the Codec
 * specialization here.
 */
#pragma once

// The reputation records of librepute: the request body, the answer value, the per-query answer
// and the answer body. They live in an inline namespace, as the module's packet does, so that the
// module's copies of the cloud records never share a symbol with the engine's. Every choice of the
// module reads base-128 numbers of any length.

#include <cstdint>

#include "dwc/choice.h"
#include "dwc/record.h"
#include "dwc/sequence.h"
#include "dwc/string_atom.h"

namespace dwc {

// The one-byte boolean of an answer alternative: written as the number 0 or 1, and any non-zero
// number reads as true.
template <>
struct Codec<bool> {
    static constexpr const char* kItemName = "bool";
    static constexpr bool kJsonItemNamed = false;
    static constexpr bool kReadable = true;
    // A bool owns no memory, so the allocator is not used. The start value is false, which is why
    // ResponseAnswer::Choose sets it afterwards.
    static bool Make(const VEXAllocator*) { return false; }
    static CodecResult Encode(const bool& v, Writer writer, void* context) {
        return varint_write(v ? 1 : 0, writer, context);
    }
    static CodecResult Decode(bool& v, const uint8_t* bytes, int64_t size) {
        uint64_t value = 0;
        // The last argument matches varint_limit in kReputeRules, which puts no bound on the
        // length. v changes only on success, and a number such as 5 is stored as true, so it is
        // written back as 1.
        CodecResult r = varint_read_limited(&value, bytes, size, 0);
        if (r.status == 0) {
            v = value != 0;
        }
        return r;
    }
    static CodecResult WriteXml(const bool& v, Writer writer, void* context, int level, const char* name) {
        // Without a name the XML element falls back to "bool"; the JSON writer hands a null name
        // on.
        return xml_write_uint64(v ? 1 : 0, writer, context, level, name != nullptr ? name : kItemName);
    }
    static CodecResult WriteJson(const bool& v, Writer writer, void* context, int level, const char* name) {
        return json_write_uint64(v ? 1 : 0, writer, context, level, name);
    }
    static CodecResult ReadXml(bool& v, const char* text, int64_t size, int level, const char* name) {
        uint64_t value = 0;
        CodecResult r = detail::ReadNumberText(&value, text, size, level, name, kItemName);
        if (r.status == 0) {
            v = value != 0;
        }
        return r;
    }
};

// Codec<bool> stays outside, since a specialization cannot be declared in a namespace nested in
// its template's.
inline namespace repute_records {

inline constexpr ChoiceRules kReputeRules{.checks_length = false, .varint_limit = 0};

class CC_ReputationRequestPacket
    : public Choice<CC_ReputationRequestPacket, kReputeRules, Alt<1, "p_Requests", SequenceOF<String>>> {
public:
    static constexpr const char* kTypeName = "CC_ReputationRequestPacket";
    enum : int32_t { kRequests = 1 };
    using Choice::Choice;
    const char* TypeName() const override { return kTypeName; }
    void Choose(int32_t number) { Select(number); }

    // Null unless kRequests is selected, so Choose or a decode has to come first.
    SequenceOF<String>* Get_p_Requests() const { return Get<1>(); }
};

// The number is the answer; 0 is an alternative of its own, unlike none (-1).
class ResponseAnswer
    : public Choice<ResponseAnswer, kReputeRules, Alt<0, "p_none", bool>, Alt<1, "p_trusted", bool>,
                    Alt<3, "p_spam", bool>, Alt<4, "p_probableSpam", bool>, Alt<6, "p_notDetected", bool>,
                    Alt<20, "p_serverError", bool>, Alt<21, "p_serverTimeout", bool>> {
public:
    static constexpr const char* kTypeName = "ResponseAnswer";
    // The numbers have gaps: 2 and 5, for instance, are not alternatives. Each must agree with its
    // Alt above and its getter below. DwcHelper goes by the number alone and does not read the
    // bool.
    enum : int32_t {
        kNone = 0,
        kTrusted = 1,
        kSpam = 3,
        kProbableSpam = 4,
        kNotDetected = 6,
        kServerError = 20,
        kServerTimeout = 21,
    };
    using Choice::Choice;
    const char* TypeName() const override { return kTypeName; }
    // A known answer starts out true.
    void Choose(int32_t number) {
        Select(number);
        // Null when the selection holds no bool, as with a number outside the list, so the write
        // must be guarded.
        if (bool* value = ValueAs<bool>()) {
            *value = true;
        }
    }

    bool* Get_p_none() const { return Get<0>(); }
    bool* Get_p_trusted() const { return Get<1>(); }
    bool* Get_p_spam() const { return Get<3>(); }
    bool* Get_p_probableSpam() const { return Get<4>(); }
    bool* Get_p_notDetected() const { return Get<6>(); }
    bool* Get_p_serverError() const { return Get<20>(); }
    bool* Get_p_serverTimeout() const { return Get<21>(); }
};

class ReputationResponsePart : public Record<ReputationResponsePart> {
public:
    static constexpr const char* kTypeName = "ReputationResponsePart";
    explicit ReputationResponsePart(const VEXAllocator* allocator)
        : p_answerCode(allocator), p_answerStrings(allocator) {}
    ReputationResponsePart(const ResponseAnswer& code, const SequenceOF<String>& strings)
        : p_answerCode(code), p_answerStrings(strings) {}
    const char* TypeName() const override { return kTypeName; }
    // Record reaches the members through this table, so a new member needs an entry here too.
    // Inside a function body the class is complete, which lets it name members declared further
    // down.
    static constexpr auto Fields() {
        return std::tuple{MakeField("p_answerCode", &ReputationResponsePart::p_answerCode),
                          MakeField("p_answerStrings", &ReputationResponsePart::p_answerStrings)};
    }

    ResponseAnswer p_answerCode;
    SequenceOF<String> p_answerStrings;
};

class CC_ReputationResponsePackets : public Record<CC_ReputationResponsePackets> {
public:
    static constexpr const char* kTypeName = "CC_ReputationResponsePackets";
    explicit CC_ReputationResponsePackets(const VEXAllocator* allocator)
        : p_reputationVerdict(allocator), p_responses(allocator) {}
    CC_ReputationResponsePackets(const ResponseAnswer& verdict, const SequenceOF<ReputationResponsePart>& responses)
        : p_reputationVerdict(verdict), p_responses(responses) {}
    const char* TypeName() const override { return kTypeName; }
    static constexpr auto Fields() {
        return std::tuple{MakeField("p_reputationVerdict", &CC_ReputationResponsePackets::p_reputationVerdict),
                          MakeField("p_responses", &CC_ReputationResponsePackets::p_responses)};
    }

    // The overall answer, from which DwcHelper takes the verdict; the codes in p_responses only go
    // to its trace.
    ResponseAnswer p_reputationVerdict;
    SequenceOF<ReputationResponsePart> p_responses;
};

}  // namespace repute_records
}  // namespace dwc
