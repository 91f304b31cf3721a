/*
 * Exercises DNS lookups through the default resolver, which takes an array of requests and writes
 * status and answer back into the same elements. The fixture registers the resolver library in a
 * context, gets a factory from it and wraps the factory's resolver in a handle, while a local test
 * server answers. The library has to be registered before a factory can be found or a handle made,
 * and the handle is destroyed before the resolver and the context. Other tests use a canned
 * resolver, null arguments and an allocator that refuses.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "DIdavo/VEXError.h"
#include "VEXDNSResolver.h"
#include "resolver_impl.h"
#include "testing/dns/dns_server.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "vex_hostlookup_wrap.h"

namespace {

// A library context the test owns and takes apart itself.
class OwnedContext {
public:
    explicit OwnedContext(const VEXAllocator* allocator) {
        context_.allocator = allocator;
        // The most talkative level, so that minor messages also reach the LogCapture in which the
        // tests look for them.
        context_.log_level = VEX_LOG_FLOOD;
        context_.log_callback = &vextest::LogCapture::Sink;
    }
    // Interface objects live in blocks from the context's allocator, so each destructor is called
    // by hand and the block goes back to that allocator; a plain delete would use the wrong heap.
    // The entries are freed before the array that points to them.
    ~OwnedContext() {
        const VEXAllocator* allocator = context_.allocator;
        for (uint32_t i = 0; i < context_.interface_count; ++i) {
            InterfaceEntry* entry = context_.interfaces[i];
            if (entry->object != nullptr) {
                entry->object->~PluginInterface();
                VEXFree(allocator, entry->object);
            }
            VEXFree(allocator, entry);
        }
        VEXFree(allocator, context_.interfaces);
        for (uint32_t i = 0; i < context_.library_count; ++i) VEXFree(allocator, context_.libraries[i]);
        VEXFree(allocator, context_.libraries);
        // Initialising the library makes the context's allocator the global one. The default is
        // put back here because the test's allocator is destroyed soon after the context.
        vex_set_allocator(vex_default_allocator());
    }
    dynamic_context_t* get() { return &context_; }

private:
    dynamic_context_t context_{};
};

VEXDNSRequest Request(uint32_t type, const char* name) {
    VEXDNSRequest request{};
    request.type = type;
    // The struct starts zeroed and the copy stops one byte short, so an overlong name is cut but
    // still terminated.
    std::strncpy(request.name, name, sizeof request.name - 1);
    return request;
}

// The default resolver of a session, made as the engine session makes it.
class DefaultResolverTest : public ::testing::Test {
protected:
    void SetUp() override {
        vex_set_log_level(VEX_LOG_ERROR);
        ASSERT_TRUE(InitDNSResolverLibrary(context_.get()));
        // The factory stays the property of the context, while the resolver it creates belongs to
        // the fixture.
        auto* factory = static_cast<VEXDNSResolverAsyncFactory*>(context_find_interface(context_.get(), kDnsResolverAsyncFactoryId));
        ASSERT_NE(factory, nullptr);
        DnsResolver::IResolver* resolver = nullptr;
        ASSERT_EQ(factory->CreateResolver(&resolver), 0);
        // Ownership is taken before the next assertion can leave SetUp, so a failure there does
        // not leak the resolver.
        resolver_.reset(resolver);
        ASSERT_EQ(InitDefaultDNSResolver(context_.get(), allocator_.get(), resolver_.get(), &handle_), 0);
    }
    void TearDown() override {
        // Runs while the resolver behind the handle is still alive, as members are destroyed only
        // after TearDown.
        EXPECT_EQ(DestroyDefaultDNSResolver(context_.get(), allocator_.get(), handle_), 0);
        // The server list is set without any object and would otherwise still name this test's
        // server in the next test.
        DnsResolver::SetTestServers(nullptr);
    }

    // Members are destroyed in reverse order, so the resolver goes before the context, and the
    // context before the allocator that its blocks come from. Keep this order.
    vextest::CountingAllocator allocator_;
    OwnedContext context_{allocator_.get()};
    std::unique_ptr<DnsResolver::IResolver> resolver_;
    VEXDNSResolver* handle_ = nullptr;
};

vextest::DnsZoneData Zone() {
    vextest::DnsZoneData data;
    data.zones = {"example.test", "in-addr.arpa", "ip6.arpa"};
    data.hosts = {{"host.example.test", "192.0.2.1"}};
    data.mxs = {{"mail.example.test", "mx1.example.test", 10}};
    data.txts = {{"long.example.test", {std::string(200, 'a'), std::string(200, 'b'), std::string(200, 'c')}}};
    data.ptrs = {{"10.2.0.192.in-addr.arpa", "client.example.test"}};
    return data;
}

TEST_F(DefaultResolverTest, SameNameAndTypeShareOneQueryAndOtherCaseDoesNot) {
    vextest::DnsServer server(Zone());
    DnsResolver::SetTestServers(server.ServerCsv().c_str());
    VEXDNSRequest requests[] = {Request(VEX_DNS_REQ_A, "host.example.test"), Request(VEX_DNS_REQ_A, "host.example.test"),
                                Request(VEX_DNS_REQ_A, "HOST.example.test")};

    ASSERT_EQ(VEXDNSResolverRunWrapper(handle_, requests, 3, 2000), 0);

    // The duplicate must receive the shared answer too, not just the request that caused the
    // query.
    for (const auto& request : requests) {
        EXPECT_EQ(request.status, VEX_DNS_RESP_OK);
        EXPECT_EQ((std::array<int, 5>{request.address.p1, request.address.p2, request.address.p3, request.address.p4,
                                      request.address.mask}),
                  (std::array<int, 5>{192, 0, 2, 1, 0}));
    }
    // Requests are joined by exact spelling: two equal ones cost a single query, while the
    // upper-case name costs its own, although DNS itself ignores case.
    EXPECT_EQ(server.QueryCount("host.example.test"), 1u);
    EXPECT_EQ(server.QueryCount("HOST.example.test"), 1u);
}

TEST_F(DefaultResolverTest, RequestKindsAndTheirFields) {
    vextest::DnsServer server(Zone());
    DnsResolver::SetTestServers(server.ServerCsv().c_str());
    VEXDNSRequest requests[] = {Request(VEX_DNS_REQ_SPF, "host.example.test"), Request(VEX_DNS_REQ_PTR, ""),
                                Request(VEX_DNS_REQ_PTR, ""), Request(VEX_DNS_REQ_MX, "mail.example.test"),
                                Request(VEX_DNS_REQ_TXT, "long.example.test"), Request(VEX_DNS_REQ_A, "none.example.test")};
    // A PTR request carries an address and an empty name; the host name found is written into the
    // name field.
    requests[1].address = VEXIPAddress{192, 0, 2, 10, 0};
    requests[2].address6.p[0] = 0x20;
    requests[2].address6.p[1] = 0x01;
    requests[2].address6.p[15] = 0xab;

    // One bad request does not fail the run: it returns 0 and each request carries its own status.
    ASSERT_EQ(VEXDNSResolverRunWrapper(handle_, requests, 6, 2000), 0);

    // The SPF request ends in an error even though its host exists in the zone.
    EXPECT_EQ(requests[0].status, VEX_DNS_RESP_ERROR);
    EXPECT_EQ(requests[1].status, VEX_DNS_RESP_OK);
    EXPECT_STREQ(requests[1].name, "client.example.test");
    EXPECT_EQ(server.QueryCount("10.2.0.192.in-addr.arpa"), 1u);
    EXPECT_EQ(requests[2].status, VEX_DNS_RESP_HOST_NOT_FOUND);
    EXPECT_EQ(server.QueryCount("b.a.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.1.0.0.2.ip6.arpa"), 1u);
    EXPECT_EQ(requests[3].status, VEX_DNS_RESP_OK);
    EXPECT_STREQ(requests[3].name, "mx1.example.test");
    EXPECT_EQ(requests[4].status, VEX_DNS_RESP_OK);
    // The 600 bytes of TXT data are cut to 511, which leaves room for the ending zero byte in 512.
    EXPECT_EQ(std::strlen(requests[4].text), 511u);
    EXPECT_EQ(std::string(requests[4].text, 3), "aaa");
    EXPECT_EQ(requests[5].status, VEX_DNS_RESP_HOST_NOT_FOUND);
}

// Answers every question with one record the caller chose.
class FixedResolver : public DnsResolver::IResolver, public DnsResolver::IAnswerExtractor,
                      public DnsResolver::IResourceRecord {
public:
    // Keeps the pointer without copying, so the data must outlive the resolver. Null is allowed
    // and stands for a record without data.
    explicit FixedResolver(const char* data) : data_(data) {}
    DnsResolver::DNSResult AddRequest(const char* domain, const char* type) override {
        domain_ = domain;
        type_ = type;
        return DnsResolver::Good;
    }
    // Answers before it returns, passing itself as both the answer and its single record, so no
    // server or waiting is involved. Only the last added domain and type are kept, so it suits
    // runs with one request.
    DnsResolver::DNSResult Resolve(unsigned, DnsResolver::IResolverHandler* handler) override {
        handler->OnResponse(this);
        return DnsResolver::Good;
    }
    const char* GetDomain() const override { return domain_.c_str(); }
    const char* GetRequestType() const override { return type_.c_str(); }
    unsigned GetStatus() const override { return DnsResolver::DnsOk; }
    uint64_t GetRecordsCount() const override { return 1; }
    const DnsResolver::IResourceRecord* GetRecord(uint64_t) const override { return this; }
    // The record claims the very type that was asked for, so a refusal can come only from its
    // data.
    const char* GetType() const override { return type_.c_str(); }
    const char* GetData() const override { return data_; }

private:
    const char* data_;
    std::string domain_;
    std::string type_;
};

TEST(DefaultResolverRun, AnswerThatIsNoAddressFailsTheRequest) {
    struct Case {
        const char* data;
        uint32_t status;
    } cases[] = {{"not an address", VEX_DNS_RESP_ERROR}, {nullptr, VEX_DNS_RESP_ERROR},
                 {"2001:db8::1", VEX_DNS_RESP_OK}, {"192.0.2.7", VEX_DNS_RESP_OK}};
    for (const auto& c : cases) {
        FixedResolver resolver(c.data);
        // Built by hand around the canned resolver, so this test needs neither a context nor a
        // registered library.
        DefaultResolverContext object{vex_get_allocator(), &resolver};
        VEXDNSRequest request = Request(VEX_DNS_REQ_A, "host.example.test");
        // Unusable data fails the request, not the run. An IPv6 address is accepted even though
        // the request is of type A.
        EXPECT_EQ(VEXDefaultResolverRun(&object, &request, 1, 100), 0);
        EXPECT_EQ(request.status, c.status) << (c.data ? c.data : "(null)");
    }
    EXPECT_EQ(VEXDefaultResolverRun(nullptr, nullptr, 0, 100), VEX_ERROR_DNS_INIT);
}

TEST(DefaultResolverWrapper, NullHandleAndMissingInterface) {
    vextest::LogCapture log;
    EXPECT_EQ(VEXDNSResolverRunWrapper(nullptr, nullptr, 0, 100), 1);
    EXPECT_TRUE(log.Contains("VEXDNSResolverRunWrapper failed: resolve is NULL"));
    EXPECT_TRUE(log.Contains("VEX_ERROR_INDICATION at common/vex_hostlookup_wrap:22"));

    vextest::CountingAllocator allocator;
    OwnedContext context(allocator.get());
    // Not a real handle: it shows that a failed init overwrites the caller's pointer with null.
    VEXDNSResolver* handle = reinterpret_cast<VEXDNSResolver*>(1);
    // No library is registered in this context yet, so the interface lookup fails before the null
    // resolver matters.
    EXPECT_EQ(InitDefaultDNSResolver(context.get(), allocator.get(), nullptr, &handle), VEX_ERROR_HOSTLOOKUP);
    EXPECT_EQ(handle, nullptr);
    EXPECT_TRUE(log.Contains("InitDefaultDNSResolver failed: QueryInterface<VEXDNSResolverInterface> returned NULL"));
    EXPECT_EQ(DestroyDefaultDNSResolver(context.get(), allocator.get(), nullptr), VEX_ERROR_HOSTLOOKUP);

    // With the interface now present, init gets one step further and fails on the null resolver
    // instead, with another message but the same code.
    ASSERT_TRUE(InitDNSResolverLibrary(context.get()));
    EXPECT_EQ(InitDefaultDNSResolver(context.get(), allocator.get(), nullptr, &handle), VEX_ERROR_HOSTLOOKUP);
    EXPECT_TRUE(log.Contains("InitDefaultDNSResolver failed: VEXDNSResolverCreate returned [1]"));
    EXPECT_EQ(handle, nullptr);
}

TEST(ResolverLibrary, RegistersBothInterfacesInOrderOnce) {
    vextest::CountingAllocator allocator;
    OwnedContext context(allocator.get());
    vextest::LogCapture log;

    ASSERT_TRUE(InitDNSResolverLibrary(context.get()));
    ASSERT_EQ(context.get()->interface_count, 2u);
    EXPECT_EQ(context.get()->interfaces[0]->interface_id, 405020000u);
    EXPECT_EQ(context.get()->interfaces[1]->interface_id, 405050000u);
    ASSERT_EQ(context.get()->library_count, 1u);
    EXPECT_EQ(context.get()->libraries[0]->library_id, 4u);
    EXPECT_EQ(vex_get_allocator(), allocator.get());
    EXPECT_TRUE(log.Contains("Internal variables inited"));
    EXPECT_FALSE(log.Contains("Interface already created"));
    // The cast relies on slot 0 holding the resolver interface, whose id was checked above.
    auto* object = static_cast<VEXDNSResolverInterface*>(context.get()->interfaces[0]->object);
    EXPECT_STREQ(object->GetVersionText(), "6.1.1.27");
    EXPECT_EQ(object->GetBuildVersion(), 27u);
    EXPECT_EQ(object->GetContext(), context.get());

    // A second init on the same context counts as success, but it only logs that the interface
    // exists and registers nothing more. A null context gives 0.
    ASSERT_EQ(VEXDNSResolverLibraryInit(context.get(), allocator.get(), nullptr, 0), 1);
    EXPECT_TRUE(log.Contains("Interface already created"));
    EXPECT_EQ(VEXDNSResolverLibraryInit(nullptr, allocator.get(), nullptr, 0), 0);
    EXPECT_EQ(context.get()->interface_count, 2u);

    vextest::CountingAllocator refusing;
    OwnedContext starved(refusing.get());
    // Only this second allocator refuses, so the first context keeps its blocks. The init must
    // report failure, and the destructor then has to cope with whatever was registered by that
    // point.
    refusing.FailAll();
    EXPECT_FALSE(InitDNSResolverLibrary(starved.get()));
    EXPECT_TRUE(log.Contains("Not enough memory"));
}

}  // namespace
