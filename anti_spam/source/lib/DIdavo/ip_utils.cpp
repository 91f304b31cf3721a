/*
 * Turns IPv4 and IPv6 address records into text and back, compares them, and builds DNS reverse
 * names. The parsers in the unnamed namespace fill scratch bytes, and the public functions copy
 * those to the caller only after the whole text has been accepted. Records hold their bytes in
 * network order, so IPv4 comparisons first build a number, while IPv6 ones compare the bytes
 * directly. No state is shared between calls; the reverse names are the one result allocated for
 * the caller to free.
 */
#include "DIdavo/ip_utils.h"

#include <cstdio>
#include <cstring>

#include "DIdavo/VEXAllocator.h"

uint32_t ip4_to_host_order(const VEXIPAddress* address) {
    return (uint32_t{address->p1} << 24) | (uint32_t{address->p2} << 16) | (uint32_t{address->p3} << 8) |
           uint32_t{address->p4};
}

void ip4_from_host_order(VEXIPAddress* address, uint32_t value) {
    address->p1 = static_cast<uint8_t>(value >> 24);
    address->p2 = static_cast<uint8_t>(value >> 16);
    address->p3 = static_cast<uint8_t>(value >> 8);
    address->p4 = static_cast<uint8_t>(value);
    // The mask is cleared too, so a reused record does not keep ignoring bits in later
    // comparisons.
    address->mask = 0;
}

// Copies the four address bytes as they lie in memory, without the mask. The number therefore
// depends on the machine's byte order; it suits ip4_to_text, but not numeric comparison.
uint32_t ip4_load_raw(const VEXIPAddress* address) {
    uint32_t raw;
    std::memcpy(&raw, address, sizeof raw);
    return raw;
}

bool ip4_is_empty(const VEXIPAddress* address) {
    return address->p1 == 0 && address->p2 == 0 && address->p3 == 0 && address->p4 == 0 && address->mask == 0;
}

bool ip6_is_empty(const VEXIP6Address* address) {
    for (uint8_t byte : address->p) {
        if (byte != 0) {
            return false;
        }
    }
    return true;
}

bool ip4_equal_masked(const VEXIPAddress* a, const VEXIPAddress* b) {
    // The remainder keeps the shift below 32, since shifting a 32-bit value by its full width is
    // undefined. A mask of 32 thus becomes shift 0.
    const unsigned shift = (a->mask > b->mask ? a->mask : b->mask) % 32;
    return (ip4_to_host_order(a) >> shift) == (ip4_to_host_order(b) >> shift);
}

bool ip6_equal(const VEXIP6Address* a, const VEXIP6Address* b) {
    return std::memcmp(a->p, b->p, sizeof a->p) == 0;
}

bool vex_ip_is_equal(const VEXIPAddress* a, const VEXIPAddress* b) {
    return a != nullptr && b != nullptr && ip4_equal_masked(a, b);
}

bool vex_ip6_is_equal(const VEXIP6Address* a, const VEXIP6Address* b) {
    return a != nullptr && b != nullptr && ip6_equal(a, b);
}

// Both ends belong to the range and the masks of all three records are ignored. When low is above
// high, no address matches.
bool vex_ip_is_in_range(const VEXIPAddress* low, const VEXIPAddress* high, const VEXIPAddress* address) {
    if (low == nullptr || high == nullptr || address == nullptr) {
        return false;
    }
    const uint32_t value = ip4_to_host_order(address);
    return ip4_to_host_order(low) <= value && value <= ip4_to_host_order(high);
}

bool vex_ip6_is_in_range(const VEXIP6Address* low, const VEXIP6Address* high, const VEXIP6Address* address) {
    if (low == nullptr || high == nullptr || address == nullptr) {
        return false;
    }
    // In network order the most significant byte comes first, so memcmp orders the addresses as
    // numbers would be ordered.
    return std::memcmp(low->p, address->p, 16) <= 0 && std::memcmp(address->p, high->p, 16) <= 0;
}

