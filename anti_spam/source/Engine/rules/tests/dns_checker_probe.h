#pragma once

// Reads back what a rule session handed to its DNS checker, through the checker's own interface.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "DIdavo/VEXAllocator.h"

struct dns_checker;

namespace enginetest {

using ZoneList = std::vector<std::pair<std::string, unsigned>>;

// Lists of one DNSPreprocessContext type (1 DNSBL, 2 SURBL, 3 own SURBL).
uint64_t CheckerListCount(const dns_checker* checker, int type);
// The (zone, weight) entries of list `index` of the type; empty when there is no such list.
ZoneList CheckerZones(const dns_checker* checker, int type, uint32_t index);
// The checker's request kind bits of the sender checks; its header stays out of the tests that
// include the typed calls, whose INonCopyable clashes with the resolver's.
inline constexpr uint32_t kIpFromCheck = 1;
inline constexpr uint32_t kHeloCheck = 2;
inline constexpr uint32_t kMailFromCheck = 4;

// The sender checks switched on: the checker does not show its switches, so a clone of it is
// given a message with all three facts and its requests are read.
uint32_t EnabledSenderChecks(const VEXAllocator* allocator, const dns_checker* checker);

}  // namespace enginetest
