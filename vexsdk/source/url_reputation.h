#pragma once

// What the scanner asks of the cloud engine: the reputation of a message's URLs.

#include <string>
#include <vector>

namespace vexsdk {

struct UrlReputationVerdict {
    // Some URL is known bad.
    bool found = false;
    bool phishing = false;
    bool malware = false;
};

class UrlReputationClient {
public:
    virtual ~UrlReputationClient() = default;
    // Throws on a failure other than the cloud's time-out, which gives no verdict.
    virtual UrlReputationVerdict RequestUrlReputation(const std::vector<std::string>& urls) = 0;
};

}  // namespace vexsdk
