#pragma once

// The DNS sub-context of a message check: the black lists of the bases and of the user, the
// reverse lookup of the sender, HELO, MAIL FROM and SPF. Each message gets a clone of the checker
// the rules configured in their pre-processing run; the user's lists get a checker of their own,
// and both are resolved in one batch when neither has run yet.

#include <cstdint>

#include "DIdavo/VEXAllocator.h"
#include "InterpreterAPI.h"
#include "SpfChecker.h"
#include "VEXCheckSettings.h"
#include "VEXDNSResolver.h"
#include "VEXEnvelope.h"
#include "dns-checker.h"
#include "wobl/array.h"

class VEXDNSBLListImpl;

// Names of the checker's numbers in log and error texts; "UNKNOWN" for any other value.
const char* DnsQueryTypeName(uint32_t type);
const char* DnsResponseStatusName(uint32_t status);
const char* DnsRequestKindName(uint32_t kind);

class DNSCheckContext : public virtual InterpreterAPIEx {
public:
    // Run-time text room that belongs to the run-time record.
    static constexpr size_t kRuntimeTextSize = 10240;

    // Without a resolver, resolver context or allocator DNS stays off. The template checker, the
    // envelope and the SPF data are not owned.
    DNSCheckContext(void* resolver_context, const VEXAllocator* allocator, VEXDNSResolver* resolver,
                    DnsResolver::IResolver* spf_data, const dns_checker* template_checker,
                    const VEXEnvelope* envelope, bool dns_on, bool spf_on, bool user_surbl_on,
                    bool default_surbl_on, bool user_dnsbl_on, bool default_dnsbl_on, uint64_t timeout_ms);
    virtual ~DNSCheckContext();
    DNSCheckContext(const DNSCheckContext&) = delete;
    DNSCheckContext& operator=(const DNSCheckContext&) = delete;

    int DNSReconfigure(const VEXCheckSettings* settings);
    void CreateSpfChecker();
    // The checker is the user checker, already stored in the context; the id of the new list goes
    // to `id` and to the context's own field that the user result accessors read. An engine error
    // code.
    int AddVEXDNSBLList(VEXDNSBLListImpl* list, dns_checker* checker, int* id);
    int AddVEXSURBLList(VEXDNSBLListImpl* list, dns_checker* checker, int* id);

    // Rule operations.
    bool DNSChecker_IsMailFromRoutable() override;
    bool DNSChecker_IPFromNotInDNS() override;
    int DNSChecker_UserDNSBLResult() override;
    int DNSChecker_DNSBLResult(int list) override;
    int DNSChecker_UserSURBLResult() override;
    int DNSChecker_SURBLResult(int list) override;
    int DNSChecker_VEXSURBLResult(int list) override;
    int DNSChecker_SPFResult() override;
    int ResolveSpf(const char* ip, const char* mail_from, const char* helo, unsigned flag) override;
    const char* GetSpfResolvedDomain() const override;
    unsigned CallDNSChecker() override;
    int GetDNSBLResultCount() override;
    const char* GetDNSBLResult(int index) override;
    int GetDNSErrorsCount() override;
    const char* GetDNSError(int index) override;

    // Hooks the message check context replaces; here they answer 23, or false.
    virtual int SetIpFromResolvedName(const char* name);
    virtual int FillDNSCheckerRuntimeInfo();
    virtual int SetDNSCheckerRuntimeInfo(dns_checker* checker);
    virtual bool IsMessageComplete();

    // The user checker is owned from here on, its lists not yet known; the message context clears
    // the user-done flag.
    void SetUserChecker(dns_checker* checker);
    dns_checker* GetUserChecker() const { return user_checker_; }
    dns_checker* GetMainChecker() const { return main_checker_; }
    bool IsDNSOn() const { return dns_on_; }
    uint64_t GetTimeout() const { return timeout_ms_; }

protected:
    using TextArray = wobl::array<char*>;

    int ResolveOne(dns_checker* checker, dns_checker_requests* requests, int line_count, int line_resolve,
                   bool empty_arrays);
    int Resolve(VEXDNSRequest* records, uint32_t count, const dns_checker_requests* main, uint32_t main_count,
                const dns_checker_requests* user, uint32_t user_count);
    int InitChecker(dns_checker* checker, uint32_t kinds, dns_checker_requests* requests, int line_set,
                    int line_init);
    int CallDNSCheckerFini(dns_checker* checker, dns_checker_requests* requests);
    void LogDnsRequests(const VEXDNSRequest* records, uint32_t count);
    void CollectDNSResults(const VEXDNSRequest* records, const dns_checker_requests* main,
                           uint32_t main_count, const dns_checker_requests* user, uint32_t user_count);
    void AddText(TextArray& texts, const char* text);
    void ClearTexts(TextArray& texts);
    int AddUserList(bool surbl, VEXDNSBLListImpl* list, dns_checker* checker, int* id);
    int RunIfNeeded() { return static_cast<int>(CallDNSChecker()); }

    bool dns_on_;
    bool spf_on_;
    bool user_surbl_on_;
    bool default_surbl_on_;
    bool user_dnsbl_on_;
    bool default_dnsbl_on_;
    uint64_t timeout_ms_;
    dns_checker* main_checker_ = nullptr;
    dns_checker* user_checker_ = nullptr;
    const dns_checker* template_checker_;
    int32_t user_dnsbl_id_ = -1;
    int32_t user_surbl_id_ = -1;

public:
    // Filled by FillDNSCheckerRuntimeInfo, handed to each checker by SetDNSCheckerRuntimeInfo.
    dns_checker_runtime_info runtime_info_;
    char runtime_texts_[2][kRuntimeTextSize];
    uint64_t runtime_text_fill_[2] = {0, 0};
    uint32_t main_done_ = 0;
    uint32_t user_done_ = 0;
    uint32_t runtime_filled_ = 0;

protected:
    const VEXEnvelope* envelope_;
    const VEXAllocator* allocator_;
    VEXDNSResolver* resolver_;
    DnsResolver::IResolver* spf_data_;
    void* resolver_context_;
    TextArray dnsbl_results_;
    TextArray dns_errors_;
    SpfCallWrapper* spf_checker_ = nullptr;
    dns_checker_requests main_requests_{};
    dns_checker_requests user_requests_{};
};
