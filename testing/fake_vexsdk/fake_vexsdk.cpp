/*
 * Implements the C functions of a message-scanning SDK on top of one in-memory state, along with
 * the controls a test uses to script and observe them. An exported call typically locks the state,
 * records itself with its arguments, checks handles and order of use, and then answers with the
 * scripted code. An engine must be created, configured and initialized, in that order, before
 * scans and updates succeed. Scans and updates can be parked at a gate until the test releases
 * them, and events are delivered from a separate thread.
 */
#include "fake_vexsdk/fake_vexsdk.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "vex_export.h"

namespace vextest::fakesdk {
namespace {

// One constant is enough because VEX_CreateEngine refuses a second live engine. The same value
// becomes valid again after a destroy and a new create.
constexpr VexEngineHandle kEngine = 1;

struct Message {
    std::string data;
};

// The defaults describe a failed scan, so VEX_ScanMessage only has to fill in error when it
// rejects a call.
struct Result {
    VexScanStatus status = VEX_STATUS_ERROR;
    int32_t rating = 0;
    std::optional<std::string> method;
    VexResultCode error = VEX_S_OK;
};

// text is the pointer given to FireEvent, not a copy, so it must stay valid until FireEvent
// returns.
struct Event {
    VexEventCode code;
    VexEventSeverity severity;
    const char* text;
};

// A gate for blocking calls: on makes arriving calls wait, held counts those waiting now, and
// releases grows by one with each release so that waiters can tell that theirs has come.
struct Hold {
    bool on = false;
    std::size_t held = 0;
    uint64_t releases = 0;
};

// The mutex guards all other members, and changed is signalled when a gate's counts change or the
// state is reset. Note the two similar names: results holds scripted codes by function name,
// results_ holds live check results by handle.
struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool recording = true;
    std::vector<std::string> calls;
    std::map<std::string, VexResultCode, std::less<>> results;
    ScanOutcome outcome;
    int64_t databaseDate = 1709596800;  // 2024-03-05 00:00 UTC
    bool engine = false;
    bool initialized = false;
    bool options[16] = {};
    VexEventCallback callback = nullptr;
    void* userData = nullptr;
    // Messages, check results and events share this counter, so a handle of one kind is not
    // mistaken for another: a first message gets 1 and the result of its scan 2. Starting at 1
    // means 0 is not handed out.
    uint64_t nextHandle = 1;
    std::map<VexMessageHandle, Message> messages;
    std::map<VexCheckResultHandle, Result> results_;
    std::map<VexEventHandle, Event> events;
    Hold scans;
    Hold updates;

