#pragma once

// What the engine hands to each message check besides the message and its settings: the
// engine's internal attributes, the address book and the user lists.

#include <cstdint>

#include "VEXCheckSettings.h"

// Set as the attribute "INTERNAL_ATTRIBUTE_<id>".
struct VEXInternalAttribute {
    int32_t id;
    int32_t value;
};

struct VEXInternalAttributes {
    const VEXInternalAttribute* items;
    uint32_t count;
};

// Addresses the rules may treat as known correspondents; the check copies them.
struct VEXAddressBook {
    const char* const* emails;
    uint32_t count;
};

// The user lists of a check, as the engine's C interface hands them out (a handle of the list
// functions, or null); the record outlives the check.
struct VEXUserLists {
    void* user_dnsbl;
    void* user_surbl;
    void* black_ip;
    void* white_ip;
    void* black_email;
    void* white_email;
    void* black_phrases;
    void* white_phrases;
};
