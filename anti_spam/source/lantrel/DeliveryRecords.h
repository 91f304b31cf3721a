#pragma once

// What the delivery servers answer a poll with: a body of LantrelPacket encodings back to back,
// each a base operation or the notice that the client's offline bases are too old.

#include <cstdint>

#include "cloud_records/BaseItem.h"
#include "dwc/choice.h"
#include "dwc/record.h"
#include "dwc/sequence.h"
#include "dwc/string_atom.h"

namespace dwc {

class ServerBasesOperation : public Record<ServerBasesOperation> {
public:
    static constexpr const char* kTypeName = "ServerBasesOperation";
    explicit ServerBasesOperation(const VEXAllocator* allocator) : BaseItems(allocator), BaseSignature(allocator) {}
    const char* TypeName() const override { return kTypeName; }
    // The signature comes before WillContinueUpdating on the wire.
    static constexpr auto Fields() {
        return std::tuple{MakeField("OperationType", &ServerBasesOperation::OperationType),
                          MakeField("AdditionalFlags", &ServerBasesOperation::AdditionalFlags),
                          MakeField("LantrelTimestamp", &ServerBasesOperation::LantrelTimestamp),
                          MakeField("BaseItems", &ServerBasesOperation::BaseItems),
                          MakeField("BaseSignature", &ServerBasesOperation::BaseSignature),
                          MakeField("WillContinueUpdating", &ServerBasesOperation::WillContinueUpdating)};
    }

    uint32_t OperationType = 0;
    uint32_t AdditionalFlags = 0;
    uint64_t LantrelTimestamp = 0;
    SequenceOF<BaseItem> BaseItems;
    OctetString BaseSignature;  // carried, never read
    uint32_t WillContinueUpdating = 0;
};

class ServerBasesTooOld : public Record<ServerBasesTooOld> {
public:
    static constexpr const char* kTypeName = "ServerBasesTooOld";
    explicit ServerBasesTooOld(const VEXAllocator*) {}
    const char* TypeName() const override { return kTypeName; }
    static constexpr auto Fields() {
        return std::tuple{MakeField("AdditionalFlags", &ServerBasesTooOld::AdditionalFlags)};
    }

    uint32_t AdditionalFlags = 0;
};

// Another alternative number keeps its number as the selector, with no value.
class LantrelPacket
    : public Choice<LantrelPacket, ChoiceRules{.checks_length = true}, Alt<7, "p_ServerBasesTooOld", ServerBasesTooOld>,
                    Alt<9, "p_ServerBasesOperation", ServerBasesOperation>> {
public:
    static constexpr const char* kTypeName = "LantrelPacket";
    enum : int32_t { kServerBasesTooOld = 7, kServerBasesOperation = 9 };
    using Choice::Choice;
    const char* TypeName() const override { return kTypeName; }

    ServerBasesTooOld* Get_p_ServerBasesTooOld() const { return Get<7>(); }
    ServerBasesOperation* Get_p_ServerBasesOperation() const { return Get<9>(); }
};

}  // namespace dwc
