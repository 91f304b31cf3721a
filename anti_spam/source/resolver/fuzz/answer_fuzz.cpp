// Raw DNS response bytes through the four answer parsers and the default resolver's filling.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "DIdavo/vex_log.h"
#include "VEXDNSResolver.h"
#include "resolver_impl.h"

// Feeds the same bytes to each parser in turn, as the type in the query alone picks one. A fresh
// query and answer each round keep the status and records of one parse out of the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vex_set_log_level(VEX_LOG_QUIET);
    // A DNS message carries at most a 16-bit length, so longer input could not come from a server.
    if (size > 65535) return 0;
    static const struct {
        uint32_t dns_type;
        uint32_t request_type;
    } kinds[] = {{1, VEX_DNS_REQ_A}, {12, VEX_DNS_REQ_PTR}, {15, VEX_DNS_REQ_MX}, {16, VEX_DNS_REQ_TXT}};
    for (const auto& kind : kinds) {
        auto query = std::make_shared<DnsResolver::AresQuery>();
        query->type = kind.dns_type;
        query->domain = "fuzz.example.test";
        auto answer = DnsResolver::MakeAnswerExtractor(query);
        answer->ParseDnsResponse(data, static_cast<int>(size));
        // Runs one index past the last record, so GetRecord's out-of-range path, which returns
        // null, is covered too.
        for (uint64_t i = 0; i <= answer->GetRecordsCount(); ++i) {
            const DnsResolver::IResourceRecord* record = answer->GetRecord(i);
            if (record != nullptr) (void)std::strlen(record->GetData());
        }
        VEXDNSRequest request{};
        request.type = kind.request_type;
        FillDefaultRequest(answer.get(), &request);
        // A result equal to the field's size means it has no terminator; the trap makes that a
        // crash.
        if (strnlen(request.name, sizeof request.name) == sizeof request.name) __builtin_trap();
        if (strnlen(request.text, sizeof request.text) == sizeof request.text) __builtin_trap();
    }
    return 0;
}
