/*
 * Creates the factory through which callers open TLS server and client sessions. The factory holds
 * the crypto and SSL libraries for as long as it lives, and its methods turn exceptions into
 * traced result codes, so none crosses the interface. Creation has two layers: the plain one
 * allocates the object through the locator's allocator, and the initialised one adds OpenSSL's
 * global initialisation. That order matters, because the factory's holders have to open the
 * libraries first.
 */
#include "secure_logic_factory.h"

#include "netweave/secure_transport.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/factory.h"
#include "oxa/rtl/service_strategy.h"
#include "oxa/rtl/trace.h"
#include "secure_session.h"
#include "ssl_loader/library_holders.h"
#include "ssl_loader/openssl_api.h"

namespace netweave {

namespace {

constexpr char kFile[] = "netweave/source/secure_transport/secure_logic_factory";

class SecureLogicFactoryImpl : public oxa::ObjectRootEx<oxa::FullServiceStrategy>, public ISecureLogicFactory {
public:
    using Interfaces = oxa::Interfaces<ISecureLogicFactory>;

    explicit SecureLogicFactoryImpl(oxa::IServiceLocator* locator) : ObjectRootEx(locator) {}

    // The null checks sit inside the try block, so bad arguments also come back as a traced code.
    // The output pointer is written only once the session's constructor has finished.
    oxa::result_t CreateServerSession(const SecureParamsRef& params, ISecureServerSession** server) override {
        try {
            if (!params.params || !server) throw oxa::CheckFailedException(kFile, __LINE__);
            *server = NewServerSession(GetServiceLocator(), params);
            return oxa::result::NoError;
        } catch (...) {
            return oxa::TraceCurrentException(GetTracer(), oxa::trace_level::Error);
        }
    }

    oxa::result_t CreateClientSession(const SecureParamsRef& params, ISecureSession** session) override {
        try {
            if (!params.params || !session) throw oxa::CheckFailedException(kFile, __LINE__);
            *session = NewClientSession(GetServiceLocator(), params);
            return oxa::result::NoError;
        } catch (...) {
            return oxa::TraceCurrentException(GetTracer(), oxa::trace_level::Error);
        }
    }

private:
    // Members are destroyed in reverse order, so the SSL library is let go before the crypto
    // library it depends on.
    CryptoLibraryHolder crypto_;
    SslLibraryHolder ssl_;
};

// Does nothing when the locator has no tracer. The cast shows a negative code as its 32-bit
// pattern, so -1 prints as ffffffff.
void TraceFailedConstruction(oxa::IServiceLocator* locator, oxa::result_t code) {
    oxa::RefPtr<oxa::ITracer> tracer;
    if (oxa::GetService(locator, tracer) < 0 || !tracer) return;
    oxa::TraceRecord record(tracer.get(), oxa::trace_level::Error);
    oxa::TextFormatStream stream(record);
    stream << "Failed to construct object; result = ";
    stream.setf(oxa::TextFormatStream::hex, oxa::TextFormatStream::basefield);
    stream << static_cast<uint32_t>(code);
}

}  // namespace

oxa::result_t CreateSecureLogicFactory(oxa::IServiceLocator* locator, oxa::IObject** out) {
    oxa::RefPtr<oxa::IAllocator> allocator;
    const oxa::result_t rc = oxa::GetService(locator, allocator);
    if (rc < 0) return rc;
    // A locator may report success and still give no allocator; that is answered as Unexpected.
    if (!allocator) return oxa::result::Unexpected;
    try {
        ISecureLogicFactory* factory = oxa::NewLocatorObject<SecureLogicFactoryImpl>(allocator.get(), locator);
        *out = factory;
        return oxa::result::NoError;
    } catch (...) {
        return oxa::TraceCurrentExceptionVia(locator, oxa::kConstructionFailedPrefix);
    }
}

oxa::result_t CreateInitializedSecureLogicFactory(oxa::IServiceLocator* locator, oxa::IObject** out) {
    oxa::IObject* factory = nullptr;
    const oxa::result_t rc = CreateSecureLogicFactory(locator, &factory);
    if (oxa::Failed(rc)) return rc;
    if (SSL_library_init() != 1) {
        TraceFailedConstruction(locator, oxa::result::NotReady);
        // The local pointer holds the only reference, so it must be released here. The caller's
        // output is left untouched on this path.
        factory->Release();
        return oxa::result::NotReady;
    }
    *out = factory;
    return oxa::result::NoError;
}

}  // namespace netweave
