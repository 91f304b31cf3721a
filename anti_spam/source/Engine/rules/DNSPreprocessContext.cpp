/*
 * Collects the DNS checks that the rules ask for and passes them to one dns_checker. The sender
 * checks are switched on directly, while zones first gather in a pending array through
 * DNSChecker_AddRBL until DNSChecker_EndOfRBLs hands them over as one list of a given type. If the
 * checker can't be created, checker_ stays null: the switches do nothing and no list is handed
 * over.
 */
#include "DNSPreprocessContext.h"

#include <cstring>

#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "DIdavo/VexMemory.h"
#include "dns-checker.h"

namespace {
constexpr uint64_t kPendingStep = 10;
}

DNSPreprocessContext::DNSPreprocessContext(const VEXAllocator* allocator) : allocator_(allocator) {
    int code = 0;
    checker_ = dns_checker_create(allocator_, &code, 1);
    // A checker that comes with an error code is destroyed too, so the other methods need only
    // test checker_ for null.
    if (checker_ == nullptr || code != 0) {
        vex_log_error("DNSPreprocessContext: can't create dns_checker (%i)", code);
        if (checker_ != nullptr) {
            dns_checker_destroy(checker_);
            checker_ = nullptr;
        }
    }
}

DNSPreprocessContext::~DNSPreprocessContext() {
    if (checker_ != nullptr) {
        dns_checker_destroy(checker_);
    }
    // The zone texts go first, because they are reached through the array that is freed next.
    DropPending();
    if (capacity_ != 0) {
        VEXFree(allocator_, pending_);
    }
}

void DNSPreprocessContext::DNSChecker_AddIPFrom() {
    if (checker_ != nullptr) {
        dns_checker_enable_ip_from_check(checker_);
    }
}

void DNSPreprocessContext::DNSChecker_AddHELO() {
    if (checker_ != nullptr) {
        dns_checker_enable_helo_check(checker_);
    }
}

void DNSPreprocessContext::DNSChecker_AddMailFrom() {
    if (checker_ != nullptr) {
        dns_checker_enable_mail_from_check(checker_);
    }
}

void DNSPreprocessContext::DNSChecker_AddSPF() {}

unsigned DNSPreprocessContext::DNSChecker_AddRBL(const char* zone, unsigned weight) {
    if (zone == nullptr) {
        vex_log_error("DNSPreprocessContext::DNSChecker_AddRBL: invalid parameters NULL, %u", weight);
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    if (pending_ == nullptr || count_ >= capacity_) {
        const uint64_t capacity = capacity_ + kPendingStep;
        auto* grown = vex::ResizeArray(allocator_, pending_, capacity);
        if (grown == nullptr) {
            return VEX_ERROR_NO_MEMORY;
        }
        // Clears just the added part: when 10 entries grow to 20, these are entries 10 to 19. The
        // members change only after the resize has succeeded.
        std::memset(grown + capacity_, 0, kPendingStep * sizeof(dns_zone_entry));
        pending_ = grown;
        capacity_ = capacity;
    }
    char* copy = VEXStrdupOrNull(allocator_, zone);
    if (copy == nullptr) {
        return VEX_ERROR_NO_MEMORY;
    }
    // The count rises only once the copy exists, so every entry below count_ owns its text.
    pending_[count_++] = dns_zone_entry{0, weight, copy};
    return VEX_OK;
}

int DNSPreprocessContext::DNSChecker_EndOfRBLs(int type) {
    // Returning here keeps the pending zones for a later call. An unknown type such as 4 passes
    // this test, reaches the default case and gives 0, but its zones are dropped.
    if (pending_ == nullptr || type == 0 || count_ == 0 || checker_ == nullptr) {
        return 0;
    }
    int code = 0;
    int result = 0;
    switch (type) {
        case DNSCHECKER_RBL_TYPE_RBL:
            result = dns_checker_add_rbl_zone(checker_, pending_, count_, &code);
            break;
        case DNSCHECKER_RBL_TYPE_SURBL:
            result = dns_checker_add_surbl_zone(checker_, pending_, count_, &code);
            break;
        case DNSCHECKER_RBL_TYPE_VEX_SURBL:
            result = dns_checker_add_vex_surbl_zone(checker_, pending_, count_, &code);
            break;
        default:
            break;
    }
    // The checker copied what it took; the pending list starts again either way.
    DropPending();
    return result;
}

// Frees the zone texts but keeps the array and its capacity, so the next list can fill it without
// allocating. The cast is needed because zone is a const pointer, though the text was allocated
// here.
void DNSPreprocessContext::DropPending() {
    for (uint64_t i = 0; i < count_; ++i) {
        VEXFree(allocator_, const_cast<char*>(pending_[i].zone));
        pending_[i] = dns_zone_entry{};
    }
    count_ = 0;
}