bool vex_ip_extract_address(const char* text, VEXIPAddress* address) {
    if (address == nullptr) {
        return false;
    }
    // Clearing comes before parsing, so a null or malformed text leaves an all-zero record. The
    // parser writes only the four address bytes, which leaves the mask at 0.
    std::memset(address, 0, sizeof *address);
    return text != nullptr && vex_inet_pton(VEX_AF_INET, text, address) == 1;
}

bool vex_ip6_extract_address(const char* text, VEXIP6Address* address) {
    if (address == nullptr) {
        return false;
    }
    std::memset(address, 0, sizeof *address);
    return text != nullptr && vex_inet_pton(VEX_AF_INET6, text, address->p) == 1;
}

int vex_ip_determine_mask_size(const VEXIPAddress* address) {
    if (address == nullptr) {
        return 0;
    }
    return (address->p1 & 0x80) != 0 ? 8 : 10;
}

VEXIPAddress vex_ip_create_v4() {
    return VEXIPAddress{};
}

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    // A negative result marks a character that is no hex digit, because 0 is a real digit value.
    return -1;
}

// Dotted decimal into four bytes; the text must end right after the fourth number.
bool ParseDotted(const char* text, uint8_t out[4]) {
    // Octets are written to out as they are read, so a failed parse can leave some of them behind;
    // callers pass scratch memory.
    int octets = 0;
    const char* p = text;
    while (true) {
        if (!IsDigit(*p)) {
            return false;
        }
        unsigned value = 0;
        int digits = 0;
        const char* start = p;
        while (IsDigit(*p)) {
            // Three digits at most keeps value at 999 or less, so it cannot overflow before the
            // range test below.
            if (++digits > 3) {
                return false;
            }
            value = value * 10 + static_cast<unsigned>(*p - '0');
            ++p;
        }
        // A lone "0" passes but "01" does not, so a number cannot be taken for octal.
        if (value > 255 || (digits > 1 && *start == '0')) {
            return false;
        }
        out[octets++] = static_cast<uint8_t>(value);
        if (octets == 4) {
            return *p == '\0';
        }
        if (*p != '.') {
            return false;
        }
        ++p;
    }
}

// Groups are packed from the front of bytes, and gap remembers where "::" stood. The missing zeros
// are put in only after the whole text is read, when the length of the part behind the gap is
// known.
bool ParseIp6(const char* text, uint8_t out[16]) {
    uint8_t bytes[16] = {};
    int filled = 0;  // bytes written so far
    int gap = -1;    // byte offset where "::" stands
    const char* p = text;
    // A leading colon is valid only as half of "::". Both colons are skipped here, as the loop
    // below expects to start on a group.
    if (*p == ':') {
        if (p[1] != ':') {
            return false;
        }
        gap = 0;
        p += 2;
        if (*p == '\0') {
            std::memset(out, 0, 16);
            return true;
        }
    }
    while (true) {
        // One group: hex digits, or the dotted IPv4 tail.
        const char* start = p;
        unsigned value = 0;
        int digits = 0;
        while (HexValue(*p) >= 0) {
            if (++digits > 4) {
                return false;
            }
            value = (value << 4) | static_cast<unsigned>(HexValue(*p));
            ++p;
        }
        // The digits just read were the first octet of a dotted tail, so they are parsed again
        // from start as decimal. The tail must end the text, which ParseDotted checks.
        if (*p == '.') {
            if (filled + 4 > 16 || !ParseDotted(start, bytes + filled)) {
                return false;
            }
            filled += 4;
            break;
        }
        // No digits means an empty group, as in "1:::2"; the second test stops a ninth group from
        // being written past the array.
        if (digits == 0 || filled + 2 > 16) {
            return false;
        }
        bytes[filled++] = static_cast<uint8_t>(value >> 8);
        bytes[filled++] = static_cast<uint8_t>(value);
        if (*p == '\0') {
            break;
        }
        if (*p != ':') {
            return false;
        }
        ++p;
        if (*p == ':') {
            if (gap >= 0) {
                return false;
            }
            gap = filled;
            ++p;
            if (*p == '\0') {
                break;
            }
        } else if (*p == '\0') {
            return false;  // a single trailing ':'
        }
    }
    if (gap >= 0) {
        if (filled == 16) {
            return false;  // "::" must stand for at least one group
        }
        // Moves the part behind the gap to the end and clears the hole. For "fe80::1", filled is 4
        // and gap is 2, so two bytes move to offsets 14 and 15 and offsets 2 to 13 become zero.
        // The ranges can overlap, hence memmove.
        const int tail = filled - gap;
        std::memmove(bytes + 16 - tail, bytes + gap, static_cast<size_t>(tail));
        std::memset(bytes + gap, 0, static_cast<size_t>(16 - tail - gap));
    } else if (filled != 16) {
        return false;
    }
    std::memcpy(out, bytes, 16);
    return true;
}

