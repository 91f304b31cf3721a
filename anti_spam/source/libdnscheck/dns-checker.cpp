/*
 * Asks DNS lists about a message's path addresses and URL domains, and looks up its client
 * address, HELO name and sender domain. A checker owns a memory pool that holds its zone lists, a
 * copy of the runtime information, the requests and the results. Lists are added first, then the
 * runtime information is copied in. After that dns_checker_check does the rest, or a caller takes
 * its steps singly: dns_checker_ctx_init builds the requests, dns_checker_resolve has them
 * answered and dns_checker_run turns the answers into results. A list is addressed by the id that
 * adding it returned.
 */
#include "dns-checker.h"

#include <stdio.h>
#include <string.h>

#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "mpool.h"
#include "vex_hostlookup_wrap.h"

namespace {

const char kSourcePath[] = "lib/libdnscheck/dns-checker";

// The fixed places the assertion lines name, whatever this file's own line numbers.
void Indicate(int line) { vex_log_error_indication(kSourcePath, line); }

// Indexes the per-kind arrays of the checker and its results, and also kKindBits, which has to
// keep the same order: kKindBits[kUserRbl] is USER_RBL_RESOLVE.
enum Kind { kRbl = 0, kSurbl = 1, kVexSurbl = 2, kUserRbl = 3, kUserSurbl = 4, kKinds = 5 };

constexpr uint32_t kKindBits[kKinds] = {RBL_RESOLVE, SURBL_RESOLVE, VEX_SURBL_RESOLVE, USER_RBL_RESOLVE,
                                        USER_SURBL_RESOLVE};

// The longest name a request can carry: one byte of the field is kept for the NUL.
constexpr size_t kNameLimit = sizeof(VEXDNSRequest{}.name) - 1;

}  // namespace

// One added list. Its id is its number within its kind and, as lists are appended in order, also
// its position in the chain; GetList relies on the two being equal.
struct dns_zone_list {
    uint32_t id;
    uint64_t count;
    dns_zone_entry* entries;
    dns_zone_list* next;
};

// Made anew with each copy of the runtime information and filled by dns_checker_run.
// weights[kind][id] is the sum for one list. weight_sizes holds the number of lists the kind had
// when the record was made, so a list added later has no slot.
struct dns_checker_results {
    // Null until a lookup gives an answer; an empty string says that the address has no name.
    char* client_host_name;
    VEXIPAddress helo_address;
    uint32_t mail_from_routable;
    uint32_t* weights[kKinds];
    uint64_t weight_sizes[kKinds];
};

// Allocated from the very pool it points to, as are its lists, runtime information and results.
struct dns_checker {
    uint32_t flags;
    // The id the next list will get, and so also the number of lists added. list_count moves along
    // with it as a signed value that GetWeight can compare with its int index.
    uint64_t next_id[kKinds];
    dns_zone_list* head[kKinds];
    dns_zone_list* tail[kKinds];
    mpool* pool;
    int32_t list_count[kKinds];
    dns_checker_runtime_info* info;
    dns_checker_results* results;
    const VEXAllocator* allocator;
};

