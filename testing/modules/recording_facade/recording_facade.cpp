// A cloud-client facade that records what the SDK hands it and answers from the test's script.
#include <cstring>

#include "cloud_client/IDwcClientFacade.h"
#include "cloud_client/IDwcStatisticsService.h"
#include "cloud_client/dwc_client.h"
#include "dwc_facade/class_table.h"
#include "oxa/system/module_holder.h"
#include "testing/recording_facade.h"
#include "vex_export.h"

namespace {

using vextest::recording_facade::State;

// The state is a function-local static, built thread-safely on first use. The objects below and
// VexRecordingFacadeState therefore share one script and record for as long as this library stays
// loaded.
State& Script() {
    static State state;
    return state;
}

// Runs f on the state with its mutex held and returns f's result by value. The mutex is not
// recursive, so f must not call Locked or State::Reset, which would lock it a second time.
template <typename F>
auto Locked(F&& f) {
    std::lock_guard lock(Script().mutex);
    return f(Script());
}

// Held as a member by the five object classes below, so live_objects follows their construction
// and destruction: two created and one destroyed leaves 1. State::Reset does not clear the count,
// because objects made before a reset still decrement it when they die.
class Live {
public:
    Live() {
        Locked([](State& s) { return ++s.live_objects; });
    }
    ~Live() {
        Locked([](State& s) { return --s.live_objects; });
    }
};

class CloudClient : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                    public dwc::IDwcClientConfigurator,
                    public oxa::IServiceShutdown {
public:
    using Interfaces = oxa::Interfaces<dwc::IDwcClientConfigurator, oxa::IServiceShutdown>;

    oxa::result_t Configure(const dwc::DwcClientConfig& config) override {
        return Locked([&](State& s) {
            // Keeps the raw object representation, sizeof(config) bytes with any padding, so a
            // test can compare the layout itself. Pointers inside are kept as addresses and are
            // not followed. A later call replaces the bytes.
            const auto* bytes = reinterpret_cast<const uint8_t*>(&config);
            s.config.assign(bytes, bytes + sizeof(config));
            return s.configure_result;
        });
    }
    oxa::result_t Shutdown() override {
        return Locked([](State& s) {
            // Counted before the scripted code is returned, so a shutdown that is told to fail
            // still shows up.
            ++s.shutdowns;
            return s.shutdown_result;
        });
    }

private:
    Live live_;
};

class UrlReputation : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                      public dwc::IUrlReputationService,
                      public dwc::IUrlReputationOptions {
public:
    using Interfaces = oxa::Interfaces<dwc::IUrlReputationService, dwc::IUrlReputationOptions>;

    oxa::result_t Request(const dwc::UrlReputationRequest&, const oxa::vector_t<dwc::UrlReputationItem>& items,
                          uint32_t timeout_ms, oxa::vector_t<dwc::UrlReputationResult>* results) override {
        return Locked([&](State& s) {
            vextest::recording_facade::UrlCall call;
            // The URLs are copied into strings of the record's own, because the test reads them
            // after the caller's items are gone.
            for (const dwc::UrlReputationItem& item : items)
                call.urls.push_back(item.url.str());
            call.timeout_ms = timeout_ms;
            s.url_calls.push_back(std::move(call));
            // Answers are not matched to the requested items: the whole script is appended in
            // order, so two scripted answers to a request for one URL give two results. They are
            // appended even when url_result is a failure, which lets a test pair a failing code
            // with filled results.
            for (const auto& answer : s.url_answers) {
                dwc::UrlReputationResult result;
                result.verdict = answer.verdict;
                result.ttl = answer.ttl;
                result.excluded = answer.excluded;
                result.phishing = answer.phishing;
                result.malware = answer.malware;
                results->push_back(std::move(result));
            }
            return s.url_result;
        });
    }
    oxa::result_t SetOptions(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f) override {
        return Locked([&](State& s) {
            // Position in the vector is position in the argument list, a at index 0 and f at index
            // 5. The assignment replaces the previous call's six bytes.
            s.flags = {a, b, c, d, e, f};
            return s.options_result;
        });
    }

private:
    Live live_;
};

class Permissions : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public dwc::IDwcPermissionSettings {
public:
    using Interfaces = oxa::Interfaces<dwc::IDwcPermissionSettings>;

    oxa::result_t SetPermissions(const oxa::vector_t<uint32_t>& permissions) override {
        return Locked([&](State& s) {
            // Only the latest list is kept, while permission_calls grows with each call, so an
            // empty list can still be told from no call at all.
            s.permissions.assign(permissions.begin(), permissions.end());
            ++s.permission_calls;
            return oxa::result::NoError;
        });
    }

private:
    Live live_;
};

class Statistics : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public IDwcStatisticsService {
public:
    using Interfaces = oxa::Interfaces<IDwcStatisticsService>;
    // Nothing is recorded here and the answers are fixed; only the object's lifetime shows,
    // through live_objects.
    bool IsSendingDisabled() override { return false; }
    oxa::result_t Send(const oxa::vector_t<uint8_t>&) override { return oxa::result::NoError; }

private:
    Live live_;
};

class ClientFacade : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public IDwcClientFacade {
public:
    using Interfaces = oxa::Interfaces<IDwcClientFacade>;
    oxa::result_t MakeSyncRequest(const oxa::string_t& service, const uint8_t*, const uint8_t*, int32_t,
                                  oxa::vector_t<uint8_t>* response) override {
        return Locked([&](State& s) {
            s.sync_services.push_back(service.str());
            // Appends to whatever the response already holds instead of replacing it. With no
            // scripted answer it adds zero bytes and the request still succeeds.
            response->append(s.sync_answer.data(), s.sync_answer.size());
            return oxa::result::NoError;
        });
    }

private:
    Live live_;
};

// Gives MakeObject<T> the plain function signature that the class table stores.
template <typename T>
oxa::result_t Create(oxa::IServiceLocator* locator, oxa::IObject** out) {
    return dwc_facade::MakeObject<T>(locator, out);
}

// The slots are filled by position and the five functions have the same type, so the compiler
// would not notice two of them swapped. Keep the order in step with dwc_facade::WorkingClasses.
constexpr dwc_facade::WorkingClasses kClasses = {Create<CloudClient>, Create<UrlReputation>, Create<Permissions>,
                                                 Create<Statistics>, Create<ClientFacade>};

}  // namespace

// Hands out the address without locking. A test that touches the fields while calls may be running
// has to hold State::mutex itself, and has to let go of it before calling Reset.
VEX_EXPORT_C State* VexRecordingFacadeState() {
    return &Script();
}

VEX_EXPORT_C uint32_t oxaGetObjectFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                          oxa::IObjectFactory** out) {
    return static_cast<uint32_t>(dwc_facade::GetObjectFactory(kClasses, locator, clsid, out));
}
