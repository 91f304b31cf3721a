#pragma once

// The framework's tree storage: a named node with ordered named children, named values and one
// unnamed value (name ""). Every node is handed out as its own reference-counted object.

#include <cstdint>

#include "oxa/rtl/object.h"
#include "oxa/serialization/metadata.h"
#include "oxa/serialization/value.h"

namespace oxa {

// Name texts follow one buffer protocol: a null buffer asks for the length plus one; with a buffer
// *length is its size on entry and receives the number of characters copied.
struct IStorage : IObject {
    static constexpr iid_t iid = 0xFCBEDE64;
    using base_interface = IObject;

    // Appends a child of that name, also when one exists.
    virtual result_t CreateNode(const char* name, IStorage** out) = 0;
    // Removes the first child of that name; PathNotFound when there is none.
    virtual result_t DeleteNode(const char* name) = 0;
    // The first child of that name; PathNotFound when there is none.
    virtual result_t OpenNode(const char* name, IStorage** out) = 0;
    virtual result_t GetName(char* buffer, uint32_t* length) = 0;
    virtual result_t GetNodeCount(uint32_t* count) = 0;
    virtual result_t GetNodeName(uint32_t index, char* buffer, uint32_t* length) = 0;
    virtual result_t OpenNodeByIndex(uint32_t index, IStorage** out) = 0;
    // Named values only; the unnamed value is not counted.
    virtual result_t GetValueCount(uint32_t* count) = 0;
    virtual result_t GetValueName(uint32_t index, char* buffer, uint32_t* length) = 0;
    // An Empty value removes the value of that name.
    virtual result_t WriteValue(const char* name, const Value* value, IValueTextConverter* converter) = 0;
    // The caller sets the tag; tag 0 receives the text as a WString. FileNotFound when absent.
    virtual result_t ReadValue(const char* name, Value* value, IValueTextConverter* converter) = 0;
    virtual result_t ReadValueByIndex(uint32_t index, Value* value, IValueTextConverter* converter) = 0;
    virtual result_t Flush() = 0;

protected:
    ~IStorage() = default;
};

// Where a storage's nodes and values stood in the text they came from (1-based).
struct IStoragePosition : IObject {
    static constexpr iid_t iid = 0x840A08EA;
    using base_interface = IObject;

    virtual result_t GetNodePosition(uint32_t* line, uint32_t* column) = 0;
    // NotFound when the node has no such value.
    virtual result_t GetValuePosition(const char* name, uint32_t* line, uint32_t* column) = 0;

protected:
    ~IStoragePosition() = default;
};

}  // namespace oxa
