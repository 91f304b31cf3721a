#pragma once

// A storage over another in which every value but "unique_id" is a child node of its own whose
// unnamed value holds the text, so that item names such as 0000 can live in XML.

#include <cstdint>

#include "oxa/rtl/object.h"
#include "oxa/serialization/storage.h"

namespace oxa {

constexpr clsid_t kValuesFreeStorageAdapterFactoryClassId = 0x51EFB850;

namespace values_free_options {
// New sub-nodes get no "empty" marker, so an empty one reads back as a value.
constexpr int32_t NoEmptyMarker = 1;
}  // namespace values_free_options

struct IValuesFreeAdapterOptions : IObject {
    static constexpr iid_t iid = 0x730B16DB;
    using base_interface = IObject;

    virtual result_t GetOptions(int32_t* options) = 0;
    // Adapters opened or created from this one afterwards inherit the options.
    virtual result_t SetOptions(int32_t options) = 0;

protected:
    ~IValuesFreeAdapterOptions() = default;
};

struct IValuesFreeStorageAdapterFactory : IObject {
    static constexpr iid_t iid = 0xCFD465F9;
    using base_interface = IObject;

    virtual result_t CreateAdapter(IStorage* inner, IStorage** out) = 0;

protected:
    ~IValuesFreeStorageAdapterFactory() = default;
};

// The factory of the class table (kind 1).
result_t CreateValuesFreeStorageAdapterFactory(IServiceLocator* locator, iid_t id, void** out);

}  // namespace oxa
