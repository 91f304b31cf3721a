#pragma once

// The engine's DNS resolver objects. Every DNS question the engine asks goes through an IResolver:
// requests are queued, then one Resolve sends them all at once and hands each answer, in queue
// order, to the caller's handler. Slot order of every class is binding.

#include <stdint.h>

#include "plugin/PluginInterface.h"

namespace DnsResolver {

enum DNSResult : int {
    Good = 0,
    InternalError = 1,
    InvalidArgument = 2,
};

// What GetStatus answers.
enum AnswerStatus : unsigned {
    DnsOk = 0,
    DnsHostNotFound = 1,
    DnsTimeoutExpired = 2,
    DnsError = 3,
};

class IResourceRecord : public INonCopyable {
public:
    virtual const char* GetType() const = 0;
    virtual const char* GetData() const = 0;
};

class IAnswerExtractor : public INonCopyable {
public:
    virtual const char* GetDomain() const = 0;
    virtual const char* GetRequestType() const = 0;
    virtual unsigned GetStatus() const = 0;
    virtual uint64_t GetRecordsCount() const = 0;
    // Null when the index is not below the count.
    virtual const IResourceRecord* GetRecord(uint64_t index) const = 0;
};

class IResolverHandler : public INonCopyable {
public:
    // 0 goes on with the next answer, 1 drops every answer not yet delivered.
    virtual int OnResponse(const IAnswerExtractor* answer) = 0;
};

class IResolver : public INonCopyable {
public:
    // Type texts "A", "PTR", "MX", "TXT" in any letter case.
    virtual DNSResult AddRequest(const char* domain, const char* type) = 0;
    virtual DNSResult Resolve(unsigned timeoutMs, IResolverHandler* handler) = 0;
};

// DNS record type number of a type text (1, 12, 15, 16), 0 for any other text.
unsigned TypeFromText(const char* type);
// "A", "PTR", "MX", "TXT", or "UNKNOWN".
const char* TypeToText(unsigned type);

}  // namespace DnsResolver