// Writes up to four digits without leading zeros and returns the position after them, with no NUL.
// 0x0db8 gives "db8", and 0 still gives "0" through the shift == 0 test.
char* AppendHex(char* out, unsigned value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        const unsigned digit = (value >> shift) & 0xF;
        if (digit != 0 || started || shift == 0) {
            *out++ = kDigits[digit];
            started = true;
        }
    }
    return out;
}

// Correct for values up to 999. The tens digit depends on the value, not on the digit itself, so
// 105 keeps its middle zero.
char* AppendDecimal(char* out, unsigned value) {
    if (value >= 100) {
        *out++ = static_cast<char>('0' + value / 100);
    }
    if (value >= 10) {
        *out++ = static_cast<char>('0' + value / 10 % 10);
    }
    *out++ = static_cast<char>('0' + value % 10);
    return out;
}

const char* Ip6ToText(const uint8_t* address, char* buffer, size_t size) {
    uint16_t groups[8];
    for (int i = 0; i < 8; ++i) {
        groups[i] = static_cast<uint16_t>((address[2 * i] << 8) | address[2 * i + 1]);
    }
    int best = -1;
    int best_length = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) {
            ++j;
        }
        // The strict comparison keeps the first of several equally long zero runs.
        if (j - i > best_length) {
            best = i;
            best_length = j - i;
        }
        i = j;
    }
    // A single zero group is written as "0"; only two or more are shortened to "::".
    if (best_length < 2) {
        best = -1;
    }
    char text[48];
    char* out = text;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            *out++ = ':';
            *out++ = ':';
            i += best_length - 1;
            continue;
        }
        // The group right after the run needs no colon, since "::" already ends in one: in
        // "2001:db8::1" the run starts at 2 with length 5, so group 7 adds none. With no run, best
        // + best_length is at most 0, so each later group gets its colon.
        if (i > 0 && i != best + best_length) {
            *out++ = ':';
        }
        out = AppendHex(out, groups[i]);
    }
    *out = '\0';
    const size_t length = static_cast<size_t>(out - text);
    // The text is built locally first, so a buffer that is too small is left untouched.
    if (length + 1 > size) {
        return nullptr;
    }
    std::memcpy(buffer, text, length + 1);
    return buffer;
}

}  // namespace

int inet_pton4(const char* text, void* output) {
    uint8_t bytes[4];
    if (text == nullptr || !ParseDotted(text, bytes)) {
        return 0;
    }
    std::memcpy(output, bytes, 4);
    return 1;
}

int vex_inet_pton(int family, const char* text, void* output) {
    if (family == VEX_AF_INET) {
        return inet_pton4(text, output);
    }
    if (family == VEX_AF_INET6) {
        uint8_t bytes[16];
        if (text == nullptr || !ParseIp6(text, bytes)) {
            return 0;
        }
        std::memcpy(output, bytes, 16);
        return 1;
    }
    return -1;
}

int inet_aton4_strict(const char* text, void* output) {
    if (text == nullptr || std::strlen(text) >= 16) {
        return 0;
    }
    unsigned octets[4];
    if (std::sscanf(text, "%u.%u.%u.%u", &octets[0], &octets[1], &octets[2], &octets[3]) != 4) {
        return 0;
    }
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) {
        if (octets[i] > 255) {
            return 0;
        }
        bytes[i] = static_cast<uint8_t>(octets[i]);
    }
    // A null output is allowed, for callers that only want the check.
    if (output != nullptr) {
        std::memcpy(output, bytes, 4);
    }
    return 1;
}

