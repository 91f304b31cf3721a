/*
 * Turns the raw DNS answer of one query into typed record objects and serves them by index.
 * ParseResourceRecords walks the answer section, builds a record for each entry it can read and
 * hands it to Append, which keeps it under a counted reference whose deleter leads back to
 * DeleteRecord. Status, domain and type come from the query itself, so they can be read without
 * parsing; the records are there only after it.
 */
#include "hostlookup/answer_records.h"

#include <arpa/inet.h>
#include <string.h>

#include <new>
#include <stdexcept>

#include "DIdavo/VexMemory.h"
#include "DIdavo/ip_utils.h"
#include "DIdavo/vex_log.h"

namespace {

constexpr int kTxtLimit = 511;

template <class Record>
Record* Make(const VEXAllocator* allocator) {
    return vex::NewOrThrow<Record>(allocator, allocator);
}

}  // namespace

const char* RsvTypeName(int type) {
    switch (type) {
        case 1: return "A";
        case 12: return "PTR";
        case 15: return "MX";
        case 16: return "TXT";
        default: return "UNKNOWN";
    }
}

// Joins the length-prefixed strings of a TXT record: the bytes 3 a b c 2 d e give abcde, with p
// going 0, 4, 7. A zero length or a string that runs past the record ends the walk and keeps what
// was gathered, still with result 0; only a failed append gives another result. The limit is
// tested before a string is added, so at 500 characters one of 200 is still taken, and the next is
// not.
int AppendTxtStrings(const unsigned char* rdata, uint16_t length, TEString<char>* out) {
    size_t p = 0;
    while (p < length) {
        const unsigned n = rdata[p];
        if (n == 0 || p + 1 + n > length || out->Length() > kTxtLimit) break;
        const int rc = out->Append(reinterpret_cast<const char*>(rdata + p + 1), n);
        if (rc != 0) return rc;
        p += 1 + n;
    }
    return 0;
}

AnswerExtractor::AnswerExtractor(const VEXAllocator* allocator, const rsv_query_entry& query)
    : allocator_(allocator), query_(query), records_{allocator, nullptr, 0, 0} {}

AnswerExtractor::~AnswerExtractor() {
    // The references were built by placement new in a raw block, so each is destroyed by hand
    // before the block is freed.
    for (size_t i = 0; i < records_.count; ++i) records_.items[i].~RecordRef();
    VEXFree(records_.allocator, records_.items);
}

const char* AnswerExtractor::GetDomain() const { return query_.name != nullptr ? query_.name : ""; }

const char* AnswerExtractor::GetRequestType() const { return RsvTypeName(query_.type); }

unsigned AnswerExtractor::GetStatus() const {
    if (query_.status >= 0) return DnsResolver::DnsOk;
    if (query_.status == RSV_HOST_NOT_FOUND) return DnsResolver::DnsHostNotFound;
    // A query still pending when its status is read counts as timed out.
    if (query_.status == RSV_PENDING) return DnsResolver::DnsTimeoutExpired;
    return DnsResolver::DnsError;
}

uint64_t AnswerExtractor::GetRecordsCount() const { return records_.count; }

const DnsResolver::IResourceRecord* AnswerExtractor::GetRecord(uint64_t index) const {
    if (index >= records_.count) {
        vex_log_error("%hs out of index", "GetRecord");
        return nullptr;
    }
    return records_.items[index].get();
}

void AnswerExtractor::DeleteRecord(DnsResolver::IResourceRecord* record) {
    if (record != nullptr) vex::Delete(allocator_, record);
}

