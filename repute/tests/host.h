/*
 * A test builds a Host around its facade, gets an engine from the host's locator, initialises it
 * with SdkParams and checks a list made by Subjects. RequestFor and HexOf then give the bytes to
 * compare with what was sent. The Host and the facade must outlive the engine, because the locator
 * hands out pointers to them.
 */
#pragma once

// A host for the reputation engine: counting allocator, recording tracer and a locator that
// serves them with a cloud-client facade; and the small builders the tests share.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "cloud_client/IDwcClientFacade.h"
#include "reputation_engine.h"
#include "testing/oxa/counting_allocator.h"
#include "testing/oxa/recording_tracer.h"
#include "testing/oxa/test_locator.h"

namespace repute::testing {

struct Host {
    explicit Host(IDwcClientFacade* facade) {
        // The locator gets the addresses of this object's own members, so a Host has to stay where
        // it was built.
        locator.Provide(oxa::IAllocator::iid, &allocator);
        locator.Provide(oxa::ITracer::iid, &tracer);
        // With a null facade the interface isn't provided at all, so looking it up fails; this is
        // how Init is tested without one.
        if (facade != nullptr) {
            locator.Provide(IDwcClientFacade::iid, facade);
        }
    }

    // A line of that level and text was traced.
    bool Traced(int32_t level, const std::string& text) const {
        // Level and full text must match exactly, but the line may stand anywhere in the record.
        for (const auto& line : tracer.lines()) {
            if (line.level == level && line.text == text) {
                return true;
            }
        }
        return false;
    }

    vextest::oxa::CountingAllocator allocator;
    vextest::oxa::RecordingTracer tracer;
    vextest::oxa::TestServiceLocator locator;
};

inline oxa::RefPtr<IReputationEngine> CreateEngine(oxa::IServiceLocator* locator) {
    oxa::RefPtr<oxa::IObjectFactory> factory;
    oxa::RefPtr<IReputationEngine> engine;
    // If no factory is handed out, the engine stays null and the result code is dropped, so
    // callers see the failure as a null pointer.
    if (GetReputationEngineFactory(locator, factory.Out()) == 0) {
        factory->CreateInstance(locator, IReputationEngine::iid, engine.OutVoid());
    }
    return engine;
}

// The parameter words the SDK gives.
inline ReputationRequestParams SdkParams(uint64_t statistics = 0) { return {54945, 6, 0, 313, statistics}; }

inline oxa::vector_t<ReputationSubject> Subjects(const std::vector<std::pair<uint32_t, std::string>>& list) {
    oxa::vector_t<ReputationSubject> out;
    for (const auto& [kind, text] : list) {
        // The length is passed along, so an empty text stays a subject with empty text.
        out.push_back(ReputationSubject{kind, oxa::string_t(text.data(), text.size())});
    }
    return out;
}

// The request the module must send for the entries: written here independently of the records.
inline std::vector<uint8_t> RequestFor(const std::vector<std::string>& entries) {
    // Writes seven bits per byte, lowest first, with the top bit set on all bytes but the last:
    // 300 becomes ac 02.
    auto varint = [](std::vector<uint8_t>& out, uint64_t v) {
        while (v >= 0x80) {
            out.push_back(static_cast<uint8_t>(v | 0x80));
            v >>= 7;
        }
        out.push_back(static_cast<uint8_t>(v));
    };
    // Built from the inside out, since each length stands before the bytes it counts. For the
    // entry b.example the list is 1 + 1 + 9 = 11 bytes and the body 1 + 1 + 11 = 13, so the output
    // goes on with 07 0d 01 0b.
    std::vector<uint8_t> list;
    varint(list, entries.size());
    for (const std::string& entry : entries) {
        varint(list, entry.size());
        list.insert(list.end(), entry.begin(), entry.end());
    }
    std::vector<uint8_t> body{0x01};
    varint(body, list.size());
    body.insert(body.end(), list.begin(), list.end());
    std::vector<uint8_t> out{0x01, 0x00, 0x00, 0xFF, 0x07};
    varint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline std::string HexOf(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        // The high half comes first, in lower case and without spaces, the form in which the
        // emulator logs a payload.
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

inline std::vector<uint8_t> BytesOf(const std::string& hex) {
    std::vector<uint8_t> out;
    // Takes two digits at a time, so 0aff gives 10 and 255. A single digit left at the end is
    // ignored, and std::stoi throws if a pair doesn't start with a hex digit.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

}  // namespace repute::testing
