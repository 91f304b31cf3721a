// Sender addresses, the DNS checker's run-time data and the user lists.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "DIdavo/VexMemory.h"
#include "ExtractUrlHost.h"
#include "UserListsApi.h"
#include "VEXDNSBLListImpl.h"
#include "VEXIPListImpl.h"
#include "VEXMsgCheckContext.h"
#include "VEXRegexListImpl.h"
#include "content_interpreter.h"
#include "msg_context_internal.h"
#include "received_ips.h"

namespace {

// Works out which addresses a message came from, gathers what the DNS checks need and matches
// sender and text against the user's lists. GetIPS reads the Received headers into senders_ and
// picks one address for ip_from_, starting from the envelope. FillDNSCheckerRuntimeInfo calls it,
// then adds the envelope names and the hosts of the message's URLs to runtime_info_, which
// SetDNSCheckerRuntimeInfo passes to a checker, so filling has to come first. The list getters
// turn handles from user_lists_ into list objects, and the matching helpers treat a missing list
// as no match.
constexpr uint32_t kMaxReceivedHeaders = 1000;
constexpr uint64_t kMaxUrlsForDomains = 1024;

// The mask is set to 0 whatever the conversion left there, so addresses built from Received
// headers carry no prefix.
VEXIPAddress FromHostOrder(uint32_t value) {
    VEXIPAddress address{};
    ip4_from_host_order(&address, value);
    address.mask = 0;
    return address;
}

// Copies the four bytes with no swap, so they must already lie in memory as a host-order integer.
// memcpy is used because a byte pointer need not be aligned for uint32_t.
uint32_t HostOrder(const uint8_t* bytes) {
    uint32_t value = 0;
    std::memcpy(&value, bytes, 4);
    return value;
}

bool IsDottedIPv4(const char* text, size_t length) {
    if (length >= 16) return false;
    int parts = 0;
    size_t i = 0;
    while (i < length) {
        size_t digits = 0;
        unsigned value = 0;
        // Up to four digits are read so that "1234" leaves digits at 4 and fails the test below;
        // the bound also keeps value from overflowing.
        while (i < length && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) return false;
        ++parts;
        if (i == length) break;
        if (text[i] != '.' || parts == 4) return false;
        ++i;
        // A dot must be followed by another part, so "1.2.3." fails here.
        if (i == length) return false;
    }
    return parts == 4;
}

// Takes ASCII letters, digits and hyphens in non-empty labels that do not start with a hyphen. No
// dot is required, so "localhost" passes, while an underscore or a trailing dot fails.
bool IsHostName(const char* text, size_t length) {
    if (length < 5 || length > 255) return false;
    size_t label = 0;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        // isalnum depends on the locale, so bytes above 0x7f are refused separately.
        if (!(std::isalnum(c) || c == '-') || c > 0x7f) return false;
        if (c == '-' && label == 0) return false;
        ++label;
    }
    return label != 0;
}

// Any length other than 16 is printed as IPv4, so callers test for length 0 first.
std::string FormatIpFrom(const VEXMsgCheckContext::IpFrom& record) {
    if (record.length == 16) return FormatIPv6Address(record.v6.p);
    const uint8_t bytes[4] = {record.v4.p1, record.v4.p2, record.v4.p3, record.v4.p4};
    return FormatIPv4Address(bytes);
}

// The standard text forms: dotted IPv4, IPv6 with its longest run of zero groups as "::".
std::string PlainText(const VEXIPAddress& a) {
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", a.p1, a.p2, a.p3, a.p4);
    return text;
}

std::string PlainText(const VEXIP6Address& a) {
    char text[64] = {};
    return vex_inet_ntop(VEX_AF_INET6, a.p, text, sizeof text) != nullptr ? text : "";
}

// All four address bytes zero, whatever the mask says.
bool NoIPv4(const VEXIPAddress& a) { return a.p1 == 0 && a.p2 == 0 && a.p3 == 0 && a.p4 == 0; }

}  // namespace

