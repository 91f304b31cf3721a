// The resolver library file of dist as the older engine binds it (library id 4), then both
// resolvers against dnsmasq on 127.0.0.1:53 inside private namespaces, where "/etc/resolv.conf"
// is the test's own.

#include <dlfcn.h>
#include <sys/mount.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "DIdavo/DynamicContext.h"
#include "DIdavo/VexMemory.h"
#include "hostlookup/resolver_interfaces.h"
#include "plugin/PluginLoader.h"
#include "testing/dns/dns_server.h"
#include "testing/dns/private_network.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/module.h"
#include "testing/paths.h"

namespace {

const std::string kLibrary = vextest::DistPath("hostlookup-5-7-0-39.x").string();

// Counts the entries with one id, so that a second registration shows as 2; a lookup by id alone
// would not reveal it.
int CountEntries(const dynamic_context_t* context, uint64_t id) {
    int n = 0;
    for (uint32_t i = 0; i < context->interface_count; ++i) n += context->interfaces[i]->interface_id == id ? 1 : 0;
    return n;
}

// A context whose location array names the library of dist as id 4, logging into LogCapture.
struct BoundLibrary {
    // The order matters: the location array must be filled before the library is loaded, and the
    // interfaces can be found only after its InitLibrary has registered them. Failures are left in
    // the members, since a constructor cannot use ASSERT.
    explicit BoundLibrary(const VEXAllocator* alloc) {
        context = CreateDynamicContext(alloc);
        context->log_level = VEX_LOG_FLOOD;
        context->log_callback = vextest::LogCapture::Sink;
        context->plugin_locations = static_cast<PluginLocation*>(VEXCalloc(alloc, 5 * sizeof(PluginLocation)));
        context->plugin_location_count = 5;
        // Library 4 sits at index 4. The 5, 7, 0 match what the library's own LoaderVersion
        // functions return.
        context->plugin_locations[4] = PluginLocation{4, VEXStrdup(alloc, kLibrary.c_str()), 5, 7, 0};
        loaded = load_plugin_library(context, alloc, 4, "InitLibrary", context->plugin_locations, 5);
        resolver = static_cast<VEXDNSResolverInterface*>(context_find_interface(context, kOlderResolverInterfaceId));
        factory = static_cast<VEXDNSResolverAsyncFactory*>(context_find_interface(context, kOlderResolverAsyncFactoryId));
    }
    ~BoundLibrary() { DestroyDynamicContext(context); }
    dynamic_context_t* context;
    int loaded;
    // Both interfaces are borrowed from the context and must not be used once it is destroyed.
    VEXDNSResolverInterface* resolver;
    VEXDNSResolverAsyncFactory* factory;
};

TEST(OlderResolverLibrary, ExportsAndVersions) {
    // The match is exact in both directions: an additional exported symbol fails the test just as
    // a missing one does.
    EXPECT_THAT(vextest::ExportedSymbols(kLibrary),
                ::testing::UnorderedElementsAre("LibraryId", "LoaderVersionMajor", "LoaderVersionMinor",
                                                "LoaderVersionCrFix", "InitLibrary"));
    // Loaded directly, without a context, to show that the version functions work before
    // InitLibrary has run.
    void* handle = dlopen(kLibrary.c_str(), RTLD_NOW);
    ASSERT_NE(handle, nullptr);
    int answers[4];
    const char* exports[] = {"LibraryId", "LoaderVersionMajor", "LoaderVersionMinor", "LoaderVersionCrFix"};
    // dlsym returns an untyped pointer; the cast relies on all four functions taking nothing and
    // returning int.
    for (int i = 0; i < 4; ++i) answers[i] = reinterpret_cast<int (*)()>(dlsym(handle, exports[i]))();
    EXPECT_THAT(answers, ::testing::ElementsAre(4, 5, 7, 0));
    dlclose(handle);

    vextest::CountingAllocator alloc;
    vextest::LogCapture capture;
    {
        // The inner block ends the binding before the allocator's blocks are counted.
        BoundLibrary bound(alloc);
        ASSERT_NE(bound.loaded & 0xff, 0);
        ASSERT_NE(bound.resolver, nullptr);
        ASSERT_NE(bound.factory, nullptr);
        EXPECT_EQ(bound.resolver->GetMajorVersion(), 5u);
        // 39 is the last part of the version text 5.7.0.39.
        EXPECT_EQ(bound.factory->GetBuildVersion(), 39u);
        EXPECT_STREQ(bound.resolver->GetVersionText(), "5.7.0.39");
        VersionInterface* version = PluginVersionPart(bound.factory);
        EXPECT_EQ(version->Minor(), 7u);
        EXPECT_EQ(version->CrFix(), 0u);
        EXPECT_STREQ(version->Text(), "5.7.0.39");

        capture.Clear();
        // RTLD_NOLOAD gives a handle only for a library that is already loaded, so this is the
        // copy the context uses and not a fresh one.
        void* again = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(again, nullptr);
        auto init = reinterpret_cast<InitLibraryFunction>(dlsym(again, "InitLibrary"));
        // A second start on the same context returns 1, logs the reason and adds no entries, as
        // the two counts of 1 show.
        EXPECT_EQ(init(bound.context, alloc, nullptr, 0), 1);
        EXPECT_TRUE(capture.Contains("Interface already created"));
        EXPECT_EQ(CountEntries(bound.context, kOlderResolverInterfaceId), 1);
        EXPECT_EQ(CountEntries(bound.context, kOlderResolverAsyncFactoryId), 1);
        // Gives back the reference taken by the dlopen above; the context still holds its own.
        dlclose(again);
    }
    // Zero means that destroying the context also released the location array and the path copied
    // into it.
    EXPECT_EQ(alloc.live_blocks(), 0u);
}

// The network and DNS server are made once for the suite, while allocator, log capture and library
// binding are new for each test. resolv.conf is shared by all of them, so it is rewritten around
// each test.
class OlderResolverInside : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!vextest::PrivateNetwork::Inside()) return;
        network_ = new vextest::PrivateNetwork();
        vextest::DnsZoneData zone;
        zone.zones = {"example.test", "2.0.192.in-addr.arpa"};
        zone.hosts = {{"mail.example.test", "192.0.2.7"}};
        zone.mxs = {{"example.test", "mx20.example.test", 20}, {"example.test", "mx10.example.test", 10}};
        // example.test has an ordinary text besides the SPF one, and the SPF text is split in two
        // strings; the resolver has to choose the right record and join its parts.
        // nospf.example.test has no SPF text at all.
        zone.txts = {{"example.test", {"hello"}},
                     {"example.test", {"v=spf1 ip4:192.0.2.0/24", " -all"}},
                     {"nospf.example.test", {"hello"}}};
        zone.port = 53;
        zone.no_round_robin = true;
        // Without a working network server_ stays null, which SetUp turns into a failure with a
        // message.
        if (network_->ready()) server_ = new vextest::DnsServer(zone);
    }
    static void TearDownTestSuite() {
        // The server runs inside the network, so it is stopped first.
        delete server_;
        delete network_;
        server_ = nullptr;
        network_ = nullptr;
    }
    void SetUp() override {
        if (!vextest::PrivateNetwork::Inside()) GTEST_SKIP() << "runs inside private namespaces only";
        ASSERT_NE(server_, nullptr) << "namespace setup failed";
        WriteResolvConf("nameserver 127.0.0.1\n");
        ASSERT_NE(bound_.resolver, nullptr);
    }
    // Outside the namespaces SetUp skips, and TearDown must not touch the machine's own file.
    void TearDown() override {
        if (vextest::PrivateNetwork::Inside()) WriteResolvConf("nameserver 127.0.0.1\n");
    }

    // Opening replaces the old content, and the temporary stream is closed at the end of the
    // statement, so a resolver created next sees the whole text.
    static void WriteResolvConf(const std::string& text) { std::ofstream("/etc/resolv.conf") << text; }

    DefaultResolverRequest Row(int32_t type, const char* name) {
        DefaultResolverRequest row{};
        row.type = type;
        // The copy has no length check: name must fit the row's buffer with its terminator.
        std::strcpy(row.name, name);
        return row;
    }

    // One run of a fresh default resolver, as the older engine makes and drops it.
    int Run(std::vector<DefaultResolverRequest>& rows, int timeout_ms, int* create_result = nullptr) {
        VEXDNSResolver* record = bound_.resolver->GetVEXDNSResolver(alloc_);
        EXPECT_NE(record, nullptr);
        // Creation reads resolv.conf, so a test must write the file before calling Run.
        const int created = bound_.resolver->VEXDNSResolverCreate(alloc_, &record->handle);
        if (create_result != nullptr) *create_result = created;
        // -1 is returned when creation failed and no run took place.
        int result = -1;
        if (created == 0) {
            // The run goes through the record's callback, which gets the handle back as its first
            // argument.
            result = record->ResolveCb(record->handle, rows.data(), static_cast<uint32_t>(rows.size()), timeout_ms);
            EXPECT_EQ(bound_.resolver->VEXDNSResolverDestroy(record->handle), 0);
        }
        // The record is separate from the handle: destroying the handle does not free it, and it
        // is released here even when creation failed.
        VEXFree(alloc_, record);
        return result;
    }

    static inline vextest::PrivateNetwork* network_ = nullptr;
    static inline vextest::DnsServer* server_ = nullptr;
    vextest::CountingAllocator alloc_;
    vextest::LogCapture capture_;
    // Declared last, so it is built after the allocator and the log capture and destroyed before
    // them; the context needs the allocator to free its blocks.
    BoundLibrary bound_{alloc_};
};