// Owns the record from its first statement on, so a throw while growing frees it too. The deleter
// holds this, so no reference may outlive the extractor.
void AnswerExtractor::Append(ResourceRecordBase* record) {
    // When the count block cannot be made, boost runs the deleter on the record before raising.
    RecordRef reference(static_cast<DnsResolver::IResourceRecord*>(record),
                        [this](DnsResolver::IResourceRecord* r) { DeleteRecord(r); });
    if (records_.count == records_.capacity) {
        const size_t capacity = records_.capacity == 0 ? 1 : records_.capacity * 2;
        if (capacity > SIZE_MAX / sizeof(RecordRef) / 2) {
            throw std::length_error("get_next_capacity, allocator's max_size reached");
        }
        auto* items = vex::NewArray<RecordRef>(records_.allocator, capacity);
        if (items == nullptr) throw std::bad_alloc();
        // Moves each reference and destroys the emptied one, so the old block holds no live object
        // when it is freed.
        for (size_t i = 0; i < records_.count; ++i) {
            new (&items[i]) RecordRef(std::move(records_.items[i]));
            records_.items[i].~RecordRef();
        }
        VEXFree(records_.allocator, records_.items);
        records_.items = items;
        records_.capacity = capacity;
    }
    new (&records_.items[records_.count++]) RecordRef(std::move(reference));
}

void AnswerExtractor::ParseResourceRecords() {
    rsv_msg msg;
    if (rsv_initparse(query_.answer, query_.answer_length, &msg) != 0) {
        vex_log_warning("%hs can't parse dns answer for domain : (%hs) request type : (%hs)", "ParseResourceRecords",
                        GetDomain(), GetRequestType());
        return;
    }
    for (int i = 0; i < msg.counts[1]; ++i) {
        rsv_rr rr;
        // One unreadable record is skipped and the rest are still read, unlike an unreadable
        // message above, which yields no records.
        if (rsv_parserr(&msg, 1, i, &rr) != 0) {
            vex_log_warning("%hs can't parse dns record for domain : (%hs) request type : (%hs)",
                            "ParseResourceRecords", GetDomain(), GetRequestType());
            continue;
        }
        ResourceRecordBase* record = nullptr;
        try {
            switch (rr.type) {
                case 1: {
                    record = Make<ResourceRecordA>(allocator_);
                    char text[17];
                    // An address that is too short or cannot be written as text still yields a
                    // record, with its data left as constructed.
                    if (rr.rdlength >= 4 && vex_inet_ntop(AF_INET, rr.rdata, text, sizeof text) != nullptr) {
                        if (record->data().Assign(text, -1) != 0) throw std::bad_alloc();
                    } else {
                        vex_log_warning("%hs vex_inet_ntop failed for resource from domain : (%hs)", "ResourceRecordA",
                                        rr.name);
                    }
                    break;
                }
                case 12:
                case 15: {
                    const bool mx = rr.type == 15;
                    record = mx ? static_cast<ResourceRecordBase*>(Make<ResourceRecordMx>(allocator_))
                                : Make<ResourceRecordPtr>(allocator_);
                    char name[RSV_NAME];
                    // MX data starts with a two-byte preference, so the name begins at offset 2
                    // and at least 3 bytes are needed, against 1 for PTR. The bounds of the whole
                    // message are passed because a compressed name may point back into it.
                    const int skip = mx ? 2 : 0;
                    const int used = rr.rdlength >= skip + 1
                                         ? rsv_dn_expand(msg.start, msg.end, rr.rdata + skip, name, sizeof name)
                                         : RSV_MALFORMED;
                    if (used >= 0) {
                        if (record->data().Assign(name, -1) != 0) throw std::bad_alloc();
                    } else if (mx) {
                        vex_log_warning("%hs can't parse mx resource for domain : (%hs)", "ResourceRecordMx", rr.name);
                    } else {
                        vex_log_warning("%hs can't parse ptr resource for domain : (%hs)", "ResourceRecordPtr",
                                        rr.name);
                    }
                    break;
                }
                case 16:
                    record = Make<ResourceRecordTxt>(allocator_);
                    if (AppendTxtStrings(rr.rdata, rr.rdlength, &record->data()) != 0) throw std::bad_alloc();
                    break;
                default:
                    // Other types, such as a CNAME, are kept as well and count among the records.
                    record = vex::NewOrThrow<ResourceRecordBase>(allocator_, allocator_, "UNKNOWN");
                    break;
            }
        } catch (...) {
            DeleteRecord(record);
            throw;
        }
        // Must stay outside the try: Append frees the record itself when it throws, and the
        // handler above would free it a second time.
        Append(record);
    }
}
