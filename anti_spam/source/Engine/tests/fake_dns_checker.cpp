/*
 * Records what the code under test asks of a DNS checker, and looks nothing up. The enable calls
 * set bits in one switch mask, and the add calls all go through AddList, which copies the zones
 * into the checker. The latest checker stays reachable through last_created until it is destroyed,
 * so a test must read its records before then.
 */
#include "fake_dns_checker.h"

#include "dns_checker_api.h"

namespace fakedns {
dns_checker* last_created = nullptr;
bool fail_create = false;
}  // namespace fakedns

namespace {

int AddList(dns_checker* checker, int type, const dns_zone_entry* entries, size_t count, int* code) {
    // The add calls use types 1 to 3, so the default refuse_type of 0 refuses none of them. A
    // refused list is not recorded.
    if (checker->refuse_type == type) {
        *code = 1;
        return -1;
    }
    dns_checker::List list{type, {}};
    for (size_t i = 0; i < count; ++i) {
        list.zones.emplace_back(entries[i].zone, entries[i].weight);
    }
    // The index counts earlier lists of the same type only: after types 1, 2, 1, another type 1
    // list gets index 2.
    int index = 0;
    for (const auto& existing : checker->lists) {
        index += existing.type == type ? 1 : 0;
    }
    checker->lists.push_back(std::move(list));
    *code = 0;
    return index;
}

}  // namespace

dns_checker* dns_checker_create(const VEXAllocator*, int* code, int) {
    if (fakedns::fail_create) {
        *code = 3;
        return nullptr;
    }
    *code = 0;
    fakedns::last_created = new dns_checker;
    return fakedns::last_created;
}

void dns_checker_destroy(dns_checker* checker) {
    if (fakedns::last_created == checker) {
        fakedns::last_created = nullptr;
    }
    delete checker;
}

void dns_checker_enable_ip_from_check(dns_checker* checker) {
    checker->switches |= 1;
}
void dns_checker_enable_helo_check(dns_checker* checker) {
    checker->switches |= 2;
}
void dns_checker_enable_mail_from_check(dns_checker* checker) {
    checker->switches |= 4;
}
int dns_checker_add_rbl_zone(dns_checker* checker, const dns_zone_entry* entries, size_t count, int* code) {
    return AddList(checker, 1, entries, count, code);
}
int dns_checker_add_surbl_zone(dns_checker* checker, const dns_zone_entry* entries, size_t count, int* code) {
    return AddList(checker, 2, entries, count, code);
}
int dns_checker_add_vex_surbl_zone(dns_checker* checker, const dns_zone_entry* entries, size_t count, int* code) {
    return AddList(checker, 3, entries, count, code);
}
