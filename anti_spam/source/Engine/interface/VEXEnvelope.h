#pragma once

// The SMTP envelope of one message, as the engine's C interface lays it out. It belongs to the
// check; the rule scripts read it through the "iputils" module.

#include <cstddef>
#include <cstdint>

#include "DIdavo/ip_utils.h"

struct VEXEnvelope {
    VEXIPAddress client_address;
    const void* smtp_result_buffer;
    uint64_t smtp_result_size;
    const char* client_name;
    const char* helo_name;
    const char* mail_from;
    const char* recipients;
    uint32_t recipients_count;
    const char* smtp_result_serialization_key;
    VEXIP6Address client_address_v6;
};