    // Members are reset one by one because the mutex and the condition variable cannot be
    // assigned; the caller holds the mutex. The options can be left as they are, since
    // VEX_CreateEngine writes them all before VEX_DisableOption can get far enough to read one.
    void resetAll() {
        recording = true;
        calls.clear();
        results.clear();
        outcome = ScanOutcome{};
        databaseDate = 1709596800;
        engine = false;
        initialized = false;
        callback = nullptr;
        userData = nullptr;
        nextHandle = 1;
        messages.clear();
        results_.clear();
        events.clear();
        scans = Hold{};
        updates = Hold{};
    }
};

// The local static is built on first use, and the language makes that safe when several threads
// arrive together.
State& state() {
    static State instance;
    return instance;
}

// The missing quotes keep a null pointer (NULL) apart from an empty text ("") and from the text
// "NULL" in the recorded calls.
std::string Quoted(const char* text) { return text ? "\"" + std::string(text) + "\"" : "NULL"; }

// The bytes 127, 0, 0, 1 become "7F 00 00 01". The caller guarantees that count bytes can be read
// at addr.
std::string Bytes(const void* addr, std::size_t count) {
    std::string out;
    const auto* bytes = static_cast<const unsigned char*>(addr);
    char hex[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
        out += (i ? " " : "");
        out += hex;
    }
    return out;
}

// Callers hold the state's mutex.
void Record(State& s, std::string line) {
    if (s.recording) {
        s.calls.push_back(std::move(line));
    }
}

// Functions named in VEXTEST_FAKE_SDK_FAIL (comma-separated) fail, for runs of a whole program
// that a test cannot script from inside.
bool FailedByEnvironment(std::string_view function) {
    const char* names = std::getenv("VEXTEST_FAKE_SDK_FAIL");
    if (names == nullptr) {
        return false;
    }
    std::string_view list(names);
    while (!list.empty()) {
        const auto comma = list.find(',');
        // Names must match exactly, so a space after a comma becomes part of the next name. For
        // the last name comma is npos, and substr then takes the rest of the list.
        if (list.substr(0, comma) == function) {
            return true;
        }
        // "VEX_Update,VEX_AutoUpdate" shrinks to "VEX_AutoUpdate" and then to an empty view, which
        // ends the loop.
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return false;
}

// The environment wins over a code set with SetResult, and a function named in neither succeeds.
// Callers hold the mutex and place this call after their own parameter checks, so a script does
// not hide a misuse.
VexResultCode Scripted(State& s, std::string_view function) {
    if (FailedByEnvironment(function)) {
        return VEX_E_FAILED;
    }
    const auto found = s.results.find(function);
    return found == s.results.end() ? VEX_S_OK : found->second;
}

bool ValidEngine(const State& s, VexEngineHandle engine) { return s.engine && engine == kEngine; }

// The checks every setter of the engine makes before it may change anything.
VexResultCode EngineSetterCheck(const State& s, VexEngineHandle engine) {
    if (!ValidEngine(s, engine)) {
        return VEX_E_BAD_PARAMETER;
    }
    return s.initialized ? VEX_E_ALREADY_INITIALIZED : VEX_S_OK;
}

// Parks the calling thread while the gate is closed. The wait gives up the mutex, so other calls
// can run and change the state in the meantime; callers must read whatever should reflect the
// moment of release only after this returns.
void WaitWhileHeld(std::unique_lock<std::mutex>& lock, State& s, Hold State::*which) {
    Hold& hold = s.*which;
    if (!hold.on) {
        return;
    }
    // Waiting for the count to change, rather than for on to turn false, lets a waiter through
    // even if the test closes the gate again before the thread wakes: with releases at 2 on
    // arrival, a 3 is enough.
    const uint64_t releases = hold.releases;
    ++hold.held;
    // Wakes a test blocked in WaitForHeld, which shares this condition variable with the parked
    // calls.
    s.changed.notify_all();
    s.changed.wait(lock, [&] { return (s.*which).releases != releases; });
    --(s.*which).held;
}

// Lets a test be sure that count calls are really parked before it goes on. Returns false if the
// timeout passes first; more waiters than count also satisfy it.
bool WaitForHeld(Hold State::*which, std::size_t count, std::chrono::milliseconds timeout) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    return s.changed.wait_for(lock, timeout, [&] { return (s.*which).held >= count; });
}

// Opens the gate for good and lets every parked call go. To hold later calls the test must switch
// the gate on again.
void Release(Hold State::*which) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    (s.*which).on = false;
    ++(s.*which).releases;
    s.changed.notify_all();
}

// The call is recorded before it is checked, so rejected calls show up in the record too. An
// unknown message, a null text and an empty text are all refused. The text is kept nowhere but in
// the record.
VexResultCode SetEnvelopeText(const char* function, VexMessageHandle message, const char* text) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    Record(s, std::string(function) + "(" + Quoted(text) + ")");
    if (!s.messages.count(message) || !text || !*text) {
        return VEX_E_BAD_PARAMETER;
    }
    return Scripted(s, function);
}

// size is fixed by the exported caller, 4 bytes for IPv4 and 16 for IPv6, and that many are read
// from addr for the record.
VexResultCode SetAddress(const char* function, VexMessageHandle message, const void* addr, std::size_t size) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    Record(s, std::string(function) + "(" + (addr ? Bytes(addr, size) : "NULL") + ")");
    if (!s.messages.count(message) || !addr) {
        return VEX_E_BAD_PARAMETER;
    }
    return Scripted(s, function);
}

// A value read from a live result or event, or the answer for an unknown handle. Texts stay
// valid after the lock is released: entries live until destroyed.
template <class Map, class T, class Read>
T ReadEntry(Map State::*table, uint64_t handle, T unknown, Read read) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // read runs under the mutex, which is not recursive, so it must not call anything that locks
    // the state again.
    const auto found = (s.*table).find(handle);
    return found == (s.*table).end() ? unknown : read(found->second);
}

}  // namespace

// Live messages, results and events are dropped and handles count from 1 again, so a handle kept
// from before a reset may later name a different object.
void Reset() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.resetAll();
    s.changed.notify_all();
}

