#pragma once

// IPv4 and IPv6 address records, their text forms, comparisons and DNS reverse names.

#include <cstddef>
#include <cstdint>
#include <string>

struct VEXAllocator;

// Four address bytes in network order, then the number of low-order bits comparisons ignore.
struct VEXIPAddress {
    uint8_t p1;
    uint8_t p2;
    uint8_t p3;
    uint8_t p4;
    uint8_t mask;
};
static_assert(sizeof(VEXIPAddress) == 5);

struct VEXIP6Address {
    uint8_t p[16];
    uint8_t mask;  // always written as 0, never read
};
static_assert(sizeof(VEXIP6Address) == 17);

inline constexpr int VEX_AF_INET = 2;
inline constexpr int VEX_AF_INET6 = 10;

uint32_t ip4_to_host_order(const VEXIPAddress* address);
void ip4_from_host_order(VEXIPAddress* address, uint32_t value);
uint32_t ip4_load_raw(const VEXIPAddress* address);
bool ip4_is_empty(const VEXIPAddress* address);
bool ip6_is_empty(const VEXIP6Address* address);
bool ip4_equal_masked(const VEXIPAddress* a, const VEXIPAddress* b);
bool ip6_equal(const VEXIP6Address* a, const VEXIP6Address* b);

// The rule scripts' address helpers; a null pointer gives false.
bool vex_ip_is_equal(const VEXIPAddress* a, const VEXIPAddress* b);
bool vex_ip6_is_equal(const VEXIP6Address* a, const VEXIP6Address* b);
bool vex_ip_is_in_range(const VEXIPAddress* low, const VEXIPAddress* high, const VEXIPAddress* address);
bool vex_ip6_is_in_range(const VEXIP6Address* low, const VEXIP6Address* high, const VEXIP6Address* address);
bool vex_ip_extract_address(const char* text, VEXIPAddress* address);
bool vex_ip6_extract_address(const char* text, VEXIP6Address* address);
int vex_ip_determine_mask_size(const VEXIPAddress* address);
VEXIPAddress vex_ip_create_v4();

// 1 when the whole text is an address of the family (2 or 10), 0 when not, -1 for another family.
int vex_inet_pton(int family, const char* text, void* output);
int inet_pton4(const char* text, void* output);
int inet_aton4_strict(const char* text, void* output);
// The buffer, or null when the family is unknown or the text does not fit.
const char* vex_inet_ntop(int family, const void* address, char* buffer, size_t size);
void ip4_to_text(uint32_t raw_address, char* buffer, size_t size);
std::string FormatIPv4Address(const uint8_t* address);
std::string FormatIPv6Address(const uint8_t* address);

// Allocated through the allocator and freed by the caller; null when allocation fails.
char* vex_ip4_reverse_name(const uint8_t* address, const VEXAllocator* allocator);
char* vex_ip6_reverse_name(const uint8_t* address, const VEXAllocator* allocator);

// length 0: up to the NUL.
bool is_valid_host_name(const char* text, size_t length);
