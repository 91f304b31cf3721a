/*
 * Builds linked lists of reference-counted error records for serialization failures, one flavour
 * for storage trees and one for binary data. Each record snapshots its result code, class, field
 * and item index at construction, so it can be queried later through the ISerializationError
 * family of interfaces. The concrete types are private to this unit, so callers obtain them from
 * the two factory functions and link them with Append. Each link owns a reference to its
 * successor, and readers walk the list with GetNext until it returns False.
 */
#include "error_reports.h"

#include <cstring>

namespace oxa {
namespace {

class StorageErrorReport : public SerializationErrorReport, public IStorageSerializationError {
public:
    using Interfaces = oxa::Interfaces<ISerializationError, IStorageSerializationError>;

    StorageErrorReport(IServiceLocator* locator, result_t code, IStorage* node, const ClassDescription* cls,
                       const FieldDescription* field, int32_t item_index)
        : SerializationErrorReport(locator, code, cls, field, item_index), node_(node) {}

    result_t GetNode(IStorage** node) override {
        *node = node_.get();
        // The caller receives its own reference and must release it; a report created without a
        // node yields null and still returns NoError.
        if (*node) (*node)->AddRef();
        return result::NoError;
    }
    result_t GetLocation(SerializationErrorLocation* location) override { return CopyLocation(location); }
    result_t GetNext(IStorageSerializationError** next) override {
        if (!next) return result::InvalidArgument;
        *next = nullptr;
        // The end of the list is reported as False with a null output, distinct from the
        // InvalidArgument given for a missing output pointer.
        if (!next_) return result::False;
        return next_->QueryInterface(IStorageSerializationError::iid, reinterpret_cast<void**>(next));
    }

private:
    // Returning nullptr makes GetDescription fall back to the general text. For example,
    // 0x80010103 gives "Node not found" here, while a binary report with the same code uses
    // GetResultCodeText.
    const char16_t* OwnText(result_t code) const override {
        switch (static_cast<uint32_t>(code)) {
            case 0x80010102: return u"Value not found";
            case 0x80010103: return u"Node not found";
            case 0x8000005D: return u"Invalid type of the value";
            default: return nullptr;
        }
    }

    RefPtr<IStorage> node_;
};

class BinaryErrorReport : public SerializationErrorReport, public IBinarySerializationError {
public:
    using Interfaces = oxa::Interfaces<ISerializationError, IBinarySerializationError>;
    using SerializationErrorReport::SerializationErrorReport;

    result_t GetOffset(int32_t* offset) override {
        *offset = offset_;
        return result::NoError;
    }
    result_t GetLocation(SerializationErrorLocation* location) override { return CopyLocation(location); }
    result_t GetNext(IBinarySerializationError** next) override {
        if (!next) return result::InvalidArgument;
        *next = nullptr;
        if (!next_) return result::False;
        return next_->QueryInterface(IBinarySerializationError::iid, reinterpret_cast<void**>(next));
    }
    // The offset stays 0 until this is called, which SetChainOffset does for a whole list at once.
    void set_offset(int32_t offset) { offset_ = offset; }

private:
    const char16_t* OwnText(result_t code) const override {
        switch (static_cast<uint32_t>(code)) {
            case 0x80000046: return u"Invalid descriptor or buffer pointer passed";
            case 0x8000004B: return u"Serializer can't deserialize specified object with specified descriptor";
            default: return nullptr;
        }
    }

    int32_t offset_ = 0;
};

}  // namespace

SerializationErrorReport::SerializationErrorReport(IServiceLocator* locator, result_t code,
                                                   const ClassDescription* cls, const FieldDescription* field,
                                                   int32_t item_index)
    : ObjectRootEx(locator), code_(code), item_index_(item_index) {
    if (cls) {
        if (cls->name) class_name_ = string_t(cls->name);
        class_info_ = *cls;
    }
    if (field) {
        if (field->name) field_name_ = string_t(field->name);
        // The field is plain only when no flag bit lies outside the type mask. With a mask of
        // 0xFF, for instance, flags 0x05 give 1 and flags 0x105 give 0.
        plain_field_ = (field->flags & ~field_flags::TypeMask) == 0 ? 1 : 0;
        field_info_ = *field;
    }
}

SerializationErrorReport::~SerializationErrorReport() {
    // Dropping this one reference cascades down the list: each successor with no other holder is
    // destroyed and releases the next. A report that a reader still holds survives, along with
    // everything after it.
    if (next_) next_->Release();
}

result_t SerializationErrorReport::GetResult(result_t* code) {
    *code = code_;
    return result::NoError;
}

result_t SerializationErrorReport::GetDescription(u16string_t* text) {
    const char16_t* own = OwnText(code_);
    *text = u16string_t(own ? own : GetResultCodeText(code_));
    return result::NoError;
}

result_t SerializationErrorReport::CopyLocation(SerializationErrorLocation* location) const {
    location->class_name = class_name_;
    location->field_name = field_name_;
    location->plain_field = plain_field_;
    location->item_index = item_index_;
    location->class_info = class_info_;
    location->field_info = field_info_;
    return result::NoError;
}

// Adds at the tail, so reports read back in the order they were appended. The report must not
// already be in the list, since linking it again would form a cycle and the walk to the tail would
// never end.
void SerializationErrorReport::Append(SerializationErrorReport** head, SerializationErrorReport* report) {
    // This reference belongs to the list, held by either the head pointer or the previous report's
    // next_, and is separate from any the caller has.
    report->AddRef();
    if (!*head) {
        *head = report;
        return;
    }
    SerializationErrorReport* last = *head;
    while (last->next_) last = last->next_;
    last->next_ = report;
}

// Releases only the head, as the destructor passes the release along. Clearing the pointer lets a
// later Append start a new list.
void SerializationErrorReport::ReleaseChain(SerializationErrorReport** head) {
    if (*head) (*head)->Release();
    *head = nullptr;
}

SerializationErrorReport* NewStorageErrorReport(IServiceLocator* locator, result_t code, IStorage* node,
                                                const ClassDescription* cls, const FieldDescription* field,
                                                int32_t item_index) {
    return new Object<StorageErrorReport>(locator, code, node, cls, field, item_index);
}

SerializationErrorReport* NewBinaryErrorReport(IServiceLocator* locator, result_t code, const ClassDescription* cls,
                                               const FieldDescription* field, int32_t item_index) {
    return new Object<BinaryErrorReport>(locator, code, cls, field, item_index);
}

void SetChainOffset(SerializationErrorReport* head, int32_t offset) {
    // The cast is unchecked, so every report in the list must come from NewBinaryErrorReport. A
    // null head does nothing, and earlier offsets are overwritten.
    for (SerializationErrorReport* r = head; r; r = r->next()) static_cast<BinaryErrorReport*>(r)->set_offset(offset);
}

}  // namespace oxa