std::vector<std::string> Calls() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.calls;
}

void ClearCalls() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.calls.clear();
}

// Switching it off also makes VEX_PrepareMessage skip its copies of the message data, which
// matters for runs with many or large messages.
void SetRecording(bool on) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.recording = on;
}

// The code stays in force for all later calls of the function until it is overwritten or Reset
// clears it. Setting VEX_S_OK undoes a scripted failure.
void SetResult(std::string_view function, VexResultCode code) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.results[std::string(function)] = code;
}

// A scan reads the outcome after passing the gate, so a scan that is already parked gets the
// outcome set before its release.
void SetScanOutcome(const ScanOutcome& outcome) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.outcome = outcome;
}

void SetDatabaseDate(int64_t secondsSinceEpoch) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.databaseDate = secondsSinceEpoch;
}

// Affects only scans that arrive later. Passing false does not wake scans that are already parked;
// that takes ReleaseScans.
void HoldScans(bool on) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.scans.on = on;
}

void ReleaseScans() { Release(&State::scans); }

bool WaitForHeldScans(std::size_t count, std::chrono::milliseconds timeout) {
    return WaitForHeld(&State::scans, count, timeout);
}

void HoldUpdates(bool on) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.updates.on = on;
}

void ReleaseUpdates() { Release(&State::updates); }

bool WaitForHeldUpdates(std::size_t count, std::chrono::milliseconds timeout) {
    return WaitForHeld(&State::updates, count, timeout);
}

// Delivers the event on a thread of its own, so the host's callback runs off the test's thread,
// yet the join means it has finished when this returns. The caller must not hold a lock that the
// callback needs, or the join would never end.
void FireEvent(VexEventCode code, VexEventSeverity severity, const char* text, bool withUserData) {
    std::thread([=] {
        State& s = state();
        VexEventCallback callback;
        void* userData;
        VexEventHandle handle;
        {
            std::lock_guard lock(s.mutex);
            callback = s.callback;
            userData = withUserData ? s.userData : nullptr;
            handle = s.nextHandle++;
            s.events[handle] = Event{code, severity, text};
        }
        // The mutex is free here because the callback is expected to query the event through
        // VEX_GetEventCode and its siblings, which lock it themselves.
        if (callback) {
            callback(kEngine, handle, userData);
        }
        // The handle is valid only while the callback runs; afterwards the getters answer as for
        // an unknown event.
        std::lock_guard lock(s.mutex);
        s.events.erase(handle);
    }).join();
}

std::size_t LiveEngines() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.engine ? 1 : 0;
}

std::size_t LiveMessages() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.messages.size();
}

std::size_t LiveResults() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.results_.size();
}

}  // namespace vextest::fakesdk

using vextest::fakesdk::State;
using vextest::fakesdk::state;
namespace fake = vextest::fakesdk;

VEX_EXPORT_C VexResultCode VEX_CreateEngine(VexEngineHandle* outEngine, int32_t apiVersion,
                                            const char* workingDir, const char* updateDir) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    fake::Record(s, "VEX_CreateEngine(" + std::to_string(apiVersion) + ", " + fake::Quoted(workingDir) + ", " +
                        fake::Quoted(updateDir) + ")");
    if (!outEngine || apiVersion != 1 || !workingDir || !*workingDir || !updateDir || !*updateDir) {
        return VEX_E_BAD_PARAMETER;
    }
    if (s.engine) {
        return VEX_E_ALREADY_INITIALIZED;
    }
    // Any nonzero code ends the call before the state changes, so a scripted failure leaves no
    // engine behind and *outEngine untouched.
    if (const VexResultCode code = fake::Scripted(s, "VEX_CreateEngine")) {
        return code;
    }
    s.engine = true;
    s.initialized = false;
    s.callback = nullptr;
    s.userData = nullptr;
    // A new engine starts with every option on except the two set to false below, whatever an
    // earlier engine had disabled.
    for (bool& option : s.options) {
        option = true;
    }
    s.options[VEX_OPTION_EASTERN_LANGUAGES_FILTRATION] = false;
    s.options[VEX_OPTION_CYRILLIC_FILTRATION] = false;
    *outEngine = fake::kEngine;
    return VEX_S_OK;
}

