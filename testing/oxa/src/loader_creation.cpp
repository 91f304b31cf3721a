/*
 * Asks a module's factory function for a factory, creates one object from it, attaches the object
 * to a parent and, when asked, hands it a globals pointer. A negative code at one of these first
 * three steps stops the sequence, returns null and leaves that code in result.
 */
#include "testing/oxa/loader_creation.h"

namespace vextest::oxa {

namespace {
constexpr ::oxa::iid_t kGlobalsInitializer = 0x69b2e844;
}  // namespace

::oxa::RefPtr<::oxa::IObject> CreateAsLoader(::oxa::GetObjectFactoryFunction get_factory,
                                             SetParentFunction set_parent, ::oxa::IServiceLocator* locator,
                                             ::oxa::clsid_t clsid, ::oxa::IObject* parent,
                                             const void* globals, uint32_t* result) {
    uint32_t ignored = 0;
    // Callers may pass null for result; the codes then land in a local, so the steps below need no
    // null checks.
    uint32_t& rc = result != nullptr ? *result : ignored;
    ::oxa::RefPtr<::oxa::IObjectFactory> factory;
    rc = get_factory(locator, clsid, factory.Out());
    // Codes are unsigned here, so failure is the top bit: 0x80000001 becomes negative after the
    // cast.
    if (static_cast<int32_t>(rc) < 0 || !factory)
        return nullptr;
    ::oxa::RefPtr<::oxa::IObject> object;
    rc = static_cast<uint32_t>(factory->CreateInstance(locator, 0, object.OutVoid()));
    if (static_cast<int32_t>(rc) < 0 || !object)
        return nullptr;
    rc = set_parent(object.get(), parent);
    if (static_cast<int32_t>(rc) < 0)
        return nullptr;
    ::oxa::IObject* initializer = nullptr;
    // An object without this interface is not an error; the globals are just not delivered.
    if (globals != nullptr &&
        object->QueryInterface(kGlobalsInitializer, reinterpret_cast<void**>(&initializer)) >= 0) {
        // The globals field follows the initialiser's interface pointer.
        *reinterpret_cast<const void**>(reinterpret_cast<char*>(initializer) + sizeof(void*)) = globals;
        initializer->Release();
    }
    // Positive success codes from set_parent are flattened to 0.
    rc = 0;
    return object;
}

}  // namespace vextest::oxa
