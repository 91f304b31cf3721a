#pragma once

// What the engine hands to each message check besides the message: the check settings, the
// engine's internal attributes and the user lists.

#include <cstdint>

// Every field is also the name of the attribute that carries it to the rules.
struct VEXCheckSettings {
    uint32_t use_profiles;
    uint32_t use_IVH;
    uint32_t use_content_filtration;
    uint32_t use_SPF;
    uint32_t use_DNS;
    uint32_t use_SURBL;
    uint32_t use_SURBL_default_list;
    uint32_t use_DNSBL;
    uint32_t use_DNSBL_default_list;
    uint32_t use_lantrel;
    uint32_t parse_plain_text;
    uint32_t parse_html;
    uint32_t parse_pdf;
    uint32_t parse_msoffice;
    uint32_t parse_rtf;
    uint32_t DNS_timeout_in_ms;
    uint32_t received_headers_limit;
    uint32_t ips_offset;
    uint32_t application_id;
    uint32_t application_version_maj;
    uint32_t application_version_min;
    uint32_t application_version_build;
    uint32_t check_timeout;
    int32_t cloud_transport_type;  // 1: the cloud transport protocol is in use
    uint32_t use_cloud_verdict;
    uint32_t use_cloud_notification;
    uint32_t cloud_verdict_timeout_in_ms;
};
static_assert(sizeof(VEXCheckSettings) == 27 * 4);

// Set as the attribute "INTERNAL_ATTRIBUTE_<id>".
struct VEXInternalAttribute {
    int32_t id;
    int32_t value;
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