VEX_EXPORT_C VexResultCode VEX_DestroyEngine(VexEngineHandle engine) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    fake::Record(s, "VEX_DestroyEngine");
    if (!fake::ValidEngine(s, engine)) {
        return VEX_E_BAD_PARAMETER;
    }
    // The engine is gone even when a failure is scripted: the code only changes the answer.
    // Messages and check results are not tied to the engine and still have to be destroyed by
    // their owner.
    s.engine = false;
    s.initialized = false;
    s.callback = nullptr;
    s.userData = nullptr;
    return fake::Scripted(s, "VEX_DestroyEngine");
}

// Must come after VEX_CreateEngine and before VEX_InitializeInprocMode, as EngineSetterCheck
// refuses it once the engine is initialized. The callback and userData are kept until the engine
// is destroyed or the state is reset.
VEX_EXPORT_C VexResultCode VEX_SetEventCallback(VexEngineHandle engine, VexEventCallback callback, void* userData) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    fake::Record(s, "VEX_SetEventCallback");
    if (const VexResultCode code = fake::EngineSetterCheck(s, engine)) {
        return code;
    }
    if (const VexResultCode code = fake::Scripted(s, "VEX_SetEventCallback")) {
        return code;
    }
    s.callback = callback;
    s.userData = userData;
    return VEX_S_OK;
}

VEX_EXPORT_C VexResultCode VEX_SetTimeout(VexEngineHandle engine, uint32_t timeoutMs) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    fake::Record(s, "VEX_SetTimeout(" + std::to_string(timeoutMs) + ")");
    if (const VexResultCode code = fake::EngineSetterCheck(s, engine)) {
        return code;
    }
    // 0 is accepted, 1 to 1999 are refused, and 2000 is the smallest real value: 1999 fails where
    // 2000 passes.
    if (timeoutMs >= 1 && timeoutMs < 2000) {
        return VEX_E_BAD_PARAMETER;
    }
    return fake::Scripted(s, "VEX_SetTimeout");
}

VEX_EXPORT_C VexResultCode VEX_SetProxySettings(VexEngineHandle engine, const char* host, uint16_t port,
                                                const char* login, const char* password,
                                                VexProxyAuthType authType) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    fake::Record(s, "VEX_SetProxySettings(" + fake::Quoted(host) + ", " + std::to_string(port) + ", " +
                        fake::Quoted(login) + ", " + fake::Quoted(password) + ", " + std::to_string(authType) +
                        ")");
    // Uses ValidEngine instead of EngineSetterCheck, so proxy settings may still change after
    // initialization. Only the host is required; login and password may be null.
    if (!fake::ValidEngine(s, engine) || !host || !*host) {
        return VEX_E_BAD_PARAMETER;
    }
    return fake::Scripted(s, "VEX_SetProxySettings");
}

VEX_EXPORT_C VexResultCode VEX_DisableOption(VexEngineHandle engine, VexOption option) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    fake::Record(s, "VEX_DisableOption(" + std::to_string(option) + ")");
    if (const VexResultCode code = fake::EngineSetterCheck(s, engine)) {
        return code;
    }
    // This range check has to come before options is indexed, as the array has 16 entries.
    if (option >= 16) {
        return VEX_E_BAD_PARAMETER;
    }
    if (const VexResultCode code = fake::Scripted(s, "VEX_DisableOption")) {
        return code;
    }
    // Disabling an option that is already off answers VEX_S_FALSE, which is how a second call
    // differs from the first. The two options that start off give it on their first call.
    if (!s.options[option]) {
        return VEX_S_FALSE;
    }
    s.options[option] = false;
    return VEX_S_OK;
}

VEX_EXPORT_C VexResultCode VEX_InitializeInprocMode(VexEngineHandle engine) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    fake::Record(s, "VEX_InitializeInprocMode");
    if (const VexResultCode code = fake::EngineSetterCheck(s, engine)) {
        return code;
    }
    if (const VexResultCode code = fake::Scripted(s, "VEX_InitializeInprocMode")) {
        return code;
    }
    // From here on the setters guarded by EngineSetterCheck, this function among them, answer
    // VEX_E_ALREADY_INITIALIZED, while updates, scans and the database date become available.
    s.initialized = true;
    return VEX_S_OK;
}

