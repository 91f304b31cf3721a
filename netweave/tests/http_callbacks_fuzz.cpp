// Arbitrary bytes as response header lines, body pieces and curl trace text: every stored header
// name holds no colon, and nothing is read past the lengths given.
#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "http_client/http_request_callbacks.h"
#include "netweave/http_client_records.h"
#include "testing/oxa/plain_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CURL* easy = curl_easy_init();
    static vextest::oxa::PlainHost host;
    netweave::HttpResponseParams response;
    // Pieces split at every 0x00 byte, each in a buffer of exactly its size.
    const uint8_t* end = data + size;
    for (const uint8_t* piece = data; piece <= end;) {
        const uint8_t* stop = static_cast<const uint8_t*>(std::memchr(piece, 0, static_cast<size_t>(end - piece)));
        if (!stop) stop = end;
        std::vector<char> line(piece, stop);
        netweave::CollectResponseHeader(line.data(), 1, line.size(), &response);
        netweave::WriteResponseBody(line.data(), 1, line.size(), nullptr);
        const auto kind = static_cast<curl_infotype>(line.empty() ? 0 : static_cast<unsigned char>(line[0]) % 7);
        oxa::RefPtr<oxa::ITracer> tracer;
        host.GetInterface(oxa::ITracer::iid, 0, tracer.OutVoid());
        netweave::TraceCurlDebug(easy, kind, line.data(), line.size(), tracer.get());
        piece = stop + 1;
    }
    for (const auto& item : response.HeaderFields) {
        if (std::memchr(item.Name.c_str(), ':', item.Name.size())) std::abort();
    }
    return 0;
}
