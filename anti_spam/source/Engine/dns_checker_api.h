#pragma once

// The DNS checker operations that the DNS pre-processing context calls. Stand-in declarations:
// the checker itself belongs to the sender and network checks and replaces this header when it
// lands; until then tests link a recording checker.

#include <cstddef>
#include <cstdint>

#include "DIdavo/VEXAllocator.h"

struct dns_checker;

// One zone of a list: the texts are copied by the checker.
struct dns_zone_entry {
    uint16_t reserved;
    uint32_t weight;
    const char* zone;
};

dns_checker* dns_checker_create(const VEXAllocator* allocator, int* code, int flag);
void dns_checker_destroy(dns_checker* checker);
void dns_checker_enable_ip_from_check(dns_checker* checker);
void dns_checker_enable_helo_check(dns_checker* checker);
void dns_checker_enable_mail_from_check(dns_checker* checker);
// Each gives the new list's index, counted from 0 per type, or -1 with *code set.
int dns_checker_add_rbl_zone(dns_checker* checker, const dns_zone_entry* entries, size_t count, int* code);
int dns_checker_add_surbl_zone(dns_checker* checker, const dns_zone_entry* entries, size_t count, int* code);
int dns_checker_add_vex_surbl_zone(dns_checker* checker, const dns_zone_entry* entries, size_t count, int* code);