namespace {

// These two kinds are asked about path addresses, the other three about URL domains.
bool IsAddressKind(int kind) { return kind == kRbl || kind == kUserRbl; }

// The checker sits inside the pool it owns, so destroying the pool is all it takes to free it. The
// remaining fields count on zeroed memory, which means no flags, empty chains and ids starting
// from 0.
dns_checker* NewChecker(const VEXAllocator* allocator) {
    mpool* pool = mpool_create(allocator, 8192, "dns_checker memory pool");
    if (pool == nullptr) return nullptr;
    auto* checker = static_cast<dns_checker*>(mpool_calloc(pool, 1, sizeof(dns_checker)));
    if (checker == nullptr) {
        mpool_destroy(pool);
        return nullptr;
    }
    checker->pool = pool;
    checker->allocator = allocator;
    return checker;
}

// A pool copy of the list, not yet linked; null when memory runs out or a zone is missing.
dns_zone_list* CopyList(mpool* pool, uint32_t id, const dns_zone_entry* entries, size_t n) {
    auto* list = static_cast<dns_zone_list*>(mpool_calloc(pool, 1, sizeof(dns_zone_list)));
    if (list == nullptr) return nullptr;
    list->id = id;
    list->count = n;
    // A list without zones is valid and keeps a null entries pointer.
    if (n > 0) {
        if (entries == nullptr) return nullptr;
        list->entries = static_cast<dns_zone_entry*>(mpool_calloc(pool, n, sizeof(dns_zone_entry)));
        if (list->entries == nullptr) return nullptr;
        for (size_t i = 0; i < n; ++i) {
            // Giving up halfway leaves the parts already copied in the pool until the checker is
            // destroyed; as the list is not linked yet, no lookup can reach it.
            if (entries[i].zone == nullptr) return nullptr;
            list->entries[i].flags = entries[i].flags;
            list->entries[i].weight = entries[i].weight;
            list->entries[i].zone = mpool_strdup(pool, entries[i].zone);
            if (list->entries[i].zone == nullptr) return nullptr;
        }
    }
    return list;
}

// Appending at the tail keeps a list's position equal to its id. Linking at the head would make
// GetList return the wrong list.
void Link(dns_checker* checker, int kind, dns_zone_list* list) {
    if (checker->tail[kind] == nullptr) {
        checker->head[kind] = list;
    } else {
        checker->tail[kind]->next = list;
    }
    checker->tail[kind] = list;
}

// The first list of a kind gets id 0, the second 1. The copy is made before the checker changes,
// so a failed call uses up no id and sets no flag. CopyList returns null for a missing zone as
// well as for lack of memory, and err reports both as the latter.
int AddList(dns_checker* checker, int kind, const dns_zone_entry* entries, size_t n, int* err) {
    if (checker == nullptr) return -1;
    dns_zone_list* list = CopyList(checker->pool, static_cast<uint32_t>(checker->next_id[kind]), entries, n);
    if (list == nullptr) {
        if (err != nullptr) *err = VEX_ERROR_NO_MEMORY;
        return -1;
    }
    checker->flags |= kKindBits[kind];
    Link(checker, kind, list);
    ++checker->next_id[kind];
    ++checker->list_count[kind];
    return static_cast<int>(list->id);
}

// Follows cid links from the head, so cid 2 gives the third list. A cid past the end sets err. An
// empty list also gives null, but with a count of 0 and err untouched, so a caller must look at
// more than the pointer.
const dns_zone_entry* GetList(const dns_checker* checker, int kind, uint32_t cid, uint64_t* count, int* err) {
    if (checker == nullptr) return nullptr;
    const dns_zone_list* list = checker->head[kind];
    for (uint32_t i = 0; i < cid && list != nullptr; ++i) list = list->next;
    if (list == nullptr) {
        if (err != nullptr) *err = VEX_ERROR_INVALID_ARGUMENT;
        return nullptr;
    }
    // A mismatch is only logged; the list at that position is still returned.
    if (list->id != cid) {
        vex_log_false_condition(kSourcePath, 478, "entry->id == cid");
    }
    if (count != nullptr) *count = list->count;
    return list->entries;
}

// Weights are unsigned 32-bit values returned in 64 bits, so -1 cannot be mistaken for one. It
// stands for an index outside the lists, which also sets out_of_range, or for a weight that does
// not exist yet, which does not. While the kind has no lists, only a negative index counts as out
// of range.
int64_t GetWeight(const dns_checker* checker, int kind, int index, int* out_of_range) {
    if (out_of_range != nullptr) *out_of_range = 0;
    if (checker == nullptr) return -1;
    const int32_t lists = checker->list_count[kind];
    if (index < 0 || (lists > 0 && index >= lists)) {
        if (out_of_range != nullptr) *out_of_range = 1;
        return -1;
    }
    const dns_checker_results* results = checker->results;
    if (lists <= 0 || results == nullptr || static_cast<uint64_t>(index) >= results->weight_sizes[kind]) return -1;
    return results->weights[kind][index];
}

// The domain of a MAIL FROM text: after the first "@", up to a quote, else up to a ">".
bool MailFromDomain(const char* mail_from, const char** domain, size_t* length) {
    const char* at = strchr(mail_from, '@');
    const char* begin = at != nullptr ? at + 1 : mail_from;
    const char* end = strchr(begin, '"');
    if (end == nullptr) end = strchr(begin, '>');
    if (end == nullptr) end = begin + strlen(begin);
    *domain = begin;
    *length = static_cast<size_t>(end - begin);
    return *length > 0 && is_valid_host_name(begin, *length);
}

// Length of "<reversed address>.<zone>" for a path address; the name field must hold it.
size_t ReverseNameLength(const VEXIPAddress& address, const char* zone) {
    // The parts are written last to first, the order DNS address lists use. An address with the
    // parts 1, 2, 3, 4 gives "4.3.2.1.", 8 characters, so a 10-character zone makes 18. Parts of
    // at most three digits need 16 characters, which leaves room for the NUL.
    char prefix[20];
    const int written = snprintf(prefix, sizeof prefix, "%d.%d.%d.%d.", address.p4, address.p3, address.p2, address.p1);
    return static_cast<size_t>(written) + strlen(zone);
}

// The 1 is the dot between the two: an 11-character domain and a 10-character zone make 22.
size_t DomainNameLength(const char* domain, const char* zone) { return strlen(domain) + 1 + strlen(zone); }

// Walks every zone request of the kinds, in request order, calling visit(list, entry, address
// index or domain index, kind) for those whose name fits the name field; names that do not fit
// are left out here, so counting and filling agree.
template <class Visit>
void ForEachZoneRequest(const dns_checker* checker, uint32_t kinds, Visit visit) {
    // Without runtime information both counts are 0 and nothing is visited, which is why a visitor
    // may use the information without checking for null.
    const dns_checker_runtime_info* info = checker->info;
    const uint64_t addresses = info != nullptr ? info->path_address_count : 0;
    const uint64_t domains = info != nullptr ? info->url_domain_count : 0;
    static constexpr int kOrder[kKinds] = {kRbl, kSurbl, kVexSurbl, kUserRbl, kUserSurbl};
    for (int kind : kOrder) {
        if ((kinds & kKindBits[kind]) == 0) continue;
        for (dns_zone_list* list = checker->head[kind]; list != nullptr; list = list->next) {
            const uint64_t items = IsAddressKind(kind) ? addresses : domains;
            // Each item is paired with each zone of the list, one item after the other: 2
            // addresses and 3 zones make up to 6 requests.
            for (uint64_t item = 0; item < items; ++item) {
                for (uint64_t entry = 0; entry < list->count; ++entry) {
                    const char* zone = list->entries[entry].zone;
                    const size_t length = IsAddressKind(kind) ? ReverseNameLength(info->path_addresses[item], zone)
                                                              : DomainNameLength(info->url_domains[item], zone);
                    // A name cut to fit would ask about a different host, so the request is left
                    // out instead.
                    if (length > kNameLimit) continue;
                    visit(list, entry, item, kind);
                }
            }
        }
    }
}

// Decides whether a sender lookup is counted. The filling step in dns_checker_ctx_init relies on
// this answer and does not test the domain again.
bool HasMailFromRequest(const dns_checker* checker) {
    const dns_checker_runtime_info* info = checker->info;
    if ((checker->flags & MAIL_FROM_RESOLVE) == 0 || info == nullptr || info->mail_from == nullptr) return false;
    const char* domain;
    size_t length;
    return MailFromDomain(info->mail_from, &domain, &length);
}

}  // namespace

