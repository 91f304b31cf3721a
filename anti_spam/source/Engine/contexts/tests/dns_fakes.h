/*
 * Builds a DNSCheckContext for tests without an engine session or a parsed message. A
 * ResolverHandle has to come first: it points the resolver at test servers and supplies the
 * pointers that TestDnsContext passes to its base. The test then fills the public fields, and the
 * overridden hooks turn them into runtime_info_ and copy that into a checker. Clearing the hooks
 * flag sends the two runtime-info hooks back to the base class code.
 */
#pragma once

// A DNS sub-context made into a whole check object, with the message's side of its hooks filled
// by hand, and the default resolver handle the engine session would give it.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DIdavo/VEXError.h"
#include "DNSCheckContext.h"
#include "resolver_impl.h"
#include "testing/rules/null_rule_ops.h"

namespace ctxtest {

struct CheckerDeleter {
    void operator()(dns_checker* checker) const { dns_checker_destroy(checker); }
};
using Checker = std::unique_ptr<dns_checker, CheckerDeleter>;

// A default resolver straight on a DNSResolver, as the engine session hands it over.
class ResolverHandle {
public:
    explicit ResolverHandle(const std::string& servers) {
        // The server list is not held per handle and the destructor clears it, so two handles
        // alive at once would disturb each other.
        DnsResolver::SetTestServers(servers.c_str());
        // object_ points at resolver_ and handle_ points at object_, so the handle must stay at
        // one address while a context uses it.
        object_ = DefaultResolverContext{vex_get_allocator(), &resolver_};
        handle_ = VEXDNSResolver{VEXDefaultResolverRun, &object_};
    }
    ~ResolverHandle() { DnsResolver::SetTestServers(nullptr); }
    VEXDNSResolver* get() { return &handle_; }
    void* context() { return &object_; }
    DnsResolver::IResolver* resolver() { return &resolver_; }

private:
    DnsResolver::DNSResolver resolver_;
    DefaultResolverContext object_{};
    VEXDNSResolver handle_{};
};

struct Switches {
    bool dns = true;
    bool user_dnsbl = true;
    bool default_dnsbl = true;
    bool default_surbl = false;
    bool spf = false;
    uint64_t timeout_ms = 2000;
};

// The message's side of the hooks: one sender address, filled by hand.
class TestDnsContext final : public vextest::NullRuleOps<DNSCheckContext> {
public:
    TestDnsContext(ResolverHandle& resolver, const dns_checker* template_checker, const Switches& on)
        : NullRuleOps(resolver.context(), vex_get_allocator(), resolver.get(), resolver.resolver(),
                      template_checker, nullptr, on.dns, on.spf, false, on.default_surbl, on.user_dnsbl,
                      on.default_dnsbl, on.timeout_ms) {}

    bool IsMessageComplete() override { return hooks; }
    int SetIpFromResolvedName(const char* name) override {
        resolved_names.emplace_back(name);
        return VEX_OK;
    }
    int FillDNSCheckerRuntimeInfo() override {
        if (!hooks)
            return DNSCheckContext::FillDNSCheckerRuntimeInfo();
        // Clearing first drops what an earlier fill left: without url_hosts or with_client, their
        // count and length stay 0.
        std::memset(&runtime_info_, 0, sizeof runtime_info_);
        runtime_info_.path_addresses[0] = sender;
        runtime_info_.path_address_count = 1;
        if (with_client) {
            runtime_info_.client_address = sender;
            runtime_info_.client_address_length = 4;
        }
        // Only c_str() pointers are stored, so url_hosts must not change while runtime_info_ is in
        // use. Hosts past DNS_CHECKER_MAX_URL_DOMAINS are left out, and the count equals the
        // number stored.
        for (size_t i = 0; i < url_hosts.size() && i < DNS_CHECKER_MAX_URL_DOMAINS; ++i) {
            runtime_info_.url_domains[i] = url_hosts[i].c_str();
            runtime_info_.url_domain_count = i + 1;
        }
        runtime_filled_ = 1;
        return VEX_OK;
    }
    int SetDNSCheckerRuntimeInfo(dns_checker* checker) override {
        if (!hooks)
            return DNSCheckContext::SetDNSCheckerRuntimeInfo(checker);
        int err = 0;
        return dns_checker_copy_runtime_info(checker, &runtime_info_, &err) != nullptr ? VEX_OK : err;
    }

    int AddUserDnsbl(VEXDNSBLListImpl* list) {
        int err = 0;
        // The new user checker has to be in place before the list is added, because
        // GetUserChecker() supplies the target.
        SetUserChecker(dns_checker_create(vex_get_allocator(), &err, 0));
        int id = -1;
        return AddVEXDNSBLList(list, GetUserChecker(), &id);
    }
    int UserDnsblId() const { return user_dnsbl_id_; }

    bool hooks = true;
    VEXIPAddress sender{192, 0, 2, 99, 0};
    std::vector<std::string> url_hosts;
    bool with_client = false;
    std::vector<std::string> resolved_names;
};

}  // namespace ctxtest
