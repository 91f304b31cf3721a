/*
 * Finds out what DNS says about a message: block list hits, SPF, and the name behind the sending
 * address. A main checker cloned from a template and an optional user checker each prepare
 * requests, CallDNSChecker resolves them, together when both are waiting, and each checker then
 * evaluates its own responses. The done flags keep a finished checker from running again, while a
 * failed pass leaves its flag clear for the next call. The weight and name queries go through
 * RunIfNeeded before they read a checker, and the text accessors read what CollectDNSResults
 * stored. Settings, user checker and user lists have to be in place before the first run to count
 * in it.
 */
#include "DNSCheckContext.h"

#include <cstdio>
#include <cstring>

#include "DIdavo/AllocatorHolders.h"
#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "VEXDNSBLListImpl.h"

namespace {

// The place named in error indications, with the line numbers the log readers know.
constexpr const char* kSource = "Engine/DNSCheckContext";

constexpr const char* kLogNoEnvelope = "DNSCheckContext: No envelope";
constexpr const char* kLogCloneFailed = "DNSCheckContext: clone failed";
constexpr const char* kLogReconfigureNoEnvelope = "DNSReconfigure: No envelope";
constexpr const char* kLogReconfigureCloneFailed = "DNSReconfigure: clone failed";
constexpr const char* kLogSpfFailed = "CreateSpfChecker failed code %d";
constexpr const char* kLogDnsDisabled = "CallDNSChecker: dns disabled";
constexpr const char* kLogFillFailed = "CallDNSChecker: FillDNSCheckerRuntimeInfo error (%i)";
constexpr const char* kLogSetFailed = "CallDNSChecker: SetDNSCheckerRuntimeInfo error (%i)";
constexpr const char* kLogInitFailed = "CallDNSChecker: dns_checker_ctx_init error (%i)";
constexpr const char* kLogFiniFailed = "CallDNSChecker: CallDNSCheckerFini error (%i)";
constexpr const char* kLogRunFailed = "CallDNSChecker: dns_checker_run error (%i)";
constexpr const char* kLogRequests = "CallDNSChecker: REQUESTS";
constexpr const char* kLogEndOfRequests = "CallDNSChecker: END OF REQUESTS";
constexpr const char* kLogResolving = "CallDNSChecker: resolving with timeout %u";
constexpr const char* kLogResponses = "CallDNSChecker: RESPONSES";
constexpr const char* kLogEndOfResponses = "CallDNSChecker: END OF RESPONSES";
constexpr const char* kLogRequest = "%hs: DNS request: name = %hs, type = %d, status = %d, ip = %hs";
constexpr const char* kLogAddIpFrom = "CallDNSChecker: ADD IP_FROM_RESOLVE: %hs";
constexpr const char* kLogResolvedName = "Msg attribute ip_from_resolved_name = %hs";
constexpr const char* kLogRblWeight = "dns_checker_get_rbl_weight error (%i)";
constexpr const char* kLogSurblWeight = "dns_checker_get_surbl_weight error (%i)";
constexpr const char* kLogVexSurblWeight = "dns_checker_get_vex_surbl_weight error (%i)";
// The argument order in CollectDNSResults must follow this text: name, four address bytes, then
// the status, kind and query type names.
constexpr const char* kErrorFormat =
    "name=%s, ip=%d.%d.%d.%d, response_status=%s, request_type=%s, req_dns_type=%s";
constexpr const char* kErrorFormat6 =
    "name=%s, ipv6=%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x, "
    "response_status=%s, request_type=%s, req_dns_type=%s";

// The texts of the two user-list forms.
struct UserListTexts {
    const char* empty;
    const char* first_failed;
    const char* next_failed;
    // The two forms take different arguments: the DNSBL text also prints the last zone and its
    // weight, the SURBL text stops after the entry count.
    const char* copy_failed;
    const char* add_failed;
    const char* added;
};
// Filled by position, so the order of the texts must stay that of the struct's fields.
constexpr UserListTexts kDnsblTexts = {
    "AddVEXDNSBLList: User list is empty",
    "AddVEXDNSBLList: GetFirst() error = %d. List not used",
    "AddVEXDNSBLList: GetNext() error = %d. List not used",
    "AddVEXDNSBLList: GetNext() error = %d. List copied (not used) partly (%d entries). Last(%hs, %d)",
    "AddVEXDNSBLList: dns_checker_add_user_rbl error = %d",
    "AddVEXDNSBLList: RBL was added. cid = %d. Entry count = %d",
};
constexpr UserListTexts kSurblTexts = {
    "AddVEXSURBLList: User list is empty",
    "AddVEXSURBLList: GetFirst() error = %d. List not used",
    "AddVEXSURBLList: GetNext() error = %d. List not used",
    "AddVEXSURBLList: GetNext() error = %d. List copied (not used) partly (%d entries)",
    "AddVEXSURBLList: dns_checker_add_user_rbl error = %d",
    "AddVEXSURBLList: SURBL was added. cid = %d. Entry count = %d",
};

// Counts characters without the closing zero; the buffers are declared one byte larger, and
// snprintf cuts longer texts.
constexpr size_t kDnsblTextLimit = 508;
constexpr size_t kErrorTextLimit = 509;
// Stands in for a configured timeout of 0, both at construction and in DNSReconfigure.
constexpr uint64_t kDefaultTimeoutMs = 10000;
// The GetFirst code that AddUserList treats as success with nothing to add.
constexpr int kListEmpty = 2;

// Callers pass fixed numbers instead of the real source line, so an indication keeps its number
// when the code moves.
void LogIndication(int line) {
    vex_log_error_indication(kSource, line);
}

// An all-zero IPv6 address marks a record whose IPv4 address is the one to print; the logging and
// error texts both choose their form by this test.
bool IsZero6(const VEXIP6Address& address) {
    return ip6_is_empty(&address);
}

bool IsZero4(const VEXIPAddress& address) {
    return ip4_is_empty(&address);
}

// Without descriptions, or past the end, the answer is 1, which DnsRequestKindName prints as
// IP_FROM_RESOLVE. Such a record is therefore not taken for a block list hit in CollectDNSResults.
uint32_t KindOf(const dns_checker_requests* requests, uint32_t i) {
    return requests != nullptr && requests->descs != nullptr && i < requests->count ? requests->descs[i].kind
                                                                                    : 1;
}

}  // namespace

