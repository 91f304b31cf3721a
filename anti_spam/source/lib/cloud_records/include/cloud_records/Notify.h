/*
 * Holds the same notification in two shapes. CC_Notify is one record with all twelve fields
 * present, whether set or not; a CC_Notify2Item holds a single field picked by its alternative
 * number, so a field can be absent there. The numbers 1 to 12 follow the order of CC_Notify's
 * field list and the types agree pairwise, so a change to one shape needs the matching change in
 * the other.
 */
#pragma once

// What the engine tells the cloud service about a decided message: the version-1 notification
// record and the version-2 notification item (one of the same twelve fields per item).

#include <cstdint>

#include "dwc/choice.h"
#include "dwc/map.h"
#include "dwc/record.h"
#include "dwc/sequence.h"
#include "dwc/string_atom.h"

namespace dwc {

class CC_ExecutedRule : public Record<CC_ExecutedRule> {
public:
    static constexpr const char* kTypeName = "CC_ExecutedRule";
    explicit CC_ExecutedRule(const VEXAllocator* allocator) : rule_id(allocator) {}
    CC_ExecutedRule(const ConstTEString<char>& id, int64_t weight) : rule_id(id), weight_added(weight) {}
    const char* TypeName() const override { return kTypeName; }
    static constexpr auto Fields() {
        return std::tuple{MakeField("rule_id", &CC_ExecutedRule::rule_id),
                          MakeField("weight_added", &CC_ExecutedRule::weight_added)};
    }

    String rule_id;
    // Signed, so a rule can carry a negative weight such as -5, which an unsigned field would turn
    // into a huge number.
    int64_t weight_added = 0;
};

// No constructor takes the values, so a caller builds the record empty and then assigns the public
// members. It contains no choice at any depth, so Known holds for every decoded value and the fuzz
// target goes on to the encode round trip after each successful decode.
class CC_Notify : public Record<CC_Notify> {
public:
    static constexpr const char* kTypeName = "CC_Notify";
    // Only the strings and containers are listed, in declaration order, so that they share the
    // allocator; the seven numbers take 0 from their declarations.
    explicit CC_Notify(const VEXAllocator* allocator)
        : sender_ip(allocator), b_sender_ip(allocator), system_os(allocator), rules(allocator),
          lua_notify_strings(allocator) {}
    const char* TypeName() const override { return kTypeName; }
    // The position here equals the alternative number in CC_Notify2Item: rate comes fifth and is
    // Alt<5>. A field inserted in the middle shifts those after it, while the Alt numbers are
    // written out and stay.
    static constexpr auto Fields() {
        return std::tuple{MakeField("sender_ip", &CC_Notify::sender_ip),
                          MakeField("b_sender_ip", &CC_Notify::b_sender_ip),
                          MakeField("status", &CC_Notify::status),
                          MakeField("method", &CC_Notify::method),
                          MakeField("rate", &CC_Notify::rate),
                          MakeField("application_id", &CC_Notify::application_id),
                          MakeField("application_version_maj", &CC_Notify::application_version_maj),
                          MakeField("application_version_min", &CC_Notify::application_version_min),
                          MakeField("application_version_build", &CC_Notify::application_version_build),
                          MakeField("system_os", &CC_Notify::system_os),
                          MakeField("rules", &CC_Notify::rules),
                          MakeField("lua_notify_strings", &CC_Notify::lua_notify_strings)};
    }

    SequenceOF<uint64_t> sender_ip;
    SequenceOF<uint64_t> b_sender_ip;
    uint64_t status = 0;
    uint64_t method = 0;
    int64_t rate = 0;
    uint64_t application_id = 0;
    uint64_t application_version_maj = 0;
    uint64_t application_version_min = 0;
    uint64_t application_version_build = 0;
    String system_os;
    SequenceOF<CC_ExecutedRule> rules;
    // Known treats a StringMap as a leaf and does not look at its entries.
    StringMap lua_notify_strings;
};

class CC_Notify2Item
    : public Choice<CC_Notify2Item, ChoiceRules{}, Alt<1, "sender_ip", SequenceOF<uint64_t>>,
                    Alt<2, "b_sender_ip", SequenceOF<uint64_t>>, Alt<3, "status", uint64_t>, Alt<4, "method", uint64_t>,
                    Alt<5, "rate", int64_t>, Alt<6, "application_id", uint64_t>,
                    Alt<7, "application_version_maj", uint64_t>, Alt<8, "application_version_min", uint64_t>,
                    Alt<9, "application_version_build", uint64_t>, Alt<10, "system_os", String>,
                    Alt<11, "rules", SequenceOF<CC_ExecutedRule>>, Alt<12, "lua_notify_strings", StringMap>> {
public:
    static constexpr const char* kTypeName = "CC_Notify2Item";
    using Choice::Choice;
    const char* TypeName() const override { return kTypeName; }

    SequenceOF<uint64_t>* Get_sender_ip() const { return Get<1>(); }
    SequenceOF<uint64_t>* Get_b_sender_ip() const { return Get<2>(); }
    uint64_t* Get_status() const { return Get<3>(); }
    uint64_t* Get_method() const { return Get<4>(); }
    int64_t* Get_rate() const { return Get<5>(); }
    uint64_t* Get_application_id() const { return Get<6>(); }
    uint64_t* Get_application_version_maj() const { return Get<7>(); }
    uint64_t* Get_application_version_min() const { return Get<8>(); }
    uint64_t* Get_application_version_build() const { return Get<9>(); }
    String* Get_system_os() const { return Get<10>(); }
    SequenceOF<CC_ExecutedRule>* Get_rules() const { return Get<11>(); }
    StringMap* Get_lua_notify_strings() const { return Get<12>(); }
};

}  // namespace dwc
