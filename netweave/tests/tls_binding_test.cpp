// The run-time binding of libcrypto and libssl: the module's shape, where the libraries are
// looked for, what binds on this OpenSSL, and loading beside missing, partial or refused libraries.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "ssl_loader/library_holders.h"
#include "testing/module.h"
#include "testing/temp_dir.h"

namespace netweave {
namespace {

namespace fs = std::filesystem;

std::string Shell(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    pclose(pipe);
    return output;
}

const fs::path kDist = VEX_DIST_DIR;
const fs::path kStubs = VEX_TLS_STUBS;

TEST(TlsBindingTest, TheModuleNeedsNoTlsLibraryAndFindsTheSystemOnesBesideItself) {
    const std::string dynamic = Shell("readelf -d " + (kDist / "libnetweave.so").string());
    ASSERT_NE(dynamic.find("NEEDED"), std::string::npos);
    EXPECT_EQ(dynamic.find("libssl"), std::string::npos) << dynamic;
    EXPECT_EQ(dynamic.find("libcrypto"), std::string::npos) << dynamic;
    EXPECT_EQ(fs::canonical(kDist / "libssl.so"), fs::canonical(VEX_REAL_LIBSSL));
    EXPECT_EQ(fs::canonical(kDist / "libcrypto.so"), fs::canonical(VEX_REAL_LIBCRYPTO));
}

TEST(TlsBindingTest, LooksForTheLibraryInTheModulesFolder) {
    const struct {
        const char* module;
        const char* expected;
    } cases[] = {
        {"/a/b/m.so", "/a/b/libssl.so"},
        {"/m.so", "/libssl.so"},
        {"m.so", "libssl.so"},
        {"a/m.so", "a/libssl.so"},
        {"//m.so", "/libssl.so"},
    };
    for (const auto& c : cases) EXPECT_EQ(LibraryPathBeside(c.module, "ssl"), c.expected) << c.module;
}

// A fresh copy of the probe module in its own folder, beside the libraries a test links there.
class ProbeCopy {
public:
    explicit ProbeCopy(const fs::path& crypto = VEX_REAL_LIBCRYPTO, const fs::path& ssl = VEX_REAL_LIBSSL) {
        fs::copy_file(VEX_TLS_PROBE, dir_ / "probe.so");
        if (!crypto.empty()) fs::create_symlink(crypto, dir_ / "libcrypto.so");
        if (!ssl.empty()) LinkSsl(ssl);
        module_ = std::make_unique<vextest::Module>(dir_ / "probe.so", RTLD_NOW | RTLD_LOCAL);
        construct_ = module_->Get<int (*)(int, char*, size_t)>("probe_construct");
    }
    void LinkSsl(const fs::path& ssl) { fs::create_symlink(ssl, dir_ / "libssl.so"); }
    void LinkCrypto(const fs::path& crypto) {
        fs::remove(dir_ / "libcrypto.so");
        fs::create_symlink(crypto, dir_ / "libcrypto.so");
    }

