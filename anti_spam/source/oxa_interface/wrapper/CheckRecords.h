#pragma once

// What a host hands to a scan session for one check, in the three generations of the session's
// interface versions, and their conversion into the engine's envelope and options.

#include <cstdint>

#include "EngineRecords.h"
#include "VEXCheckInputs.h"
#include "VEXEnvelope.h"
#include "WrapperInterfaces.h"
#include "oxa/rtl/string.h"
#include "oxa/rtl/vector.h"

namespace vex_engine {

struct CheckMessageData {
    const void* data;
    uint32_t size;
    uint32_t last_piece;  // 0 while CheckNext brings more
};

enum : uint8_t {
    kNoAddress = 0,
    kAddressV4 = 4,
    kAddressV6 = 16,
};

struct CheckEnvelope {
    uint8_t family;
    uint8_t mask;
    uint8_t address[16];
    const char* client_name;
    const char* helo_name;
    const char* mail_from;
    const char* const* recipients;
    uint32_t recipient_count;
    const void* smtp_result_buffer;
    uint32_t smtp_result_size;
    const void* smtp_result_serialization_key;
};

struct CheckEnvelopeV1 {
    uint8_t address[4];
    uint8_t mask;
    const char* client_name;
    const char* helo_name;
    const char* mail_from;
    const char* const* recipients;
    uint32_t recipient_count;
    const void* smtp_result_buffer;
    uint32_t smtp_result_size;
    const void* smtp_result_serialization_key;
};

struct CheckOptions {
    uint8_t use_profiles;
    uint8_t use_IVH;
    uint8_t use_content_filtration;
    uint8_t use_SPF;
    uint8_t use_DNS;
    uint8_t use_SURBL;
    uint8_t use_SURBL_default_list;
    uint8_t use_DNSBL;
    uint8_t use_DNSBL_default_list;
    uint8_t use_lantrel;
    uint8_t parse_plain_text;
    uint8_t parse_html;
    uint8_t parse_pdf;
    uint8_t parse_msoffice;
    uint8_t parse_rtf;
    uint32_t DNS_timeout_in_ms;
    uint32_t received_headers_limit;
    uint32_t ips_offset;
    uint32_t application_id;
    uint32_t application_version_maj;
    uint32_t application_version_min;
    uint32_t application_version_build;
    int32_t cloud_transport_type;
    uint8_t use_cloud_verdict;
    uint8_t use_cloud_notification;
    uint32_t cloud_verdict_timeout_in_ms;
    uint32_t check_timeout;
    uint32_t mass_mail_off;  // 0: the mass-mail verdict is on for the check
};

struct CheckOptionsV1 {
    uint8_t use_profiles;
    uint8_t use_IVH;
    uint8_t use_content_filtration;
    uint8_t use_cloud_verdict;
    uint8_t use_cloud_notification;
    uint8_t use_SPF;
    uint8_t use_DNS;
    uint8_t use_SURBL;
    uint8_t use_SURBL_default_list;
    uint8_t use_DNSBL;
    uint8_t use_DNSBL_default_list;
    uint8_t use_cloud;  // the single cloud switch of the older hosts
    uint8_t use_lantrel;
    uint8_t parse_plain_text;
    uint8_t parse_html;
    uint8_t parse_pdf;
    uint8_t parse_msoffice;
    uint8_t parse_rtf;
    uint32_t DNS_timeout_in_s;
    uint32_t cloud_verdict_timeout_in_s;
    uint32_t cloud_timeout_in_s;  // read with use_cloud
    uint32_t received_headers_limit;
    uint32_t ips_offset;
    uint32_t application_id;
    uint32_t application_version_maj;
    uint32_t application_version_min;
    uint32_t application_version_build;
};

struct CheckOptionsV2 : CheckOptionsV1 {
    uint32_t check_timeout;
    uint32_t mass_mail_off;
};

// Reaches the rules as the attribute "INTERNAL_ATTRIBUTE_<id>".
using OptionPair = CheckOptionPair;

// The host's list objects of a check, each may be empty; the engine's copy has the same slots.
struct UserLists {
    oxa::IObject* user_dnsbl;
    oxa::IObject* user_surbl;
    oxa::IObject* black_ip;
    oxa::IObject* white_ip;
    oxa::IObject* black_email;
    oxa::IObject* white_email;
    oxa::IObject* black_phrases;
    oxa::IObject* white_phrases;
};
static_assert(sizeof(UserLists) == sizeof(VEXUserLists));

struct CheckParamsV1 {
    CheckOptionsV1 options;
    oxa::vector_t<OptionPair> pairs;
    const UserLists* lists;
};

struct CheckParamsV2 {
    CheckOptionsV2 options;
    oxa::vector_t<OptionPair> pairs;
    const UserLists* lists;
};

struct CheckParams {
    CheckOptions options;
    oxa::vector_t<OptionPair> pairs;
    const UserLists* lists;
    oxa::vector_t<oxa::string_t> strings;  // read by the versions with a string list
    oxa::string_t check_text;              // read by the versions with a check text
};

// Family 0, 4 or 16, else 0xA0000001 with the target cleared.
method_result_t ConvertEnvelope(const CheckEnvelope& from, VEXEnvelope* to);
void UpgradeEnvelope(const CheckEnvelopeV1& from, CheckEnvelope* to);
EngineCheckOptions ConvertCheckOptions(const CheckOptions& from);
CheckOptions UpgradeCheckOptions(const CheckOptionsV2& from);
CheckOptions UpgradeCheckOptions(const CheckOptionsV1& from);

}  // namespace vex_engine