// Fills senders_ with the IPv4 addresses from the Received headers and sets ip_from_. Finding no
// address is still VEX_OK; only a failed allocation returns an error. A limit of 0 returns before
// ip_from_ is touched, even if the envelope has an address.
int VEXMsgCheckContext::GetIPS() {
    // Only a non-empty result counts as cached; after a run that found no IPv4 address the headers
    // are read again.
    if (sender_count_ != 0 && senders_ != nullptr) return VEX_OK;
    uint32_t n = settings_->received_headers_limit;
    if (n > kMaxReceivedHeaders) n = kMaxReceivedHeaders;
    if (n == 0) {
        vex_log_debug("Received headers limit passed from config == 0. No ips will be extracted");
        return VEX_OK;
    }
    // The array only grows, so a later run with a smaller limit reuses the block.
    if (n > sender_capacity_) {
        void* block = vex::ResizeArray(allocator_, senders_, n);
        if (block == nullptr) {
            vex_log_error("GetIPS: no memory");
            return VEX_ERROR_NO_MEMORY;
        }
        senders_ = static_cast<VEXIPAddress*>(block);
        sender_capacity_ = n;
    }
    auto* received = vex::NewArray<ReceivedIPRecord>(allocator_, n);
    if (received == nullptr) {
        vex_log_error("GetIPS: no memory");
        return VEX_ERROR_NO_MEMORY;
    }
    const size_t c = GetReceivedIPs(*interpreter_->GetMimeParser(), received, n);

    ip_from_ = IpFrom{};
    if (envelope_ != nullptr) {
        const uint32_t client = ip4_to_host_order(&envelope_->client_address);
        // A public IPv4 client wins over IPv6. If neither is public, ip_from_ stays at length 0
        // and the choice is left to the Received headers below.
        if (!IsPrivateIPv4(client)) {
            ip_from_.v4 = envelope_->client_address;
            ip_from_.length = 4;
        } else if (!IsPrivateIPv6(envelope_->client_address_v6.p)) {
            ip_from_.v6 = envelope_->client_address_v6;
            ip_from_.length = 16;
        }
    }
    // With no Received address, ip_from_ keeps whatever the envelope gave.
    if (c == 0) {
        sender_count_ = 0;
        VEXFree(allocator_, received);
        vex_log_debug("GetIPS: no ips extracted");
        return VEX_OK;
    }
    // Replaces ip_from_ as a whole, so that no bytes of the other address family remain from the
    // earlier choice.
    auto take = [&](size_t index) {
        const ReceivedIPRecord& record = received[index];
        ip_from_ = IpFrom{};
        if (record.ipv6) {
            std::memcpy(ip_from_.v6.p, record.address, 16);
            ip_from_.length = 16;
        } else {
            ip_from_.v4 = FromHostOrder(HostOrder(record.address));
            ip_from_.length = 4;
        }
    };
    const uint32_t k = settings_->ips_offset;
    // A public envelope address counts as position 0 of the path, which shifts the headers by one.
    // With an offset of 2 and three records, received[1] is taken when the envelope gave an
    // address and received[2] when it did not. An offset beyond the records leaves the choice
    // unchanged.
    if (k != 0 && c >= k) {
        if (ip_from_.length != 0)
            take(k - 1);
        else if (k < c)
            take(k);
    }
    // Falls back to the first record when neither the envelope nor the offset gave an address, for
    // example with offset 2, two records and no public client.
    if (ip_from_.length == 0) take(0);
    // IPv6 records are left out of senders_ but could be chosen for ip_from_ above, so the count
    // can be 0 while ip_from_ is set.
    uint64_t count = 0;
    for (size_t i = 0; i < c; ++i)
        if (!received[i].ipv6) senders_[count++] = FromHostOrder(HostOrder(received[i].address));
    sender_count_ = count;
    VEXFree(allocator_, received);
    if (count != 0)
        vex_log_debug("GetIPS: %d ips extracted", static_cast<int>(count));
    else
        vex_log_debug("GetIPS: no ips extracted");
    return VEX_OK;
}

// Stores one address as text, IPv4 first if both are present. With no envelope or no address the
// attribute is not touched.
void VEXMsgCheckContext::SetClientAddressAttribute() {
    if (envelope_ == nullptr) return;
    const bool v4_empty = NoIPv4(envelope_->client_address);
    const bool v6_empty = ip6_is_empty(&envelope_->client_address_v6);
    std::string text;
    if (v4_empty && v6_empty) {
        vex_log_flood("No ip address set in envelope");
        return;
    }
    text = v4_empty ? PlainText(envelope_->client_address_v6) : PlainText(envelope_->client_address);
    vex_log_flood("Msg attribute client_address = %hs", text.c_str());
    SetAttribute("client_address", text.c_str());
}

