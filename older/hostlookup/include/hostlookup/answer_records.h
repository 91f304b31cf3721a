#pragma once

// One answer of the asynchronous resolver as the engine reads it: the query's domain, type and
// status, and the answer section's records as typed texts. Everything lives in the host
// allocator and is valid only as long as the extractor.

#include <stddef.h>
#include <stdint.h>

#include <boost/shared_ptr.hpp>

#include "DIdavo/EString.h"
#include "DIdavo/VEXAllocator.h"
#include "DnsResolver.h"
#include "rsv/rsv.h"

class ResourceRecordBase : public DnsResolver::IResourceRecord {
public:
    ResourceRecordBase(const VEXAllocator* allocator, const char* type) : type_(type), data_(allocator) {}
    const char* GetType() const override { return type_; }
    const char* GetData() const override { return data_.Data() != nullptr ? data_.Data() : ""; }
    TEString<char>& data() { return data_; }

private:
    const char* type_;
    TEString<char> data_;
};

class ResourceRecordA : public ResourceRecordBase {
public:
    explicit ResourceRecordA(const VEXAllocator* allocator) : ResourceRecordBase(allocator, "A") {}
};
class ResourceRecordPtr : public ResourceRecordBase {
public:
    explicit ResourceRecordPtr(const VEXAllocator* allocator) : ResourceRecordBase(allocator, "PTR") {}
};
class ResourceRecordMx : public ResourceRecordBase {
public:
    explicit ResourceRecordMx(const VEXAllocator* allocator) : ResourceRecordBase(allocator, "MX") {}
};
class ResourceRecordTxt : public ResourceRecordBase {
public:
    explicit ResourceRecordTxt(const VEXAllocator* allocator) : ResourceRecordBase(allocator, "TXT") {}
};

// "A", "PTR", "MX", "TXT" for DNS types 1, 12, 15, 16, else "UNKNOWN".
const char* RsvTypeName(int type);

// The character-strings of a TXT rdata joined, stopping once more than 511 bytes were collected.
int AppendTxtStrings(const unsigned char* rdata, uint16_t length, TEString<char>* out);

class AnswerExtractor : public DnsResolver::IAnswerExtractor {
public:
    using RecordRef = boost::shared_ptr<DnsResolver::IResourceRecord>;

    AnswerExtractor(const VEXAllocator* allocator, const rsv_query_entry& query);
    ~AnswerExtractor() override;
    AnswerExtractor(const AnswerExtractor&) = delete;
    AnswerExtractor& operator=(const AnswerExtractor&) = delete;

    const char* GetDomain() const override;
    const char* GetRequestType() const override;
    unsigned GetStatus() const override;
    uint64_t GetRecordsCount() const override;
    const DnsResolver::IResourceRecord* GetRecord(uint64_t index) const override;

    // Reads the stored answer's answer section; malformed parts give warnings and fewer records.
    // Allocation failures are raised.
    void ParseResourceRecords();

    // The records' deleter: destroys a record and gives its memory back to the host allocator.
    void DeleteRecord(DnsResolver::IResourceRecord* record);

private:
    void Append(ResourceRecordBase* record);

    const VEXAllocator* allocator_;
    rsv_query_entry query_;
    struct {
        const VEXAllocator* allocator;
        RecordRef* items;
        size_t count;
        size_t capacity;
    } records_;
};