const char* DnsQueryTypeName(uint32_t type) {
    switch (type) {
        case 0:
            return "VEX_DNS_REQ_A";
        case 1:
            return "VEX_DNS_REQ_PTR";
        case 2:
            return "VEX_DNS_REQ_MX";
        case 3:
            return "VEX_DNS_REQ_TXT";
        case 4:
            return "VEX_DNS_REQ_SPF";
        default:
            return "UNKNOWN";
    }
}

const char* DnsResponseStatusName(uint32_t status) {
    switch (status) {
        case 0:
            return "VEX_DNS_RESP_OK";
        case 1:
            return "VEX_DNS_RESP_HOST_NOT_FOUND";
        case 2:
            return "VEX_DNS_RESP_ERROR";
        default:
            return "UNKNOWN";
    }
}

// Kinds are single bits that are combined into masks elsewhere. Only one bit at a time has a name
// here: 8 gives RBL_RESOLVE, but 8 | 16 = 24 gives UNKNOWN.
const char* DnsRequestKindName(uint32_t kind) {
    switch (kind) {
        case 1:
            return "IP_FROM_RESOLVE";
        case 2:
            return "HELO_RESOLVE";
        case 4:
            return "MAIL_FROM_RESOLVE";
        case 8:
            return "RBL_RESOLVE";
        case 16:
            return "SURBL_RESOLVE";
        case 32:
            return "SPF_RESOLVE";
        case 64:
            return "VEX_SURBL_RESOLVE";
        case 128:
            return "USER_RBL_RESOLVE";
        case 256:
            return "USER_SURBL_RESOLVE";
        default:
            return "UNKNOWN";
    }
}

DNSCheckContext::DNSCheckContext(void* resolver_context, const VEXAllocator* allocator,
                                 VEXDNSResolver* resolver, DnsResolver::IResolver* spf_data,
                                 const dns_checker* template_checker, const VEXEnvelope* envelope,
                                 bool dns_on, bool spf_on, bool user_surbl_on, bool default_surbl_on,
                                 bool user_dnsbl_on, bool default_dnsbl_on, uint64_t timeout_ms)
    : dns_on_(dns_on),
      spf_on_(spf_on),
      user_surbl_on_(user_surbl_on),
      default_surbl_on_(default_surbl_on),
      user_dnsbl_on_(user_dnsbl_on),
      default_dnsbl_on_(default_dnsbl_on),
      timeout_ms_(timeout_ms),
      template_checker_(template_checker),
      envelope_(envelope),
      allocator_(allocator),
      resolver_(resolver),
      spf_data_(spf_data),
      resolver_context_(resolver_context),
      dnsbl_results_(allocator),
      dns_errors_(allocator) {
    // With DNS off no checker is cloned; DNSReconfigure makes the clone later if the settings turn
    // DNS on.
    if (!dns_on_) {
        return;
    }
    // Missing collaborators switch DNS off instead of failing the construction, so later calls
    // take their "DNS off" paths.
    if (resolver_ == nullptr || resolver_context_ == nullptr || allocator_ == nullptr) {
        dns_on_ = false;
        return;
    }
    // Only logged: the context stays usable without an envelope.
    if (envelope_ == nullptr) {
        vex_log_debug(kLogNoEnvelope);
    }
    if (timeout_ms_ == 0) {
        timeout_ms_ = kDefaultTimeoutMs;
    }
    int err = 0;
    // The template is const, so the per-message work is done on a clone that this context owns and
    // destroys.
    main_checker_ =
        template_checker_ != nullptr ? dns_checker_clone(allocator_, template_checker_, &err) : nullptr;
    if (main_checker_ == nullptr) {
        dns_on_ = false;
        vex_log_error(kLogCloneFailed);
        return;
    }
    // Comes last because it reads dns_on_, which the steps above may have cleared.
    CreateSpfChecker();
}

