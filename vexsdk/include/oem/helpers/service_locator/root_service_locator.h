#pragma once

// The root service locator of an SDK engine: the framework services library, loaded by its bare
// name (so the system's library search applies), and the locator its class 0x27c14243 gives.
// Every framework service of the engine is reached through it.

#include "oxa/rtl/object.h"
#include "oxa/system/module_holder.h"

namespace oem::helpers {

inline constexpr char kServicesLibraryName[] = "libqv_service.so";
inline constexpr oxa::clsid_t kRootServiceLocatorClassId = 0x27c14243;

class RootServiceLocator : oxa::NonCopyable {
public:
    // Throws oxa::CheckResultFailedException: 0x80010100 with "Can not load oxa services library:
    // '<file>'" when the library does not open, or "... can not find symbol: 'oxaGetObjectFactory'";
    // the entry's or the factory's code without description. `library` is a seam for tests.
    explicit RootServiceLocator(oxa::IServiceLocator* parent = nullptr, const char* library = kServicesLibraryName);
    // Shuts the services down, releases the locator and closes the library. A locator without
    // the shutdown interface is released without it: nothing leaves the destructor.
    ~RootServiceLocator() = default;

    oxa::IServiceLocator* get() const { return static_cast<oxa::IServiceLocator*>(holder_.root); }
    void* library() const { return holder_.library; }

private:
    oxa::ModuleHolder holder_;
};

}  // namespace oem::helpers
