/*
 * Turns the state of a DNS checker into plain values that tests can compare. Zone lists are read
 * directly, with the type choosing the getter. The sender checks are found by running a clone on a
 * made-up message and collecting the kinds of request it produces.
 */
#include "dns_checker_probe.h"

#include <memory>

#include "DNSPreprocessContext.h"
#include "dns-checker.h"

namespace enginetest {

// The header repeats these bits as plain numbers; if the checker's own values change, the build
// stops here instead of the tests misreading the mask.
static_assert(kIpFromCheck == IP_FROM_RESOLVE && kHeloCheck == HELO_RESOLVE && kMailFromCheck == MAIL_FROM_RESOLVE);

uint64_t CheckerListCount(const dns_checker* checker, int type) {
    switch (type) {
        case DNSPreprocessContext::DNSCHECKER_RBL_TYPE_RBL:
            return dns_checker_get_rbl_count(checker);
        case DNSPreprocessContext::DNSCHECKER_RBL_TYPE_SURBL:
            return dns_checker_get_surbl_count(checker);
        case DNSPreprocessContext::DNSCHECKER_RBL_TYPE_VEX_SURBL:
            return dns_checker_get_vex_surbl_count(checker);
        default:
            return 0;
    }
}

ZoneList CheckerZones(const dns_checker* checker, int type, uint32_t index) {
    uint64_t count = 0;
    int err = 0;
    const dns_zone_entry* entries = nullptr;
    switch (type) {
        case DNSPreprocessContext::DNSCHECKER_RBL_TYPE_RBL:
            entries = dns_checker_get_rbl_list(checker, index, &count, &err);
            break;
        case DNSPreprocessContext::DNSCHECKER_RBL_TYPE_SURBL:
            entries = dns_checker_get_surbl_list(checker, index, &count, &err);
            break;
        case DNSPreprocessContext::DNSCHECKER_RBL_TYPE_VEX_SURBL:
            entries = dns_checker_get_vex_surbl_list(checker, index, &count, &err);
            break;
        default:
            break;
    }
    ZoneList zones;
    // An unknown type leaves entries null and count 0, so the result is an empty list.
    for (uint64_t i = 0; entries != nullptr && i < count; ++i) {
        // The zone text is copied into a std::string, so the list does not depend on the checker's
        // memory.
        zones.emplace_back(entries[i].zone, entries[i].weight);
    }
    return zones;
}

uint32_t EnabledSenderChecks(const VEXAllocator* allocator, const dns_checker* checker) {
    int err = 0;
    // The steps below need a checker they can modify, while the caller's is const.
    dns_checker* clone = dns_checker_clone(allocator, checker, &err);
    if (clone == nullptr) {
        return 0;
    }
    auto info = std::make_unique<dns_checker_runtime_info>();
    info->client_address_length = 4;
    info->helo = "helo.example";
    info->mail_from = "<sender@mail.example>";
    uint32_t kinds = 0;
    dns_checker_requests requests{};
    // The message facts go in before the context is set up, since the requests are built from
    // them. If either call fails the loop is skipped and the result is 0.
    if (dns_checker_copy_runtime_info(clone, info.get(), &err) != nullptr &&
        dns_checker_ctx_init(clone, 0, &requests, &err) != nullptr) {
        for (uint32_t i = 0; i < requests.count; ++i) {
            // Kinds add up as bits: an address request and a sender request give 1 | 4 = 5.
            kinds |= requests.descs[i].kind;
        }
    }
    // Done after the requests have been read, and also when a step above failed.
    dns_checker_destroy(clone);
    return kinds;
}

}  // namespace enginetest
