/*
 * Turns the engine's narrow text into UTF-16, lets the host service expand it, and brings the
 * answer back to narrow text held in the proxy. GetEnvironmentVar drives the three steps, and a
 * failing step writes one trace record and returns null. Since exceptions are caught there too,
 * callers have one failure value to check.
 */
#include "EnvironmentProxy.h"

#include <cstring>

#include "oxa/rtl/conversion.h"

namespace vex_engine {

namespace {

constexpr size_t kRecordSize = 512;
constexpr int32_t kErrorLevel = 300;

// The service is the host's object, of a type this module does not know.
__attribute__((no_sanitize("vptr"))) oxa::result_t Expand(IHostEnvironment* service, const char16_t* text,
                                                          oxa::u16string_t* answer) {
    return service->ExpandEnvironmentVars(text, answer);
}

}  // namespace

TraceRecord* TraceRecord::Open(TraceRecord* record, oxa::ITracer* tracer, int32_t level) {
    if (tracer == nullptr)
        return nullptr;
    record->buffer_ = nullptr;
    // The tracer lends the buffer, and tracer_ is set after this check, so Commit must follow a
    // successful Open.
    if (tracer->OpenRecord(level, &record->buffer_, kRecordSize) != 0 || record->buffer_ == nullptr)
        return nullptr;
    record->tracer_ = tracer;
    return record;
}

void TraceRecord::Commit(const char* text) {
    // Keeps one byte of the 512 for the terminator: a text of 600 characters is cut to 511, and
    // the zero lands at index 511.
    const size_t n = strnlen(text, kRecordSize - 1);
    memcpy(buffer_, text, n);
    buffer_[n] = 0;
    tracer_->CommitRecord(buffer_, n);
}

oxa::result_t ConvertU16ToNarrow(const oxa::u16string_t& source, oxa::string_t& target, size_t position) {
    return oxa::Utf16ToLocaleConverter::Convert(source.data(), source.data() + source.size(), target,
                                                position);
}

// Holds a counted reference on the service, given back in the destructor. A null service is
// accepted, and then GetEnvironmentVar returns null.
EnvironmentProxy::EnvironmentProxy(IHostEnvironment* service, oxa::ITracer* tracer)
    : service_(service), tracer_(tracer) {
    if (service_ != nullptr)
        service_->AddRef();
}

EnvironmentProxy::~EnvironmentProxy() {
    if (service_ != nullptr)
        service_->Release();
}

void EnvironmentProxy::Trace(const char* text) {
    TraceRecord record;
    if (TraceRecord::Open(&record, tracer_, kErrorLevel) != nullptr)
        record.Commit(text);
}

const char* EnvironmentProxy::GetEnvironmentVar(const char* text) {
    static const char kConversion[] = "GetEnvironmentVar error during string conversion";
    if (text == nullptr || service_ == nullptr)
        return nullptr;
    try {
        oxa::u16string_t wide;
        if (oxa::MultibyteToUtf16Converter::AppendTo(text, text + strlen(text), wide, 0) != 0) {
            Trace(kConversion);
            return nullptr;
        }
        oxa::u16string_t answer;
        // Negative results are failures here; zero and positive ones let the answer through,
        // unlike the two conversions, where any nonzero value fails.
        if (Expand(service_, wide.c_str(), &answer) < 0) {
            Trace("GetEnvironmentVar error during ExpandEnvironmentVars");
            return nullptr;
        }
        // The previous result stays when the new one cannot be stored.
        oxa::string_t converted;
        if (ConvertU16ToNarrow(answer, converted, 0) != 0) {
            Trace(kConversion);
            return nullptr;
        }
        // Text that fits the present capacity is copied into the existing buffer, so no allocation
        // can fail at this point; longer text is moved in.
        if (converted.size() <= result_.capacity()) {
            result_.assign(converted.data(), converted.size());
        } else {
            result_ = std::move(converted);
        }
        return result_.c_str();
    } catch (...) {
        Trace(kConversion);
        return nullptr;
    }
}

}  // namespace vex_engine
