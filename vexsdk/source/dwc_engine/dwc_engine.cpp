/*
 * Starts and stops a cloud reputation client and asks it for verdicts on URLs. The constructor
 * loads two modules, publishes an optional object cache, the URL normaliser and the facade's
 * classes in the host's registry, configures the client and starts the cache cleaning job.
 * RequestUrlReputation then uses the reputation service kept from that step. Shutdown withdraws
 * registrations, stops the job and shuts the client down; it runs from the destructor and also
 * after a failed start, when client_ may still be null.
 */
#include "dwc_engine/dwc_engine.h"

#include <cstdio>

#include "antispam_engine/engine_paths.h"
#include "antispam_engine/lantrel.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/result_description.h"
#include "oxa/rtl/trace.h"
#include "oxa/system/module_holder.h"

namespace vexsdk {
namespace {

constexpr oxa::clsid_t kUrlNormalizerClassId = 0x2bceb3a9;
constexpr oxa::iid_t kUrlNormalizerIid = 0x7916923b;

// The facade's classes after the URL normaliser, in the order they are published: the interface
// created for (0: the generic id), whether a factory is registered first, and the published ids.
struct FacadeClass {
    oxa::clsid_t clsid;
    oxa::iid_t create_id;
    bool factory;
    // The list only refers to an array that lives as long as the table entry it initialises, so
    // entries are read by reference from the static table and not built as temporaries.
    std::initializer_list<oxa::iid_t> ids;
};

const FacadeClass kFacadeClasses[] = {
    {0x9ee11d29, 0xb90338b2, false, {0xb90338b2}},
    {0x1290b372, 0x747f0fde, false, {0x747f0fde}},
    {0x15902eec, 0xd96cea39, false, {0xd96cea39}},
    {0x0cb6a5c5, 0x3e9edef6, false, {0x3e9edef6}},
    {0xede8b8b2, 0x89aab616, false, {0x89aab616}},
    {0x59b7b6f6, 0x89aab616, false, {0x89aab616}},
    {dwc::kCloudClientClassId, 0, false, {0xaac11fe1, 0xc439ce7a, 0xd5505930, 0xa4f12c26, 0x32de8fe2, 0x3b2d210d}},
    {dwc::kUrlReputationClassId, dwc::IUrlReputationService::iid, false, {dwc::IUrlReputationService::iid}},
    {dwc::kPermissionProviderClassId, 0, true, {dwc::kPermissionProviderIid}},
    {0xb231fc19, 0, true, {0xa791ce78, 0x87e475ab, 0x4c28270d, 0xccb43873, 0x6b8f57fd}},
    {0xb280667a, 0, true, {0x2702a491, 0x2be8ab19, 0x7a28f295, 0x4093cb38}},
    {dwc::kStatisticsClassId, 0, true, {0x850e5478}},
    {dwc::kClientFacadeClassId, 0xeafd34bf, false, {0xeafd34bf}},
};

// Withdrawn as the registry was always told, duplicates and ids that were never classes included.
constexpr oxa::clsid_t kUnregisterOrder[] = {
    0x70b61075, 0x2af01c8c, 0x0f278645, 0x33cce1bf, 0x850e5478, 0x4093cb38, 0x7a28f295, 0x2be8ab19, 0x2702a491,
    0xa791ce78, 0x87e475ab, 0x4c28270d, 0xccb43873, 0x3f35091b, 0x6b8f57fd, 0x0f278645, 0x59b7b6f6, 0xede8b8b2,
    0x0cb6a5c5, 0x15902eec, 0x1290b372, 0x9ee11d29, 0x2bceb3a9, 0x54c65c74, 0xb280667a, 0xb231fc19, 0xc9801b67,
};
constexpr oxa::clsid_t kFactoryClasses[] = {0x54c65c74, 0xb280667a, 0xb231fc19, 0xc9801b67};

const char* VerdictWord(uint8_t verdict) {
    switch (verdict) {
        case dwc::kNoVerdict: return "Unknown";
        case dwc::kGood: return "Good";
        case dwc::kBad: return "Bad";
        default: return "Unexpected";
    }
}

std::string CodeForm(oxa::result_t code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", static_cast<uint32_t>(code));
    return std::string(hex) + " (" + ToU8(oxa::GetResultCodeDescription(code)) + ")";
}

// A null object, a failed query and a success code without a pointer all end in the same
// exception, so callers can use the result unchecked.
template <typename I>
oxa::RefPtr<I> Query(oxa::IObject* object) {
    oxa::RefPtr<I> out;
    if (!object || oxa::Failed(object->QueryInterface(I::iid, out.OutVoid())) || !out)
        throw oxa::BadQueryInterfaceException(I::iid, __FILE__, __LINE__);
    return out;
}

void Check(oxa::result_t rc, int line) {
    if (oxa::Failed(rc))
        throw oxa::CheckResultFailedException(__FILE__, line, rc);
}

}  // namespace

// Whole seconds, rounded down but at least 1, with 0 turned into the largest value: 0 gives
// 0xffffffff, 300 gives 1, 1999 gives 1 and 2500 gives 2.
uint32_t DwcTimeoutSeconds(uint32_t timeout_ms) {
    if (timeout_ms == 0)
        return 0xffffffffu;
    return timeout_ms <= 1000 ? 1 : timeout_ms / 1000;
}

dwc::DwcClientConfig MakeDwcClientConfig(uint32_t timeout_ms) {
    dwc::DwcClientConfig config;
    config.timeout_seconds = DwcTimeoutSeconds(timeout_ms);
    return config;
}

DwcEngine::DwcEngine(oxa::IServiceLocator* locator, const DwcSettings& settings, DwcSwitch* dwc_switch,
                     SecondsClock clock)
    : locator_(locator),
      tracer_(oxa::GetTracer(locator)),
      cache_limit_(settings.cache_size),
      timeout_ms_(settings.timeout_ms),
      switch_(dwc_switch),
      cleaning_(locator),
      network_(locator, std::string("netweave")),
      facade_(locator, std::string("dwc_facade")) {
    // A constructor that throws gets no destructor call, so Shutdown is called here before the
    // exception goes on. A module that fails to load throws from the initialiser list, outside
    // this block, and is neither traced nor followed by Shutdown.
    try {
        if (cache_limit_ != 0)
            cache_.Reset(new DwcObjectCache(locator, cache_limit_, std::move(clock)));
        Initialize();
    } catch (const std::exception&) {
        oxa::TraceCurrentException(tracer_.get(), 300, "Error initializing DWC engine: ");
        Shutdown();
        throw;
    }
}

void DwcEngine::Initialize() {
    ServiceMaker maker(locator_.get());
    if (cache_) {
        const oxa::iid_t ids[] = {dwc::CacheIface::iid};
        maker.Register({ids, ids + 1}, dwc::kObjectCacheClassId, cache_.get());
    }
    maker.CreateAndRegister(network_.entry(), kUrlNormalizerClassId, {kUrlNormalizerIid}, kUrlNormalizerIid);
    for (const FacadeClass& c : kFacadeClasses) {
        if (c.factory)
            facade_.RegisterFactory(facade_.entry(), c.clsid);
        oxa::RefPtr<oxa::IObject> object = facade_.CreateAndRegister(facade_.entry(), c.clsid, c.ids, c.create_id);
        // Kept for the configuration below and for Shutdown, which needs the client after its
        // registration is gone.
        if (c.clsid == dwc::kCloudClientClassId)
            client_ = object;
        if (c.clsid == dwc::kUrlReputationClassId)
            url_reputation_ = Query<dwc::IUrlReputationService>(object.get());
    }
    const dwc::DwcClientConfig config = MakeDwcClientConfig(timeout_ms_);
    Check(Query<dwc::IDwcClientConfigurator>(client_.get())->Configure(config), __LINE__);
    Check(Query<dwc::IUrlReputationOptions>(url_reputation_.get())->SetOptions(0, 1, 0, 0, 1, 1), __LINE__);
    // With a cache size of 0 the cleaner gets a null cache and is scheduled all the same.
    // cleaning_ holds the job once the local reference ends.
    oxa::RefPtr<DwcCacheCleaner> cleaner(new DwcCacheCleaner(locator_.get(), cache_.get()));
    cleaning_.Start(cleaner.get(), kDwcCacheCleaningPeriodMs);
}

DwcEngine::~DwcEngine() {
    try {
        Shutdown();
    } catch (const std::exception&) {
        oxa::TraceCurrentException(tracer_.get(), 300, "Error destroying dwc engine: ");
    }
    // Released before member destruction starts: facade_ closes its library then, and these
    // objects' code lies in it, so a later release would call unmapped code.
    url_reputation_.Reset();
    client_.Reset();
}

void DwcEngine::Shutdown() {
    ServiceMaker maker(locator_.get());
    for (oxa::clsid_t clsid : kUnregisterOrder)
        maker.Unregister(clsid);
    if (cache_limit_ != 0)
        maker.Unregister(dwc::kObjectCacheClassId);
    for (oxa::clsid_t clsid : kFactoryClasses)
        facade_.UnregisterFactory(facade_.entry(), clsid);
    cleaning_.Stop();
    // Null when the start failed before the cloud client was created. A failed shutdown code is
    // only traced and does not become an exception.
    if (client_) {
        const oxa::RefPtr<oxa::IServiceShutdown> shutdown = Query<oxa::IServiceShutdown>(client_.get());
        const oxa::result_t rc = shutdown->Shutdown();
        if (oxa::Failed(rc))
            TraceText(tracer_.get(), 500, "Error shutting down DWC engine: " + CodeForm(rc));
    }
}

UrlReputationVerdict DwcEngine::RequestUrlReputation(const std::vector<std::string>& urls) {
    TraceText(tracer_.get(), 800,
              "Url-reputation (dwc): requesting info for " + std::to_string(urls.size()) + " urls");
    const dwc::UrlReputationRequest request;
    oxa::vector_t<dwc::UrlReputationItem> items;
    for (const std::string& url : urls) {
        dwc::UrlReputationItem item;
        item.url = oxa::string_t(url.data(), url.size());
        items.push_back(std::move(item));
    }
    oxa::vector_t<dwc::UrlReputationResult> results;
    const oxa::result_t rc = url_reputation_->Request(request, items, timeout_ms_, &results);
    // A timeout does not end the call: control goes on to the loop with whatever results arrived,
    // and with none the verdict stays as constructed.
    if (rc == dwc::kTimedOut) {
        TraceText(tracer_.get(), 500,
                  "Timed out while sending request to url reputation service (dwc); will report 'clean' result");
    } else if (oxa::Failed(rc)) {
        throw oxa::CheckResultFailedException(__FILE__, __LINE__, rc);
    }
    UrlReputationVerdict verdict;
    for (size_t i = 0; i < results.size(); ++i) {
        const dwc::UrlReputationResult& r = results[i];
        // Results are matched to URLs by position, so an index past the list has no URL to name;
        // it is traced and does not count.
        if (i >= urls.size()) {
            TraceText(tracer_.get(), 300, "Url-reputation (dwc) returned more results than urls were requested");
            continue;
        }
        TraceText(tracer_.get(), 700,
                  std::string("Dwc returned *") + VerdictWord(r.verdict) + "* verdict for url '" + urls[i] +
                      "', is_phishing=" + (r.phishing ? "1" : "0") + " is_malware=" + (r.malware ? "1" : "0") +
                      ", ttl=" + std::to_string(r.ttl));
        // Excluded results are traced but do not count. One bad URL is enough for found, and the
        // flags add up over the list: a phishing URL and a malware URL together set both.
        if (r.excluded == 0 && r.verdict == dwc::kBad) {
            verdict.found = true;
            verdict.phishing = verdict.phishing || r.phishing != 0;
            verdict.malware = verdict.malware || r.malware != 0;
        }
    }
    return verdict;
}

}  // namespace vexsdk