    // "" when the holders were made, else the failure's text.
    std::string Construct(int which = 3) {
        char error[256] = "";
        return construct_(which, error, sizeof error) == 0 ? "" : error;
    }
    int Binding(const char* name) { return module_->Get<int (*)(const char*)>("probe_binding")(name); }
    BindingCounts Counts(int library) {
        unsigned out[3];
        module_->Get<void (*)(int, unsigned*)>("probe_counts")(library, out);
        return {out[0], out[1], out[2]};
    }
    template <typename F>
    F Get(const char* name) {
        return module_->Get<F>(name);
    }

private:
    vextest::TempDir dir_holder_;
    fs::path dir_ = dir_holder_.path();
    std::unique_ptr<vextest::Module> module_;
    int (*construct_)(int, char*, size_t) = nullptr;
};

constexpr int kTrap = 0;
constexpr int kDirect = 1;

TEST(TlsBindingTest, BindsEveryNameTheModuleCallsOnThisOpenSsl) {
    ProbeCopy probe;
    ASSERT_EQ(probe.Construct(), "");
    const BindingCounts crypto = probe.Counts(0);
    const BindingCounts ssl = probe.Counts(1);
    std::printf("bound directly %u, by fallback %u, left to the trap %u (of %u)\n", crypto.direct + ssl.direct,
                crypto.fallback + ssl.fallback, crypto.trapped + ssl.trapped,
                crypto.direct + crypto.fallback + crypto.trapped + ssl.direct + ssl.fallback + ssl.trapped);
    EXPECT_EQ(crypto.direct + crypto.fallback + crypto.trapped, 495u);
    EXPECT_EQ(ssl.direct + ssl.fallback + ssl.trapped, 69u);
    EXPECT_EQ(crypto.direct + ssl.direct, 480u);  // Debian 12's OpenSSL 3.0
    EXPECT_EQ(ssl.trapped, 0u);

    std::ifstream used(VEX_OPENSSL_NAMES_USED);
    int names = 0;
    for (std::string name; std::getline(used, name); ++names) {
        EXPECT_GT(probe.Binding(name.c_str()), kTrap) << name;
    }
    EXPECT_GT(names, 30);
    EXPECT_EQ(probe.Binding("pqueue_new"), kTrap);
    EXPECT_EQ(probe.Binding("SSLv2_client_method"), -1);  // in neither table

    char text[64];
    EXPECT_EQ(probe.Get<int (*)(char*, size_t)>("probe_bio_printf")(text, sizeof text), 17);
    EXPECT_STREQ(text, "no arguments here");
    EXPECT_EQ(probe.Get<const void* (*)()>("probe_sslv2_method")(), nullptr);
    EXPECT_GE(probe.Get<unsigned long (*)()>("probe_version")(), 0x30000000UL);
    // The holders of the construction are gone; the forwarders work on.
    EXPECT_EQ(probe.Get<int (*)()>("probe_client_connection")(), 1);
}

TEST(TlsBindingDeathTest, ACallThroughAnUnboundSlotAbortsWithTheName) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ProbeCopy probe;
    ASSERT_EQ(probe.Construct(), "");
    EXPECT_DEATH(probe.Get<void (*)()>("probe_call_unbound")(), "OpenSSL function not bound: pqueue_new");
}

TEST(TlsBindingTest, ALibsslWithoutTheAlpnNamesBindsTheRest) {
    ProbeCopy probe(VEX_REAL_LIBCRYPTO, kStubs / "noalpn/libssl.so");
    ASSERT_EQ(probe.Construct(), "");
    for (const char* name : {"SSL_CTX_set_alpn_protos", "SSL_set_alpn_protos", "SSL_CTX_set_alpn_select_cb",
                             "SSL_get0_alpn_selected"}) {
        EXPECT_EQ(probe.Binding(name), kTrap) << name;
    }
    EXPECT_EQ(probe.Counts(1).trapped, 4u);
    EXPECT_EQ(probe.Binding("SSL_CTX_new"), kDirect);
    EXPECT_EQ(probe.Get<int (*)()>("probe_client_connection")(), 1);
}

TEST(TlsBindingTest, RefusesALibcryptoOlderThan110AndStaysUnloaded) {
    ProbeCopy probe(kStubs / "oldcrypto/libcrypto.so", "");
    EXPECT_EQ(probe.Construct(1), "Error in 'LibeayGetSymbols(staticData.g_module)'");
    EXPECT_EQ(probe.Construct(1), "Error in 'LibeayGetSymbols(staticData.g_module)'");
    probe.LinkCrypto(VEX_REAL_LIBCRYPTO);
    EXPECT_EQ(probe.Construct(1), "");
    EXPECT_EQ(probe.Get<unsigned (*)(const char*)>("probe_open_count")("/libcrypto.so"), 3u);
}

TEST(TlsBindingTest, AMissingLibsslFailsUntilItIsThere) {
    ProbeCopy probe(VEX_REAL_LIBCRYPTO, "");
    EXPECT_EQ(probe.Construct(), "Error in 'staticData.g_module.Open(moduleFullPath.c_str())'");
    probe.LinkSsl(VEX_REAL_LIBSSL);
    EXPECT_EQ(probe.Construct(), "");
}

TEST(TlsBindingTest, ThirtyTwoFirstConstructionsOpenLibsslOnce) {
    ProbeCopy probe;
    ASSERT_EQ(probe.Construct(1), "");
    constexpr int kThreads = 32;
    std::latch start(kThreads);
    std::vector<std::string> results(kThreads, "not run");
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            results[i] = probe.Construct(2);
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, "");
    EXPECT_EQ(probe.Get<unsigned (*)(const char*)>("probe_open_count")("/libssl.so"), 1u);
    EXPECT_EQ(probe.Get<int (*)()>("probe_client_connection")(), 1);
}

TEST(TlsBindingTest, TheFirstFactoryOpensLibcryptoThenLibsslFromTheModulesFolder) {
    vextest::TempDir dir;
    fs::copy_file(kDist / "libnetweave.so", dir / "libnetweave.so");
    fs::create_symlink(VEX_REAL_LIBCRYPTO, dir / "libcrypto.so");
    fs::create_symlink(VEX_REAL_LIBSSL, dir / "libssl.so");
    const std::string log = Shell("LD_DEBUG=files " + std::string(VEX_TLS_CHILD) + " " +
                                (dir / "libnetweave.so").string() + " 2>&1");
    const size_t crypto = log.find("file=" + (dir / "libcrypto.so").string());
    const size_t ssl = log.find("file=" + (dir / "libssl.so").string());
    ASSERT_NE(crypto, std::string::npos) << log;
    ASSERT_NE(ssl, std::string::npos) << log;
    EXPECT_LT(crypto, ssl);
    EXPECT_NE(log.find("00000000\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace netweave
