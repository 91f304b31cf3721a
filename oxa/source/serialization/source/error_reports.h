#pragma once

// The two report classes behind the error interfaces, and the chain operations the serializers use.

#include "oxa/rtl/object_impl.h"
#include "oxa/rtl/service_strategy.h"
#include "oxa/serialization/error_report.h"

namespace oxa {

class SerializationErrorReport : public ObjectRootEx<FullServiceStrategy>, public ISerializationError {
public:
    SerializationErrorReport(IServiceLocator* locator, result_t code, const ClassDescription* cls,
                             const FieldDescription* field, int32_t item_index);
    virtual ~SerializationErrorReport();

    result_t GetResult(result_t* code) override;
    result_t GetDescription(u16string_t* text) override;

    // Hangs `report` behind the last report of the chain that starts at *head (or makes it the
    // head), taking a reference.
    static void Append(SerializationErrorReport** head, SerializationErrorReport* report);
    // Releases the chain and empties the head.
    static void ReleaseChain(SerializationErrorReport** head);
    SerializationErrorReport* next() const { return next_; }

protected:
    virtual const char16_t* OwnText(result_t code) const = 0;
    result_t CopyLocation(SerializationErrorLocation* location) const;

    result_t code_;
    string_t class_name_;
    string_t field_name_;
    uint8_t plain_field_ = 0;
    int32_t item_index_;
    ClassDescription class_info_{};
    FieldDescription field_info_{};
    SerializationErrorReport* next_ = nullptr;
};

// The chain of one call: released with the holder unless handed out.
struct ErrorChain {
    SerializationErrorReport* head = nullptr;
    ErrorChain() = default;
    ErrorChain(const ErrorChain&) = delete;
    ErrorChain& operator=(const ErrorChain&) = delete;
    ~ErrorChain() { SerializationErrorReport::ReleaseChain(&head); }
};

// A new storage or binary report holding one reference.
SerializationErrorReport* NewStorageErrorReport(IServiceLocator* locator, result_t code, IStorage* node,
                                                const ClassDescription* cls, const FieldDescription* field,
                                                int32_t item_index);
SerializationErrorReport* NewBinaryErrorReport(IServiceLocator* locator, result_t code, const ClassDescription* cls,
                                               const FieldDescription* field, int32_t item_index);
// Binary reports only: the offset of this report and every one behind it.
void SetChainOffset(SerializationErrorReport* head, int32_t offset);

}  // namespace oxa