TEST_F(OlderResolverInside, DefaultResolverFillsTheTable) {
    std::vector<DefaultResolverRequest> rows = {
        Row(VEX_DNS_REQ_A, "mail.example.test"), Row(VEX_DNS_REQ_PTR, ""),
        Row(VEX_DNS_REQ_MX, "example.test"),     Row(VEX_DNS_REQ_TXT, "example.test"),
        Row(VEX_DNS_REQ_TXT, "nospf.example.test"), Row(VEX_DNS_REQ_A, "nosuch.example.test"),
        Row(VEX_DNS_REQ_SPF, "mail.example.test"),
    };
    const uint8_t ptr[4] = {192, 0, 2, 7};
    // A PTR row asks by address, not by name. The copy treats p1 to p4 as four adjacent bytes,
    // 192, 0, 2, 7.
    std::memcpy(&rows[1].address.p1, ptr, 4);
    const size_t live = alloc_.live_blocks();
    ASSERT_EQ(Run(rows, 2000), 0);
    EXPECT_EQ(alloc_.live_blocks(), live);

    EXPECT_EQ(rows[0].status, VEX_DNS_RESP_OK);
    EXPECT_EQ(std::memcmp(&rows[0].address.p1, ptr, 4), 0);
    EXPECT_EQ(rows[1].status, VEX_DNS_RESP_OK);
    // The name found for the address is written into the row's name field, which was empty before.
    EXPECT_STREQ(rows[1].name, "mail.example.test");
    EXPECT_EQ(server_->QueryCount("PTR", "7.2.0.192.in-addr.arpa"), 1u);
    EXPECT_EQ(rows[2].status, VEX_DNS_RESP_OK);
    // Either exchanger is accepted, so the test does not hold the resolver to the lower
    // preference.
    EXPECT_THAT(std::string(rows[2].name), ::testing::AnyOf("mx20.example.test", "mx10.example.test"));
    EXPECT_EQ(rows[3].status, VEX_DNS_RESP_OK);
    // "hello" is passed over, and the two strings are joined with nothing between them; the space
    // comes from the second one.
    EXPECT_STREQ(rows[3].text, "v=spf1 ip4:192.0.2.0/24 -all");
    EXPECT_EQ(rows[3].text_length, std::strlen("v=spf1 ip4:192.0.2.0/24 -all"));
    // A domain with texts but no SPF text is a success with an empty result, not an error or a
    // missing host.
    EXPECT_EQ(rows[4].status, VEX_DNS_RESP_OK);
    EXPECT_STREQ(rows[4].text, "");
    EXPECT_EQ(rows[4].text_length, 0u);
    EXPECT_EQ(rows[5].status, VEX_DNS_RESP_HOST_NOT_FOUND);
    // A row of this type ends as an error even though its name exists.
    EXPECT_EQ(rows[6].status, VEX_DNS_RESP_ERROR);
    EXPECT_EQ(server_->QueryCount("A", "mail.example.test"), 2u);
}