dns_checker* dns_checker_create(const VEXAllocator* allocator, int* err, int) {
    dns_checker* checker = NewChecker(allocator);
    if (checker == nullptr && err != nullptr) *err = VEX_ERROR_NO_MEMORY;
    return checker;
}

// Copies flags, lists and counters but neither runtime information nor results, so the clone needs
// its own dns_checker_copy_runtime_info before it can look anything up. A null source is reported
// in the same way as a lack of memory.
dns_checker* dns_checker_clone(const VEXAllocator* allocator, const dns_checker* source, int* err) {
    dns_checker* checker = source != nullptr ? NewChecker(allocator) : nullptr;
    if (checker == nullptr) {
        if (err != nullptr) *err = VEX_ERROR_NO_MEMORY;
        return nullptr;
    }
    checker->flags = source->flags;
    for (int kind = 0; kind < kKinds; ++kind) {
        checker->next_id[kind] = source->next_id[kind];
        checker->list_count[kind] = source->list_count[kind];
        for (const dns_zone_list* list = source->head[kind]; list != nullptr; list = list->next) {
            // The list keeps its id, so ids handed out for the source are good for the clone too.
            dns_zone_list* copy = CopyList(checker->pool, list->id, list->entries, list->count);
            if (copy == nullptr) {
                // Frees the unfinished clone itself as well, since it lives in this pool.
                mpool_destroy(checker->pool);
                if (err != nullptr) *err = VEX_ERROR_NO_MEMORY;
                return nullptr;
            }
            Link(checker, kind, copy);
        }
    }
    return checker;
}

