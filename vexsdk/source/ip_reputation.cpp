/*
 * Loads a shared library, obtains an engine object from its factory, and turns an address text
 * into a numeric verdict. Load has to succeed before Query can be used, since Query calls the
 * engine without checking for null. Failures in either step leave as CheckResultFailedException,
 * and Query first translates the library's own codes. The library stays loaded for as long as the
 * engine object made from it exists.
 */
#include "ip_reputation.h"

#include <dlfcn.h>

#include <string>

#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/factory.h"

namespace vexsdk {
namespace {

constexpr char kLibraryName[] = "librepute.so";
constexpr char kEntryName[] = "oxaGetObjectFactory";
constexpr oxa::result_t kLoadFailed = static_cast<oxa::result_t>(0x80010100);
// The parameter block every request carries; the last word's low byte (statistics) stays 0.
constexpr repute::ReputationRequestParams kRequestParams = {54945, 6, 0, 313, 0};

[[noreturn]] void Fail(oxa::result_t code, const std::string& text, int line) {
    throw oxa::CheckResultFailedException(__FILE__, line, code) << text.c_str();
}

// Two library codes, ending in 3 and 5, both become InvalidArgument; a code not listed passes
// through unchanged.
oxa::result_t MapCheckCode(oxa::result_t code) {
    switch (static_cast<uint32_t>(code)) {
        case 0x21210001u: return static_cast<oxa::result_t>(0x80000221);
        case 0xA1210002u: return static_cast<oxa::result_t>(0x8000006B);
        case 0xA1210003u:
        case 0xA1210005u: return oxa::result::InvalidArgument;
        case 0xA1210004u: return static_cast<oxa::result_t>(0x80000041);
        case 0xA12100FFu: return static_cast<oxa::result_t>(0x8000004B);
        default: return code;
    }
}

}  // namespace

IpReputation::IpReputation(oxa::IServiceLocator* locator, const EngineSettings& settings)
    : locator_(locator), settings_(settings) {}

IpReputation::~IpReputation() {
    // The engine's code lives in the library, so its last call, the release, has to come before
    // dlclose.
    engine_.Reset();
    if (library_)
        ::dlclose(library_);
    locator_.Reset();
}

std::unique_ptr<IpReputation> IpReputation::Load(oxa::IServiceLocator* locator, const EngineSettings& settings) {
    // Owned from the start, so a throw from any later step runs the destructor, which copes with a
    // library or engine that was never set.
    std::unique_ptr<IpReputation> self(new IpReputation(locator, settings));
    self->library_ = ::dlopen(kLibraryName, RTLD_NOW);
    if (!self->library_)
        Fail(kLoadFailed, "Failed to load IP reputation engine", __LINE__);
    const auto entry = reinterpret_cast<oxa::GetObjectFactoryFunction>(::dlsym(self->library_, kEntryName));
    if (!entry)
        Fail(kLoadFailed, std::string("Failed to find ") + kEntryName + " in " + kLibraryName, __LINE__);
    // Declared after self, so on a throw the factory is released before self closes the library
    // that holds its code.
    oxa::RefPtr<oxa::IObjectFactory> factory;
    oxa::result_t rc = static_cast<oxa::result_t>(entry(locator, repute::kReputationEngineClass, factory.Out()));
    // A success code without an object counts as a failure too, reported as Unexpected so that the
    // exception doesn't carry a success code.
    if (oxa::Failed(rc) || !factory)
        Fail(oxa::Failed(rc) ? rc : oxa::result::Unexpected, "Failed to create IP reputation engine factory",
             __LINE__);
    rc = factory->CreateInstance(locator, repute::IReputationEngine::iid, self->engine_.OutVoid());
    if (oxa::Failed(rc) || !self->engine_)
        Fail(oxa::Failed(rc) ? rc : oxa::result::Unexpected, "Failed to create an instance of IP reputation engine",
             __LINE__);
    rc = self->engine_->Init(&kRequestParams);
    if (oxa::Failed(rc))
        Fail(rc, "Failed tot initialize IP reputation engine", __LINE__);
    return self;
}

int32_t IpReputation::Query(const char* address) {
    oxa::vector_t<repute::ReputationSubject> subjects;
    repute::ReputationSubject subject;
    subject.kind = repute::kSubjectIpAddress;
    subject.text = oxa::string_t(address);
    subjects.push_back(std::move(subject));
    // Stays -1, which is none of the named verdicts, if the check succeeds without writing one.
    int32_t verdict = -1;
    const oxa::result_t rc =
        engine_->Check(subjects, static_cast<int32_t>(settings_.timeout_ms), &verdict);
    // 0x21210001 has its top bit clear, unlike the other codes mapped above, so it is compared by
    // value as well as through Failed.
    if (oxa::Failed(rc) || static_cast<uint32_t>(rc) == 0x21210001u)
        throw oxa::CheckResultFailedException(__FILE__, __LINE__, MapCheckCode(rc));
    return verdict;
}

}  // namespace vexsdk