TEST_F(OlderResolverInside, DefaultResolverFailures) {
    // Nothing listens on 127.0.0.3: every query ends without an answer.
    WriteResolvConf("nameserver 127.0.0.3\n");
    std::vector<DefaultResolverRequest> rows = {Row(VEX_DNS_REQ_A, "a.example.test"),
                                                Row(VEX_DNS_REQ_MX, "b.example.test")};
    capture_.Clear();
    // Even when nothing answers, the run returns 0; the failure is in the rows and in the log,
    // which has a line per query and one for the whole run.
    EXPECT_EQ(Run(rows, 300), 0);
    EXPECT_EQ(rows[0].status, VEX_DNS_RESP_ERROR);
    EXPECT_EQ(rows[1].status, VEX_DNS_RESP_ERROR);
    EXPECT_TRUE(capture_.Contains(
        "VEXDefaultResolverRun: timeout expired for (query=a.example.test) (type=1) (timeout=300 ms)"));
    EXPECT_TRUE(capture_.Contains(
        "VEXDefaultResolverRun: timeout expired for (query=b.example.test) (type=15) (timeout=300 ms)"));
    EXPECT_TRUE(capture_.Contains("VEXDefaultResolverRun: no DNS answers (timeout=300 ms)"));

    WriteResolvConf("search example.test\n");
    capture_.Clear();
    // The file exists, so creation succeeds; having no server is noticed by the run, which fails
    // as a whole with 23.
    EXPECT_EQ(Run(rows, 300), 23);
    EXPECT_EQ(rows[0].status, VEX_DNS_RESP_ERROR);
    EXPECT_TRUE(capture_.Contains("VEXDefaultResolverRun: no DNS servers are available now"));

    // Null arguments give a different result for each call: 1 from creation, 23 from a run, and 0
    // from destruction, which accepts a null handle.
    EXPECT_EQ(bound_.resolver->VEXDNSResolverCreate(nullptr, nullptr), 1);
    EXPECT_EQ(bound_.resolver->VEXDefaultResolverRun(nullptr, rows.data(), 2, 100), 23);
    EXPECT_EQ(bound_.resolver->VEXDNSResolverDestroy(nullptr), 0);
}

