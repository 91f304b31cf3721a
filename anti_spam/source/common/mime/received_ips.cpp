/*
 * Picks public IP addresses out of the FROM items of a message's Received fields and returns them
 * either ranked or as a route. The ranked functions share one collector, which takes at most one
 * address per field, scores it, merges duplicates and sorts; the callers then cut the result to
 * their capacity. The route function skips the scoring and keeps header order. IPv4 values are
 * handled in host order throughout, and IPv6 addresses as 16 bytes in network order.
 */
#include "received_ips.h"

#include <algorithm>
#include <cstring>

#include "mime_limits.h"
#include "mime_parser.h"

namespace {
struct Entry {
    uint8_t address[16];
    int32_t ipv6;
    uint32_t v4;
    int rank;
};

// In network order a byte compare orders addresses by value; both bounds belong to the range.
bool InRange(const uint8_t* a, const uint8_t* low, const uint8_t* high) {
    return std::memcmp(a, low, 16) >= 0 && std::memcmp(a, high, 16) <= 0;
}

bool SameNetwork(uint32_t a, uint32_t b, uint32_t reference) {
    const uint32_t mask = reference >= 0x80000000u ? 0xFFFFFF00u : 0xFFFFFC00u;
    return (a & mask) == (b & mask);
}

// The first item of a field that holds a public address, in the order tcp-info2, tcp-info1,
// add-info, domain; the domain item earns no literal bonus.
bool FieldAddress(const MimeReceivedField& field, bool want_v4, bool want_v6, Entry* entry, bool* literal) {
    static const int kItems[] = {MimeReceivedField::FROM_TCP_INFO2, MimeReceivedField::FROM_TCP_INFO1,
                                 MimeReceivedField::FROM_ADD_INFO, MimeReceivedField::FROM_DOMAIN};
    for (int item : kItems) {
        int32_t flag = 0;
        const char* text = field.Get(item, &flag);
        if (!text) continue;
        std::memset(entry->address, 0, 16);
        if (want_v4 && ParsePublicIPv4(text, &entry->v4)) {
            entry->ipv6 = 0;
            std::memcpy(entry->address, &entry->v4, sizeof entry->v4);
        } else if (want_v6 && ParsePublicIPv6(text, entry->address)) {
            entry->ipv6 = 1;
        } else {
            continue;
        }
        *literal = item != MimeReceivedField::FROM_DOMAIN && flag != 0;
        return true;
    }
    return false;
}

size_t Collect(MimeParser& parser, bool want_v4, bool want_v6, Entry* entries) {
    MimeEntity* root = parser.GetRootEntity();
    if (!root) return 0;
    size_t count = 0;
    for (int n = 1; n <= kMaxMimeReceivedFields && count < kMaxReceivedAddresses; ++n) {
        const MimeReceivedField* field = root->GetReceivedField(n - 1);
        if (!field) break;
        Entry e{};
        bool literal = false;
        if (!FieldAddress(*field, want_v4, want_v6, &e, &literal)) continue;
        // Fields nearer the top score higher and brackets add 100: a bracketed address in field 3
        // gets 1097, a bare one in field 1 gets 999.
        e.rank = (literal ? 1100 : 1000) - n;
        // Of two neighbours in one network the later hop is the better candidate.
        if (!e.ipv6 && count > 0 && !entries[count - 1].ipv6 && SameNetwork(entries[count - 1].v4, e.v4, e.v4))
            entries[count - 1].rank = 0;
        entries[count++] = e;
    }
    // Merges equal addresses, keeping the higher rank. A bare address found in both fields 1 and 2
    // has ranks 0 and 998 by now and ends with 998. After a removal j stays, since the next entry
    // has moved into its place.
    for (size_t i = 0; i < count; ++i) {
        for (size_t j = i + 1; j < count;) {
            if (entries[i].ipv6 != entries[j].ipv6 || std::memcmp(entries[i].address, entries[j].address, 16) != 0) {
                ++j;
                continue;
            }
            if (entries[j].rank > entries[i].rank) entries[i] = entries[j];
            std::copy(entries + j + 1, entries + count, entries + j);
            --count;
        }
    }
    // Entries with rank 0 sink to the end but are still returned; ties keep their order.
    std::stable_sort(entries, entries + count, [](const Entry& a, const Entry& b) { return a.rank > b.rank; });
    return count;
}
}  // namespace

bool IsPrivateIPv4(const uint32_t& a) {
    return a == 0 || a == 0xFFFFFFFFu || (a >> 24) == 127 || (a >> 24) == 10 || (a & 0xFFF00000u) == 0xAC100000u ||
           (a & 0xFFFF0000u) == 0xC0A80000u;
}

