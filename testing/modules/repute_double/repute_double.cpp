// An IP reputation module that records what the SDK hands it and answers from the test's script,
// codes and verdicts the real module never gives included. Built without its entry (REPUTE_NO_ENTRY)
// it stands for a library that is not a module.
#include "vex_export.h"

#ifndef REPUTE_NO_ENTRY
#include "IReputationEngine.h"
#include "dwc_facade/class_table.h"
#include "testing/repute_double.h"

namespace {

using vextest::repute_double::State;

// One state per loaded library, built on first use. This function takes no lock itself, so the
// methods below can call it repeatedly while they hold the state's mutex.
State& Script() {
    static State state;
    return state;
}

class Engine : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public repute::IReputationEngine {
public:
    using Interfaces = oxa::Interfaces<repute::IReputationEngine>;
    // Construction and destruction keep live_objects equal to the number of engines alive, and
    // State::Reset leaves that count alone.
    Engine() {
        std::lock_guard lock(Script().mutex);
        ++Script().live_objects;
    }
    ~Engine() {
        std::lock_guard lock(Script().mutex);
        --Script().live_objects;
    }

    oxa::result_t Init(const repute::ReputationRequestParams* params) override {
        std::lock_guard lock(Script().mutex);
        // The stored order is word1 to word4 at indexes 0 to 3, then sendStatistics at index 4. A
        // second Init replaces the block, and params must point to a valid record.
        Script().init_block = {params->word1, params->word2, params->word3, params->word4, params->sendStatistics};
        return static_cast<oxa::result_t>(Script().init_result);
    }
    oxa::result_t Check(const oxa::vector_t<repute::ReputationSubject>& subjects, int32_t timeout,
                        int32_t* verdict) override {
        std::lock_guard lock(Script().mutex);
        // Subjects of successive calls go into one flat list, while timeouts gets one entry per
        // call: checks of two subjects and then one leave three subjects and two timeouts. A
        // subject of kind 1 with text "abc" is stored as "1:abc".
        for (const auto& subject : subjects)
            Script().subjects.push_back(std::to_string(subject.kind) + ":" + subject.text.str());
        Script().timeouts.push_back(timeout);
        *verdict = Script().verdict;
        // The verdict has been written by now whatever the code is, so a test can script a failure
        // that still carries a verdict.
        return static_cast<oxa::result_t>(Script().check_result);
    }
};

oxa::result_t CreateEngine(oxa::IServiceLocator* locator, oxa::IObject** out) {
    return dwc_facade::MakeObject<Engine>(locator, out);
}

}  // namespace

VEX_EXPORT_C State* VexReputeDoubleState() {
    return &Script();
}

VEX_EXPORT_C uint32_t oxaGetObjectFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                          oxa::IObjectFactory** out) {
    // Only the one engine class is served. For another class the out pointer is cleared before the
    // error is returned, so the caller is not left with a stale factory.
    if (clsid != repute::kReputationEngineClass) {
        *out = nullptr;
        return static_cast<uint32_t>(oxa::result::NotImplemented);
    }
    return static_cast<uint32_t>(dwc_facade::MakeFactory(locator, CreateEngine, 0, out));
}
#else
// In this build the library defines neither oxaGetObjectFactory nor VexReputeDoubleState, so it
// loads but a lookup of either name in it finds nothing.
VEX_EXPORT_C int VexReputeWithoutEntry() {
    return 1;
}
#endif