VEX_EXPORT_C VexResultCode VEX_AutoUpdate(VexEngineHandle engine, uint32_t intervalSeconds, const char* updateSource,
                                          uint8_t useMakerServers) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    fake::Record(s, "VEX_AutoUpdate(" + std::to_string(intervalSeconds) + ", " + fake::Quoted(updateSource) + ", " +
                        std::to_string(useMakerServers) + ")");
    if (!fake::ValidEngine(s, engine)) {
        return VEX_E_BAD_PARAMETER;
    }
    // An update needs somewhere to come from: a non-empty source, or a nonzero useMakerServers.
    // This is checked before initialization, so a call wrong in both ways answers
    // VEX_E_BAD_PARAMETER.
    if ((!updateSource || !*updateSource) && !useMakerServers) {
        return VEX_E_BAD_PARAMETER;
    }
    if (!s.initialized) {
        return VEX_E_NOT_INITIALIZED;
    }
    return fake::Scripted(s, "VEX_AutoUpdate");
}

VEX_EXPORT_C VexResultCode VEX_Update(VexEngineHandle engine, const char* updateSource, uint8_t useMakerServers) {
    State& s = state();
    // A unique_lock, unlike the lock_guard elsewhere, can be given up and retaken by the wait in
    // WaitWhileHeld.
    std::unique_lock lock(s.mutex);
    fake::Record(s, "VEX_Update(" + fake::Quoted(updateSource) + ", " + std::to_string(useMakerServers) + ")");
    if (!fake::ValidEngine(s, engine)) {
        return VEX_E_BAD_PARAMETER;
    }
    if ((!updateSource || !*updateSource) && !useMakerServers) {
        return VEX_E_BAD_PARAMETER;
    }
    if (!s.initialized) {
        return VEX_E_NOT_INITIALIZED;
    }
    fake::WaitWhileHeld(lock, s, &State::updates);
    // Looked up after the wait, so a test can decide the result of an update while it is parked.
    return fake::Scripted(s, "VEX_Update");
}

VEX_EXPORT_C VexResultCode VEX_GetDatabaseDate(VexEngineHandle engine, int64_t* databaseDate) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    fake::Record(s, "VEX_GetDatabaseDate");
    if (!fake::ValidEngine(s, engine) || !databaseDate) {
        return VEX_E_BAD_PARAMETER;
    }
    if (!s.initialized) {
        return VEX_E_NOT_INITIALIZED;
    }
    // On any failure *databaseDate is left unwritten, so a caller cannot rely on its value then.
    if (const VexResultCode code = fake::Scripted(s, "VEX_GetDatabaseDate")) {
        return code;
    }
    *databaseDate = s.databaseDate;
    return VEX_S_OK;
}

VEX_EXPORT_C VexResultCode VEX_PrepareMessage(VexMessageHandle* outMessage, const char* data, size_t length) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Record would drop the line anyway; testing first avoids building a string with the whole
    // message in it. data need not end in a zero, since length bounds the copy.
    if (s.recording) {
        fake::Record(s, "VEX_PrepareMessage(" + (data ? "\"" + std::string(data, length) + "\"" : "NULL") + ")");
    }
    if (!outMessage || !data) {
        return VEX_E_BAD_PARAMETER;
    }
    if (const VexResultCode code = fake::Scripted(s, "VEX_PrepareMessage")) {
        return code;
    }
    const VexMessageHandle handle = s.nextHandle++;
    // With recording off only an empty entry is stored. That is enough, because later calls check
    // just that the handle exists.
    s.messages[handle] = fake::Message{s.recording ? std::string(data, length) : std::string()};
    *outMessage = handle;
    return VEX_S_OK;
}

VEX_EXPORT_C VexResultCode VEX_DestroyMessage(VexMessageHandle message) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    fake::Record(s, "VEX_DestroyMessage");
    return s.messages.erase(message) ? VEX_S_OK : VEX_E_BAD_PARAMETER;
}

VEX_EXPORT_C VexResultCode VEX_MessageSetIp4Address(VexMessageHandle message, const void* addr) {
    return fake::SetAddress("VEX_MessageSetIp4Address", message, addr, 4);
}

VEX_EXPORT_C VexResultCode VEX_MessageSetIp6Address(VexMessageHandle message, const void* addr) {
    return fake::SetAddress("VEX_MessageSetIp6Address", message, addr, 16);
}

VEX_EXPORT_C VexResultCode VEX_MessageSetHeloName(VexMessageHandle message, const char* heloName) {
    return fake::SetEnvelopeText("VEX_MessageSetHeloName", message, heloName);
}

