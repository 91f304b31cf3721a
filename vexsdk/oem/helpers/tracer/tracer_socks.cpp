/*
 * Puts a fixed prefix in front of each trace record without copying the caller's text. OpenRecord
 * asks the inner tracer for a buffer larger by the prefix and hands out a pointer just past that
 * gap; CommitRecord steps back over the gap, fills it and passes the whole record on. Both rely on
 * the same prefix length, so the prefix is bound once, before the object is handed out, and stays
 * unchanged.
 */
#include "oem/helpers/tracer/tracer_socks.h"

#include <cstring>
#include <string>

#include "oem/helpers/logic_error.h"
#include "oxa/rtl/object_impl.h"
#include "socks_services.h"

namespace oem::helpers {
namespace {

class TracerSocksImpl : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                        public detail::SocksServices,
                        public oxa::ITracer {
public:
    using Interfaces = oxa::Interfaces<oxa::ITracer>;

    explicit TracerSocksImpl(oxa::IServiceLocator* locator) : SocksServices(locator) {}

    void Bind(std::string prefix) {
        Take(inner_);
        prefix_ = std::move(prefix);
    }

    // The caller writes after room kept for the prefix; an enlargement moves the pointer back to
    // the inner tracer's own buffer first, and forward again whatever the answer.
    oxa::result_t OpenRecord(int32_t level, char** buffer, size_t size) override {
        // With a 4-character prefix and a size of 100 the inner tracer is asked for 104, and the
        // caller sees its buffer from offset 4.
        if (!buffer) return oxa::result::InvalidArgument;
        const size_t n = prefix_.size();
        const bool enlarging = *buffer != nullptr;
        if (enlarging) *buffer -= n;
        const oxa::result_t rc = inner_->OpenRecord(level, buffer, size + n);
        // A first open that fails leaves the pointer as the inner tracer set it, since there is no
        // earlier buffer to step back into.
        if (*buffer && (enlarging || oxa::Succeeded(rc))) *buffer += n;
        return rc;
    }

    void CommitRecord(char* buffer, size_t length) override {
        if (buffer) {
            buffer -= prefix_.size();
            std::memcpy(buffer, prefix_.data(), prefix_.size());
            length += prefix_.size();
        }
        inner_->CommitRecord(buffer, length);
    }

private:
    oxa::RefPtr<oxa::ITracer> inner_;
    std::string prefix_;
};

}  // namespace

oxa::RefPtr<oxa::ITracer> TracerSocks::Create(oxa::IServiceLocator* locator, const char* prefix, char separator) {
    if (!prefix || !*prefix) {
        OEM_HELPERS_THROW_LOGIC_ERROR(0x80000046u, std::string("What do you need these socks for without prefix?"));
    }
    using Shell = oxa::Object<TracerSocksImpl>;
    auto object = oxa::RefPtr<Shell>::Adopt(
        detail::NewSocks<Shell>(locator, "TracerSocks:: Create() failed to create an object"));
    // The separator becomes part of the prefix: "net" with ':' gives "net:", so each record
    // reserves 4 characters.
    object->Bind(std::string(prefix) + separator);
    return oxa::RefPtr<oxa::ITracer>(object.get());
}

}  // namespace oem::helpers