const char* vex_inet_ntop(int family, const void* address, char* buffer, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(address);
    if (family == VEX_AF_INET) {
        // Asks for room for the longest address, 15 characters and a NUL, even when the actual
        // text is shorter.
        if (size < 16) {
            return nullptr;
        }
        std::snprintf(buffer, size, "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
        return buffer;
    }
    if (family == VEX_AF_INET6) {
        return Ip6ToText(bytes, buffer, size);
    }
    return nullptr;
}

// Takes the bytes in memory order, as ip4_load_raw returns them. A buffer under 16 bytes is left
// unwritten, and the caller gets no sign of it.
void ip4_to_text(uint32_t raw_address, char* buffer, size_t size) {
    if (size <= 15) {
        return;
    }
    uint8_t bytes[4];
    std::memcpy(bytes, &raw_address, 4);
    std::snprintf(buffer, size, "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
}

std::string FormatIPv4Address(const uint8_t* address) {
    std::string text = "IPv4 ";
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            text += '.';
        }
        text += std::to_string(address[i]);
    }
    return text;
}

// Writes sixteen decimal bytes with dots, not the usual hex groups, so vex_inet_pton cannot read
// the result back.
std::string FormatIPv6Address(const uint8_t* address) {
    std::string text = "IPv6 ";
    for (int i = 0; i < 16; ++i) {
        if (i > 0) {
            text += '.';
        }
        text += std::to_string(address[i]);
    }
    return text;
}

char* vex_ip4_reverse_name(const uint8_t* address, const VEXAllocator* allocator) {
    // Four octets of up to three digits with a dot each take 16 bytes, and the suffix with its NUL
    // takes 13.
    constexpr size_t kSize = 29;
    auto* name = static_cast<char*>(VEXMalloc(allocator, kSize));
    if (name == nullptr) {
        return nullptr;
    }
    char* out = name;
    for (int i = 3; i >= 0; --i) {
        out = AppendDecimal(out, address[i]);
        *out++ = '.';
    }
    std::memcpy(out, "in-addr.arpa", sizeof "in-addr.arpa");
    return name;
}

char* vex_ip6_reverse_name(const uint8_t* address, const VEXAllocator* allocator) {
    // Thirty-two hex digits with a dot each take 64 bytes, and the suffix with its NUL takes 9.
    constexpr size_t kSize = 73;
    static constexpr char kDigits[] = "0123456789abcdef";
    auto* name = static_cast<char*>(VEXMalloc(allocator, kSize));
    if (name == nullptr) {
        return nullptr;
    }
    char* out = name;
    // Reverse order holds within a byte as well, low half first: 0x12 is written as "2.1.".
    for (int i = 15; i >= 0; --i) {
        *out++ = kDigits[address[i] & 0x0F];
        *out++ = '.';
        *out++ = kDigits[address[i] >> 4];
        *out++ = '.';
    }
    std::memcpy(out, "ip6.arpa", sizeof "ip6.arpa");
    return name;
}

bool is_valid_host_name(const char* text, size_t length) {
    if (text == nullptr) {
        return false;
    }
    if (length == 0) {
        length = std::strlen(text);
    }
    // Measured or given, the length must be 5 to 255, so an empty text fails here before
    // text[length - 1] could read in front of it.
    if (length < 5 || length > 255 || text[length - 1] == '.') {
        return false;
    }
    bool label_start = true;
    char previous = '\0';
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !IsDigit(c) && c != '-' && c != '.') {
            return false;
        }
        if (c == '.') {
            // A dot at a label start means an empty label, as in ".ab" or "a..b"; a hyphen just
            // before the dot is refused too.
            if (label_start || previous == '-') {
                return false;
            }
            label_start = true;
        } else {
            if (label_start && c == '-') {
                return false;
            }
            label_start = false;
        }
        previous = c;
    }
    return true;
}