// Strings, lists and requests obtained from the checker live in the same pool and must not be used
// afterwards.
void dns_checker_destroy(dns_checker* checker) {
    if (checker != nullptr) mpool_destroy(checker->pool);
}

void dns_checker_enable_ip_from_check(dns_checker* checker) {
    if (checker != nullptr) checker->flags |= IP_FROM_RESOLVE;
}
void dns_checker_enable_helo_check(dns_checker* checker) {
    if (checker != nullptr) checker->flags |= HELO_RESOLVE;
}
void dns_checker_enable_mail_from_check(dns_checker* checker) {
    if (checker != nullptr) checker->flags |= MAIL_FROM_RESOLVE;
}

// The add functions differ only in the kind they pass on, and return the new id or -1. Ids are
// counted separately for each kind, so an id is only meaningful to the getters of the same kind.
int dns_checker_add_rbl_zone(dns_checker* checker, const dns_zone_entry* entries, size_t n, int* err) {
    return AddList(checker, kRbl, entries, n, err);
}
int dns_checker_add_surbl_zone(dns_checker* checker, const dns_zone_entry* entries, size_t n, int* err) {
    return AddList(checker, kSurbl, entries, n, err);
}
int dns_checker_add_vex_surbl_zone(dns_checker* checker, const dns_zone_entry* entries, size_t n, int* err) {
    return AddList(checker, kVexSurbl, entries, n, err);
}
int dns_checker_add_user_rbl(dns_checker* checker, const dns_zone_entry* entries, size_t n, int* err) {
    return AddList(checker, kUserRbl, entries, n, err);
}
int dns_checker_add_user_surbl(dns_checker* checker, const dns_zone_entry* entries, size_t n, int* err) {
    return AddList(checker, kUserSurbl, entries, n, err);
}

// The returned array belongs to the checker's pool; the caller must not free it.
const dns_zone_entry* dns_checker_get_rbl_list(const dns_checker* checker, uint32_t cid, uint64_t* count, int* err) {
    return GetList(checker, kRbl, cid, count, err);
}
const dns_zone_entry* dns_checker_get_surbl_list(const dns_checker* checker, uint32_t cid, uint64_t* count, int* err) {
    return GetList(checker, kSurbl, cid, count, err);
}
const dns_zone_entry* dns_checker_get_vex_surbl_list(const dns_checker* checker, uint32_t cid, uint64_t* count,
                                                     int* err) {
    return GetList(checker, kVexSurbl, cid, count, err);
}
const dns_zone_entry* dns_checker_get_user_rbl_list(const dns_checker* checker, uint32_t cid, uint64_t* count,
                                                    int* err) {
    return GetList(checker, kUserRbl, cid, count, err);
}
const dns_zone_entry* dns_checker_get_user_surbl_list(const dns_checker* checker, uint32_t cid, uint64_t* count,
                                                      int* err) {
    return GetList(checker, kUserSurbl, cid, count, err);
}

