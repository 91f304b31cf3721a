/*
 * Puts a fixed prefix before each trace record without copying the caller's text. OpenRecord asks
 * the inner tracer for extra room and returns a pointer just past it; CommitRecord steps back,
 * fills that room and commits the whole.
 */
#include "internal/helpers/tracer/tracer_socks.h"

#include <cstring>

#include "internal/helpers/exception/logic_error.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/factory.h"

namespace cf {

TracerSocks::TracerSocks(oxa::IServiceLocator* locator)
    : ObjectRootEx(locator), prefix_(ObjectRootEx::GetAllocator()) {}

oxa::RefPtr<oxa::ITracer> TracerSocks::Create(oxa::IServiceLocator* locator, const char* text, char separator) {
    if (!text || !*text) {
        helpers::ThrowLogicError("What do you need these socks for without prefix?", oxa::result::InvalidArgument,
                                 "Create", __FILE__, __LINE__);
    }
    oxa::RefPtr<TracerSocks> socks;
    try {
        socks = oxa::RefPtr<TracerSocks>::Adopt(new oxa::Object<TracerSocks, oxa::SimpleObjectFactory>(locator));
    } catch (...) {
        const oxa::result_t code = oxa::TraceCurrentExceptionVia(locator, oxa::kConstructionFailedPrefix);
        throw oxa::SystemException(__FILE__, __LINE__, code, oxa::u16string_t(u"TracerSocks:: Create() failed to create an object"));
    }
    // The inner tracer and prefix are set after construction, so the object is returned only once
    // both are ready.
    const oxa::result_t rc = oxa::GetService(locator, socks->inner_);
    if (rc < 0 || !socks->inner_) throw oxa::GetInterfaceException(oxa::ITracer::iid, __FILE__, __LINE__, rc);
    socks->prefix_.append(text);
    socks->prefix_.push_back(separator);
    return oxa::RefPtr<oxa::ITracer>(socks.get());
}

oxa::result_t TracerSocks::OpenRecord(int32_t level, char** record, size_t size) {
    const size_t n = prefix_.size();
    // On entry *record must be null for a new record or a pointer obtained here earlier; anything
    // else would be shifted back wrongly.
    char* inner = *record ? *record - n : nullptr;  // growing: the inner record starts before ours
    const oxa::result_t rc = inner_->OpenRecord(level, &inner, size + n);
    // On failure the caller's pointer is unchanged.
    if (rc >= 0 && inner) *record = inner + n;
    return rc;
}

void TracerSocks::CommitRecord(char* record, size_t length) {
    if (record) {
        record -= prefix_.size();
        std::memcpy(record, prefix_.data(), prefix_.size());
        length += prefix_.size();
    }
    // A null record has no room for a prefix and passes through with its length as given.
    inner_->CommitRecord(record, length);
}

}  // namespace cf
