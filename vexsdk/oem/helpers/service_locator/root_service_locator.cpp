/*
 * Loads a shared library and creates the root service locator from the object factory it exports.
 * The constructor goes from dlopen to the exported entry function, the factory and the instance; a
 * failure at any step throws, so a constructed object holds both library and locator.
 */
#include "oem/helpers/service_locator/root_service_locator.h"

#include <dlfcn.h>

#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/factory.h"

namespace oem::helpers {

RootServiceLocator::RootServiceLocator(oxa::IServiceLocator* parent, const char* library) {
    // The dlerror text is not passed on: the file name says what the caller can act on.
    holder_.library = ::dlopen(library, RTLD_NOW);
    // RTLD_NOW resolves undefined functions during loading, so an unresolved one fails here and
    // not at its first call.
    if (!holder_.library) {
        throw oxa::CheckResultFailedException(__FILE__, __LINE__, oxa::result::UnspecifiedPlatformError)
            << "Can not load oxa services library: '" << library << "'";
    }
    const auto entry =
        reinterpret_cast<oxa::GetObjectFactoryFunction>(::dlsym(holder_.library, "oxaGetObjectFactory"));
    if (!entry) {
        throw oxa::CheckResultFailedException(__FILE__, __LINE__, oxa::result::UnspecifiedPlatformError)
            << "Can not load oxa services library: can not find symbol: '" << "oxaGetObjectFactory" << "'";
    }
    oxa::RefPtr<oxa::IObjectFactory> factory;
    const auto found = static_cast<oxa::result_t>(entry(parent, kRootServiceLocatorClassId, factory.Out()));
    if (oxa::Failed(found)) throw oxa::CheckResultFailedException(__FILE__, __LINE__, found);
    // A success code without a factory is still refused, as the next step dereferences it.
    if (!factory) throw oxa::CheckResultFailedException(__FILE__, __LINE__, oxa::result::Unexpected);
    void* locator = nullptr;
    const oxa::result_t created = factory->CreateInstance(parent, oxa::IServiceLocator::iid, &locator);
    if (oxa::Failed(created)) throw oxa::CheckResultFailedException(__FILE__, __LINE__, created);
    holder_.root = static_cast<oxa::IServiceLocator*>(locator);
}

}  // namespace oem::helpers
