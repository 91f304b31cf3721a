// Check with hostile subjects and answers. Input: a kind byte, a length byte n, n bytes of
// subject text, then the answer the facade gives. Every entry sent must be a reversed dotted quad
// (an IP subject) or a piece of the subject's text, and every result one of the module's codes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dwc_helper.h"
#include "packet.h"
#include "reputation_engine.h"
#include "testing/cloud/dwc_facades.h"
#include "testing/oxa/plain_host.h"

namespace {

bool IsQuad(const std::string& text) {
    int parts = 0;
    size_t at = 0;
    while (parts < 4) {
        size_t digits = 0;
        unsigned value = 0;
        // Reading stops after a fourth digit, which is enough to refuse the number and keeps value
        // at 9999 or less.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(text[at++] - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) {
            return false;
        }
        if (++parts < 4) {
            if (at >= text.size() || text[at++] != '.') {
                return false;
            }
        }
    }
    return at == text.size();
}

// Skips the four prefix bytes and decodes the rest with the module's own packet type. A request
// that is too short or not a reputation request traps, which the fuzzer reports as a crash.
std::vector<std::string> EntriesOf(const std::vector<uint8_t>& request) {
    std::vector<std::string> entries;
    if (request.size() < 4) {
        __builtin_trap();
    }
    dwc::CC_Packet packet(vex_default_allocator());
    if (packet.Decode(request.data() + 4, static_cast<int64_t>(request.size() - 4)).status != 0 ||
        packet.Get_reputation_request() == nullptr || packet.Get_reputation_request()->Get_p_Requests() == nullptr) {
        __builtin_trap();
    }
    for (const dwc::String& entry : *packet.Get_reputation_request()->Get_p_Requests()) {
        entries.emplace_back(entry.Text(), static_cast<size_t>(entry.Length()));
    }
    return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    // Kinds 0 to 5: the IP kind, the ignored kind 4 and four that go to the domain parser.
    const uint32_t kind = data[0] % 6;
    // With 10 input bytes and a length byte of 200, the text gets the 8 bytes left and the answer
    // is empty.
    const size_t length = data[1] < size - 2 ? data[1] : size - 2;
    const std::string text(reinterpret_cast<const char*>(data + 2), length);
    const std::vector<uint8_t> answer(data + 2 + length, data + size);

    vextest::ScriptedDwcFacade facade;
    facade.Answer(answer);
    vextest::oxa::PlainHost host;
    host.Provide(IDwcClientFacade::iid, &facade);
    {
        oxa::RefPtr<oxa::IObjectFactory> factory;
        oxa::RefPtr<repute::IReputationEngine> engine;
        if (repute::GetReputationEngineFactory(&host, factory.Out()) != 0 ||
            factory->CreateInstance(&host, repute::IReputationEngine::iid, engine.OutVoid()) != 0) {
            __builtin_trap();
        }
        // The last word is 0, so the statistics step stays off.
        const repute::ReputationRequestParams params{54945, 6, 0, 313, 0};
        if (engine->Init(&params) != repute::code::kSuccess) {
            __builtin_trap();
        }
        oxa::vector_t<repute::ReputationSubject> subjects;
        subjects.push_back(repute::ReputationSubject{kind, oxa::string_t(text.data(), text.size())});
        // -1 is outside the accepted verdicts, so a Check that returns without setting it traps.
        int32_t verdict = -1;
        const oxa::result_t rc = engine->Check(subjects, 100, &verdict);
        // kUnexpected is not accepted, so an exception turned into that code counts as a failure
        // too.
        if (rc != repute::code::kSuccess && rc != repute::code::kServerTimeout && rc != repute::code::kNoVerdict) {
            __builtin_trap();
        }
        if (verdict != 0 && verdict != 3 && verdict != 4 && verdict != 6) {
            __builtin_trap();
        }
    }
    for (const auto& call : facade.calls()) {
        for (const std::string& entry : EntriesOf(call.request)) {
            // A domain entry may be shorter than the text, cut at a NUL or taken from an address,
            // but stays a piece of it.
            if (kind == repute::kSubjectIpAddress ? !IsQuad(entry) : text.find(entry) == std::string::npos) {
                __builtin_trap();
            }
        }
    }
    // The inner block has ended, so engine, factory and subjects are gone and a block still live
    // is a leak.
    if (host.live_blocks() != 0) {
        __builtin_trap();
    }
    return 0;
}
