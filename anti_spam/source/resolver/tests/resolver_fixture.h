#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DnsResolver.h"
#include "resolver_impl.h"
#include "testing/dns/dns_server.h"

namespace resolver_test {

// One delivered answer, copied out of the handler call.
struct Seen {
    std::string domain;
    std::string type;
    unsigned status;
    std::vector<std::string> records;
};

class RecordingHandler : public DnsResolver::IResolverHandler {
public:
    explicit RecordingHandler(int result = 0) : result_(result) {}
    int OnResponse(const DnsResolver::IAnswerExtractor* answer) override {
        Seen seen{answer->GetDomain(), answer->GetRequestType(), answer->GetStatus(), {}};
        for (uint64_t i = 0; i < answer->GetRecordsCount(); ++i) {
            const DnsResolver::IResourceRecord* record = answer->GetRecord(i);
            EXPECT_STREQ(record->GetType(), answer->GetRequestType());
            seen.records.emplace_back(record->GetData());
        }
        seen_.push_back(std::move(seen));
        return result_;
    }
    const std::vector<Seen>& seen() const { return seen_; }

private:
    int result_;
    std::vector<Seen> seen_;
};

// Points every new channel at the given servers for the life of the scope.
class ServerScope {
public:
    explicit ServerScope(const std::string& csv) { DnsResolver::SetTestServers(csv.c_str()); }
    ~ServerScope() { DnsResolver::SetTestServers(nullptr); }
};

// The zone every resolver test asks.
vextest::DnsZoneData ExampleZone();

}  // namespace resolver_test
