/*
 * Turns a class id into a factory object, and that factory into instances. GetObjectFactory asks
 * the group functions in turn; a group that knows the id usually has MakeClassFactory wrap the
 * matching creation function in a ClassFactoryImpl. Creation itself runs later, when the caller
 * invokes CreateInstance on the factory. NotImplemented doubles as the "not my class" signal
 * between groups, so a group must not return it for a class it does serve.
 */
#include "class_table.h"

#include <atomic>
#include <new>

#include "dns/resolver_factories.h"
#include "netweave/module_classes.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/factory.h"
#include "oxa/rtl/object_impl.h"
#include "secure_transport/secure_logic_factory.h"

namespace netweave {

namespace {

// Atomic because a test may set it while other threads are looking up classes.
std::atomic<bool> g_fail_class_factory{false};

// Made anew by every lookup; knows its class by its creation function.
class ClassFactoryImpl : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public oxa::IObjectFactory {
public:
    using Interfaces = oxa::Interfaces<oxa::IObjectFactory>;

    explicit ClassFactoryImpl(CreateFunction create) : create_(create) {}

    // Creation yields an object with one reference. A successful query adds the caller's reference
    // and Release drops the first, so the count goes 1, 2, 1. If the object lacks the requested
    // interface the count goes from 1 to 0, and the object is destroyed instead of leaking.
    oxa::result_t CreateInstance(oxa::IServiceLocator* locator, oxa::iid_t id, void** out) override {
        oxa::IObject* object = nullptr;
        const oxa::result_t rc = create_(locator, &object);
        if (oxa::Failed(rc)) return rc;
        const oxa::result_t query = object->QueryInterface(id, out);
        object->Release();
        return query;
    }

private:
    CreateFunction create_;
};

// TODO(W3-22): the HTTP client factories; until they exist creation answers NotImplemented.
oxa::result_t CreateHttpClientFactory(oxa::IServiceLocator*, oxa::IObject** out) {
    *out = nullptr;
    // This answer comes from creation, not lookup: the class id is recognised and its factory is
    // handed out, and only CreateInstance reports NotImplemented.
    return oxa::result::NotImplemented;
}
oxa::result_t CreateHttpClientFactoryWithSettings(oxa::IServiceLocator*, oxa::IObject** out) {
    *out = nullptr;
    return oxa::result::NotImplemented;
}

oxa::result_t NotServed(oxa::IObjectFactory** out) {
    *out = nullptr;
    return oxa::result::NotImplemented;
}

}  // namespace

// Same reference pattern as CreateInstance: the query gives the caller its reference and Release
// drops the one from construction. No exception leaves the construction step; it is traced and
// turned into a result code.
oxa::result_t MakeClassFactory(oxa::IServiceLocator* locator, CreateFunction create, oxa::IObjectFactory** out) {
    oxa::Object<ClassFactoryImpl>* factory = nullptr;
    try {
        // Thrown inside the try block so that the simulated failure takes the same tracing path as
        // a real failed allocation.
        if (g_fail_class_factory.load()) throw std::bad_alloc();
        factory = new oxa::Object<ClassFactoryImpl>(create);
    } catch (...) {
        return oxa::TraceCurrentExceptionVia(locator, oxa::kConstructionFailedPrefix);
    }
    const oxa::result_t query = factory->QueryInterface(oxa::IObjectFactory::iid, reinterpret_cast<void**>(out));
    factory->Release();
    return query;
}

void FailClassFactoryAllocationForTesting(bool fail) { g_fail_class_factory.store(fail); }

// TODO(W3-25): the URL normaliser.
oxa::result_t GetUrlNormalizerClassFactory(oxa::IServiceLocator*, oxa::clsid_t, oxa::IObjectFactory** out) {
    return NotServed(out);
}

oxa::result_t GetSystemResolverClassFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                            oxa::IObjectFactory** out) {
    // The id is compared again inside the group because one group serves two classes with
    // different creation functions.
    if (clsid == classes::SystemHostAddressResolver)
        return MakeClassFactory(locator, dns::CreateSystemHostAddressResolver, out);
    if (clsid == classes::SystemHostNameResolver)
        return MakeClassFactory(locator, dns::CreateSystemHostNameResolver, out);
    return NotServed(out);
}

oxa::result_t GetHttpClientClassFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                        oxa::IObjectFactory** out) {
    if (clsid == classes::HttpClientFactoryWithSettings)
        return MakeClassFactory(locator, CreateHttpClientFactoryWithSettings, out);
    if (clsid == classes::HttpClientFactory) return MakeClassFactory(locator, CreateHttpClientFactory, out);
    return NotServed(out);
}

oxa::result_t GetResolverServiceClassFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                             oxa::IObjectFactory** out) {
    if (clsid == classes::DnsCache) return MakeClassFactory(locator, dns::CreateDnsCache, out);
    // This class gets its factory from the runtime's template rather than MakeClassFactory, so
    // g_fail_class_factory has no effect on it.
    if (clsid == classes::ResolverServiceFactory)
        return oxa::HandOutAutoFactory<dns::CachingResolverFactory>(locator, out);
    return NotServed(out);
}

oxa::result_t GetSecureLogicClassFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                         oxa::IObjectFactory** out) {
    if (clsid == classes::SecureLogicFactory) return MakeClassFactory(locator, CreateInitializedSecureLogicFactory, out);
    return NotServed(out);
}

// TODO(W3-26): the proxy detector and the proxy settings provider, then the two stubs below.
oxa::result_t GetProxyClassFactory(oxa::IServiceLocator*, oxa::clsid_t, oxa::IObjectFactory** out) {
    return NotServed(out);
}
oxa::result_t GetUserImpersonatorClassFactory(oxa::IServiceLocator*, oxa::clsid_t, oxa::IObjectFactory** out) {
    return NotServed(out);
}
oxa::result_t GetTokenProviderClassFactory(oxa::IServiceLocator*, oxa::clsid_t, oxa::IObjectFactory** out) {
    return NotServed(out);
}

oxa::result_t GetObjectFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid, oxa::IObjectFactory** out) {
    static constexpr GroupFunction kGroups[] = {
        GetUrlNormalizerClassFactory,   GetSystemResolverClassFactory, GetHttpClientClassFactory,
        GetResolverServiceClassFactory, GetSecureLogicClassFactory,    GetProxyClassFactory,
        GetUserImpersonatorClassFactory, GetTokenProviderClassFactory,
    };
    // A DnsCache request, for example, gets NotImplemented from the first three groups and its
    // factory from the fourth; the remaining four are not asked.
    for (GroupFunction group : kGroups) {
        const oxa::result_t rc = group(locator, clsid, out);
        // Failures other than NotImplemented also stop the search, so running out of memory while
        // making a factory reaches the caller as that error and not as an unknown class.
        if (rc != oxa::result::NotImplemented) return rc;
    }
    *out = nullptr;
    return oxa::result::NotImplemented;
}

}  // namespace netweave
