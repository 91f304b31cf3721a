#pragma once

// The c-ares resolver behind IResolver, and the pieces its tests and fuzz targets reach directly.

#include <stdint.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "DnsResolver.h"

namespace DnsResolver {

// One queued question: its encoded packet and the c-ares status it ended with (0 while nothing
// has been heard).
struct AresQuery {
    uint32_t type = 0;
    int32_t length = 0;
    int32_t status = 0;
    uint16_t id = 0;
    std::string domain;
    std::shared_ptr<unsigned char> packet;
};

class ResourceRecordBase final : public IResourceRecord {
public:
    ResourceRecordBase(const char* type, std::string data) : type_(type), data_(std::move(data)) {}
    const char* GetType() const override { return type_; }
    const char* GetData() const override { return data_.c_str(); }

private:
    const char* type_;
    std::string data_;
};

class AnswerExtractor : public IAnswerExtractor {
public:
    explicit AnswerExtractor(std::shared_ptr<AresQuery> query) : query_(std::move(query)) {}
    const char* GetDomain() const override { return query_->domain.c_str(); }
    const char* GetRequestType() const override { return TypeToText(query_->type); }
    unsigned GetStatus() const override;
    uint64_t GetRecordsCount() const override { return records_.size(); }
    const IResourceRecord* GetRecord(uint64_t index) const override;
    // Fills the records from a raw answer packet; a parser failure becomes the query's status.
    virtual void ParseDnsResponse(const unsigned char* answer, int length);

    AresQuery& query() { return *query_; }

protected:
    void AddResourceRecord(std::string data);

    std::shared_ptr<AresQuery> query_;
    std::vector<std::shared_ptr<IResourceRecord>> records_;
};

class AnswerExtractorA final : public AnswerExtractor {
public:
    using AnswerExtractor::AnswerExtractor;
    void ParseDnsResponse(const unsigned char* answer, int length) override;
};

class AnswerExtractorPtr final : public AnswerExtractor {
public:
    using AnswerExtractor::AnswerExtractor;
    void ParseDnsResponse(const unsigned char* answer, int length) override;
};

class AnswerExtractorMx final : public AnswerExtractor {
public:
    using AnswerExtractor::AnswerExtractor;
    void ParseDnsResponse(const unsigned char* answer, int length) override;
};

class AnswerExtractorTxt final : public AnswerExtractor {
public:
    using AnswerExtractor::AnswerExtractor;
    void ParseDnsResponse(const unsigned char* answer, int length) override;
};

// The answer object for the query's type.
std::shared_ptr<AnswerExtractor> MakeAnswerExtractor(std::shared_ptr<AresQuery> query);

class DNSResolver final : public IResolver {
public:
    DNSResolver() = default;
    ~DNSResolver() override;
    DNSResult AddRequest(const char* domain, const char* type) override;
    DNSResult Resolve(unsigned timeoutMs, IResolverHandler* handler) override;

private:
    DNSResult DoAddRequest(const char* domain, const char* type);
    DNSResult RunResolver(unsigned timeoutMs, IResolverHandler* handler);

    std::deque<std::shared_ptr<AresQuery>> pending_;
    std::deque<std::shared_ptr<AnswerExtractor>> answers_;
    uint16_t query_id_ = 0;
};

// The option block of a pass's channel: a pure function of the caller's budget.
struct ChannelPlan {
    int timeout_ms;
    int tries;
    int flags;
    int optmask;
};
ChannelPlan PlanChannel(unsigned timeoutMs);

// Initialises c-ares once per process; throws VEXErrorException(VEX_ERROR_HOSTLOOKUP) when it
// cannot.
void EnsureAresLibrary();

// For tests only: every channel made from now on asks these servers ("127.0.0.1:5353,...")
// instead of those of the system configuration; null or "" goes back to the system's.
void SetTestServers(const char* csv);

}  // namespace DnsResolver
