/*
 * Evaluates SPF for one sender by running libspf2 on top of the engine's own resolver. Each call
 * of CallSPF builds a chain of request, server, cache and a hand-made DNS layer whose lookup
 * callback, EngineLookup, turns a libspf2 question into a resolver request and the answer into a
 * libspf2 record set. All lookups of a call draw on one time budget, reached through the layer's
 * hook, so a slow lookup leaves less for the next. Setup steps fail by throwing, the Evaluation
 * destructor releases whatever was built so far, and CallSPF turns these errors into the invalid
 * result.
 */
#include "SpfChecker.h"

#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/time.h>
#include <sys/types.h>

#include <chrono>
#include <new>

#include <arpa/nameser.h>
#include <netdb.h>

extern "C" {
#include <spf2/spf.h>
#include <spf2/spf_dns.h>
#include <spf2/spf_dns_cache.h>
#include <spf2/spf_dns_rr.h>
}

#include "DIdavo/VEXError.h"
#include "DIdavo/ip_utils.h"
#include "DIdavo/vex_log.h"
#include "DIdavo/VexMemory.h"

namespace {

// What the engine layer's hook points at: the resolver and what is left of the evaluation's budget.
struct LookupBudget {
    // Borrowed from the wrapper; nothing in an evaluation frees it.
    DnsResolver::IResolver* resolver;
    // Shared by the MAIL FROM query and the HELO query that may follow it, and lowered by
    // EngineLookup after each resolver round.
    uint32_t remaining_ms;
};

// Null marks a type the resolver is not asked for; EngineLookup then answers with no data and
// leaves the budget untouched.
const char* LookupTypeText(ns_type type) {
    switch (type) {
        case ns_t_a: return "A";
        case ns_t_ptr: return "PTR";
        case ns_t_mx: return "MX";
        case ns_t_txt: return "TXT";
        case ns_t_aaaa: return "AAAA";
        default: return nullptr;
    }
}

// Collects the answer to a single lookup. It keeps the domain pointer without copying it, so it
// must not outlive the EngineLookup call that creates it on the stack.
class DnsResponse final : public DnsResolver::IResolverHandler {
public:
    DnsResponse(SPF_dns_server_t* layer, const char* domain, ns_type type) : layer_(layer), domain_(domain), type_(type) {}

    int OnResponse(const DnsResolver::IAnswerExtractor* answer) override {
        // Only the first answer counts: a second one would overwrite records_ and lose the set
        // already allocated.
        if (answered_) return 0;
        answered_ = true;
        const unsigned status = answer->GetStatus();
        const bool failed = status == DnsResolver::DnsTimeoutExpired || status == DnsResolver::DnsError;
        // TRY_AGAIN lets libspf2 see a timeout or resolver error as temporary, which differs from
        // a name that has no record. Any other status starts as success and may still become
        // NO_DATA below.
        records_ = SPF_dns_rr_new_init(layer_, domain_, type_, 0, failed ? TRY_AGAIN : NETDB_SUCCESS);
        if (records_ == nullptr) {
            vex_log_error("%hs: SPF_dns_rr_new_init failed.", "OnResponse");
            return 0;
        }
        if (failed) return 0;
        for (uint64_t i = 0; i < answer->GetRecordsCount(); ++i) {
            const DnsResolver::IResourceRecord* record = answer->GetRecord(i);
            if (record != nullptr && record->GetData() != nullptr) FillRecordset(record->GetData());
        }
        // Covers an empty answer as well as one whose records were all rejected by FillRecordset,
        // so libspf2 never sees success with zero records.
        if (records_->num_rr == 0) records_->herrno = NO_DATA;
        return 0;
    }

    // Null until an answer has arrived. The destructor does not free the set; EngineLookup either
    // frees it or hands it to libspf2.
    SPF_dns_rr_t* records() const { return records_; }

private:
    // Makes room for the record at index num_rr without counting it yet.
    bool Grow(size_t length) {
        if (SPF_dns_rr_buf_realloc(records_, records_->num_rr, length) != SPF_E_SUCCESS) {
            vex_log_error("%hs: SPF_dns_rr_buf_realloc failed.", "FillRecordset");
            return false;
        }
        return true;
    }