// Both checkers belong to the context, including one handed over through SetUserChecker. The
// template, envelope and resolver are only borrowed and are left alone. The texts are freed one by
// one, since the arrays hold bare pointers.
DNSCheckContext::~DNSCheckContext() {
    dns_checker_destroy(main_checker_);
    dns_checker_destroy(user_checker_);
    DestroySpfChecker(spf_checker_);
    ClearTexts(dnsbl_results_);
    ClearTexts(dns_errors_);
}

// Brings the SPF checker in line with the current flags: a fresh one when DNS and SPF are on and
// there is SPF data, otherwise none.
void DNSCheckContext::CreateSpfChecker() {
    if (dns_on_ && spf_on_ && spf_data_ != nullptr) {
        SpfCallWrapper* created = nullptr;
        // The global function of the same name, hence the leading colons. The new checker is made
        // before the old one is destroyed, so a failed creation leaves the previous checker in
        // use.
        if (const int code = ::CreateSpfChecker(&created, spf_data_, allocator_); code != VEX_OK) {
            vex_log_error(kLogSpfFailed, code);
            return;
        }
        DestroySpfChecker(spf_checker_);
        spf_checker_ = created;
        return;
    }
    DestroySpfChecker(spf_checker_);
    spf_checker_ = nullptr;
}

// Null settings change nothing and count as success. A failed clone also returns VEX_OK; it shows
// only in the log and in DNS being off afterwards.
int DNSCheckContext::DNSReconfigure(const VEXCheckSettings* settings) {
    if (settings == nullptr) {
        return VEX_OK;
    }
    dns_on_ = settings->use_DNS != 0;
    spf_on_ = settings->use_SPF != 0;
    // Must follow the two assignments above, because it decides by dns_on_ and spf_on_.
    CreateSpfChecker();
    user_surbl_on_ = settings->use_SURBL != 0;
    default_surbl_on_ = settings->use_SURBL_default_list != 0;
    user_dnsbl_on_ = settings->use_DNSBL != 0;
    default_dnsbl_on_ = settings->use_DNSBL_default_list != 0;
    timeout_ms_ = settings->DNS_timeout_in_ms != 0 ? settings->DNS_timeout_in_ms : kDefaultTimeoutMs;
    if (dns_on_) {
        if (envelope_ == nullptr) {
            vex_log_debug(kLogReconfigureNoEnvelope);
        }
        // An existing clone is kept, even across a period with DNS off, so only the first switch
        // to "on" pays for cloning.
        if (main_checker_ == nullptr) {
            int err = 0;
            main_checker_ = template_checker_ != nullptr
                                ? dns_checker_clone(allocator_, template_checker_, &err)
                                : nullptr;
            if (main_checker_ == nullptr) {
                dns_on_ = false;
                vex_log_error(kLogReconfigureCloneFailed);
            }
        }
    }
    return VEX_OK;
}

// Takes ownership of the checker and destroys the previous one. Passing the current checker again
// does nothing, which keeps it from being destroyed while still in use.
void DNSCheckContext::SetUserChecker(dns_checker* checker) {
    if (checker != user_checker_) {
        dns_checker_destroy(user_checker_);
        user_checker_ = checker;
        // The list ids were given out by the old checker and mean nothing to the new one. With -1
        // the user result methods answer 0 until a list is added.
        user_dnsbl_id_ = -1;
        user_surbl_id_ = -1;
    }
}

int DNSCheckContext::AddVEXDNSBLList(VEXDNSBLListImpl* list, dns_checker* checker, int* id) {
    return AddUserList(false, list, checker, id);
}

int DNSCheckContext::AddVEXSURBLList(VEXDNSBLListImpl* list, dns_checker* checker, int* id) {
    return AddUserList(true, list, checker, id);
}