// A missing envelope or two empty addresses count as local. With both families set, one private
// address is enough, so a public IPv4 beside a private IPv6 gives true.
bool VEXMsgCheckContext::IsIPLocalOrZero() {
    if (envelope_ == nullptr) return true;
    const bool v4_empty = NoIPv4(envelope_->client_address);
    const bool v6_empty = ip6_is_empty(&envelope_->client_address_v6);
    if (v4_empty && v6_empty) return true;
    if (!v4_empty && IsPrivateIPv4(ip4_to_host_order(&envelope_->client_address))) return true;
    if (v6_empty) return false;
    return IsPrivateIPv6(envelope_->client_address_v6.p);
}

int VEXMsgCheckContext::SetIpFromResolvedName(const char* name) {
    return SetAttribute("ip_from_resolved_name", name) ? VEX_OK : VEX_ERROR_INTERNAL;
}

bool VEXMsgCheckContext::IsMessageComplete() { return interpreter_->GetMimeParser()->InputEnded(); }

// Passes runtime_info_ as it stands and does not fill it, so FillDNSCheckerRuntimeInfo has to
// succeed beforehand.
int VEXMsgCheckContext::SetDNSCheckerRuntimeInfo(dns_checker* checker) {
    int err = VEX_OK;
    dns_checker_copy_runtime_info(checker, &runtime_info_, &err);
    return err;
}

// Does its work once per context: runtime_filled_ is set only at the end, so a call that failed
// early is tried again in full.
int VEXMsgCheckContext::FillDNSCheckerRuntimeInfo() {
    static constexpr const char kName[] = "FillDNSCheckerRuntimeInfo";
    if (runtime_filled_) return VEX_OK;
    if (!IsDNSOn()) {
        vex_log_debug("%hs: We don't use DNS library", kName);
        return VEX_ERROR_DNS_INIT;
    }
    runtime_info_ = dns_checker_runtime_info{};
    if (int rc = GetIPS(); rc != VEX_OK) {
        vex_log_error("%hs: GetIPS error (%i)", kName, rc);
        return rc;
    }
    dns_checker_runtime_info& info = runtime_info_;
    info.path_address_count = 0;
    if (envelope_ == nullptr) vex_log_debug("%hs: No envelope", kName);
    if (ip_from_.length != 0) {
        if (vex_log_enabled(VEX_LOG_DEBUG)) vex_log_debug("%hs : ip_from : %hs", kName, FormatIpFrom(ip_from_).c_str());
        // Both families are copied, and client_address_length tells which one counts: 4 or 16.
        info.client_address = ip_from_.v4;
        info.client_address6 = ip_from_.v6;
        info.client_address_length = ip_from_.length;
    }
    bool client_listed = false;
    // Path addresses keep the order of senders_ and stop at the array's limit. The loop also notes
    // whether the envelope client is among them, so that it is not added twice below.
    for (uint64_t i = 0; i < sender_count_ && info.path_address_count < DNS_CHECKER_MAX_PATH_ADDRESSES; ++i) {
        info.path_addresses[info.path_address_count++] = senders_[i];
        if (envelope_ != nullptr && ip4_equal_masked(&senders_[i], &envelope_->client_address)) client_listed = true;
    }
    if (envelope_ != nullptr) {
        const uint32_t client = ip4_to_host_order(&envelope_->client_address);
        if (!IsPrivateIPv4(client) && !client_listed && info.path_address_count < DNS_CHECKER_MAX_PATH_ADDRESSES)
            info.path_addresses[info.path_address_count++] = envelope_->client_address;
        if (const char* helo = envelope_->helo_name) {
            const size_t length = std::strlen(helo);
            if (IsDottedIPv4(helo, length) || IsHostName(helo, length)) {
                vex_log_debug("%hs: Helo: %hs", kName, helo);
                info.helo = helo;
            }
        }
        if (envelope_->mail_from != nullptr) {
            vex_log_debug("%hs: Mail From: %hs", kName, envelope_->mail_from);
            info.mail_from = envelope_->mail_from;
        }
    }
    if (settings_->use_DNSBL_default_list == 0)
        vex_log_debug("%hs: not use default dnsbl list", kName);
    else
        vex_log_debug("%hs: using default dnsbl list", kName);

    info.url_domain_count = 0;
    // The two text buffers are used differently: the first is rewritten from its start for each
    // URL, while the second keeps the accepted hosts one after another, and url_domains points
    // into it.
    runtime_text_fill_[0] = runtime_text_fill_[1] = 0;
    interpreter_->UrlsIteratorStart(true);
    uint64_t urls = interpreter_->GetUrlsCountWithoutDups();
    if (urls > kMaxUrlsForDomains) urls = kMaxUrlsForDomains;
    for (uint64_t i = 0; i < urls && info.url_domain_count < DNS_CHECKER_MAX_URL_DOMAINS; ++i) {
        uint64_t length = 0;
        const char* url = interpreter_->GetNextUrl(&length);
        if (url == nullptr) break;
        vex_log_flood("%hs: extracting domain from: %.*hs", kName, static_cast<int>(length), url);
        const uint64_t room0 = kRuntimeTextSize - runtime_text_fill_[0];
        const uint64_t room1 = kRuntimeTextSize - runtime_text_fill_[1];
        char* host = runtime_texts_[1] + runtime_text_fill_[1];
        if (room1 == 0) break;
        // Leaves an empty string if the extraction writes no host, so the length test below skips
        // the URL instead of reading old text.
        host[0] = '\0';
        const uint64_t result = ExtractUrlHost(allocator_, library_context_, url, length,
                                               runtime_texts_[0] + runtime_text_fill_[0], room0, host, room1);
        if (result == 0) continue;
        // A result above room0 is the size that would have been needed, and it ends the collection
        // with the hosts found so far.
        if (result > room0) {
            vex_log_debug("%hs: can't add domain, needed=%d, free=%d", kName, static_cast<int>(result),
                          static_cast<int>(room0));
            break;
        }
        const size_t host_length = strnlen(host, room1);
        // A length equal to room1 means no terminator was found within the buffer, so the host is
        // not taken.
        if (host_length == 0 || host_length == room1) continue;
        // Only an equal host is a repeat: a longer stored name with the same start is another host.
        bool seen = false;
        for (uint64_t d = 0; d < info.url_domain_count && !seen; ++d)
            seen = info.url_domain_lengths[d] == host_length &&
                   std::memcmp(info.url_domains[d], host, host_length) == 0;
        // The fill mark has not moved, so the next host overwrites the repeated one.
        if (seen) continue;
        info.url_domains[info.url_domain_count] = host;
        info.url_domain_lengths[info.url_domain_count] = host_length;
        vex_log_flood("%hs: adding full domain: (%u) %.*hs", kName, static_cast<unsigned>(info.url_domain_count),
                      static_cast<int>(host_length), host);
        ++info.url_domain_count;
        // The extra byte keeps the terminator: "a.example" has 9 characters, so the next host
        // starts 10 bytes further on. As host_length is below room1, the mark cannot pass the end
        // of the buffer.
        runtime_text_fill_[1] += host_length + 1;
    }
    runtime_filled_ = 1;
    return VEX_OK;
}

