// Arbitrary decoded envelope bytes and file names through the quarantine's two parsers: the
// envelope parser must stay within its buffer, and a parsed name must name itself again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "QuarantineFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vex_engine::quarantine;
    // An exactly sized copy, so that a read past the end is caught.
    std::unique_ptr<char[]> bytes(new char[size]);
    if (size != 0)
        std::memcpy(bytes.get(), data, size);

    QuarantineEnvelope envelope;
    if (ParseEnvelope(bytes.get(), size, envelope) == vex_engine::kOk) {
        // A parse reads every byte at most once: the texts never hold more than the input.
        size_t total = envelope.line1.size() + envelope.line2.size() + envelope.line3.size();
        for (const oxa::string_t& line : envelope.moreLines)
            total += line.size();
        if (total > size)
            abort();
    }

    const std::string name(bytes.get(), size);
    StoredName stored;
    if (ParseMessageFileName(name, stored)) {
        if (std::to_string(stored.counter) + "_" + stored.id + ".mime" != name || stored.id.empty())
            abort();
    }
    return 0;
}
