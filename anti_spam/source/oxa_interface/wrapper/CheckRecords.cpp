/*
 * Turns the records a host passes for one check into the ones the engine takes. Older generations
 * are first upgraded to the current CheckEnvelope or CheckOptions and then converted, so
 * engine-facing code deals with one layout only. Targets are cleared before they are filled, which
 * leaves fields without a source at zero. Text, recipients and buffers are passed on as pointers,
 * so the host's memory must outlive the use of the result.
 */
#include "CheckRecords.h"

#include <cstring>

#include "MethodResult.h"

namespace vex_engine {

method_result_t ConvertEnvelope(const CheckEnvelope& from, VEXEnvelope* to) {
    *to = VEXEnvelope{};
    // The address is settled before other fields are copied, so an unknown family returns with
    // nothing but zeros in the target. For IPv4 only the first four of the 16 address bytes are
    // read.
    switch (from.family) {
        case kAddressV6:
            memcpy(to->client_address_v6.p, from.address, sizeof to->client_address_v6.p);
            to->client_address_v6.mask = from.mask;
            break;
        case kAddressV4:
            to->client_address = VEXIPAddress{from.address[0], from.address[1], from.address[2], from.address[3],
                                              from.mask};
            break;
        case kNoAddress:
            break;
        default:
            return kInvalidArgument;
    }
    to->client_name = from.client_name;
    to->helo_name = from.helo_name;
    to->mail_from = from.mail_from;
    // The engine reads the recipients as the array of text pointers it is.
    to->recipients = reinterpret_cast<const char*>(from.recipients);
    to->recipients_count = from.recipient_count;
    to->smtp_result_buffer = from.smtp_result_buffer;
    to->smtp_result_size = from.smtp_result_size;
    to->smtp_result_serialization_key = static_cast<const char*>(from.smtp_result_serialization_key);
    return kOk;
}

void UpgradeEnvelope(const CheckEnvelopeV1& from, CheckEnvelope* to) {
    *to = CheckEnvelope{};
    if ((from.address[0] | from.address[1] | from.address[2] | from.address[3]) != 0) {
        to->family = kAddressV4;
        memcpy(to->address, from.address, sizeof from.address);
        to->mask = from.mask;
    }
    to->client_name = from.client_name;
    to->helo_name = from.helo_name;
    to->mail_from = from.mail_from;
    to->recipients = from.recipients;
    to->recipient_count = from.recipient_count;
    to->smtp_result_buffer = from.smtp_result_buffer;
    to->smtp_result_size = from.smtp_result_size;
    to->smtp_result_serialization_key = from.smtp_result_serialization_key;
}

namespace {

// The switches and numbers that every options record names alike.
template <typename From, typename To>
void CopyCommonOptions(const From& from, To* to) {
    to->use_profiles = from.use_profiles;
    to->use_IVH = from.use_IVH;
    to->use_content_filtration = from.use_content_filtration;
    to->use_SPF = from.use_SPF;
    to->use_DNS = from.use_DNS;
    to->use_SURBL = from.use_SURBL;
    to->use_SURBL_default_list = from.use_SURBL_default_list;
    to->use_DNSBL = from.use_DNSBL;
    to->use_DNSBL_default_list = from.use_DNSBL_default_list;
    to->use_lantrel = from.use_lantrel;
    to->parse_plain_text = from.parse_plain_text;
    to->parse_html = from.parse_html;
    to->parse_pdf = from.parse_pdf;
    to->parse_msoffice = from.parse_msoffice;
    to->parse_rtf = from.parse_rtf;
    to->received_headers_limit = from.received_headers_limit;
    to->ips_offset = from.ips_offset;
    to->application_id = from.application_id;
    to->application_version_maj = from.application_version_maj;
    to->application_version_min = from.application_version_min;
    to->application_version_build = from.application_version_build;
    to->check_timeout = from.check_timeout;
}

}  // namespace

// mass_mail_off is not carried over, so the mass-mail choice does not reach the engine through
// this record.
EngineCheckOptions ConvertCheckOptions(const CheckOptions& from) {
    EngineCheckOptions to{};
    CopyCommonOptions(from, &to);
    to.DNS_timeout_in_ms = from.DNS_timeout_in_ms;
    to.cloud_transport_type = from.cloud_transport_type;
    to.use_cloud_verdict = from.use_cloud_verdict;
    to.use_cloud_notification = from.use_cloud_notification;
    to.cloud_verdict_timeout_in_ms = from.cloud_verdict_timeout_in_ms;
    return to;
}

CheckOptions UpgradeCheckOptions(const CheckOptionsV2& from) {
    CheckOptions to{};
    CopyCommonOptions(from, &to);
    to.mass_mail_off = from.mass_mail_off;
    to.DNS_timeout_in_ms = from.DNS_timeout_in_s * 1000;
    // Either newer switch selects transport 2 with its own timeout. Otherwise the old use_cloud
    // switch decides between 1 and 0, with cloud_timeout_in_s: 3 seconds become 3000 ms.
    if (from.use_cloud_verdict != 0 || from.use_cloud_notification != 0) {
        to.cloud_transport_type = 2;
        to.cloud_verdict_timeout_in_ms = from.cloud_verdict_timeout_in_s * 1000;
    } else {
        to.cloud_transport_type = from.use_cloud != 0 ? 1 : 0;
        to.cloud_verdict_timeout_in_ms = from.cloud_timeout_in_s * 1000;
    }
    // The old switch fills in whichever newer one is zero. With use_cloud_verdict = 1,
    // use_cloud_notification = 0 and use_cloud = 1, transport is 2 and both switches end up as 1.
    to.use_cloud_verdict = from.use_cloud_verdict != 0 ? from.use_cloud_verdict : from.use_cloud;
    to.use_cloud_notification = from.use_cloud_notification != 0 ? from.use_cloud_notification : from.use_cloud;
    return to;
}

CheckOptions UpgradeCheckOptions(const CheckOptionsV1& from) {
    CheckOptionsV2 extended{};
    // Assigns just the base part, leaving the two V2 fields to be set below.
    static_cast<CheckOptionsV1&>(extended) = from;
    extended.check_timeout = 0;
    // The oldest hosts cannot ask for the mass-mail verdict, so it is switched off for them; zero
    // would turn it on.
    extended.mass_mail_off = 1;
    return UpgradeCheckOptions(extended);
}

}  // namespace vex_engine
