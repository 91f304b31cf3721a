#pragma once

// What the rules' "PreprocessDNS" fills once per rule session: the checks of the sender's IP,
// HELO and MAIL FROM, and the numbered DNS black-list zone lists. Its checker is the template
// every message's DNS sub-context clones.

#include <cstddef>
#include <cstdint>

#include "DIdavo/VEXAllocator.h"

// Only the checker's names: its header brings the resolver's interface classes, and with them an
// INonCopyable that clashes with the typed calls' own.
struct dns_checker;
struct dns_zone_entry;

class DNSPreprocessContext {
public:
    enum : int { DNSCHECKER_RBL_TYPE_RBL = 1, DNSCHECKER_RBL_TYPE_SURBL = 2, DNSCHECKER_RBL_TYPE_VEX_SURBL = 3 };

    explicit DNSPreprocessContext(const VEXAllocator* allocator);
    virtual ~DNSPreprocessContext();
    DNSPreprocessContext(const DNSPreprocessContext&) = delete;
    DNSPreprocessContext& operator=(const DNSPreprocessContext&) = delete;

    void DNSChecker_AddIPFrom();
    void DNSChecker_AddHELO();
    void DNSChecker_AddMailFrom();
    void DNSChecker_AddSPF();
    // 0, 1 for a null zone, 3 when memory runs out. The zone text is copied: Lua hands in
    // pointers into its own strings.
    unsigned DNSChecker_AddRBL(const char* zone, unsigned weight);
    // The checker's index of the new list, -1 when it refused it, 0 when nothing was handed over.
    int DNSChecker_EndOfRBLs(int type);

    dns_checker* GetChecker() const { return checker_; }
    size_t GetPendingCount() const { return count_; }
    size_t GetPendingCapacity() const { return capacity_; }

private:
    void DropPending();

    dns_checker* checker_ = nullptr;
    dns_zone_entry* pending_ = nullptr;
    uint64_t count_ = 0;
    uint64_t capacity_ = 0;
    const VEXAllocator* allocator_;
};