// Shared by both list kinds. It walks the list once to count, allocates that many entries, walks
// it again to fill them, and then registers the block in one call. A failure in either walk
// registers nothing.
int DNSCheckContext::AddUserList(bool surbl, VEXDNSBLListImpl* list, dns_checker* checker, int* id) {
    const UserListTexts& texts = surbl ? kSurblTexts : kDnsblTexts;
    if (list == nullptr || checker == nullptr) {
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    // Success without adding anything; the caller's id is left unwritten.
    if (!dns_on_) {
        return VEX_OK;
    }
    DNSBLIterator it{};
    bool found = false;
    int code = list->GetFirst(&it, &found);
    if (code == kListEmpty) {
        vex_log_debug(texts.empty);
        return VEX_OK;
    }
    if (code != VEX_OK || !found) {
        vex_log_error(texts.first_failed, code);
        return code;
    }
    int64_t n = 0;
    while (found) {
        // Counts the entry already found, then moves on. For three entries the third GetNext
        // clears found and n ends at 3.
        ++n;
        if (code = list->GetNext(&it, &found); code != VEX_OK) {
            vex_log_error(texts.next_failed, code);
            return code;
        }
    }

    AllocatorBuffer block(allocator_);
    if (!block.AllocateZeroedArray<dns_zone_entry>(static_cast<size_t>(n))) {
        return VEX_ERROR_NO_MEMORY;
    }
    auto* entries = block.as<dns_zone_entry>();
    if (code = list->GetFirst(&it, &found); code != VEX_OK) {
        return code;
    }
    // The list became empty between the two walks, which is treated like a list that was empty
    // from the start.
    if (!found) {
        return VEX_OK;
    }
    // The second walk fills no more than the first one counted, whatever the list does between.
    int64_t k = 0;
    while (found && k < n) {
        entries[k] = dns_zone_entry{0, it.weight, it.zone};
        ++k;
        // k has already been raised, so it equals the number of entries stored and entries[k - 1]
        // is the last good one for the message below.
        if (code = list->GetNext(&it, &found); code != VEX_OK) {
            if (surbl) {
                vex_log_error(texts.copy_failed, code, static_cast<int>(k));
            } else {
                vex_log_error(texts.copy_failed, code, static_cast<int>(k), entries[k - 1].zone,
                              static_cast<int>(entries[k - 1].weight));
            }
            return code;
        }
    }

    int err = 0;
    // Passes k, not n: the second walk may have found fewer entries than were counted, and the
    // rest of the block is only zeroes.
    const int cid = surbl ? dns_checker_add_user_surbl(user_checker_, entries, static_cast<size_t>(k), &err)
                          : dns_checker_add_user_rbl(user_checker_, entries, static_cast<size_t>(k), &err);
    if (cid == -1) {
        vex_log_error(texts.add_failed, err);
        // A failure reported without a code still has to reach the caller as an error, so
        // VEX_ERROR_DNS_INIT replaces a zero err. InitChecker and CallDNSCheckerFini do the same.
        return err != VEX_OK ? err : VEX_ERROR_DNS_INIT;
    }
    vex_log_debug(texts.added, cid, static_cast<int>(k));
    // The result accessors read the context's own fields, whatever `id` points at.
    (surbl ? user_surbl_id_ : user_dnsbl_id_) = cid;
    if (id != nullptr) {
        *id = cid;
    }
    return VEX_OK;
}

int DNSCheckContext::SetIpFromResolvedName(const char*) {
    return VEX_ERROR_DNS_INIT;
}
// CallDNSChecker gives up on any code but VEX_OK, so this answer ends a run before a request is
// prepared.
int DNSCheckContext::FillDNSCheckerRuntimeInfo() {
    return VEX_ERROR_DNS_INIT;
}
int DNSCheckContext::SetDNSCheckerRuntimeInfo(dns_checker*) {
    return VEX_ERROR_DNS_INIT;
}
// False makes CallDNSChecker return before it touches either checker.
bool DNSCheckContext::IsMessageComplete() {
    return false;
}

// Gives the checker the message data first, then has it build its requests for the wanted kinds.
// The two line arguments are the numbers logged for a failure of the first and the second step.
int DNSCheckContext::InitChecker(dns_checker* checker, uint32_t kinds, dns_checker_requests* requests,
                                 int line_set, int line_init) {
    if (const int code = SetDNSCheckerRuntimeInfo(checker); code != VEX_OK) {
        vex_log_error(kLogSetFailed, code);
        LogIndication(line_set);
        return code;
    }
    int err = 0;
    *requests = dns_checker_requests{};
    if (dns_checker_ctx_init(checker, kinds, requests, &err) == nullptr) {
        vex_log_error(kLogInitFailed, err);
        LogIndication(line_init);
        return err != VEX_OK ? err : VEX_ERROR_DNS_INIT;
    }
    return VEX_OK;
}

void DNSCheckContext::LogDnsRequests(const VEXDNSRequest* records, uint32_t count) {
    // Leaves early so that no address is formatted when debug logging is off.
    if (!vex_log_enabled(VEX_LOG_DEBUG)) {
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const VEXDNSRequest& r = records[i];
        char ip[64];
        // Gives the log call a terminated string even if the conversion below writes nothing.
        ip[0] = '\0';
        if (IsZero6(r.address6)) {
            vex_inet_ntop(VEX_AF_INET, &r.address.p1, ip, sizeof ip);
        } else {
            vex_inet_ntop(VEX_AF_INET6, r.address6.p, ip, sizeof ip);
        }
        vex_log_debug(kLogRequest, "CallDNSChecker", r.name, static_cast<int>(r.type),
                      static_cast<int>(r.status), ip);
    }
}

// Stores a private copy of the text. When memory runs out the text is dropped silently, so the
// result lists are best effort and do not fail the check.
void DNSCheckContext::AddText(TextArray& texts, const char* text) {
    char* copy = VEXStrdup(allocator_, text);
    if (copy == nullptr) {
        return;
    }
    if (texts.Append(&copy, 1) != VEX_OK) {
        // The array did not take the pointer, so nobody else would free the copy.
        VEXFree(allocator_, copy);
    }
}

// Frees the strings before the pointers to them are dropped; the array can then be filled again
// for a new pass.
void DNSCheckContext::ClearTexts(TextArray& texts) {
    for (int64_t i = 0; i < texts.size(); ++i) {
        VEXFree(allocator_, texts.data()[i]);
    }
    texts.Clear();
}

// Turns resolved records into readable texts: one for a block list hit, one for a resolver error.
// It appends, so a caller starting afresh clears the lists first. Records hold the main checker's
// requests first, then the user's.
void DNSCheckContext::CollectDNSResults(const VEXDNSRequest* records, const dns_checker_requests* main,
                                        uint32_t main_count, const dns_checker_requests* user,
                                        uint32_t user_count) {
    const uint32_t total = main_count + user_count;
    for (uint32_t i = 0; i < total; ++i) {
        const VEXDNSRequest& r = records[i];
        const bool is_main = i < main_count;
        // Each checker's descriptions start at 0. With main_count 3, record 4 is request 1 of the
        // user checker.
        const uint32_t kind = is_main ? KindOf(main, i) : KindOf(user, i - main_count);
        const char* name = r.name;
        const size_t name_length = strnlen(name, sizeof r.name);
        // A non-zero IPv4 answer to a list query means the address is listed. Only the block list
        // kind that fits the record's owner counts, so SURBL answers produce no text here.
        if (!IsZero4(r.address) && (kind & (is_main ? RBL_RESOLVE : USER_RBL_RESOLVE)) != 0 &&
            name_length > 11) {
            // The first four labels are the address reversed; the rest is the zone.
            const char* dots[4] = {};
            int found = 0;
            for (size_t p = 0; p < name_length && found < 4; ++p) {
                if (name[p] == '.')
                    dots[found++] = name + p;
            }
            if (found == 4) {
                // Each label ends at a dot inside the name, so it and its closing zero fit a
                // buffer of the name's size.
                char labels[4][sizeof r.name];
                const char* start = name;
                for (int l = 0; l < 4; ++l) {
                    const size_t length = static_cast<size_t>(dots[l] - start);
                    std::memcpy(labels[l], start, length);
                    labels[l][length] = '\0';
                    // After the fourth round this points just past the fourth dot, at the zone,
                    // which the text below prints.
                    start = dots[l] + 1;
                }
                // Room for four labels of full size plus three dots and the closing zero.
                char address[sizeof r.name * 4 + 4];
                std::snprintf(address, sizeof address, "%s.%s.%s.%s", labels[3], labels[2], labels[1],
                              labels[0]);
                char text[kDnsblTextLimit + 1];
                std::snprintf(text, sizeof text, "%s in %s %s", address, is_main ? "(default)" : "(user)",
                              start);
                AddText(dnsbl_results_, text);
            }
        }
        // Tested separately from the hit above. Only VEX_DNS_RESP_ERROR is recorded; a host that
        // was not found is an ordinary answer.
        if (r.status == VEX_DNS_RESP_ERROR) {
            char text[kErrorTextLimit + 1];
            if (IsZero6(r.address6)) {
                std::snprintf(text, sizeof text, kErrorFormat, name, r.address.p1, r.address.p2, r.address.p3,
                              r.address.p4, DnsResponseStatusName(r.status), DnsRequestKindName(kind),
                              DnsQueryTypeName(r.type));
            } else {
                const uint8_t* b = r.address6.p;
                std::snprintf(text, sizeof text, kErrorFormat6, name, b[0], b[1], b[2], b[3], b[4], b[5],
                              b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15],
                              DnsResponseStatusName(r.status), DnsRequestKindName(kind),
                              DnsQueryTypeName(r.type));
            }
            AddText(dns_errors_, text);
        }
    }
}

