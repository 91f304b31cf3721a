/*
 * Shuts down and releases a module's root object, then closes the library, because the root's code
 * may live there and must still be mapped during those calls.
 */
#include "oxa/system/module_holder.h"

#include <dlfcn.h>

namespace oxa {

ModuleHolder::~ModuleHolder() {
    if (root != nullptr) {
        IServiceShutdown* shutdown = nullptr;
        if (Succeeded(root->QueryInterface(IServiceShutdown::iid, reinterpret_cast<void**>(&shutdown))) &&
            shutdown != nullptr) {
            (void)shutdown->Shutdown();
            shutdown->Release();
        }
        root->Release();
        root = nullptr;
    }
    if (library != nullptr) {
        dlclose(library);
        library = nullptr;
    }
}

}  // namespace oxa