bool IsLoopbackIPv4(const uint32_t& a) { return (a >> 24) == 127; }

bool IsPrivateIPv6(const uint8_t* a) {
    static const uint8_t kZero[16] = {};
    static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const uint8_t kDoc[16] = {0x20, 0x01, 0x0d, 0xb8};
    static const uint8_t kUla[16] = {0xfc};
    static const uint8_t kSiteLow[16] = {0xfe, 0xc0}, kSiteHigh[16] = {0xfe, 0xff};
    static const uint8_t kLinkLow[16] = {0xfe, 0x80}, kLinkHigh[16] = {0xfe, 0xbf};
    for (const uint8_t* v : {kZero, kLoopback, kDoc, kUla})
        if (std::memcmp(a, v, 16) == 0) return true;
    if (a[0] == 0xff && std::memcmp(a + 2, kZero, 14) == 0) return true;
    return InRange(a, kSiteLow, kSiteHigh) || InRange(a, kLinkLow, kLinkHigh);
}

// A private address is written out as well, so the return value decides whether the output counts.
bool ParsePublicIPv4(const char* text, uint32_t* address) {
    VEXIPAddress raw{};
    if (!text || vex_inet_pton(VEX_AF_INET, text, &raw) != 1) {
        *address = 0;
        return false;
    }
    *address = ip4_to_host_order(&raw);
    return !IsPrivateIPv4(*address);
}

bool ParsePublicIPv6(const char* text, uint8_t* address) {
    uint8_t raw[16] = {};
    if (!text || vex_inet_pton(VEX_AF_INET6, text, raw) != 1) return false;
    std::memcpy(address, raw, 16);
    return !IsPrivateIPv6(raw);
}

// A false result leaves *ipv6 at 1 even for a private IPv4 text, so the outputs have meaning just
// on true.
bool ParsePublicIP(const char* text, uint8_t* address, int32_t* ipv6) {
    uint32_t v4;
    std::memset(address, 0, 16);
    if (ParsePublicIPv4(text, &v4)) {
        std::memcpy(address, &v4, sizeof v4);
        *ipv6 = 0;
        return true;
    }
    *ipv6 = 1;
    return ParsePublicIPv6(text, address);
}

bool IsPrivateIP(const uint8_t* address, int32_t ipv6) {
    if (ipv6) return IsPrivateIPv6(address);
    uint32_t v4;
    std::memcpy(&v4, address, sizeof v4);
    return IsPrivateIPv4(v4);
}

size_t GetReceivedIPs(MimeParser& parser, ReceivedIPRecord* output, size_t capacity) {
    Entry entries[kMaxReceivedAddresses];
    const size_t count = std::min(Collect(parser, true, true, entries), capacity);
    for (size_t i = 0; i < count; ++i) {
        std::memcpy(output[i].address, entries[i].address, 16);
        output[i].ipv6 = entries[i].ipv6;
    }
    return count;
}

// Asking for one family lets a field fall through to a later item, so this can return an IPv4
// address that GetReceivedIPs passes over for an IPv6 one.
size_t GetReceivedIPv4s(MimeParser& parser, uint32_t* output, size_t capacity) {
    Entry entries[kMaxReceivedAddresses];
    const size_t count = std::min(Collect(parser, true, false, entries), capacity);
    for (size_t i = 0; i < count; ++i) output[i] = entries[i].v4;
    return count;
}

size_t GetReceivedIPv6s(MimeParser& parser, uint8_t (*output)[16], size_t capacity) {
    Entry entries[kMaxReceivedAddresses];
    const size_t count = std::min(Collect(parser, false, true, entries), capacity);
    for (size_t i = 0; i < count; ++i) std::memcpy(output[i], entries[i].address, 16);
    return count;
}

size_t GetRouteIPv4s(const VEXIPAddress* known, MimeParser& parser, uint32_t* output, size_t capacity, int n) {
    size_t count = 0;
    if (capacity == 0) return 0;
    if (known) {
        const uint32_t v4 = ip4_to_host_order(known);
        if (!IsPrivateIPv4(v4)) output[count++] = v4;
    }
    MimeEntity* root = parser.GetRootEntity();
    if (!root) return count;
    for (int i = n < 0 ? 0 : n; i < kMaxMimeReceivedFields && count < capacity; ++i) {
        const MimeReceivedField* field = root->GetReceivedField(i);
        if (!field) break;
        Entry e{};
        bool literal;
        if (!FieldAddress(*field, true, false, &e, &literal)) continue;
        if (count > 0 && SameNetwork(output[count - 1], e.v4, output[count - 1])) continue;
        output[count++] = e.v4;
    }
    return count;
}
