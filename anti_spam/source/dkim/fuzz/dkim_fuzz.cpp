// Arbitrary message bytes in chunks the input chooses, then the results and a verification with a
// key record taken from the input.

#include <cstddef>
#include <cstdint>
#include <string>

#include "SignaturesParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Layout: [1 byte chunk size][key record up to the first NUL][message].
    if (size < 2) return 0;
    const size_t chunk = data[0] == 0 ? 1 : data[0];
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t nul = rest.find('\0');
    const std::string record = nul == std::string::npos ? std::string() : rest.substr(0, nul);
    const std::string message = nul == std::string::npos ? rest : rest.substr(nul + 1);
    Dkim::SignaturesParser parser;
    for (size_t at = 0; at < message.size(); at += chunk) {
        const size_t n = std::min(chunk, message.size() - at);
        parser.Process(message.data() + at, static_cast<int>(n), at + n == message.size());
    }
    Dkim::SignaturesIterator results = parser.GetResults();
    while (Dkim::ISignature* signature = results.GetNext()) {
        signature->Verify(record.c_str());
        signature->GetParsedSelector()->GetStatus();
    }
    return 0;
}
