#pragma once

// A tree storage over the JSON-like text tree, read from and written to an IIO.

#include <cstdint>

#include "oxa/rtl/object.h"
#include "oxa/serialization/storage.h"
#include "oxa/serialization/text_tree.h"
#include "oxa/system/file_io.h"

namespace oxa {

constexpr clsid_t kTextTreeStorageFactoryClassId = 0x0D08A85C;

struct ITextTreeStorageFactory : IObject {
    static constexpr iid_t iid = 0x2D52630A;
    using base_interface = IObject;

    virtual result_t CreateStorage(IIO* io, const TextTreeLayout* layout, IStorage** out) = 0;
    virtual result_t OpenStorage(IIO* io, bool read_only, const TextTreeLayout* layout, IStorage** out) = 0;
    // A new storage with no root node, bound to `io`, which is not read.
    virtual result_t CreateStorageEx(IIO* io, const TextTreeLayout* layout, bool auto_flush, IStorage** out) = 0;
    // Parses `io` from its current position; a read-only storage is not bound to it.
    virtual result_t OpenStorageEx(IIO* io, bool read_only, const TextTreeLayout* layout, bool auto_flush,
                                   IStorage** out) = 0;

protected:
    ~ITextTreeStorageFactory() = default;
};

struct ITextTreeStorageFactoryEx : IObject {
    static constexpr iid_t iid = 0xFA2D0570;
    using base_interface = IObject;

    virtual result_t CreateStorageEx(IIO* io, const TextTreeLayout* layout, bool auto_flush, IStorage** out) = 0;
    virtual result_t OpenStorageEx(IIO* io, bool read_only, const TextTreeLayout* layout, bool auto_flush,
                                   IStorage** out) = 0;

protected:
    ~ITextTreeStorageFactoryEx() = default;
};

// The factory of the class table (kind 1), answering both interfaces.
result_t CreateTextTreeStorageFactory(IServiceLocator* locator, iid_t id, void** out);

// A root storage over the text in [begin, end), flushed into `target` (which may be null: no
// target). A value at the root is Unexpected, text after it InvalidArgument.
result_t LoadTextTreeStorage(IServiceLocator* locator, const char* begin, const char* end, string_t* target,
                             IStorage** out);

}  // namespace oxa