// As ids have no gaps, a count of 3 means that 0, 1 and 2 can be asked for.
uint64_t dns_checker_get_rbl_count(const dns_checker* checker) { return checker ? checker->next_id[kRbl] : 0; }
uint64_t dns_checker_get_surbl_count(const dns_checker* checker) { return checker ? checker->next_id[kSurbl] : 0; }
uint64_t dns_checker_get_vex_surbl_count(const dns_checker* checker) {
    return checker ? checker->next_id[kVexSurbl] : 0;
}
uint64_t dns_checker_get_user_rbl_count(const dns_checker* checker) { return checker ? checker->next_id[kUserRbl] : 0; }
uint64_t dns_checker_get_user_surbl_count(const dns_checker* checker) {
    return checker ? checker->next_id[kUserSurbl] : 0;
}

// Replaces runtime information and results as a pair. Both are built completely and assigned at
// the end, so a failed call leaves the earlier pair in place. It has to come after the lists are
// added, because the weight arrays get one slot for each list known at this moment.
dns_checker* dns_checker_copy_runtime_info(dns_checker* checker, const dns_checker_runtime_info* info, int* err) {
    if (checker == nullptr || info == nullptr) return nullptr;
    mpool* pool = checker->pool;
    auto fail = [err]() -> dns_checker* {
        if (err != nullptr) *err = VEX_ERROR_NO_MEMORY;
        return nullptr;
    };
    auto* copy = static_cast<dns_checker_runtime_info*>(mpool_calloc(pool, 1, sizeof(dns_checker_runtime_info)));
    if (copy == nullptr) return fail();
    copy->client_address = info->client_address;
    copy->client_address6 = info->client_address6;
    copy->client_address_length = info->client_address_length;
    if (info->helo != nullptr && (copy->helo = mpool_strdup(pool, info->helo)) == nullptr) return fail();
    if (info->mail_from != nullptr && (copy->mail_from = mpool_strdup(pool, info->mail_from)) == nullptr) {
        return fail();
    }
    // Counts beyond the arrays would read past them.
    copy->path_address_count = info->path_address_count < DNS_CHECKER_MAX_PATH_ADDRESSES
                                   ? info->path_address_count
                                   : DNS_CHECKER_MAX_PATH_ADDRESSES;
    memcpy(copy->path_addresses, info->path_addresses, copy->path_address_count * sizeof(VEXIPAddress));
    const uint64_t domains =
        info->url_domain_count < DNS_CHECKER_MAX_URL_DOMAINS ? info->url_domain_count : DNS_CHECKER_MAX_URL_DOMAINS;
    uint64_t kept = 0;
    for (uint64_t i = 0; i < domains; ++i) {
        const char* domain = info->url_domains[i];
        // Missing domains are dropped and the rest closed up: if the second of three is null, the
        // others land at 0 and 1 and the count becomes 2. Later code can therefore use each
        // counted domain without a null check.
        if (domain == nullptr) continue;
        const uint64_t length = info->url_domain_lengths[i];
        // Exactly the given bytes: the caller owes no NUL after them.
        char* text = length != 0 ? mpool_memdup(pool, domain, length + 1) : mpool_strdup(pool, domain);
        if (text == nullptr) return fail();
        copy->url_domains[kept] = text;
        copy->url_domain_lengths[kept] = strlen(text);
        ++kept;
    }
    copy->url_domain_count = kept;

    auto* results = static_cast<dns_checker_results*>(mpool_calloc(pool, 1, sizeof(dns_checker_results)));
    if (results == nullptr) return fail();
    // A sender counts as routable until a lookup shows otherwise.
    results->mail_from_routable = 1;
    for (int kind = 0; kind < kKinds; ++kind) {
        // A kind without lists keeps a null array and size 0; GetWeight and dns_checker_run
        // compare with that size before they index.
        const uint64_t size = checker->next_id[kind];
        if (size == 0) continue;
        results->weights[kind] = static_cast<uint32_t*>(mpool_calloc(pool, size, sizeof(uint32_t)));
        if (results->weights[kind] == nullptr) return fail();
        results->weight_sizes[kind] = size;
    }
    checker->info = copy;
    checker->results = results;
    return checker;
}