// User lists.

namespace {

// Lets the getters below share one null test; without user lists they pass a null handle on.
void* Handle(const VEXUserLists* lists, void* VEXUserLists::*member) {
    return lists != nullptr ? lists->*member : nullptr;
}

}  // namespace

VEXListData* VEXMsgCheckContext::GetUserBlackPhrasesList() {
    return PhraseListObject(Handle(user_lists_, &VEXUserLists::black_phrases));
}
VEXListData* VEXMsgCheckContext::GetUserWhitePhrasesList() {
    return PhraseListObject(Handle(user_lists_, &VEXUserLists::white_phrases));
}
VEXListData* VEXMsgCheckContext::GetUserBlackEmailList() {
    return EMailListObject(Handle(user_lists_, &VEXUserLists::black_email));
}
VEXListData* VEXMsgCheckContext::GetUserWhiteEmailList() {
    return EMailListObject(Handle(user_lists_, &VEXUserLists::white_email));
}
VEXListData* VEXMsgCheckContext::GetUserBlackIPList() {
    return IPListObject(Handle(user_lists_, &VEXUserLists::black_ip));
}
VEXListData* VEXMsgCheckContext::GetUserWhiteIPList() {
    return IPListObject(Handle(user_lists_, &VEXUserLists::white_ip));
}
VEXListData* VEXMsgCheckContext::GetUserDNSBLList() {
    return DNSBLListObject(Handle(user_lists_, &VEXUserLists::user_dnsbl));
}
VEXListData* VEXMsgCheckContext::GetUserSURBLList() {
    return DNSBLListObject(Handle(user_lists_, &VEXUserLists::user_surbl));
}