// Sends the batch and collects its texts. The resolver writes into the records themselves, so the
// same array is logged before as requests and after as responses. On failure nothing is collected.
int DNSCheckContext::Resolve(VEXDNSRequest* records, uint32_t count, const dns_checker_requests* main,
                             uint32_t main_count, const dns_checker_requests* user, uint32_t user_count) {
    vex_log_debug(kLogRequests);
    LogDnsRequests(records, count);
    vex_log_debug(kLogEndOfRequests);
    vex_log_flood(kLogResolving, static_cast<unsigned>(timeout_ms_));
    // One checker carries the whole batch, the main one if it exists, even when the records are
    // the user checker's.
    dns_checker* through = main_checker_ != nullptr ? main_checker_ : user_checker_;
    if (const int code =
            dns_checker_resolve(through, resolver_, static_cast<unsigned>(timeout_ms_), records, count);
        code != VEX_OK) {
        return code;
    }
    vex_log_debug(kLogResponses);
    LogDnsRequests(records, count);
    CollectDNSResults(records, main, main_count, user, user_count);
    vex_log_debug(kLogEndOfResponses);
    return VEX_OK;
}

// Lets a checker evaluate the responses now held in its requests, then passes on the name found
// for the sending address. It must run after resolving and after the responses are back in the
// checker's own array.
int DNSCheckContext::CallDNSCheckerFini(dns_checker* checker, dns_checker_requests* requests) {
    if (checker == nullptr) {
        LogIndication(273);
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    if (requests == nullptr) {
        LogIndication(278);
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    if (!dns_on_) {
        return VEX_OK;
    }
    int err = 0;
    if (dns_checker_run(checker, requests, &err) == nullptr) {
        vex_log_error(kLogRunFailed, err);
        LogIndication(291);
        return err != VEX_OK ? err : VEX_ERROR_DNS_INIT;
    }
    // The name is asked for only if such a request was made; otherwise there is no answer to pass
    // on.
    bool asked_ip_from = false;
    for (uint32_t i = 0; i < requests->count; ++i) {
        if (KindOf(requests, i) == IP_FROM_RESOLVE)
            asked_ip_from = true;
    }
    if (asked_ip_from) {
        const char* name = dns_checker_get_ip_from_resolved_name(checker);
        vex_log_debug(kLogAddIpFrom, name != nullptr ? name : "");
        // Null means no answer at all; an empty name is still passed on, since it says the address
        // has no name.
        if (name != nullptr) {
            vex_log_flood(kLogResolvedName, name);
            // The returned code is ignored, so failing to store the name does not fail the DNS
            // check.
            SetIpFromResolvedName(name);
        }
    }
    return VEX_OK;
}

// Works in three phases: prepare the requests of each unfinished checker, resolve them, then
// evaluate. An error returns at once and leaves the flag of the unfinished checker at 0, so the
// next call prepares it again.
unsigned DNSCheckContext::CallDNSChecker() {
    if (!dns_on_) {
        vex_log_debug(kLogDnsDisabled);
        return VEX_ERROR_DNS_INIT;
    }
    // Gives the same code as disabled DNS but without a log line; no flag is set, so a later call
    // can still run.
    if (!IsMessageComplete()) {
        return VEX_ERROR_DNS_INIT;
    }
    if (const int code = FillDNSCheckerRuntimeInfo(); code != VEX_OK) {
        vex_log_error(kLogFillFailed, code);
        return static_cast<unsigned>(code);
    }
    if (main_done_ == 0) {
        // Builds the mask from the switches. With the default DNSBL and SPF on and the default
        // SURBL off, it is 8 | 32 = 40 by the values in DnsRequestKindName.
        uint32_t kinds = 0;
        if (default_dnsbl_on_)
            kinds |= RBL_RESOLVE;
        if (default_surbl_on_)
            kinds |= SURBL_RESOLVE | VEX_SURBL_RESOLVE;
        if (spf_on_)
            kinds |= SPF_RESOLVE;
        if (const int code = InitChecker(main_checker_, kinds, &main_requests_, 356, 362); code != VEX_OK) {
            return static_cast<unsigned>(code);
        }
    }
    // Decided once and used in all three phases, so the user checker evaluated at the end is the
    // one prepared here.
    const bool user_pending = user_checker_ != nullptr && user_done_ == 0;
    if (user_pending) {
        uint32_t kinds = 0;
        if (user_dnsbl_on_)
            kinds |= USER_RBL_RESOLVE;
        if (user_surbl_on_)
            kinds |= USER_SURBL_RESOLVE;
        if (const int code = InitChecker(user_checker_, kinds, &user_requests_, 374, 380); code != VEX_OK) {
            return static_cast<unsigned>(code);
        }
    }

    AllocatorBuffer combined(allocator_);
    if (main_done_ == 0 && user_pending) {
        // CollectDNSResults appends, so texts left by an earlier failed pass would otherwise
        // appear twice.
        ClearTexts(dnsbl_results_);
        ClearTexts(dns_errors_);
        const uint32_t main_count = main_requests_.count;
        const uint32_t user_count = user_requests_.count;
        const uint64_t total = uint64_t{main_count} + user_count;
        // With nothing to ask, resolving is skipped, but both checkers are still evaluated below.
        if (total != 0) {
            if (!combined.AllocateZeroedArray<VEXDNSRequest>(total)) {
                LogIndication(414);
                return VEX_ERROR_NO_MEMORY;
            }
            auto* records = combined.as<VEXDNSRequest>();
            if (main_count != 0)
                std::memcpy(records, main_requests_.records, main_count * sizeof(VEXDNSRequest));
            if (user_count != 0) {
                // The user part follows the main part directly. With 3 main and 2 user requests,
                // records 0 to 2 are main and 3 to 4 are user, the layout CollectDNSResults
                // expects.
                std::memcpy(records + main_count, user_requests_.records, user_count * sizeof(VEXDNSRequest));
            }
            if (const int code = Resolve(records, static_cast<uint32_t>(total), &main_requests_, main_count,
                                         &user_requests_, user_count);
                code != VEX_OK) {
                LogIndication(433);
                return static_cast<unsigned>(code);
            }
            // Each checker reads its responses from its own part of the batch.
            if (main_count != 0)
                std::memcpy(main_requests_.records, records, main_count * sizeof(VEXDNSRequest));
            if (user_count != 0) {
                std::memcpy(user_requests_.records, records + main_count, user_count * sizeof(VEXDNSRequest));
            }
        }
    } else if (main_done_ == 0) {
        // When a user checker exists here it has already finished, and its texts are in the lists;
        // clearing would lose them, so the main results are added behind.
        if (user_checker_ == nullptr) {
            ClearTexts(dnsbl_results_);
            ClearTexts(dns_errors_);
        }
        if (main_requests_.count != 0) {
            if (const int code = Resolve(main_requests_.records, main_requests_.count, &main_requests_,
                                         main_requests_.count, nullptr, 0);
                code != VEX_OK) {
                LogIndication(465);
                return static_cast<unsigned>(code);
            }
        }
    } else if (user_pending) {
        if (user_requests_.count != 0) {
            if (const int code = Resolve(user_requests_.records, user_requests_.count, nullptr, 0,
                                         &user_requests_, user_requests_.count);
                code != VEX_OK) {
                LogIndication(488);
                return static_cast<unsigned>(code);
            }
        }
    }

    if (main_done_ == 0) {
        if (const int code = CallDNSCheckerFini(main_checker_, &main_requests_); code != VEX_OK) {
            vex_log_error(kLogFiniFailed, code);
            LogIndication(502);
            return static_cast<unsigned>(code);
        }
        // Set only after a successful evaluation. If the user checker fails after this, the next
        // call repeats the user part alone.
        main_done_ = 1;
    }
    if (user_pending) {
        if (const int code = CallDNSCheckerFini(user_checker_, &user_requests_); code != VEX_OK) {
            vex_log_error(kLogFiniFailed, code);
            LogIndication(512);
            return static_cast<unsigned>(code);
        }
        user_done_ = 1;
    }
    return VEX_OK;
}

// With DNS off the sender counts as routable, so a disabled check is not held against the message;
// a run that fails gives false instead.
bool DNSCheckContext::DNSChecker_IsMailFromRoutable() {
    if (!dns_on_) {
        return true;
    }
    if (RunIfNeeded() != VEX_OK) {
        return false;
    }
    return dns_checker_is_mail_from_routable(main_checker_) != 0;
}

bool DNSCheckContext::DNSChecker_IPFromNotInDNS() {
    if (RunIfNeeded() != VEX_OK) {
        return false;
    }
    const char* name = dns_checker_get_ip_from_resolved_name(main_checker_);
    // An empty name means the lookup was answered without a name. Null means there is no answer to
    // judge, and the method then says false.
    return name != nullptr && name[0] == '\0';
}

namespace {

using WeightGetter = int64_t (*)(const dns_checker*, int, int*);

// Reads one list's weight through the given getter. A negative value is an error code: it is
// logged and turned into -1, so callers see either a weight of 0 or more or -1.
int Weight(const dns_checker* checker, WeightGetter getter, int index, const char* error_text, int line) {
    int out_of_range = 0;
    const int64_t weight = getter(checker, index, &out_of_range);
    if (weight < 0) {
        vex_log_warning(error_text, static_cast<int>(weight));
        LogIndication(line);
        return -1;
    }
    return static_cast<int>(weight);
}

}  // namespace

// -1 covers both a failed run and a failed weight lookup; 0 is an ordinary weight.
int DNSCheckContext::DNSChecker_DNSBLResult(int list) {
    if (RunIfNeeded() != VEX_OK)
        return -1;
    return Weight(main_checker_, dns_checker_get_rbl_weight, list, kLogRblWeight, 180);
}

int DNSCheckContext::DNSChecker_SURBLResult(int list) {
    if (RunIfNeeded() != VEX_OK)
        return -1;
    return Weight(main_checker_, dns_checker_get_surbl_weight, list, kLogSurblWeight, 217);
}

int DNSCheckContext::DNSChecker_VEXSURBLResult(int list) {
    if (RunIfNeeded() != VEX_OK)
        return -1;
    return Weight(main_checker_, dns_checker_get_vex_surbl_weight, list, kLogVexSurblWeight, 233);
}

int DNSCheckContext::DNSChecker_UserDNSBLResult() {
    if (RunIfNeeded() != VEX_OK)
        return -1;
    // No user checker or no registered list is not an error: the weight is 0, which keeps it apart
    // from the -1 of a failed run.
    if (user_checker_ == nullptr || user_dnsbl_id_ == -1)
        return 0;
    return Weight(user_checker_, dns_checker_get_user_rbl_weight, user_dnsbl_id_, kLogRblWeight, 162);
}

int DNSCheckContext::DNSChecker_UserSURBLResult() {
    if (RunIfNeeded() != VEX_OK)
        return -1;
    // Tests the SURBL id separately, since a user checker may have been given only a DNSBL list.
    if (user_checker_ == nullptr || user_surbl_id_ == -1)
        return 0;
    return Weight(user_checker_, dns_checker_get_user_surbl_weight, user_surbl_id_, kLogSurblWeight, 199);
}

int DNSCheckContext::DNSChecker_SPFResult() {
    return -1;
}

// Asks the SPF checker directly, apart from the batch of CallDNSChecker. Without a checker, as
// when SPF or DNS is off, the answer is -1.
int DNSCheckContext::ResolveSpf(const char* ip, const char* mail_from, const char* helo, unsigned flag) {
    if (spf_checker_ == nullptr) {
        return -1;
    }
    return spf_checker_->CallSPF(ip, mail_from, helo, flag);
}

const char* DNSCheckContext::GetSpfResolvedDomain() const {
    // Gives an empty string instead of null when there is no checker.
    return spf_checker_ != nullptr ? spf_checker_->GetResolvedDomain() : "";
}

// Reports 0 once DNS is off, even if texts of an earlier run are still stored; the access by index
// below does not look at the switch.
int DNSCheckContext::GetDNSBLResultCount() {
    return dns_on_ ? static_cast<int>(dnsbl_results_.size()) : 0;
}

int DNSCheckContext::GetDNSErrorsCount() {
    return dns_on_ ? static_cast<int>(dns_errors_.size()) : 0;
}

// Valid indexes run from 0 to the stored count minus 1; others give null. The text belongs to the
// context and is freed when the lists are cleared for a new pass, so callers that need it longer
// must copy it.
const char* DNSCheckContext::GetDNSBLResult(int index) {
    if (index < 0 || index >= dnsbl_results_.size())
        return nullptr;
    const char* text = dnsbl_results_.data()[index];
    return text != nullptr ? text : "";
}

// Same index and lifetime rules as GetDNSBLResult, over the resolver errors.
const char* DNSCheckContext::GetDNSError(int index) {
    if (index < 0 || index >= dns_errors_.size())
        return nullptr;
    const char* text = dns_errors_.data()[index];
    return text != nullptr ? text : "";
}
