// The TLS binding and sessions: a holder construction once the libraries are bound (and its
// allocations, which must be none), a forwarder call beside a call straight into libcrypto, and
// handshakes and bulk data between a client and a server session talking through memory.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdlib>
#include <vector>

#include "netweave/secure_transport.h"
#include "ssl_loader/library_holders.h"
#include "ssl_loader/openssl_api.h"
#include "testing/tls/memory_sessions.h"
#include "testing/tls/tls_certificates.h"

// The allocator entry points that glibc exports beside malloc, calloc and realloc. The
// replacements below forward to them, since calling the usual names would lead back into
// themselves.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* block, size_t size);

namespace {

// Kept per thread, so allocations by other threads are neither counted nor in need of a lock.
thread_local bool t_counting = false;
thread_local size_t t_allocations = 0;

}  // namespace

// Counts the allocations of the measuring thread while it asks for it.
extern "C" void* malloc(size_t size) {
    // Defined in the program itself, this malloc also serves the shared libraries it loads. free
    // needs no replacement because the blocks still come from glibc's allocator.
    if (t_counting) ++t_allocations;
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
    if (t_counting) ++t_allocations;
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* block, size_t size) {
    // Counts as one allocation even when the block is resized in place.
    if (t_counting) ++t_allocations;
    return __libc_realloc(block, size);
}

namespace {

using vextest::tls::Range;

// Debian's defaults refuse TLS 1.0, the sessions' only protocol.
[[maybe_unused]] const int kConfigured = setenv("OPENSSL_CONF", VEX_TLS_TEST_CONF, 1);

void BM_HolderConstructionOnceBound(benchmark::State& state) {
    // These two outlive the loop, so the holders made inside it are never the first and find the
    // libraries bound.
    netweave::CryptoLibraryHolder crypto;
    netweave::SslLibraryHolder ssl;
    // Counting starts after the outer holders are built, so what the binding itself allocates is
    // left out.
    t_allocations = 0;
    t_counting = true;
    for (auto _ : state) {
        netweave::CryptoLibraryHolder next_crypto;
        netweave::SslLibraryHolder next_ssl;
        benchmark::DoNotOptimize(&next_ssl);
    }
    // Stopped before the counter is stored, because adding to the counters may allocate.
    t_counting = false;
    state.counters["allocations"] = static_cast<double>(t_allocations);
}
BENCHMARK(BM_HolderConstructionOnceBound);

void BM_ForwarderCall(benchmark::State& state) {
    // Keeps libcrypto bound while the forwarder is called. BIO_s_mem only returns a pointer to a
    // fixed table, so the figure is nearly all call overhead.
    netweave::CryptoLibraryHolder crypto;
    for (auto _ : state) benchmark::DoNotOptimize(BIO_s_mem());
}
BENCHMARK(BM_ForwarderCall);

void BM_DirectCall(benchmark::State& state) {
    // RTLD_LOCAL keeps the library's symbols out of the global scope, and dlsym on this handle
    // finds its own BIO_s_mem, not the forwarder of the same name.
    void* library = dlopen(VEX_REAL_LIBCRYPTO, RTLD_NOW | RTLD_LOCAL);
    // The pointer itself is volatile, so it is loaded again for each call and the compiler cannot
    // assume its target.
    auto* volatile direct = reinterpret_cast<BIO_METHOD* (*)()>(dlsym(library, "BIO_s_mem"));
    for (auto _ : state) benchmark::DoNotOptimize(direct());
    dlclose(library);
}
BENCHMARK(BM_DirectCall);

void BM_HandshakeThroughMemory(benchmark::State& state) {
    vextest::tls::MemorySessions sessions;
    for (auto _ : state) {
        // Each iteration makes a new pair of sessions, and each of the two needs its own Release.
        // Their teardown is timed with the handshake.
        auto [client, accepted] = sessions.Connect();
        client->Release();
        accepted->Release();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandshakeThroughMemory)->Unit(benchmark::kMicrosecond);

void BM_DataThroughMemory(benchmark::State& state) {
    vextest::tls::MemorySessions sessions;
    // The handshake is done once before the loop, so only the data transfer is timed.
    auto [client, accepted] = sessions.Connect();
    const std::vector<uint8_t> chunk(static_cast<size_t>(state.range(0)), 0x5a);
    std::vector<uint8_t> buffer(chunk.size() + 1024);
    for (auto _ : state) {
        if (client->WriteApplicationData(Range(chunk)) != 0) std::abort();
        // What the client wrote has to be carried over to the other session before that one can
        // read it.
        vextest::tls::Exchange(client, accepted);
        for (size_t got = 0; got < chunk.size();) {
            // Goes in as the whole free buffer and comes back marking the bytes delivered, so it
            // is set up again for each read. One read may return less than the chunk, hence the
            // loop.
            netweave::MutableByteRange plain{buffer.data(), buffer.data() + buffer.size()};
            if (accepted->ReadApplicationData(plain) != 0) std::abort();
            got += static_cast<size_t>(plain.end - plain.begin);
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    client->Release();
    accepted->Release();
}
BENCHMARK(BM_DataThroughMemory)->Arg(16384);

}  // namespace