// Looks up the envelope's IPv4 client as a full 32-bit key, leaving its mask out. A failed lookup
// counts as not found.
bool VEXMsgCheckContext::MatchUserIP(VEXListData* list) {
    if (envelope_ == nullptr || list == nullptr) return false;
    // An IPv6-only client has no IPv4 address to test; 0.0.0.0 would match bogon ranges.
    if (NoIPv4(envelope_->client_address)) return false;
    const VEXIPAddress& a = envelope_->client_address;
    const uint8_t key[4] = {a.p1, a.p2, a.p3, a.p4};
    bool found = false;
    if (static_cast<VEXIPListImpl*>(list)->MatchEntry(key, 32, &found) != VEX_OK) return false;
    return found;
}

bool VEXMsgCheckContext::IPInUserBlackIPList() { return MatchUserIP(GetUserBlackIPList()); }
bool VEXMsgCheckContext::IPInUserWhiteIPList() { return MatchUserIP(GetUserWhiteIPList()); }

bool VEXMsgCheckContext::MatchUserEmail(VEXListData* list, UniqueStringsBuffer* found_set, const char* email,
                                        const char* who) {
    if (email == nullptr) {
        vex_log_error("VEXMsgCheckContext::%hs: email is NULL", who);
        return false;
    }
    if (list == nullptr) return false;
    // Set before matching, so it is true even if Match fails after touching the found set.
    match_sets_used_ = true;
    bool found = false;
    if (static_cast<VEXEMailListImpl*>(list)->Match(email, &found, found_set, false) != VEX_OK) return false;
    return found;
}

bool VEXMsgCheckContext::EmailInUserBlackEmailList(const char* email) {
    return MatchUserEmail(GetUserBlackEmailList(), &black_emails_found_, email, "EmailInUserBlackEmailList");
}

bool VEXMsgCheckContext::EmailInUserWhiteEmailList(const char* email) {
    return MatchUserEmail(GetUserWhiteEmailList(), &white_emails_found_, email, "EmailInUserWhiteEmailList");
}

// Adds up the weights of the listed phrases found in the subject and the text parts, capped at
// 100. A failed match returns 0, even if earlier parts had hits. It restarts the message part
// iterator, so it must not be called in the middle of another walk over the parts.
int VEXMsgCheckContext::GetPhrasesFoundRate(VEXListData* list, UniqueStringsBuffer* found_set) {
    if (list == nullptr || found_set == nullptr) return 0;
    match_sets_used_ = true;
    auto* phrases = static_cast<VEXPhraseListImpl*>(list);
    bool found = false;
    size_t length = 0;
    const char* subject = GetSubjectUTF8(&length);
    if (subject != nullptr && length != 0 && phrases->Match(subject, length, &found, found_set) != VEX_OK) return 0;
    MsgPartsIteratorStart(MSG_PARTS_ITERATOR_TYPE_TEXT_CF_UTF8);
    // Only a null pointer ends the walk; an empty part is skipped.
    for (const char* text = GetMsgPartData(&length); text != nullptr; text = GetMsgPartData(&length)) {
        if (length != 0 && phrases->Match(text, length, &found, found_set) != VEX_OK) return 0;
    }
    // Each weight is stored in the pointer value itself and must not be dereferenced. Phrases of
    // 60 and 50 give 110, returned as 100.
    uint64_t sum = 0;
    found_set->Rewind();
    const char* phrase = nullptr;
    void* weight = nullptr;
    while (found_set->Next(&phrase, &weight)) sum += static_cast<uint64_t>(reinterpret_cast<uintptr_t>(weight));
    return sum > 100 ? 100 : static_cast<int>(sum);
}

int VEXMsgCheckContext::UserBlackPhrasesFoundInTextRate() {
    return GetPhrasesFoundRate(GetUserBlackPhrasesList(), &black_phrases_found_);
}
// The cap makes 100 the only passing rate: weights of 60 and 40 pass, a total of 99 does not. The
// text is matched again on each call.
bool VEXMsgCheckContext::UserBlackPhrasesFoundInText() { return UserBlackPhrasesFoundInTextRate() > 99; }
int VEXMsgCheckContext::UserWhitePhrasesFoundInTextRate() {
    return GetPhrasesFoundRate(GetUserWhitePhrasesList(), &white_phrases_found_);
}
bool VEXMsgCheckContext::UserWhitePhrasesFoundInText() { return UserWhitePhrasesFoundInTextRate() > 99; }
