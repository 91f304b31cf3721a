/*
 * Answers a batch of lookups in place: each request row gives a name or an address and receives
 * its status and result. VEXDNSResolverCreate makes the handle, VEXDefaultResolverRun builds one
 * query per row, sends them together and passes each answer to the reader for its type, and
 * VEXDNSResolverDestroy closes and frees the handle. The return code and the rows' statuses are
 * separate: a run can return 0 while rows carry errors. Names and queries live for one run and
 * come from the handle's allocator.
 */
#include "hostlookup/default_resolver.h"

#include <string.h>

#include "DIdavo/VexMemory.h"
#include "DIdavo/vex_log.h"

namespace {

constexpr int kOk = 0;
constexpr int kInvalidArgument = 1;
constexpr int kNoMemory = 3;
constexpr int kHostLookup = 10;
constexpr int kDnsInit = 23;
constexpr int kSpfTextRoom = 511;

void SetAll(DefaultResolverRequest* requests, uint32_t count, int32_t status) {
    for (uint32_t i = 0; i < count; ++i) requests[i].status = status;
}

int DnsType(int32_t request_type) {
    switch (request_type) {
        case VEX_DNS_REQ_PTR: return 12;
        case VEX_DNS_REQ_MX: return 15;
        case VEX_DNS_REQ_TXT: return 16;
        // Address requests and unknown types both come here; the final switch in
        // VEXDefaultResolverRun then marks the rows of unknown type as errors.
        default: return 1;
    }
}

bool AllZero(const uint8_t* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

// The query name of one request, from the allocator; null when it refuses.
char* QueryName(const VEXAllocator* allocator, const DefaultResolverRequest& request) {
    if (request.type == VEX_DNS_REQ_PTR) {
        // An all-zero IPv6 field means that the row holds an IPv4 address instead.
        if (AllZero(request.address6, sizeof request.address6)) {
            return vex_ip4_reverse_name(&request.address.p1, allocator);
        }
        return vex_ip6_reverse_name(request.address6, allocator);
    }
    const size_t length = strnlen(request.name, 255);
    char* name = vex::NewArray<char>(allocator, length + 1);
    if (name == nullptr) return nullptr;
    memcpy(name, request.name, length);
    name[length] = '\0';
    return name;
}

// The record must hold a length byte, the six characters and at least one byte more, so a bare
// v=spf1, which takes 7 bytes, is passed over. The tests run left to right, so the bytes are read
// only once their presence is known.
bool IsSpf(const rsv_rr& rr) {
    return rr.type == 16 && rr.rdata != nullptr && rr.rdlength > 7 && rr.rdata[0] >= 6 &&
           memcmp(rr.rdata + 1, "v=spf1", 6) == 0;
}

// The count is the number of names already made, which may be fewer than the rows: 0 when the
// arrays themselves failed, i when name i did.
void Release(const VEXAllocator* allocator, rsv_query_entry* queries, char** names, uint32_t count) {
    if (names != nullptr) {
        for (uint32_t i = 0; i < count; ++i) VEXFree(allocator, names[i]);
    }
    VEXFree(allocator, names);
    VEXFree(allocator, queries);
}

// A readable answer in msg, with the row's status at 2 until a reading succeeds; false when the
// row is finished already: 1 for a name not found, else 2.
bool OpenAnswer(const rsv_query_entry& query, bool not_found, DefaultResolverRequest* request, rsv_msg* msg) {
    if (not_found) {
        request->status = VEX_DNS_RESP_HOST_NOT_FOUND;
        return false;
    }
    request->status = VEX_DNS_RESP_ERROR;
    return query.status >= 0 && rsv_initparse(query.answer, query.answer_length, msg) == 0;
}

}  // namespace

// Takes the first A record of at least four bytes and skips other types, such as a CNAME before
// it. An unreadable record, or no A record, leaves the error status set by OpenAnswer. When the
// name was not found the address keeps its old value; otherwise it is cleared first.
void DefaultReadAddress(const rsv_query_entry& query, DefaultResolverRequest* request) {
    const bool not_found = query.status == RSV_HOST_NOT_FOUND;
    uint8_t* address = &request->address.p1;
    if (!not_found) memset(address, 0, 4);
    rsv_msg msg;
    if (!OpenAnswer(query, not_found, request, &msg)) return;
    for (int i = 0; i < msg.counts[1]; ++i) {
        rsv_rr rr;
        if (rsv_parserr(&msg, 1, i, &rr) != 0) return;
        if (rr.type == 1 && rr.rdlength >= 4) {
            memcpy(address, rr.rdata, 4);
            request->status = VEX_DNS_RESP_OK;
            return;
        }
    }
}

void DefaultReadName(const rsv_query_entry& query, DefaultResolverRequest* request) {
    rsv_msg msg;
    if (!OpenAnswer(query, query.status == RSV_HOST_NOT_FOUND, request, &msg)) return;
    for (int i = 0; i < msg.counts[1]; ++i) {
        rsv_rr rr;
        if (rsv_parserr(&msg, 1, i, &rr) != 0) return;
        if (rr.type != query.type) continue;
        // The name in MX data follows a two-byte preference, which is not compared: the first MX
        // in answer order is taken.
        const int skip = query.type == 15 ? 2 : 0;
        char name[255];
        if (rr.rdlength < skip + 1 || rsv_dn_expand(msg.start, msg.end, rr.rdata + skip, name, sizeof name) < 0) {
            return;
        }
        // The row may still hold the longer query name, and the copy brings no terminator, so the
        // whole field is cleared first.
        memset(request->name, 0, sizeof request->name);
        memcpy(request->name, name, strlen(name));
        request->status = VEX_DNS_RESP_OK;
        return;
    }
}

// Here a server failure and a bad name count as not found too. A readable answer without an SPF
// record ends with status OK and a text length of 0, so OK alone does not mean that a text was
// found.
void DefaultReadSpfText(const rsv_query_entry& query, DefaultResolverRequest* request) {
    const bool not_found =
        query.status == RSV_HOST_NOT_FOUND || query.status == RSV_SERVER_FAILURE || query.status == RSV_BAD_NAME;
    rsv_msg msg;
    if (!OpenAnswer(query, not_found, request, &msg)) return;
    memset(request->text, 0, sizeof request->text);
    request->text_length = 0;
    for (int i = 0; i < msg.counts[1]; ++i) {
        rsv_rr rr;
        if (rsv_parserr(&msg, 1, i, &rr) != 0) return;
        if (!IsSpf(rr)) continue;
        size_t length = 0;
        size_t p = 0;
        while (p < rr.rdlength) {
            const size_t n = rr.rdata[p];
            if (n == 0 || p + 1 + n > rr.rdlength) break;
            // Cuts the string to the room left: with 400 characters gathered, a string of 255
            // gives 111, the total reaches 511 and the loop stops. The terminator then goes to
            // index 511, so the field needs 512 bytes.
            const size_t take = n < kSpfTextRoom - length ? n : kSpfTextRoom - length;
            memcpy(request->text + length, rr.rdata + p + 1, take);
            length += take;
            if (length == kSpfTextRoom) break;
            p += 1 + n;
        }
        request->text[length] = '\0';
        request->text_length = length;
        break;
    }
    request->status = VEX_DNS_RESP_OK;
}

VEXDNSResolver* GetVEXDNSResolver(const VEXAllocator* allocator) {
    auto* resolver = vex::NewZeroedArray<VEXDNSResolver>(allocator, 1);
    if (resolver != nullptr) resolver->ResolveCb = VEXDefaultResolverRun;
    return resolver;
}

// The handle keeps the allocator pointer and is freed through it, so the allocator must outlive
// the handle. When a step after the argument check fails, out holds null.
int VEXDNSResolverCreate(const VEXAllocator* allocator, void** out) {
    if (allocator == nullptr || out == nullptr) return kInvalidArgument;
    *out = nullptr;
    auto* handle = vex::NewZeroedArray<DefaultResolverHandle>(allocator, 1);
    if (handle == nullptr) return kNoMemory;
    handle->allocator = allocator;
    const int result = rsv_init(&handle->state, nullptr);
    if (result != 0) {
        vex_log_error("VEXDNSResolverCreate: rsv_init returned (%i)", result);
        VEXFree(allocator, handle);
        return kDnsInit;
    }
    *out = handle;
    return kOk;
}

int VEXDefaultResolverRun(void* object, DefaultResolverRequest* requests, uint32_t count, int32_t timeout_ms) {
    auto* handle = static_cast<DefaultResolverHandle*>(object);
    if (requests == nullptr || handle == nullptr) return kDnsInit;
    // Rows keep this value when the call leaves with kNoMemory, so the return code has to be read
    // before the statuses.
    SetAll(requests, count, VEX_DNS_RESP_HOST_NOT_FOUND);
    const int retry = rsv_settimeout(&handle->state, timeout_ms);
    if (retry < 0) {
        if (retry == RSV_NO_SERVERS) {
            vex_log_error("VEXDefaultResolverRun: no DNS servers are available now");
        } else {
            vex_log_error("VEXDefaultResolverRun: rsv_settimeout returned (%i)", retry);
        }
        SetAll(requests, count, VEX_DNS_RESP_ERROR);
        return kDnsInit;
    }
    // The transport counts queries in an int.
    if (count > static_cast<uint32_t>(INT32_MAX)) return kNoMemory;
    const VEXAllocator* allocator = handle->allocator;
    auto* queries = vex::NewZeroedArray<rsv_query_entry>(allocator, count);
    auto* names = vex::NewZeroedArray<char*>(allocator, count);
    if (count > 0 && (queries == nullptr || names == nullptr)) {
        Release(allocator, queries, names, 0);
        return kNoMemory;
    }
    for (uint32_t i = 0; i < count; ++i) {
        names[i] = QueryName(allocator, requests[i]);
        if (names[i] == nullptr) {
            Release(allocator, queries, names, i);
            return kNoMemory;
        }
        // The query borrows the name, so the names are released only after the answers have been
        // read and logged.
        queries[i].name = names[i];
        queries[i].type = DnsType(requests[i].type);
    }

    const int result = rsv_query_list(&handle->state, 1, queries, static_cast<int>(count), nullptr);
    if (result < 0) {
        if (result == RSV_NO_SERVERS) {
            vex_log_error("VEXDefaultResolverRun: no DNS servers are available now");
        } else {
            vex_log_error("VEXDefaultResolverRun: rsv_query_list returned (%i)", result);
        }
        SetAll(requests, count, VEX_DNS_RESP_ERROR);
        Release(allocator, queries, names, count);
        return kHostLookup;
    }
    if (count > 0) {
        // A name that was not found is an answer and does not count as failed. With three queries,
        // two timeouts and one not found give 2 of 3, so the rows are read one by one; three
        // timeouts mark the whole batch as errors, yet the call returns kOk.
        uint32_t failed = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const int status = queries[i].status;
            if (status >= 0 || status == RSV_HOST_NOT_FOUND) continue;
            ++failed;
            if (status == RSV_PENDING) {
                vex_log_warning("%hs: timeout expired for (query=%hs) (type=%d) (timeout=%d ms)",
                                "VEXDefaultResolverRun", queries[i].name, queries[i].type, timeout_ms);
            }
        }
        if (failed == count) {
            vex_log_info("VEXDefaultResolverRun: no DNS answers (timeout=%d ms)", timeout_ms);
            SetAll(requests, count, VEX_DNS_RESP_ERROR);
            Release(allocator, queries, names, count);
            return kOk;
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        switch (requests[i].type) {
            case VEX_DNS_REQ_A: DefaultReadAddress(queries[i], &requests[i]); break;
            case VEX_DNS_REQ_PTR:
            case VEX_DNS_REQ_MX: DefaultReadName(queries[i], &requests[i]); break;
            case VEX_DNS_REQ_TXT: DefaultReadSpfText(queries[i], &requests[i]); break;
            default: requests[i].status = VEX_DNS_RESP_ERROR; break;
        }
    }
    Release(allocator, queries, names, count);
    return kOk;
}

int VEXDNSResolverDestroy(void* object) {
    auto* handle = static_cast<DefaultResolverHandle*>(object);
    if (handle == nullptr) return kOk;
    // The state lies inside the handle, so it is closed before the memory goes.
    rsv_close(&handle->state);
    VEXFree(handle->allocator, handle);
    return kOk;
}