    // Converts the resolver's text form into the libspf2 field for the asked type. An early return
    // leaves num_rr as it was, so the next good record takes the same slot and the set has no
    // gaps.
    void FillRecordset(const char* data) {
        const int index = records_->num_rr;
        switch (type_) {
            case ns_t_a: {
                int a, b, c, d;
                if (sscanf(data, "%i.%i.%i.%i", &a, &b, &c, &d) != 4) {
                    vex_log_error("%hs: sscanf failed. domain %hs", "FillRecordset", domain_);
                    return;
                }
                if (!Grow(16)) return;
                const uint8_t bytes[4] = {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c),
                                          static_cast<uint8_t>(d)};
                memcpy(&records_->rr[index]->a, bytes, 4);
                break;
            }
            case ns_t_aaaa: {
                in6_addr address{};
                static const in6_addr zero{};
                // The all-zero address is rejected along with unparsable text.
                if (vex_inet_pton(VEX_AF_INET6, data, &address) <= 0 || memcmp(&address, &zero, sizeof zero) == 0) {
                    vex_log_error("%hs: ip::from_string failed. domain %hs", "FillRecordset", domain_);
                    return;
                }
                if (!Grow(16)) return;
                records_->rr[index]->aaaa = address;
                break;
            }
            default: {
                // PTR, MX and TXT data are all plain strings here; the extra byte carries the
                // terminating NUL along.
                const size_t length = strlen(data) + 1;
                if (!Grow(length)) return;
                memcpy(records_->rr[index]->txt, data, length);
                break;
            }
        }
        // Counted last, once the slot holds its data.
        records_->num_rr = index + 1;
    }

    SPF_dns_server_t* layer_;
    const char* domain_;
    ns_type type_;
    bool answered_ = false;
    SPF_dns_rr_t* records_ = nullptr;
};

SPF_dns_rr_t* NoData(SPF_dns_server_t* layer, const char* domain, ns_type type) {
    return SPF_dns_rr_new_init(layer, domain, type, 0, NO_DATA);
}

