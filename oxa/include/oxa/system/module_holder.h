#pragma once

// The holder of what a loaded module gave: its library handle and its root object.

#include "oxa/rtl/object.h"

namespace oxa {

// Asked of a service before the host lets it go.
struct IServiceShutdown : IObject {
    static constexpr iid_t iid = 0xfe614bf3;
    using base_interface = IObject;

    virtual result_t Shutdown() = 0;

protected:
    ~IServiceShutdown() = default;
};

// Owns a dlopen handle and one reference to the module's root object (either may be null).
// Destruction shuts the root down through IServiceShutdown, releases it and closes the library.
// A root without IServiceShutdown is released without the shutdown: nothing leaves the destructor.
class ModuleHolder : NonCopyable {
public:
    ModuleHolder() = default;
    ModuleHolder(void* library, IObject* root) : library(library), root(root) {}
    ~ModuleHolder();

    void* library = nullptr;
    IObject* root = nullptr;
};

}  // namespace oxa
