#pragma once
#include <cstddef>
#include <cstdint>

#include "DIdavo/ip_utils.h"

class MimeParser;

// A sender address: IPv6 in network order, or IPv4 as a host-order 32-bit value and zero bytes.
struct ReceivedIPRecord {
    uint8_t address[16];
    int32_t ipv6;
};

bool IsPrivateIPv4(const uint32_t& address);
bool IsPrivateIPv6(const uint8_t* address);
bool IsLoopbackIPv4(const uint32_t& address);
bool ParsePublicIPv4(const char* text, uint32_t* address);
bool ParsePublicIPv6(const char* text, uint8_t* address);
bool ParsePublicIP(const char* text, uint8_t* address, int32_t* ipv6);
bool IsPrivateIP(const uint8_t* address, int32_t ipv6);

// The public addresses of the Received fields, best sender candidates first.
size_t GetReceivedIPs(MimeParser& parser, ReceivedIPRecord* output, size_t capacity);
size_t GetReceivedIPv4s(MimeParser& parser, uint32_t* output, size_t capacity);
size_t GetReceivedIPv6s(MimeParser& parser, uint8_t (*output)[16], size_t capacity);
// The route in header order after the first n fields, the known address first when public.
size_t GetRouteIPv4s(const VEXIPAddress* known, MimeParser& parser, uint32_t* output, size_t capacity, int n);
