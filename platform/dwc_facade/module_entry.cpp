// libdwc_facade: a working client of the cloud emulator's loopback protocol (see README.md).
#include <string>

#include "client.h"
#include "cloud_client/IDwcClientFacade.h"
#include "cloud_client/IDwcStatisticsService.h"
#include "cloud_client/dwc_client.h"
#include "dwc_facade/class_table.h"
#include "oxa/rtl/service_strategy.h"
#include "oxa/system/module_holder.h"
#include "url_answer.h"
#include "vex_export.h"

namespace dwc_facade {
namespace {

// The service answered, but not with exactly one valid line for each URL sent.
constexpr oxa::result_t kBadAnswer = static_cast<oxa::result_t>(0x8000004b);

// Configuration and shutdown are two interfaces of one object. It keeps no settings itself: both
// calls go to the shared Client, so they also take effect for the URL and sync objects of this
// module.
class CloudClient : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                    public dwc::IDwcClientConfigurator,
                    public oxa::IServiceShutdown {
public:
    using Interfaces = oxa::Interfaces<dwc::IDwcClientConfigurator, oxa::IServiceShutdown>;
    explicit CloudClient(oxa::IServiceLocator* locator) : locator_(locator) {}

    oxa::result_t Configure(const dwc::DwcClientConfig& config) override {
        // Checked before any other field is used. A caller with another layout is refused, and the
        // settings made earlier stay in force.
        if (config.size != dwc::kClientConfigSize)
            return oxa::result::InvalidArgument;
        Client::Instance().Configure(locator_.get(), config.timeout_seconds);
        return oxa::result::NoError;
    }
    oxa::result_t Shutdown() override {
        Client::Instance().Shutdown();
        return oxa::result::NoError;
    }

private:
    oxa::RefPtr<oxa::IServiceLocator> locator_;
};

class UrlReputation : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                      public dwc::IUrlReputationService,
                      public dwc::IUrlReputationOptions {
public:
    using Interfaces = oxa::Interfaces<dwc::IUrlReputationService, dwc::IUrlReputationOptions>;
    explicit UrlReputation(oxa::IServiceLocator* locator) : locator_(locator) {}

    oxa::result_t Request(const dwc::UrlReputationRequest&, const oxa::vector_t<dwc::UrlReputationItem>& items,
                          uint32_t timeout_ms, oxa::vector_t<dwc::UrlReputationResult>* results) override {
        // Building the request and the result lists can throw, and an exception must not leave
        // through the interface, so it becomes a traced result code.
        try {
            return Answer(items, timeout_ms, results);
        } catch (...) {
            return oxa::TraceCurrentExceptionVia(locator_.get(), "dwc_facade: url-reputation: ");
        }
    }
    oxa::result_t SetOptions(uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t) override {
        return oxa::result::NoError;
    }

private:
    // Adds one result per item in item order, whether the verdict came from the cache, from the
    // service or from neither. Results are appended only at the end, so a failed exchange or an
    // unreadable answer adds none. Without an endpoint it succeeds, adds nothing and does not
    // consult the cache.
    oxa::result_t Answer(const oxa::vector_t<dwc::UrlReputationItem>& items, uint32_t timeout_ms,
                         oxa::vector_t<dwc::UrlReputationResult>* results) {
        Client& client = Client::Instance();
        if (!client.has_endpoint())
            return oxa::result::NoError;
        oxa::RefPtr<dwc::CacheIface> cache;
        // The cache is optional. Without one, each sendable URL is asked for on each request.
        if (oxa::Failed(locator_->GetInterface(dwc::CacheIface::iid, 0, cache.OutVoid())))
            cache.Reset();
        std::vector<UrlVerdictLine> verdicts(items.size());
        std::vector<size_t> asked;
        std::string request;
        for (size_t i = 0; i < items.size(); ++i) {
            const oxa::string_t& url = items[i].url;
            // URLs are separated by line breaks, so one that contains a break would shift the
            // pairing of answer lines and items. A URL that cannot be sent is skipped and keeps
            // its default verdict.
            if (!IsSendableUrl(url.data(), url.size()))
                continue;
            if (cache && FromCache(*cache, url, &verdicts[i]))
                continue;
            // Remembers which item answer line k belongs to. With three items, the first cached
            // and the second not sendable, asked is {2} and the single answer line goes to
            // verdicts[2].
            asked.push_back(i);
            request.append(url.data(), url.size());
            request += '\n';
        }
        if (!asked.empty()) {
            std::vector<uint8_t> answer;
            const oxa::result_t rc =
                client.Exchange("url-reputation", reinterpret_cast<const uint8_t*>(request.data()), request.size(),
                                timeout_ms, &answer);
            if (oxa::Failed(rc))
                return rc;
            std::vector<UrlVerdictLine> lines;
            // Lines are matched to URLs by position alone, so the count must be exact. Nothing is
            // stored in the cache until this has passed.
            if (!ReadUrlAnswer(answer.data(), answer.size(), asked.size(), &lines))
                return kBadAnswer;
            for (size_t k = 0; k < asked.size(); ++k) {
                verdicts[asked[k]] = lines[k];
                if (cache) {
                    const oxa::string_t& url = items[asked[k]].url;
                    // Stored in the same text form as an answer line, so FromCache can read it
                    // with the same parser.
                    const std::string kept = FormatUrlVerdict(lines[k]);
                    cache->Store(reinterpret_cast<const uint8_t*>(url.data()), url.size(),
                                 reinterpret_cast<const uint8_t*>(kept.data()), kept.size(), &lines[k].ttl);
                }
            }
        }
        for (const UrlVerdictLine& v : verdicts) {
            dwc::UrlReputationResult result;
            result.verdict = v.verdict;
            result.ttl = v.ttl;
            result.excluded = v.excluded;
            result.phishing = v.phishing;
            result.malware = v.malware;
            results->push_back(std::move(result));
        }
        return oxa::result::NoError;
    }

    // An entry that does not read as exactly one line counts as a miss, so the URL is asked for
    // again and its entry is written anew.
    static bool FromCache(dwc::CacheIface& cache, const oxa::string_t& url, UrlVerdictLine* verdict) {
        oxa::vector_t<uint8_t> kept;
        if (oxa::Failed(cache.Retrieve(reinterpret_cast<const uint8_t*>(url.data()), url.size(), &kept)))
            return false;
        std::vector<UrlVerdictLine> line;
        if (!ReadUrlAnswer(kept.data(), kept.size(), 1, &line))
            return false;
        *verdict = line.front();
        return true;
    }

    oxa::RefPtr<oxa::IServiceLocator> locator_;
};

class Permissions : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public dwc::IDwcPermissionSettings {
public:
    using Interfaces = oxa::Interfaces<dwc::IDwcPermissionSettings>;
    oxa::result_t SetPermissions(const oxa::vector_t<uint32_t>& permissions) override {
        // Keeps concurrent calls apart, so the list is one caller's as a whole and not a mixture
        // of two.
        std::lock_guard lock(mutex_);
        permissions_.assign(permissions.begin(), permissions.end());
        return oxa::result::NoError;
    }

private:
    std::mutex mutex_;
    std::vector<uint32_t> permissions_;
};

// Accepts statistics and drops them: sending is reported as enabled and each Send succeeds without
// passing the bytes on.
class Statistics : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public IDwcStatisticsService {
public:
    using Interfaces = oxa::Interfaces<IDwcStatisticsService>;
    bool IsSendingDisabled() override { return false; }
    oxa::result_t Send(const oxa::vector_t<uint8_t>&) override { return oxa::result::NoError; }
};

class ClientFacade : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public IDwcClientFacade {
public:
    using Interfaces = oxa::Interfaces<IDwcClientFacade>;
    oxa::result_t MakeSyncRequest(const oxa::string_t& service, const uint8_t* begin, const uint8_t* end,
                                  int32_t timeout, oxa::vector_t<uint8_t>* response) override {
        // Two null pointers are a valid empty payload of size 0. A single null or a reversed range
        // is refused here, before the subtraction below could turn it into a huge size.
        if (response == nullptr || (begin == nullptr) != (end == nullptr) || end < begin)
            return oxa::result::InvalidArgument;
        std::vector<uint8_t> answer;
        const oxa::result_t rc =
            Client::Instance().Exchange(service.c_str(), begin, static_cast<size_t>(end - begin), timeout, &answer);
        if (oxa::Failed(rc))
            return rc;
        // Replaced only on success; after a failure the response still holds what the caller had
        // in it.
        response->clear();
        response->append(answer.data(), answer.size());
        return oxa::result::NoError;
    }
};

template <typename T>
oxa::result_t Create(oxa::IServiceLocator* locator, oxa::IObject** out) {
    return MakeObject<T>(locator, out);
}
template <typename T>
oxa::result_t CreateWithLocator(oxa::IServiceLocator* locator, oxa::IObject** out) {
    // The locator goes in twice: first to trace a failed construction, then as the constructor's
    // own argument.
    return MakeObject<T>(locator, out, locator);
}

// The order must follow the fields of WorkingClasses. They share one function type, so two swapped
// entries would compile and serve the wrong class. The first two need the locator after
// construction, which is why they are made with it.
constexpr WorkingClasses kClasses = {CreateWithLocator<CloudClient>, CreateWithLocator<UrlReputation>,
                                     Create<Permissions>, Create<Statistics>, Create<ClientFacade>};

}  // namespace
}  // namespace dwc_facade

VEX_EXPORT_C uint32_t oxaGetObjectFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                          oxa::IObjectFactory** out) {
    // Result codes leave the module as unsigned numbers, so an unknown class comes out as
    // 0x80000043 and success as 0.
    return static_cast<uint32_t>(dwc_facade::GetObjectFactory(dwc_facade::kClasses, locator, clsid, out));
}

VEX_EXPORT_C uint32_t oxaCanUnloadModule() {
    return oxa::CanUnloadModule();
}
