#pragma once

// The SDK's one way of loading a framework module by its short name and of publishing objects
// and factories in the host's registries. The owner withdraws what it published before the maker
// goes; the maker withdraws nothing itself. Used by one thread at a time.

#include <initializer_list>
#include <memory>
#include <string>

#include "oxa/rtl/factory.h"
#include "oxa/rtl/object.h"
#include "oxa/rtl/service_registry.h"

namespace vexsdk {

class ServiceMaker : oxa::NonCopyable {
public:
    using ModuleEntry = oxa::GetObjectFactoryFunction;

    // "lib" + the last component + ".so", after the name's directory part: bundleio gives
    // libbundleio.so, /opt/mods/bundleio /opt/mods/libbundleio.so.
    static std::string ModuleFileName(const std::string& name);

    // Without a module; `creation` (none: `locator`) is handed to module entries and factories.
    explicit ServiceMaker(oxa::IServiceLocator* locator, oxa::IServiceLocator* creation = nullptr);
    // Loads the module at once (LoadModule).
    ServiceMaker(oxa::IServiceLocator* locator, const std::string& module);
    // Takes the entry of a library the caller opened and keeps open.
    ServiceMaker(oxa::IServiceLocator* locator, void* library);
    // Closes the library first, then releases the registry, the creation locator and the locator.
    ~ServiceMaker();

    // Opens the module with RTLD_NOW by the system's search (a name with a directory: from there
    // only), closing the library held so far first. Throws oxa::CheckResultFailedException
    // 0x80010100 with "Can not load <file> module (you may need to add its directory to
    // LD_LIBRARY_PATH)", or 0x80010100 without description when the entry is missing (the library
    // then stays loaded until the maker goes).
    void LoadModule(const std::string& name, oxa::IServiceLocator* creation = nullptr);
    // Releases the registry, the creation locator and the locator; the library stays loaded.
    void ReleaseServices();

    ModuleEntry entry() const { return entry_; }

    // An object of the class for interface `id` through the entry and the creation locator.
    void Create(ModuleEntry entry, oxa::clsid_t clsid, oxa::iid_t id, void** out);
    template <typename T>
    oxa::RefPtr<T> Create(ModuleEntry entry, oxa::clsid_t clsid) {
        oxa::RefPtr<T> object;
        Create(entry, clsid, T::iid, object.OutVoid());
        return object;
    }

    // The registry's code on success.
    oxa::result_t Register(const oxa::InterfaceIdList& ids, oxa::clsid_t clsid, oxa::IObject* object);
    // Created with `create_id` (0: the plain object), then published under `ids`.
    oxa::RefPtr<oxa::IObject> CreateAndRegister(ModuleEntry entry, oxa::clsid_t clsid,
                                                std::initializer_list<oxa::iid_t> ids, oxa::iid_t create_id = 0);
    oxa::result_t Unregister(oxa::clsid_t clsid);
    void RegisterFactory(ModuleEntry entry, oxa::clsid_t clsid);
    // Quiet when the entry does not know the class: no registry call.
    void UnregisterFactory(ModuleEntry entry, oxa::clsid_t clsid);

private:
    struct LibraryCell {
        void* handle = nullptr;
        ~LibraryCell();
    };

    oxa::RefPtr<oxa::IServiceLocator> locator_;
    oxa::RefPtr<oxa::IServiceLocator> creation_;
    oxa::RefPtr<oxa::IServiceRegistry> registry_;
    // Declared after the references, so the library is closed before they are released.
    std::unique_ptr<LibraryCell> library_;
    ModuleEntry entry_ = nullptr;
};

}  // namespace vexsdk