TEST_F(OlderResolverInside, CreationWithoutResolvConf) {
    // An empty file system over /etc, in this private mount namespace, for one creation.
    ASSERT_EQ(mount("none", "/etc", "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    std::vector<DefaultResolverRequest> rows = {Row(VEX_DNS_REQ_A, "a.example.test")};
    capture_.Clear();
    int created = 0;
    Run(rows, 100, &created);
    // The mount is removed before the results are checked, so that a failed check cannot leave
    // /etc hidden while TearDown writes to it.
    ASSERT_EQ(umount("/etc"), 0) << std::strerror(errno);
    // The negative code from rsv_init appears in the log; the caller gets 23.
    EXPECT_EQ(created, 23);
    EXPECT_TRUE(capture_.Contains("VEXDNSResolverCreate: rsv_init returned (-4)"));
}

struct Handler : DnsResolver::IResolverHandler {
    int OnResponse(const DnsResolver::IAnswerExtractor* answer) override {
        std::string line = std::string(answer->GetDomain()) + " " + answer->GetRequestType() + " " +
                           std::to_string(answer->GetStatus());
        for (uint64_t i = 0; i < answer->GetRecordsCount(); ++i) line += std::string(" ") + answer->GetRecord(i)->GetData();
        seen.push_back(line);
        // break_at counts answers from 1, starting when seen was last cleared. Its default 0 never
        // matches, as the list already holds the current answer.
        return static_cast<int>(seen.size()) == break_at ? 1 : 0;
    }
    std::vector<std::string> seen;
    int break_at = 0;
};

TEST_F(OlderResolverInside, AsynchronousResolverHandsOverEveryAnswer) {
    DnsResolver::IResolver* resolver = nullptr;
    ASSERT_EQ(bound_.factory->CreateResolver(alloc_, &resolver), 0);
    // A refused request is not queued: neither this one nor the null name appears among the
    // answers below.
    EXPECT_EQ(resolver->AddRequest("mail.example.test", "AAAA"), DnsResolver::InvalidArgument);
    EXPECT_EQ(resolver->AddRequest(nullptr, "A"), DnsResolver::InvalidArgument);
    // The type is accepted in lower case and reported in upper case.
    EXPECT_EQ(resolver->AddRequest("example.test", "mx"), DnsResolver::Good);
    EXPECT_EQ(resolver->AddRequest("mail.example.test", "A"), DnsResolver::Good);
    EXPECT_EQ(resolver->AddRequest("nosuch.example.test", "TXT"), DnsResolver::Good);
    Handler handler;
    // With no time allowed nothing is asked or reported, but the requests stay queued: the next
    // Resolve delivers them.
    EXPECT_EQ(resolver->Resolve(0, &handler), DnsResolver::Good);
    EXPECT_TRUE(handler.seen.empty());
    EXPECT_EQ(resolver->Resolve(2000, &handler), DnsResolver::Good);
    // The order of the answers is not part of the contract, and either mail exchanger may come
    // first in the MX answer.
    EXPECT_THAT(handler.seen, ::testing::UnorderedElementsAre(
                                  ::testing::StartsWith("example.test MX 0 mx"), "mail.example.test A 0 192.0.2.7",
                                  "nosuch.example.test TXT 1"));
    EXPECT_TRUE(capture_.Contains("RunResolver host not found for query(nosuch.example.test) type(TXT)"));

    // The queue was emptied; a Break on the first answer ends the batch.
    handler.seen.clear();
    handler.break_at = 1;
    EXPECT_EQ(resolver->AddRequest("mail.example.test", "A"), DnsResolver::Good);
    EXPECT_EQ(resolver->AddRequest("example.test", "TXT"), DnsResolver::Good);
    capture_.Clear();
    // A batch stopped by the handler still counts as Good; the log tells that it was cancelled,
    // and just one of the two answers was handed over.
    EXPECT_EQ(resolver->Resolve(2000, &handler), DnsResolver::Good);
    EXPECT_EQ(handler.seen.size(), 1u);
    EXPECT_TRUE(capture_.Contains("RunResolver: rsv_query_list was canceled"));
    vex::Delete(alloc_.get(), resolver);

    // Without a name server the time-out step fails.
    WriteResolvConf("\n");
    // A new resolver is needed because the changed file is read at creation. That succeeds without
    // a server; Resolve is the step that fails.
    ASSERT_EQ(bound_.factory->CreateResolver(alloc_, &resolver), 0);
    EXPECT_EQ(resolver->AddRequest("mail.example.test", "A"), DnsResolver::Good);
    EXPECT_EQ(resolver->Resolve(500, &handler), DnsResolver::InternalError);
    EXPECT_TRUE(capture_.Contains("RunResolver: rsv_settimeout returned (-12)"));
    vex::Delete(alloc_.get(), resolver);
}

TEST_F(OlderResolverInside, SilentServerReportsTimeouts) {
    // The listener takes queries without answering, and must live until Resolve has returned.
    vextest::SilentUdpListener silent;
    WriteResolvConf("nameserver 127.0.0.3\n");
    DnsResolver::IResolver* resolver = nullptr;
    ASSERT_EQ(bound_.factory->CreateResolver(alloc_, &resolver), 0);
    EXPECT_EQ(resolver->AddRequest("mail.example.test", "PTR"), DnsResolver::Good);
    Handler handler;
    EXPECT_EQ(resolver->Resolve(200, &handler), DnsResolver::Good);
    // A time-out is handed to the handler like an answer, with status 2 and no records. The name
    // appears as it was given, although the type is PTR.
    EXPECT_EQ(handler.seen, std::vector<std::string>{"mail.example.test PTR 2"});
    EXPECT_TRUE(capture_.Contains("RunResolver no response for query(mail.example.test) type(PTR) due timeout_ms"));
    vex::Delete(alloc_.get(), resolver);
}

TEST(OlderResolverNamespaces, RunsInsidePrivateNamespaces) {
    // Runs the fixture's tests in a separate process inside the namespaces, so changes to /etc
    // stay there. An empty result means that the namespaces could not be set up, which skips the
    // test.
    const auto status = vextest::PrivateNetwork::RunSelf("OlderResolverInside.*");
    if (!status) GTEST_SKIP() << "no private namespaces here";
    EXPECT_EQ(*status, 0);
}

}  // namespace
