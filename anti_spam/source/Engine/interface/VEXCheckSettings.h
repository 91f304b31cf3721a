#pragma once

// The settings of one check as the engine's C interface hands them in. Each field is also the
// name of the attribute that carries it to the rules; non-zero means on.

#include <cstdint>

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
    int32_t cloud_transport_type;
    uint32_t use_cloud_verdict;
    uint32_t use_cloud_notification;
    uint32_t cloud_verdict_timeout_in_ms;
};
static_assert(sizeof(VEXCheckSettings) == 27 * 4);
