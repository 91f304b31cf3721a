#pragma once

// The DNS black-list checker: turns the facts of one message and the zone lists of the rules and
// the user into one batch of default-resolver requests, and folds the answers into per-list
// weights and three sender facts. All memory of a checker lives in its one pool.

#include <stddef.h>
#include <stdint.h>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/ip_utils.h"
#include "VEXDNSResolver.h"

enum dns_checker_request_kind : uint32_t {
    IP_FROM_RESOLVE = 1,
    HELO_RESOLVE = 2,
    MAIL_FROM_RESOLVE = 4,
    RBL_RESOLVE = 8,
    SURBL_RESOLVE = 16,
    SPF_RESOLVE = 32,
    VEX_SURBL_RESOLVE = 64,
    USER_RBL_RESOLVE = 128,
    USER_SURBL_RESOLVE = 256,
};

// Every zone kind at once, as dns_checker_check asks them.
constexpr uint32_t DNS_CHECKER_ALL_ZONES =
    RBL_RESOLVE | SURBL_RESOLVE | VEX_SURBL_RESOLVE | USER_RBL_RESOLVE | USER_SURBL_RESOLVE;

enum { DNS_CHECKER_MAX_PATH_ADDRESSES = 1000, DNS_CHECKER_MAX_URL_DOMAINS = 1024 };

// One zone of a list; the checker copies the zone name.
struct dns_zone_entry {
    uint16_t flags;  // carried along unchanged
    uint32_t weight;
    const char* zone;
};

struct dns_checker_runtime_info {
    VEXIPAddress client_address;
    VEXIP6Address client_address6;
    uint64_t client_address_length;  // 0 none, 4 IPv4, 16 IPv6
    const char* helo;       // may be null
    const char* mail_from;  // may be null; with or without angle brackets and quotes
    VEXIPAddress path_addresses[DNS_CHECKER_MAX_PATH_ADDRESSES];
    uint64_t path_address_count;
    const char* url_domains[DNS_CHECKER_MAX_URL_DOMAINS];
    uint64_t url_domain_lengths[DNS_CHECKER_MAX_URL_DOMAINS];  // 0: up to the NUL
    uint64_t url_domain_count;
};

struct dns_zone_list;

struct dns_checker_request_desc {
    dns_zone_list* list;  // null for the three sender requests
    uint64_t entry;
    uint32_t kind;
};

// Filled by dns_checker_ctx_init; the arrays live in the checker's pool.
struct dns_checker_requests {
    dns_checker_request_desc* descs;
    VEXDNSRequest* records;
    uint32_t count;
};

struct dns_checker;

dns_checker* dns_checker_create(const VEXAllocator* allocator, int* err, int flag);
dns_checker* dns_checker_clone(const VEXAllocator* allocator, const dns_checker* source, int* err);
void dns_checker_destroy(dns_checker* checker);

void dns_checker_enable_ip_from_check(dns_checker* checker);
void dns_checker_enable_helo_check(dns_checker* checker);
void dns_checker_enable_mail_from_check(dns_checker* checker);

// Each gives the new list's index (its id), or -1 with *err 3.
int dns_checker_add_rbl_zone(dns_checker* checker, const dns_zone_entry* entries, size_t n, int* err);
int dns_checker_add_surbl_zone(dns_checker* checker, const dns_zone_entry* entries, size_t n, int* err);
int dns_checker_add_vex_surbl_zone(dns_checker* checker, const dns_zone_entry* entries, size_t n, int* err);
int dns_checker_add_user_rbl(dns_checker* checker, const dns_zone_entry* entries, size_t n, int* err);
int dns_checker_add_user_surbl(dns_checker* checker, const dns_zone_entry* entries, size_t n, int* err);

const dns_zone_entry* dns_checker_get_rbl_list(const dns_checker* checker, uint32_t cid, uint64_t* count, int* err);
const dns_zone_entry* dns_checker_get_surbl_list(const dns_checker* checker, uint32_t cid, uint64_t* count, int* err);
const dns_zone_entry* dns_checker_get_vex_surbl_list(const dns_checker* checker, uint32_t cid, uint64_t* count,
                                                     int* err);
const dns_zone_entry* dns_checker_get_user_rbl_list(const dns_checker* checker, uint32_t cid, uint64_t* count,
                                                    int* err);
const dns_zone_entry* dns_checker_get_user_surbl_list(const dns_checker* checker, uint32_t cid, uint64_t* count,
                                                      int* err);
uint64_t dns_checker_get_rbl_count(const dns_checker* checker);
uint64_t dns_checker_get_surbl_count(const dns_checker* checker);
uint64_t dns_checker_get_vex_surbl_count(const dns_checker* checker);
uint64_t dns_checker_get_user_rbl_count(const dns_checker* checker);
uint64_t dns_checker_get_user_surbl_count(const dns_checker* checker);

dns_checker* dns_checker_copy_runtime_info(dns_checker* checker, const dns_checker_runtime_info* info, int* err);
dns_checker* dns_checker_ctx_init(dns_checker* checker, uint32_t kinds, dns_checker_requests* requests, int* err);
VEXDNSRequest* dns_checker_get_response_list(dns_checker* checker, dns_checker_requests* requests, int* err);
uint32_t dns_checker_get_request_count(dns_checker* checker, dns_checker_requests* requests, int* err);
int dns_checker_resolve(dns_checker* checker, VEXDNSResolver* handle, unsigned timeoutMs, VEXDNSRequest* records,
                        uint32_t count);
dns_checker* dns_checker_run(dns_checker* checker, dns_checker_requests* requests, int* err);
dns_checker* dns_checker_check(dns_checker* checker, VEXDNSResolver* handle, void* unused, unsigned timeoutMs,
                               int* err);

// The weight sum of list `index` of the kind; -1 with *out_of_range 1 for an index out of range,
// -1 with 0 when the kind has no list or there are no results yet.
int64_t dns_checker_get_rbl_weight(const dns_checker* checker, int index, int* out_of_range);
int64_t dns_checker_get_surbl_weight(const dns_checker* checker, int index, int* out_of_range);
int64_t dns_checker_get_vex_surbl_weight(const dns_checker* checker, int index, int* out_of_range);
int64_t dns_checker_get_user_rbl_weight(const dns_checker* checker, int index, int* out_of_range);
int64_t dns_checker_get_user_surbl_weight(const dns_checker* checker, int index, int* out_of_range);

const char* dns_checker_get_ip_from_resolved_name(const dns_checker* checker);
VEXIPAddress dns_checker_get_helo_address(const dns_checker* checker);
uint32_t dns_checker_is_mail_from_routable(const dns_checker* checker);
