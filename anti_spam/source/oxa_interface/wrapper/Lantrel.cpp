/*
 * Starts and stops the real-time library on behalf of the host and translates its answers into
 * wrapper results. Start resets the callback environment, fills it from the host's services,
 * converts the paths into a C configuration, and passes both to the library, which hands back a
 * context. Stop and NeedRestart work on that context, and a null context means there is nothing to
 * stop. The environment points into members of this object, so the object must stay in place while
 * the library uses it.
 */
#include "Lantrel.h"

#include <exception>
#include <string>

#include "EngineBinding.h"
#include "MethodResult.h"
#include "OxaBridges.h"
#include "Utf16Conversion.h"
#include "oxa/rtl/trace.h"

namespace vex_engine {

namespace {

constexpr method_result_t kOtherInstance = 0x20000026;
constexpr int kAlreadyStarted = 38;
constexpr int32_t kErrorLevel = 300;
constexpr int32_t kWarningLevel = 500;
constexpr int32_t kInfoLevel = 700;

// Erases the function type so that a callback fits the untyped field of a HostCallback; the
// library's side has to call it with the right signature.
template <typename F>
void* Fn(F* function) {
    return reinterpret_cast<void*>(function);
}

}  // namespace

// The allocator record is made once here, and the configuration strings are both allocated and
// freed through it.
CVEXLantrel::CVEXLantrel(oxa::IServiceLocator* locator)
    : ObjectRoot(locator), record_(MakeOxaAllocatorRecord(GetAllocator())) {
    SetProcessTracer(GetTracer());
}

// Covers an object destroyed without Stop. Members are destroyed after this body, so the service
// references behind the callbacks are still held while the library stops.
CVEXLantrel::~CVEXLantrel() {
    FreeConfig();
    if (context_ != nullptr) {
        VEXLantrelStop(context_);
        context_ = nullptr;
    }
}

void CVEXLantrel::Trace(int32_t level, const char* first, const char* second) {
    oxa::TraceRecord record(GetTracer(), level);
    if (!record.active())
        return;
    oxa::TextFormatStream stream(record);
    stream << first;
    if (second != nullptr)
        stream << second;
}

void CVEXLantrel::TraceException(const char* what, const char* operation) {
    oxa::TraceRecord record(GetTracer(), kErrorLevel);
    if (record.active()) {
        oxa::TextFormatStream stream(record);
        stream << "Exception (" << what << ")in " << operation;
    }
}

// Each pointer is nulled after its release, so a repeated call does nothing, and NeedRestart can
// recognise a missing base path.
void CVEXLantrel::FreeConfig() {
    for (char** text : {&config_.base_path, &config_.working_dir, &config_.library_dir}) {
        if (*text != nullptr)
            VEXFree(&record_, *text);
        *text = nullptr;
    }
}

// Frees the strings of an earlier start before making new ones. A failure midway leaves the
// strings made so far in config_, where the next BuildConfig or the destructor frees them.
method_result_t CVEXLantrel::BuildConfig(const LantrelStartParams& params) {
    FreeConfig();
    const struct {
        const oxa::u16string_t* text;
        char** target;
    } texts[] = {{&params.base_path, &config_.base_path},
                 {&params.working_dir, &config_.working_dir},
                 {&params.library_dir, &config_.library_dir}};
    for (const auto& t : texts) {
        // An empty library directory stays a null pointer, while an empty base path or working
        // directory is passed on as an empty string.
        if (t.target == &config_.library_dir && t.text->empty())
            continue;
        std::string utf8;
        const oxa::result_t converted = ConvertUtf16ToUtf8(t.text->c_str(), utf8);
        if (converted != 0)
            return static_cast<method_result_t>(converted);
        *t.target = VEXStrdup(&record_, utf8.c_str());
        if (*t.target == nullptr)
            return kNoMemory;
    }
    return kOk;
}

void CVEXLantrel::TakeHostServices(const LantrelHostServices* services) {
    if (services != nullptr && services->dns_resolver != nullptr) {
        dns_resolver_.Reset(services->dns_resolver);
        // The environment stores the address of the pair, and the pair a raw pointer to the
        // service. The pair is therefore a member, and the RefPtr keeps its target alive.
        dns_pair_ = {Fn(OXADnsResolveCallback), dns_resolver_.get()};
        environment_.dns = &dns_pair_;
    }
    host_lookup_.Reset();
    if (oxa::GetService(GetServiceLocator(), host_lookup_) >= 0 && host_lookup_) {
        Trace(kInfoLevel, "Start", ": using hostlookup::IForwardResolver");
        host_pair_ = {Fn(OXAHostResolveCallback), host_lookup_.get()};
        environment_.host_resolve = &host_pair_;
    }
    // The ps provider is preferred and netweave is asked when it is missing. Both fill the same
    // pair, so the library sees at most one proxy callback.
    ps_provider_.Reset();
    netweave_provider_.Reset();
    if (oxa::GetService(GetServiceLocator(), ps_provider_) >= 0 && ps_provider_) {
        Trace(kInfoLevel, "Start", ": using ps::IProxySettingsProvider");
        proxy_pair_ = {Fn(OXAPsProxyResolveCallback), ps_provider_.get()};
        environment_.proxy_resolve = &proxy_pair_;
    } else {
        ps_provider_.Reset();
        if (oxa::GetService(GetServiceLocator(), netweave_provider_) >= 0 && netweave_provider_) {
            Trace(kInfoLevel, "Start", ": using netweave::IProxySettingsProvider");
            proxy_pair_ = {Fn(OXAProxyResolveCallback), netweave_provider_.get()};
            environment_.proxy_resolve = &proxy_pair_;
        } else {
            netweave_provider_.Reset();
        }
    }
}

method_result_t CVEXLantrel::Start(const LantrelStartParams& params, const LantrelHostServices* services) {
    // Clears the pointers of an earlier start, so a service that is absent this time stays null in
    // the environment.
    environment_ = {OxaTraceWrite, nullptr, nullptr, nullptr};
    if (globals != nullptr) {
        environment_.log = globals->log;
        SetProcessTracer(globals->tracer);
        vex_set_allocator(globals->allocator);
    }
    // Exceptions end here: both handlers trace and fall through to kUnspecified, so none thrown in
    // this block leaves the interface call.
    try {
        TakeHostServices(services);
        const method_result_t built = BuildConfig(params);
        if (built != kOk)
            return built;
        const int rc = VEXLantrelStart(GetServiceLocator(), &config_, &environment_, &context_);
        // The one engine code with its own mapping: 38 becomes 0x20000026 and is traced as a
        // warning, while other nonzero codes go through EngineResult.
        if (rc == kAlreadyStarted) {
            Trace(kWarningLevel, "Other instance of lantrel already started");
            return kOtherInstance;
        }
        if (rc != 0)
            return EngineResult(rc);
        started_ = true;
        return kOk;
    } catch (const std::exception& e) {
        TraceException(e.what(), "Start");
    } catch (...) {
        TraceException("unknown exception", "Start");
    }
    return kUnspecified;
}

// Stopping an object without a context succeeds, so a second Stop is harmless.
method_result_t CVEXLantrel::Stop() {
    if (context_ == nullptr)
        return kOk;
    void* context = context_;
    // Forgotten before the library call, so if that call fails or throws, neither a second Stop
    // nor the destructor passes the same context again.
    context_ = nullptr;
    started_ = false;
    try {
        return EngineResult(VEXLantrelStop(context));
    } catch (const std::exception& e) {
        TraceException(e.what(), "Stop");
    } catch (...) {
        TraceException("unknown exception", "Stop");
    }
    return kUnspecified;
}

method_result_t CVEXLantrel::NeedRestart(uint8_t* answer) {
    if (answer == nullptr)
        return kOk;
    // Without a running library the advice is to restart, given as answer 1 with a successful
    // result. The base path is checked because it is passed on below.
    if (!started_ || context_ == nullptr || config_.base_path == nullptr) {
        *answer = 1;
        Trace(kInfoLevel, "NeedRestart", ": lantrel is not started");
        return kOk;
    }
    const int rc = VEXLantrelNeedRestart(context_, config_.base_path, answer);
    if (rc != 0) {
        const std::string code = std::to_string(rc);
        oxa::TraceRecord record(GetTracer(), kWarningLevel);
        if (record.active()) {
            oxa::TextFormatStream stream(record);
            stream << "NeedRestart" << ": VEXLantrelNeedRestart returned error " << code.c_str();
        }
        *answer = 1;
    }
    return kOk;
}

method_result_t CVEXLantrel::SetLogLevel(uint32_t level) {
    // The leading :: selects the library's global function; without it the name would resolve to
    // this method and recurse.
    return EngineResult(::SetLogLevel(static_cast<int>(level)));
}

}  // namespace vex_engine