// Walks the zone requests twice, once to count and once to fill arrays of exactly that size, so
// lists and runtime information must not change in between. The two arrays run in parallel:
// descs[j] tells what records[j] asks. kinds selects zone kinds only; the client, HELO and sender
// lookups depend on the checker's flags.
dns_checker* dns_checker_ctx_init(dns_checker* checker, uint32_t kinds, dns_checker_requests* requests, int* err) {
    if (checker == nullptr) {
        Indicate(673);
        return nullptr;
    }
    if (requests == nullptr) {
        Indicate(678);
        return nullptr;
    }
    if (err == nullptr) {
        Indicate(683);
        return nullptr;
    }
    const dns_checker_runtime_info* info = checker->info;
    uint64_t count = 0;
    ForEachZoneRequest(checker, kinds, [&count](dns_zone_list*, uint64_t, uint64_t, int) { ++count; });
    // An address length of 0 means that there is no client address to look up.
    const bool client = (checker->flags & IP_FROM_RESOLVE) != 0 && info != nullptr && info->client_address_length != 0;
    const bool helo = (checker->flags & HELO_RESOLVE) != 0 && info != nullptr && info->helo != nullptr;
    const bool mail_from = HasMailFromRequest(checker);
    count += (client ? 1 : 0) + (helo ? 1 : 0) + (mail_from ? 1 : 0);
    // The count field and the index j have 32 bits, so a larger total would wrap and no longer
    // match the arrays.
    if (count > UINT32_MAX) {
        *err = VEX_ERROR_NO_MEMORY;
        return nullptr;
    }
    // The pointers stay null until both arrays are filled. With nothing to ask they remain so, and
    // the call still succeeds with a count of 0.
    requests->descs = nullptr;
    requests->records = nullptr;
    requests->count = static_cast<uint32_t>(count);
    if (count == 0) return checker;

    auto* records = static_cast<VEXDNSRequest*>(mpool_calloc(checker->pool, count, sizeof(VEXDNSRequest)));
    auto* descs = static_cast<dns_checker_request_desc*>(mpool_calloc(checker->pool, count, sizeof(dns_checker_request_desc)));
    if (records == nullptr || descs == nullptr) {
        // dns_checker_run loops up to this count, so it must not promise records that were never
        // allocated.
        requests->count = 0;
        *err = VEX_ERROR_NO_MEMORY;
        return nullptr;
    }
    uint32_t j = 0;
    // The walk leaves out the same names as it did while counting, so j ends at the number of zone
    // requests and the single lookups follow from there.
    ForEachZoneRequest(checker, kinds, [&](dns_zone_list* list, uint64_t entry, uint64_t item, int kind) {
        VEXDNSRequest& record = records[j];
        const char* zone = list->entries[entry].zone;
        if (IsAddressKind(kind)) {
            const VEXIPAddress& address = info->path_addresses[item];
            // Builds the text whose length ReverseNameLength measured; names that do not fit were
            // already left out, so nothing is cut here.
            snprintf(record.name, sizeof record.name, "%d.%d.%d.%d.%s", address.p4, address.p3, address.p2, address.p1,
                     zone);
        } else {
            snprintf(record.name, sizeof record.name, "%s.%s", info->url_domains[item], zone);
        }
        record.type = VEX_DNS_REQ_A;
        // The list and the entry position lead dns_checker_run back to the weight and to the slot
        // it is added to.
        descs[j] = dns_checker_request_desc{list, entry, kKindBits[kind]};
        ++j;
    });
    if (client) {
        VEXDNSRequest& record = records[j];
        record.type = VEX_DNS_REQ_PTR;
        // The length is in bytes, 4 for IPv4 and 16 for IPv6, and selects which address field is
        // used.
        if (info->client_address_length == 4) {
            record.address = info->client_address;
        } else if (info->client_address_length == 16) {
            record.address6 = info->client_address6;
        } else {
            vex_log_warning("dns_checker_ctx_init: Unknown ip address family");
        }
        record.address.mask = 0;
        record.address6.mask = 0;
        // A null list marks a request that belongs to no zone; its kind alone tells
        // dns_checker_run how to read the answer.
        descs[j++] = dns_checker_request_desc{nullptr, 0, IP_FROM_RESOLVE};
    }
    if (helo) {
        VEXDNSRequest& record = records[j];
        record.type = VEX_DNS_REQ_A;
        snprintf(record.name, sizeof record.name, "%s", info->helo);
        descs[j++] = dns_checker_request_desc{nullptr, 0, HELO_RESOLVE};
    }
    if (mail_from) {
        const char* domain;
        size_t length;
        // The result needs no check, as HasMailFromRequest has already accepted the same text.
        MailFromDomain(info->mail_from, &domain, &length);
        VEXDNSRequest& record = records[j];
        record.type = VEX_DNS_REQ_MX;
        // The domain is a slice of the MAIL FROM text with no end of its own, so exactly length
        // bytes are copied and the NUL is set by hand.
        memcpy(record.name, domain, length);
        record.name[length] = '\0';
        descs[j++] = dns_checker_request_desc{nullptr, 0, MAIL_FROM_RESOLVE};
    }
    requests->records = records;
    requests->descs = descs;
    return checker;
}

