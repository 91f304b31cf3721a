#pragma once

// A tree storage over an XML document: nodes are elements, named values attributes and the
// unnamed value the element's text.

#include <cstdint>

#include "oxa/rtl/object.h"
#include "oxa/rtl/string.h"
#include "oxa/serialization/storage.h"
#include "oxa/system/file_io.h"

namespace oxa {

constexpr clsid_t kXmlStorageFactoryClassId = 0x6332D8FD;
constexpr clsid_t kXmlStorageLoaderClassId = 0x624D978F;

// Element texts that need escaping are written as CDATA sections.
constexpr int32_t XmlStorageUseCData = 1;

// Nesting deeper than this is refused before parsing, so that hostile text cannot exhaust the
// stack of the recursive parser.
constexpr uint32_t kMaxXmlDepth = 1000;

struct XmlStorageErrorInfo {
    u16string_t message;
    int32_t line = 0;    // 1-based
    int32_t column = 0;  // 1-based
    int32_t kind = 0;
};

struct IXmlStorageOptions : IObject {
    static constexpr iid_t iid = 0x7CE0C413;
    using base_interface = IObject;

    virtual result_t GetFlags(int32_t* flags) = 0;
    // Nodes opened or created from this node afterwards inherit the flags.
    virtual result_t SetFlags(int32_t flags) = 0;

protected:
    ~IXmlStorageOptions() = default;
};

struct IXmlStorageFactory : IObject {
    static constexpr iid_t iid = 0x47EAA67D;
    using base_interface = IObject;

    // A new writable document bound to `io`, which is not read; written by the first Flush.
    virtual result_t CreateDocument(IIO* io, const char* const* root_name, IStorage** out) = 0;
    virtual result_t OpenDocument(IIO* io, bool read_only, IStorage** out) = 0;
    virtual result_t OpenDocumentWithErrorInfo(IIO* io, bool read_only, IStorage** out,
                                               XmlStorageErrorInfo* error) = 0;

protected:
    ~IXmlStorageFactory() = default;
};

struct IXmlStorageLoader : IObject {
    static constexpr iid_t iid = 0x570372FA;
    using base_interface = IObject;

    // Always read-only, with nothing to flush to.
    virtual result_t LoadText(const char* xml, IStorage** out) = 0;
    // A missing or empty file starts a new document (refused read-only), created by Flush.
    virtual result_t LoadFile(const u16string_t* path, bool read_only, IStorage** out) = 0;
    virtual result_t LoadOrCreate(IIO* io, bool read_only, IStorage** out) = 0;
    // Flush writes the document back into *text, which the caller keeps alive.
    virtual result_t LoadString(u16string_t* text, bool read_only, IStorage** out) = 0;

protected:
    ~IXmlStorageLoader() = default;
};

// The two creation objects of the class table (kind 1).
result_t CreateXmlStorageFactory(IServiceLocator* locator, iid_t id, void** out);
result_t CreateXmlStorageLoader(IServiceLocator* locator, iid_t id, void** out);

}  // namespace oxa