// Runs inside libspf2, which is C: nothing may leave it as an exception.
SPF_dns_rr_t* EngineLookup(SPF_dns_server_t* layer, const char* domain, ns_type type, int) {
    const char* type_text = LookupTypeText(type);
    // A type without a text form ends here, before the clock starts.
    if (type_text == nullptr) {
        vex_log_info("SPF_dns_resolv_lookup get illegal request type: %d.", static_cast<int>(type));
        return NoData(layer, domain, type);
    }
    // CachingServer pointed the hook at the budget inside the Evaluation, which outlives all
    // queries made through this layer.
    auto* budget = static_cast<LookupBudget*>(layer->hook);
    const auto start = std::chrono::steady_clock::now();
    SPF_dns_rr_t* result = nullptr;
    const int added = budget->resolver->AddRequest(domain, type_text);
    // A request that cannot be queued is reported as no data, not as a temporary failure.
    if (added != DnsResolver::Good) {
        vex_log_error("SPF_dns_resolv_lookup AddRequest returned error code: %d.", added);
        result = NoData(layer, domain, type);
    } else {
        DnsResponse response(layer, domain, type);
        const int resolved = budget->resolver->Resolve(budget->remaining_ms, &response);
        if (resolved != DnsResolver::Good) {
            vex_log_error("SPF_dns_resolv_lookup Resolve returned error code: %d.", resolved);
            // The handler may have built a set before Resolve reported its error; that set is
            // dropped so only the fresh NO_DATA one leaves.
            if (response.records() != nullptr) SPF_dns_rr_free(response.records());
            result = NoData(layer, domain, type);
        } else {
            result = response.records();
        }
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Clamped because the budget is unsigned: with 300 ms left, a 120 ms lookup leaves 180, while
    // a 350 ms one leaves 0 instead of wrapping to a huge value. The cast is exact, since elapsed
    // is below a 32-bit value on that branch.
    budget->remaining_ms = elapsed >= budget->remaining_ms ? 0 : budget->remaining_ms - static_cast<uint32_t>(elapsed);
    return result;
}

void DestroyEngineLayer(SPF_dns_server_t* layer) { free(layer); }

// The libspf2 objects of one evaluation, released in reverse order whatever happens.
struct Evaluation {
    // The DNS layer holds a pointer to this member, so an Evaluation must stay where it is once
    // CachingServer has run.
    LookupBudget budget{};
    SPF_dns_server_t* layer = nullptr;
    SPF_dns_server_t* cache = nullptr;
    SPF_server_t* server = nullptr;
    SPF_request_t* request = nullptr;

    // The request refers to the server and the server to the cache, hence this order. The layer is
    // freed directly only if the cache that would have taken it over was never made.
    ~Evaluation() {
        if (request != nullptr) SPF_request_free(request);
        if (server != nullptr) SPF_server_free(server);
        if (cache != nullptr) {
            SPF_dns_free(cache);  // frees the engine layer below it too
        } else if (layer != nullptr) {
            DestroyEngineLayer(layer);
        }
    }
};

[[noreturn]] void Fail(int code) { throw VEXErrorException(code); }

// Stores each object in the evaluation as soon as it exists, so that a Fail halfway still leaves
// the destructor everything to release.
void CachingServer(Evaluation* evaluation) {
    // Zeroed memory leaves the layer's other callbacks null; calloc matches the free in
    // DestroyEngineLayer.
    auto* layer = static_cast<SPF_dns_server_t*>(calloc(1, sizeof(SPF_dns_server_t)));
    if (layer == nullptr) Fail(VEX_ERROR_NO_MEMORY);
    layer->destroy = DestroyEngineLayer;
    layer->lookup = EngineLookup;
    layer->name = "resolv";
    layer->debug = 0;
    layer->hook = &evaluation->budget;
    evaluation->layer = layer;
    evaluation->cache = SPF_dns_cache_new(layer, nullptr, 0, 8);
    if (evaluation->cache == nullptr) {
        vex_log_error("%hs SPF_dns_cache_new returned null", "CachingServer");
        Fail(VEX_ERROR_NO_MEMORY);
    }
    evaluation->server = SPF_server_new_dns(evaluation->cache, 0);
    if (evaluation->server == nullptr) {
        vex_log_error("%hs SPF_server_new_dns returned null", "CachingServer");
        Fail(VEX_ERROR_NO_MEMORY);
    }
    evaluation->request = SPF_request_new(evaluation->server);
    if (evaluation->request == nullptr) {
        vex_log_error("%hs SPF_request_new returned null", "SpfRequest");
        Fail(VEX_ERROR_NO_MEMORY);
    }
}

void SetFrom(SPF_request_t* request, const char* mail_from) {
    const int code = SPF_request_set_env_from(request, mail_from);
    if (code != 0) {
        vex_log_error("%hs SPF_request_set_env_from returned code : %d description : %hs", "SetFrom", code,
                      SPF_strerror(static_cast<SPF_errcode_t>(code)));
        Fail(VEX_ERROR_INTERNAL);
    }
}

void SetHelo(SPF_request_t* request, const char* helo) {
    const SPF_errcode_t code = SPF_request_set_helo_dom(request, helo);
    if (code != SPF_E_SUCCESS) {
        vex_log_error("%hs SPF_request_set_helo_dom returned code : %d description : %hs", "SetHelo",
                      static_cast<int>(code), SPF_strerror(code));
        Fail(VEX_ERROR_INTERNAL);
    }
}

// A valid MAIL FROM domain takes the lead and a valid HELO name is added as the fallback; with no
// valid MAIL FROM domain, HELO stands alone. An unusable HELO next to a good sender is silently
// dropped, and the call fails only when neither is usable.
void SetDomains(SPF_request_t* request, const char* mail_from, const char* helo) {
    const char* domain = nullptr;
    if (mail_from != nullptr) {
        // The last @ separates the domain, so a quoted local part may contain one. Text without
        // any @ is taken as a domain itself.
        const char* at = strrchr(mail_from, '@');
        domain = at != nullptr ? at + 1 : mail_from;
    }
    const bool helo_valid = is_valid_host_name(helo, 0);
    if (is_valid_host_name(domain, 0)) {
        // The whole address is passed, not just the domain, since SPF macros can refer to the
        // local part.
        SetFrom(request, mail_from);
        if (helo_valid) SetHelo(request, helo);
        return;
    }
    if (!helo_valid) {
        vex_log_error("%hs either mailFrom or helo should be set", "SetDomains");
        Fail(VEX_ERROR_INVALID_DATA);
    }
    SetHelo(request, helo);
}

void SetIp(SPF_request_t* request, const char* ip) {
    if (ip == nullptr) {
        vex_log_error("%hs ip should be set", "SetIp");
        Fail(VEX_ERROR_INVALID_DATA);
    }
    // Parsed only to find out the address family; libspf2 gets the text and the bytes are
    // discarded.
    unsigned char address[16];
    SPF_errcode_t code;
    if (vex_inet_pton(VEX_AF_INET, ip, address) > 0) {
        code = SPF_request_set_ipv4_str(request, ip);
    } else if (vex_inet_pton(VEX_AF_INET6, ip, address) > 0) {
        code = SPF_request_set_ipv6_str(request, ip);
    } else {
        vex_log_error("%hs ip is invalid", "SetIp");
        Fail(VEX_ERROR_INVALID_DATA);
    }
    if (code != SPF_E_SUCCESS) {
        vex_log_error("%hs Ip set returned code : %d description : %hs", "SetIp", static_cast<int>(code),
                      SPF_strerror(code));
        Fail(VEX_ERROR_INTERNAL);
    }
}

// Runs one query and keeps only its result; the response is freed here, so a second call on the
// same request starts with a new one.
SPF_result_t GetResult(SPF_request_t* request, SPF_errcode_t* code) {
    SPF_response_t* response = nullptr;
    *code = SPF_request_query_mailfrom(request, &response);
    if (response == nullptr) {
        vex_log_error("%hs m_Response is null", "GetResult");
        Fail(VEX_ERROR_INTERNAL);
    }
    const SPF_result_t result = SPF_response_result(response);
    SPF_response_free(response);
    return result;
}

// The global names are libspf2's and the Spf ones are this library's; each is mapped by name, so
// their numeric values need not agree.
int MapResult(SPF_result_t result, uint32_t remaining_ms) {
    switch (result) {
        case ::SPF_RESULT_NEUTRAL: return Spf::SPF_RESULT_NEUTRAL;
        case ::SPF_RESULT_PASS: return Spf::SPF_RESULT_PASS;
        case ::SPF_RESULT_FAIL: return Spf::SPF_RESULT_FAIL;
        case ::SPF_RESULT_SOFTFAIL: return Spf::SPF_RESULT_SOFTFAIL;
        case ::SPF_RESULT_NONE: return Spf::SPF_RESULT_NONE;
        case ::SPF_RESULT_TEMPERROR: return Spf::SPF_RESULT_TEMPERROR;
        case ::SPF_RESULT_PERMERROR: return Spf::SPF_RESULT_PERMERROR;
        // An invalid result with the budget used up is put down to time and becomes a temporary
        // error. A definite verdict such as pass stays as it is even at 0 ms.
        default: return remaining_ms == 0 ? Spf::SPF_RESULT_TEMPERROR : Spf::SPF_RESULT_INVALID;
    }
}

}  // namespace

