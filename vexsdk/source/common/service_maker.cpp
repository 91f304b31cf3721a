/*
 * Loads a framework module, makes objects through its factory entry and enters them or their
 * factories in the host's registries. A maker holds at most one library and the entry found in it,
 * while the creating and registering methods take the entry as an argument, so one maker can
 * publish what another one's module made. Objects are created through the creation locator,
 * whereas factory registration goes through the main one. Objects have to be released before the
 * maker closes the library their code lies in.
 */
#include "common/service_maker.h"

#include <dlfcn.h>

#include <cstdio>
#include <vector>

#include "oxa/rtl/conversion.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/factory_registry.h"

namespace vexsdk {
namespace {

// Class ids in descriptions: lower-case hexadecimal without prefix or leading zeros.
std::string Hex(oxa::clsid_t clsid) {
    // Room for the eight hexadecimal digits of a 32-bit id and the terminator.
    char text[9];
    std::snprintf(text, sizeof text, "%x", clsid);
    return text;
}

template <typename T>
oxa::RefPtr<T> GetOrThrow(oxa::IServiceLocator* locator, int line) {
    oxa::RefPtr<T> service;
    const oxa::result_t rc = oxa::GetService(locator, service);
    if (oxa::Failed(rc) || !service) throw oxa::GetInterfaceException(T::iid, __FILE__, line, rc);
    return service;
}

oxa::u16string_t ToUtf16(const std::string& text) {
    oxa::u16string_t out;
    const oxa::result_t rc = oxa::Utf8ToUtf16Converter::AppendTo(text.data(), text.data() + text.size(), out);
    if (oxa::Failed(rc)) throw oxa::CheckResultFailedException(__FILE__, __LINE__, rc);
    return out;
}

}  // namespace

ServiceMaker::LibraryCell::~LibraryCell() {
    if (handle) ::dlclose(handle);
}

std::string ServiceMaker::ModuleFileName(const std::string& name) {
    const size_t slash = name.rfind('/');
    if (slash == std::string::npos) return "lib" + name + ".so";
    return name.substr(0, slash + 1) + "lib" + name.substr(slash + 1) + ".so";
}

ServiceMaker::ServiceMaker(oxa::IServiceLocator* locator, oxa::IServiceLocator* creation)
    : locator_(locator), creation_(creation ? creation : locator) {
    registry_ = GetOrThrow<oxa::IServiceRegistry>(locator_.get(), __LINE__);
}

// The delegated constructor has finished by then, so if LoadModule throws, the destructor still
// runs and closes a library that was opened.
ServiceMaker::ServiceMaker(oxa::IServiceLocator* locator, const std::string& module) : ServiceMaker(locator) {
    LoadModule(module);
}

// library_ stays empty here, so the destructor does not close the caller's handle.
ServiceMaker::ServiceMaker(oxa::IServiceLocator* locator, void* library) : ServiceMaker(locator) {
    entry_ = reinterpret_cast<ModuleEntry>(::dlsym(library, "oxaGetObjectFactory"));
    if (!entry_) throw oxa::CheckResultFailedException(__FILE__, __LINE__, oxa::result::UnspecifiedPlatformError);
}

ServiceMaker::~ServiceMaker() = default;

// Lets the host's objects go while the module's code stays mapped. Methods that use the registry
// or a locator must not be called afterwards.
void ServiceMaker::ReleaseServices() {
    registry_.Reset();
    creation_.Reset();
    locator_.Reset();
}

void ServiceMaker::LoadModule(const std::string& name, oxa::IServiceLocator* creation) {
    // Without an argument this falls back to the main locator, not to a creation locator set
    // earlier.
    creation_.Reset(creation ? creation : locator_.get());
    const oxa::u16string_t file16 = ToUtf16(ModuleFileName(name));
    // Cleared before the library closes: the old address would point into unmapped code, and a
    // failed load must not leave an entry behind.
    entry_ = nullptr;
    // At most one module: the old one is closed before anything is opened.
    library_.reset();
    library_ = std::make_unique<LibraryCell>();
    std::string file;
    for (const char16_t* p = file16.data(); p != file16.data() + file16.size(); ++p) {
        // A high surrogate has to be followed by a low one: 0xD83D 0xDE00 passes and the loop
        // skips the second unit, while 0xD83D at the end or 0xDE00 alone is rejected with
        // InvalidArgument before dlopen.
        if (*p >= 0xD800 && *p <= 0xDFFF) {
            const bool paired = *p <= 0xDBFF && p + 1 != file16.data() + file16.size() && p[1] >= 0xDC00 && p[1] <= 0xDFFF;
            if (!paired) throw oxa::CheckResultFailedException(__FILE__, __LINE__, oxa::result::InvalidArgument);
            ++p;
        }
    }
    oxa::Utf16ToUtf8Converter::Convert(file16.data(), file16.data() + file16.size(), file);
    // RTLD_NOW resolves all functions at once, so an unresolved one shows up here and not at a
    // later call.
    library_->handle = ::dlopen(file.c_str(), RTLD_NOW);
    if (!library_->handle) {
        throw oxa::CheckResultFailedException(__FILE__, __LINE__, oxa::result::UnspecifiedPlatformError)
            << "Can not load " << file16 << " module (you may need to add its directory to LD_LIBRARY_PATH)";
    }
    entry_ = reinterpret_cast<ModuleEntry>(::dlsym(library_->handle, "oxaGetObjectFactory"));
    if (!entry_) throw oxa::CheckResultFailedException(__FILE__, __LINE__, oxa::result::UnspecifiedPlatformError);
}

void ServiceMaker::Create(ModuleEntry entry, oxa::clsid_t clsid, oxa::iid_t id, void** out) {
    oxa::RefPtr<oxa::IObjectFactory> factory;
    oxa::result_t rc = static_cast<oxa::result_t>(entry(creation_.get(), clsid, factory.Out()));
    if (oxa::Succeeded(rc)) {
        // A success code without a factory is turned into Unexpected, so the caller does not go on
        // with an object that was never made.
        rc = factory ? factory->CreateInstance(creation_.get(), id, out) : oxa::result::Unexpected;
    }
    if (oxa::Failed(rc)) {
        throw oxa::CheckResultFailedException(__FILE__, __LINE__, rc)
            << "ServiceMaker::Create: CreateInstanceDirect failed, clsid = " << Hex(clsid).c_str();
    }
}

oxa::result_t ServiceMaker::Register(const oxa::InterfaceIdList& ids, oxa::clsid_t clsid, oxa::IObject* object) {
    const oxa::result_t rc = registry_->RegisterService(clsid, &ids, object);
    if (oxa::Failed(rc)) {
        throw oxa::CheckResultFailedException(__FILE__, __LINE__, rc)
            << "ServiceMaker::Register: RegisterService failed, clsid = " << Hex(clsid).c_str();
    }
    return rc;
}

oxa::RefPtr<oxa::IObject> ServiceMaker::CreateAndRegister(ModuleEntry entry, oxa::clsid_t clsid,
                                                          std::initializer_list<oxa::iid_t> ids,
                                                          oxa::iid_t create_id) {
    // If registration throws, this local reference lets the new object go, so the caller has
    // nothing to release.
    oxa::RefPtr<oxa::IObject> object;
    Create(entry, clsid, create_id, object.OutVoid());
    Register(oxa::InterfaceIdList{ids.begin(), ids.end()}, clsid, object.get());
    return object;
}

oxa::result_t ServiceMaker::Unregister(oxa::clsid_t clsid) {
    const oxa::result_t rc = registry_->UnregisterService(clsid);
    if (oxa::Failed(rc)) throw oxa::CheckResultFailedException(__FILE__, __LINE__, rc);
    return rc;
}

void ServiceMaker::RegisterFactory(ModuleEntry entry, oxa::clsid_t clsid) {
    oxa::RefPtr<oxa::IObjectFactory> factory;
    oxa::result_t rc = static_cast<oxa::result_t>(entry(locator_.get(), clsid, factory.Out()));
    if (oxa::Failed(rc) || !factory) {
        throw oxa::CheckResultFailedException(__FILE__, __LINE__, oxa::Failed(rc) ? rc : oxa::result::Unexpected)
            << "ServiceMaker::RegisterFactory Can't get object factory, clsid = " << Hex(clsid).c_str();
    }
    const auto factories = GetOrThrow<oxa::IObjectFactoryRegistry>(locator_.get(), __LINE__);
    rc = factories->RegisterFactory(clsid, factory.get());
    if (oxa::Failed(rc)) {
        throw oxa::CheckResultFailedException(__FILE__, __LINE__, rc)
            << "ServiceMaker::RegisterFactory Register failed, clsid = " << Hex(clsid).c_str();
    }
}

void ServiceMaker::UnregisterFactory(ModuleEntry entry, oxa::clsid_t clsid) {
    oxa::RefPtr<oxa::IObjectFactory> factory;
    const auto rc = static_cast<oxa::result_t>(entry(locator_.get(), clsid, factory.Out()));
    // Compared with NoError and not tested with Failed, so another success code also skips the
    // registry. Only the answer that the class is known matters; the factory itself goes unused.
    if (rc != oxa::result::NoError) return;
    (void)GetOrThrow<oxa::IObjectFactoryRegistry>(locator_.get(), __LINE__)->UnregisterFactory(clsid);
}

}  // namespace vexsdk