VEXDNSRequest* dns_checker_get_response_list(dns_checker* checker, dns_checker_requests* requests, int* err) {
    if (checker == nullptr) {
        Indicate(962);
        return nullptr;
    }
    if (requests == nullptr) {
        Indicate(967);
        return nullptr;
    }
    if (err == nullptr) {
        Indicate(972);
        return nullptr;
    }
    return requests->records;
}

uint32_t dns_checker_get_request_count(dns_checker* checker, dns_checker_requests* requests, int* err) {
    if (checker == nullptr) {
        Indicate(984);
        return 0;
    }
    if (requests == nullptr) {
        Indicate(989);
        return 0;
    }
    if (err == nullptr) {
        Indicate(994);
        return 0;
    }
    return requests->count;
}

// The answers are written into the records, and each one's status tells how its lookup went. A
// return of 0 therefore says only that checker and handle were given, not that a name was
// resolved. With a count of 0 the resolver is not called.
int dns_checker_resolve(dns_checker* checker, VEXDNSResolver* handle, unsigned timeoutMs, VEXDNSRequest* records,
                        uint32_t count) {
    if (checker == nullptr) {
        Indicate(1007);
        return 1;
    }
    if (handle == nullptr) {
        Indicate(1012);
        return 1;
    }
    if (count != 0) VEXDNSResolverRunWrapper(handle, records, count, timeoutMs);
    return 0;
}

// Needs the requests that dns_checker_ctx_init built for this same checker, after they were
// answered. Without a results record there is nowhere to put anything, and the checker is returned
// unchanged.
dns_checker* dns_checker_run(dns_checker* checker, dns_checker_requests* requests, int* err) {
    if (checker == nullptr) {
        Indicate(879);
        return nullptr;
    }
    if (requests == nullptr) {
        Indicate(884);
        return nullptr;
    }
    if (err == nullptr) {
        Indicate(889);
        return nullptr;
    }
    dns_checker_results* results = checker->results;
    if (results == nullptr) return checker;
    // The single lookups go back to their neutral values first, so a failed one cannot leave an
    // earlier answer standing.
    results->client_host_name = nullptr;
    results->helo_address = VEXIPAddress{};
    results->mail_from_routable = 1;
    for (uint32_t i = 0; i < requests->count; ++i) {
        const dns_checker_request_desc& desc = requests->descs[i];
        const VEXDNSRequest& record = requests->records[i];
        if (desc.list != nullptr) {
            // A zone lists an item by having an address record for the name; a failed or negative
            // lookup adds nothing.
            if (record.status != VEX_DNS_RESP_OK) continue;
            int kind = 0;
            while (kind < kKinds && kKindBits[kind] != desc.kind) ++kind;
            // If the runtime information was copied while the kind had two lists, weight_sizes is
            // 2, and a third list with id 2 is passed over instead of being written past the
            // array.
            if (kind == kKinds || desc.list->id >= results->weight_sizes[kind]) continue;
            // Each hit counts, also several in one list: with zones weighing 5 and 3, two
            // addresses found in the first and one in the second give 5 + 5 + 3 = 13.
            results->weights[kind][desc.list->id] += desc.list->entries[desc.entry].weight;
            continue;
        }
        switch (desc.kind) {
            case IP_FROM_RESOLVE:
                if (record.status == VEX_DNS_RESP_OK) {
                    // The host name of a PTR answer arrives in the name field. Setting the last
                    // byte of the copy to NUL keeps mpool_strdup within it even if the field is
                    // full.
                    char name[sizeof record.name];
                    memcpy(name, record.name, sizeof name);
                    name[sizeof name - 1] = '\0';
                    results->client_host_name = mpool_strdup(checker->pool, name);
                } else if (record.status == VEX_DNS_RESP_HOST_NOT_FOUND) {
                    // The empty string records that the address has no name, whereas other
                    // failures leave null, so a caller can tell the two apart.
                    results->client_host_name = mpool_strdup(checker->pool, "");
                }
                break;
            case HELO_RESOLVE:
                if (record.status == VEX_DNS_RESP_OK) results->helo_address = record.address;
                break;
            case MAIL_FROM_RESOLVE:
                // Only a domain that was not found counts against the sender; other failures leave
                // it routable.
                if (record.status == VEX_DNS_RESP_HOST_NOT_FOUND) results->mail_from_routable = 0;
                break;
            default: break;
        }
    }
    return checker;
}