VEX_EXPORT_C VexResultCode VEX_MessageSetMailFrom(VexMessageHandle message, const char* mailFrom) {
    return fake::SetEnvelopeText("VEX_MessageSetMailFrom", message, mailFrom);
}

VEX_EXPORT_C VexResultCode VEX_MessageAddRecipient(VexMessageHandle message, const char* recipient) {
    return fake::SetEnvelopeText("VEX_MessageAddRecipient", message, recipient);
}

// Returns the status directly and puts the details into a result object. Calls that are rejected
// get such an object as well, so the caller can read the reason with VEX_GetResultError.
VEX_EXPORT_C VexScanStatus VEX_ScanMessage(VexEngineHandle engine, VexMessageHandle message,
                                           VexCheckResultHandle* outResult) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    fake::Record(s, "VEX_ScanMessage");
    fake::Result result;
    if (!fake::ValidEngine(s, engine) || !s.messages.count(message)) {
        result.error = VEX_E_BAD_PARAMETER;
    } else if (!s.initialized) {
        result.error = VEX_E_NOT_INITIALIZED;
    } else {
        // The handles were checked before this wait, so destroying the message while the scan is
        // parked does not turn it into an error.
        fake::WaitWhileHeld(lock, s, &State::scans);
        const fake::ScanOutcome& outcome = s.outcome;
        // A scripted error overrides the scripted status: an outcome with both yields
        // VEX_STATUS_ERROR.
        result = fake::Result{outcome.error ? VEX_STATUS_ERROR : outcome.status, outcome.rating, outcome.method,
                              outcome.error};
    }
    // A null outResult is allowed and stores nothing, so there is nothing to destroy. Otherwise
    // each scan adds an entry that stays in LiveResults until VEX_DestroyCheckResult.
    if (outResult) {
        const VexCheckResultHandle handle = s.nextHandle++;
        s.results_[handle] = result;
        *outResult = handle;
    }
    return result.status;
}

// Answers -1 both for an unknown handle and for a failed scan; VEX_GetResultError tells the two
// apart when the scan's error is not itself VEX_E_BAD_PARAMETER.
VEX_EXPORT_C int32_t VEX_GetResultRating(VexCheckResultHandle result) {
    return fake::ReadEntry(&State::results_, result, int32_t{-1},
                           [](const fake::Result& r) { return r.error ? -1 : r.rating; });
}

VEX_EXPORT_C VexResultCode VEX_GetResultError(VexCheckResultHandle result) {
    return fake::ReadEntry(&State::results_, result, VexResultCode{VEX_E_BAD_PARAMETER},
                           [](const fake::Result& r) { return r.error; });
}

// Null means an unknown handle, a failed scan or an outcome without a method. Other scans do not
// disturb a returned pointer, because adding to a std::map leaves its existing entries in place.
VEX_EXPORT_C const char* VEX_GetResultMethod(VexCheckResultHandle result) {
    return fake::ReadEntry(&State::results_, result, static_cast<const char*>(nullptr), [](const fake::Result& r) {
        return r.error || !r.method ? nullptr : r.method->c_str();
    });
}

// Frees the text that VEX_GetResultMethod returned, so callers must copy it first. A second
// destroy of the same handle answers VEX_E_BAD_PARAMETER.
VEX_EXPORT_C VexResultCode VEX_DestroyCheckResult(VexCheckResultHandle result) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    fake::Record(s, "VEX_DestroyCheckResult");
    return s.results_.erase(result) ? VEX_S_OK : VEX_E_BAD_PARAMETER;
}

VEX_EXPORT_C VexEventCode VEX_GetEventCode(VexEventHandle event) {
    return fake::ReadEntry(&State::events, event, VexEventCode{VEX_EVENT_INVALID},
                           [](const fake::Event& e) { return e.code; });
}

VEX_EXPORT_C VexEventSeverity VEX_GetEventSeverity(VexEventHandle event) {
    return fake::ReadEntry(&State::events, event, VexEventSeverity{VEX_EVENT_SEVERITY_INVALID},
                           [](const fake::Event& e) { return e.severity; });
}

// Hands back the very pointer that was given to FireEvent, or null once the callback has returned
// and the event is erased.
VEX_EXPORT_C const char* VEX_GetEventMessage(VexEventHandle event) {
    return fake::ReadEntry(&State::events, event, static_cast<const char*>(nullptr),
                           [](const fake::Event& e) { return e.text; });
}
