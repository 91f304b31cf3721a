// The resolver over the core: the failures of the system resolver through the seam, and the
// list kept whole when memory runs out.

#include <gtest/gtest.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "host.h"
#include "host_resolver.h"

namespace hostquery {
namespace {

using namespace hostquery::testing;

// A plain function pointer carries no state, so the errno to report is passed through this global.
int g_errno = 0;
// Leaves the result pointer untouched; Resolve returns on the error before it would look at the
// list.
int FailsWithSystemError(const char*, const char*, const addrinfo*, addrinfo**) {
    errno = g_errno;
    return EAI_SYSTEM;
}

// One IPv4 entry, made the way the C library makes them, so freeaddrinfo takes it back.
int OneAddress(const char*, const char* service, const addrinfo* hints, addrinfo** res) {
    // A numeric address needs no DNS query, and passing on the caller's hints keeps it to one
    // entry.
    return ::getaddrinfo("192.0.2.77", service, hints, res);
}

class ResolverTest : public ::testing::Test {
protected:
    ResolverTest() {
        oxa::RefPtr<oxa::IObjectFactory> factory;
        // EXPECT and not ASSERT, because ASSERT returns from the function, which a constructor
        // does not allow.
        EXPECT_EQ(GetHostResolverFactory(&host_.locator, factory.Out()), 0);
        EXPECT_EQ(factory->CreateInstance(&host_.locator, IHostResolver::iid, resolver_.OutVoid()), 0);
    }
    // The replacement is process-wide and would otherwise leak into the next test.
    ~ResolverTest() override { SetGetAddrInfo(nullptr); }

    Host host_;
    oxa::RefPtr<IHostResolver> resolver_;
};

TEST_F(ResolverTest, SystemErrorsMapThroughErrno) {
    SetGetAddrInfo(FailsWithSystemError);
    const struct {
        int error;
        uint32_t code;
    } rows[] = {{ENOENT, 0x80010102}, {200, 0x80010100}, {0, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.error);
        host_.tracer.Clear();
        g_errno = row.error;
        AddressList list = List({"kept"});
        EXPECT_EQ(resolver_->resolveDefault(oxa::string_t("any.example.test"), list), oxa::result::Code(row.code));
        EXPECT_EQ(Texts(list), std::vector<std::string>{"kept"});
        EXPECT_EQ(host_.tracer.texts(), std::vector<std::string>{"hstqclt\tgetaddrinfo() failed: " +
                                                                   std::to_string(EAI_SYSTEM)});
    }
}

TEST_F(ResolverTest, OutOfMemoryLeavesTheListAsItWas) {
    SetGetAddrInfo(OneAddress);
    // A separate allocator for the list, so that only its growth fails while the resolver and
    // tracer keep working.
    vextest::oxa::CountingAllocator list_memory;
    {
        AddressList list(&list_memory);
        list.push_back(oxa::string_t("first"));
        // Set after "first" is stored: the append inside Resolve then throws, and the list is cut
        // back to one entry.
        list_memory.FailAll(true);
        EXPECT_EQ(resolver_->resolveWithTimeout(oxa::string_t("h"), list, 0), oxa::result::Code(0x80000041));
        list_memory.FailAll(false);
        EXPECT_EQ(Texts(list), std::vector<std::string>{"first"});
        // The same list must still be usable after the failure; the null last argument is allowed
        // because it is not read.
        EXPECT_EQ(resolver_->resolveAlt(oxa::string_t("h"), 0, list, nullptr), 0);
        EXPECT_EQ(Texts(list), (std::vector<std::string>{"first", "192.0.2.77"}));
    }
}

TEST_F(ResolverTest, TracesItsLifeAt700) {
    const std::string address = [&] {
        char hex[32];
        // Must match the format of TraceAddress; the interface pointer is expected to equal the
        // `this` that the constructor traced.
        std::snprintf(hex, sizeof hex, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(resolver_.get()));
        return std::string(hex);
    }();
    EXPECT_EQ(host_.tracer.texts(), std::vector<std::string>{"hstqclt\tHostResolver::HostResolver: " + address});
    // Drops the last reference, which runs the destructor while host_ and its tracer are still
    // alive.
    resolver_.Reset();
    EXPECT_EQ(host_.tracer.texts().back(), "hstqclt\tHostResolver::~HostResolver: " + address);
}

}  // namespace
}  // namespace hostquery