// Runs the whole sequence on requests held in the checker's pool. The runtime information must
// have been copied in before, since without it there is nothing to ask.
dns_checker* dns_checker_check(dns_checker* checker, VEXDNSResolver* handle, void*, unsigned timeoutMs, int* err) {
    if (checker == nullptr) {
        Indicate(1036);
        return nullptr;
    }
    if (handle == nullptr) {
        Indicate(1041);
        return nullptr;
    }
    if (err == nullptr) {
        Indicate(1046);
        return nullptr;
    }
    auto* requests = static_cast<dns_checker_requests*>(mpool_calloc(checker->pool, 1, sizeof(dns_checker_requests)));
    if (requests == nullptr || dns_checker_ctx_init(checker, DNS_CHECKER_ALL_ZONES, requests, err) == nullptr) {
        Indicate(1054);
        return nullptr;
    }
    // An empty request set ends with an indication and null, before the resolver is called.
    if (requests->count == 0) {
        Indicate(1061);
        return nullptr;
    }
    // The return value can be ignored: it only reports a null checker or handle, and both were
    // ruled out above.
    dns_checker_resolve(checker, handle, timeoutMs, requests->records, requests->count);
    return dns_checker_run(checker, requests, err);
}

// The weight getters differ only in kind, and index is the id the matching add function returned.
// A list that was asked about without a hit gives 0, not -1.
int64_t dns_checker_get_rbl_weight(const dns_checker* checker, int index, int* out_of_range) {
    return GetWeight(checker, kRbl, index, out_of_range);
}
int64_t dns_checker_get_surbl_weight(const dns_checker* checker, int index, int* out_of_range) {
    return GetWeight(checker, kSurbl, index, out_of_range);
}
int64_t dns_checker_get_vex_surbl_weight(const dns_checker* checker, int index, int* out_of_range) {
    return GetWeight(checker, kVexSurbl, index, out_of_range);
}
int64_t dns_checker_get_user_rbl_weight(const dns_checker* checker, int index, int* out_of_range) {
    return GetWeight(checker, kUserRbl, index, out_of_range);
}
int64_t dns_checker_get_user_surbl_weight(const dns_checker* checker, int index, int* out_of_range) {
    return GetWeight(checker, kUserSurbl, index, out_of_range);
}

// The string belongs to the checker's pool. Null means that no lookup has answered, an empty
// string that the address has no name.
const char* dns_checker_get_ip_from_resolved_name(const dns_checker* checker) {
    return checker != nullptr && checker->results != nullptr ? checker->results->client_host_name : nullptr;
}

// Without a successful HELO lookup this is a value-initialized address, so the caller cannot tell
// a failed lookup from one that was never made.
VEXIPAddress dns_checker_get_helo_address(const dns_checker* checker) {
    return checker != nullptr && checker->results != nullptr ? checker->results->helo_address : VEXIPAddress{};
}

// Before the runtime information there is no results record: routable is the neutral answer.
uint32_t dns_checker_is_mail_from_routable(const dns_checker* checker) {
    return checker != nullptr && checker->results != nullptr ? checker->results->mail_from_routable : 1;
}
