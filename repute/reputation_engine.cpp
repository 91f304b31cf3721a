/*
 * A check runs from a list of subjects to one verdict: parsers put entries into a helper, the
 * helper serialises them, the facade exchanges the bytes with the cloud service, and the helper
 * reads the verdict from the answer. Init must succeed first, because it fetches the facade,
 * builds the parsers and copies the parameters that later checks read. Each check makes its own
 * helper and buffers, and the shared members are only read. Failures come back as negative codes,
 * and exceptions thrown in the guarded parts of Init and Check become code::kUnexpected.
 */
#include "reputation_engine.h"

#include <exception>

#include "dwc_helper.h"
#include "oxa/rtl/factory.h"
#include "request_parser.h"
#include "trace_line.h"

namespace repute {
namespace {

const oxa::string_t kServiceName("vex");

}  // namespace

ReputationEngine::ReputationEngine(oxa::IServiceLocator* locator) : ObjectRootEx(locator), locator_(locator) {}

// The body runs before the members are destroyed, so the parsers are released while facade_ and
// locator_ still hold their references.
ReputationEngine::~ReputationEngine() {
    for (auto& parser : parsers_) {
        parser.Reset();
    }
}

oxa::result_t ReputationEngine::InitExternalInterfaces() {
    oxa::RefPtr<IDwcClientFacade> facade;
    // A successful code with a null pointer counts as a failure too. The local pointer keeps
    // facade_ unchanged until the lookup has succeeded.
    if (oxa::GetService(locator_.get(), facade) < 0 || !facade) {
        TraceLine(GetTracer(), oxa::trace_level::Error, "InitExternalInterfaces",
                  " can't get IDwcClientFacade from service locator");
        return code::kNotInitialized;
    }
    facade_ = std::move(facade);
    return code::kSuccess;
}

// Once Init has succeeded, a further call returns success without looking at params. A null params
// leaves the zeroed params_ in place.
oxa::result_t ReputationEngine::Init(const ReputationRequestParams* params) {
    if (initialised_) {
        return code::kSuccess;
    }
    try {
        // A retry after a failure starts from no parsers, so that no subject is sent twice.
        parsers_.clear();
        if (const oxa::result_t rc = InitExternalInterfaces(); rc < 0) {
            return rc;
        }
        // The order decides which parser sees a subject first, and so the order of entries if both
        // accept it.
        for (oxa::clsid_t clsid : {data::kDomainParserClass, data::kIpParserClass}) {
            oxa::RefPtr<data::IRequestParser> parser;
            if (const oxa::result_t rc = data::CreateRequestParser(clsid, GetServiceLocator(), parser.Out()); rc < 0) {
                return rc;
            }
            parsers_.push_back(std::move(parser));
        }
    } catch (const std::exception& e) {
        TraceLine(GetTracer(), oxa::trace_level::Error, "Init", " std exception caught:", e.what());
        return code::kUnexpected;
    } catch (...) {
        TraceLine(GetTracer(), oxa::trace_level::Error, "Init", " unkown exception caught");
        return code::kUnexpected;
    }
    if (params != nullptr) {
        params_ = *params;
    }
    // Set last, so that a failure on the way leaves the engine refusing checks and lets Init be
    // called again.
    initialised_ = true;
    return code::kSuccess;
}

// Before Init the caller's verdict stays untouched. After it, the verdict starts as kVerdictNone
// and is put back to that if an exception interrupts the work.
oxa::result_t ReputationEngine::Check(const oxa::vector_t<ReputationSubject>& subjects, int32_t timeout,
                                      int32_t* verdict) {
    if (!initialised_) {
        return code::kNotInitialized;
    }
    *verdict = kVerdictNone;
    try {
        return RunCheck(subjects, timeout, verdict);
    } catch (...) {
        *verdict = kVerdictNone;
        return code::kUnexpected;
    }
}

oxa::result_t ReputationEngine::RunCheck(const oxa::vector_t<ReputationSubject>& subjects, int32_t timeout,
                                         int32_t* verdict) {
    oxa::RefPtr<data::IDwcHelper> helper;
    if (const oxa::result_t rc = data::CreateDwcHelper(GetServiceLocator(), helper.Out()); rc < 0) {
        return rc;
    }
    if (const oxa::result_t rc = helper->SetRequestParams(&params_); rc < 0) {
        return rc;
    }
    // Entries follow the order of the subjects. A subject that no parser accepts adds nothing and
    // doesn't stop the rest.
    for (const ReputationSubject& subject : subjects) {
        for (const auto& parser : parsers_) {
            if (parser->CanParse(subject)) {
                parser->Parse(subject, helper.get());
            }
        }
    }

    oxa::vector_t<uint8_t> request(GetAllocator());
    if (const oxa::result_t rc = helper->GetSerializedRequest(&request); rc < 0) {
        TraceLine(GetTracer(), oxa::trace_level::Error, "Check", " Failed to serialize dwc request, error code: ", rc);
        return rc;
    }
    // The helper reports success with no bytes when it holds no entries, so this case is caught
    // here, before the facade is called.
    if (request.empty()) {
        TraceLine(GetTracer(), oxa::trace_level::Error, "Check", " Failed to parse any request");
        return code::kNoVerdict;
    }

    oxa::vector_t<uint8_t> response(GetAllocator());
    if (const oxa::result_t rc =
            facade_->MakeSyncRequest(kServiceName, request.data(), request.data() + request.size(), timeout, &response);
        rc < 0) {
        TraceLine(GetTracer(), oxa::trace_level::Error, "Check", " Failed dwc request, error code ", rc);
        return rc;
    }

    oxa::result_t result = helper->ExtractReputationVerdict(response, verdict);
    if (result < 0) {
        TraceLine(GetTracer(), oxa::trace_level::Error, "Check", " Failed to extract verdict from response ", result);
        return result;
    }
    // Only the low byte of the word counts: 0x101 turns this step on, 0x100 doesn't. The verdict
    // is already stored by now, but the result of this step becomes the result of the check.
    if ((params_.sendStatistics & 0xFF) != 0) {
        result = SendStatistics(helper.get());
    }
    return result;
}

oxa::result_t ReputationEngine::SendStatistics(data::IDwcHelper*) { return oxa::result::NoError; }

oxa::result_t GetReputationEngineFactory(oxa::IServiceLocator* locator, oxa::IObjectFactory** factory) {
    return oxa::HandOutAutoFactory<oxa::GenericObjectFactory<ReputationEngine>>(locator, factory);
}

}  // namespace repute