int SpfCallWrapper::CallSPF(const char* ip, const char* mailFrom, const char* helo, unsigned timeoutMs) {
    try {
        // Cleared first, so a call that fails early does not leave the domain of the previous one.
        resolved_.clear();
        Evaluation evaluation;
        evaluation.budget = LookupBudget{resolver_, timeoutMs};
        CachingServer(&evaluation);
        SPF_request_t* request = evaluation.request;
        SetDomains(request, mailFrom, helo);
        SetIp(request, ip);

        // The first query judges the MAIL FROM domain.
        request->use_helo = 0;
        SPF_errcode_t code;
        SPF_result_t result = GetResult(request, &code);
        if (request->env_from_dp != nullptr) resolved_ = request->env_from_dp;
        if (code == SPF_E_NOT_SPF && request->helo_dom != nullptr && request->env_from_dp != nullptr &&
            strncasecmp(request->helo_dom, request->env_from_dp, 255) != 0) {
            request->use_helo = 1;
            resolved_ = request->helo_dom;
            result = GetResult(request, &code);
        }
        // A missing SPF record is an ordinary outcome and is not logged; other codes are logged,
        // yet the result is still mapped.
        if (code != SPF_E_SUCCESS && code != SPF_E_NOT_SPF) {
            vex_log_error("%hs SPF_request_query_mailfrom returned code : %d description : %hs", "DoCallSPF",
                          static_cast<int>(code), SPF_strerror(code));
        }
        return MapResult(result, evaluation.budget.remaining_ms);
    } catch (const VEXErrorException& e) {
        vex_log_error("%hs: failed to CallSPF catched error (%d)", "CallSPF", e.code);
    } catch (const std::bad_alloc&) {
        vex_log_error("%hs: failed to CallSPF catched error (%d)", "CallSPF", static_cast<int>(VEX_ERROR_NO_MEMORY));
    }
    return Spf::SPF_RESULT_INVALID;
}

// Writes *out only on success, and lets no exception reach the caller. A null allocator is
// reported as out of memory.
int CreateSpfChecker(SpfCallWrapper** out, DnsResolver::IResolver* resolver, const VEXAllocator* allocator) {
    try {
        SpfCallWrapper* made =
            allocator != nullptr ? vex::New<SpfCallWrapper>(allocator, resolver, allocator) : nullptr;
        if (made == nullptr) {
            vex_log_error("%hs out of memory", "CreateSpfChecker");
            return VEX_ERROR_NO_MEMORY;
        }
        *out = made;
        return VEX_OK;
    } catch (...) {
        vex_log_error("%hs unknown internal error occured", "CreateSpfChecker");
        return VEX_ERROR_INTERNAL;
    }
}

void DestroySpfChecker(SpfCallWrapper* checker) {
    if (checker == nullptr) return;
    // Fetched before the deletion, because the object itself knows which allocator it came from.
    const VEXAllocator* allocator = checker->allocator();
    vex::Delete(allocator, checker);
}
