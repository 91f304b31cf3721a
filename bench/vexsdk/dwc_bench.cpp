// The SDK's cloud side: stores and retrievals of the cloud object cache per second at 10^5
// entries from 8 threads, with the tracer taking lines up to 300 (the 700 lines dropped) and up to
// 800 (formatted and committed); the latency of the reputation-filtering store's Store of 1 MiB
// messages from 16 threads.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "dwc_engine/dwc_object_cache.h"
#include "oem/helpers/qv_sdk/to_string.h"
#include "quarantine.h"
#include "testing/oxa/host_object.h"

namespace {

// Stands in for a host's tracer at a fixed threshold. A buffer handed out by OpenRecord comes back
// through CommitRecord, which frees it, so both sides must stay on the malloc family.
class ThresholdTracer : public vextest::oxa::HostObject<oxa::ITracer> {
public:
    explicit ThresholdTracer(int32_t threshold) : threshold_(threshold) {}
    oxa::result_t OpenRecord(int32_t level, char** buffer, size_t size) override {
        // Level 1000 passes whatever the threshold is. Any other level above the threshold is
        // refused before memory is touched, which is the cheap path the 300 case measures.
        if (level > threshold_ && level != 1000)
            return oxa::result::False;
        // At level 1000 the caller's buffer is resized and keeps its contents. At other levels
        // realloc gets a null pointer and acts as malloc, so the incoming value of *buffer is not
        // read. If realloc fails, *buffer is left as it was and an old block stays valid.
        char* larger = static_cast<char*>(std::realloc(level == 1000 ? *buffer : nullptr, size));
        if (larger == nullptr)
            return oxa::result::OutOfMemory;
        *buffer = larger;
        return oxa::result::NoError;
    }
    void CommitRecord(char* buffer, size_t length) override {
        // Using the length keeps it as a visible result, although the line itself is thrown away.
        benchmark::DoNotOptimize(length);
        std::free(buffer);
    }

private:
    int32_t threshold_;
};

// The service locator given to the cache and the store. It offers the tracer alone and refuses
// other interface ids, and the tracer is a member, so it lives exactly as long as the host.
class Host : public vextest::oxa::HostObject<oxa::IServiceLocator> {
public:
    explicit Host(int32_t threshold) : tracer_(threshold) {}
    oxa::result_t GetInterface(oxa::iid_t id, oxa::clsid_t, void** out) override {
        if (id != oxa::ITracer::iid)
            return oxa::result::InterfaceNotSupported;
        return tracer_.QueryInterface(id, out);
    }

private:
    ThresholdTracer tracer_;
};

// Both the preload and the benchmark loop take their key numbers from 0 to 99999, so the loop
// works on keys that the preload has stored.
constexpr int kEntries = 100000;

vexsdk::DwcObjectCache& Cache(int32_t threshold) {
    // The hosts are static, as the caches are kept in a static array, so the pointers passed to
    // the caches stay valid between benchmark cases.
    static Host quiet(300);
    static Host chatty(800);
    static vexsdk::DwcObjectCache* caches[2] = {};
    // 300 selects the quiet host, and any other value selects the one with threshold 800.
    const int which = threshold == 300 ? 0 : 1;
    if (caches[which] == nullptr) {
        auto* cache = new vexsdk::DwcObjectCache(which == 0 ? &quiet : &chatty, 1ull << 30);
        // The array below holds a plain pointer, so the reference is taken by hand. No release
        // follows, and the cache stays for the rest of the program.
        cache->AddRef();
        const uint32_t ttl = 3600;
        const std::string value(200, 'v');
        for (int i = 0; i < kEntries; ++i) {
            const std::string key = "http://host" + std::to_string(i) + ".test/path";
            cache->Store(reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                         reinterpret_cast<const uint8_t*>(value.data()), value.size(), &ttl);
        }
        caches[which] = cache;
    }
    return *caches[which];
}

void BM_CacheStoreRetrieve(benchmark::State& state) {
    vexsdk::DwcObjectCache& cache = Cache(static_cast<int32_t>(state.range(0)));
    const uint32_t ttl = 3600;
    const std::string value(200, 'w');
    // Threads start 7919 keys apart, so thread 7 begins at 55433. Neighbouring threads thus work
    // on different parts of the key range at any one moment, as long as they run at a similar
    // pace.
    uint64_t i = static_cast<uint64_t>(state.thread_index()) * 7919;
    oxa::vector_t<uint8_t> out;
    for (auto _ : state) {
        // i is raised here, before the parity test below, so key 0 is tested with i = 1 and
        // retrieved. As kEntries is even, the wrap keeps the parity: even key numbers are
        // retrieved and odd ones stored, on each thread.
        const std::string key = "http://host" + std::to_string(i++ % kEntries) + ".test/path";
        const auto* k = reinterpret_cast<const uint8_t*>(key.data());
        if (i % 2 == 0)
            cache.Store(k, key.size(), reinterpret_cast<const uint8_t*>(value.data()), value.size(), &ttl);
        else
            benchmark::DoNotOptimize(cache.Retrieve(k, key.size(), &out));
    }
    // One iteration is either a store or a retrieval, so the reported rate is for the two mixed in
    // equal parts.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheStoreRetrieve)->ArgName("trace_level")->Arg(300)->Arg(800)->Threads(8)->UseRealTime();

// Ignores both callbacks. The benchmark cancels each held message itself and needs no rescan.
class NoHost : public vexsdk::QuarantineHost {
public:
    void Rescan(const vexsdk::HeldScan&, const vexsdk::ScanMessageInfo*, oxa::result_t) override {}
    void Forget(uint64_t) override {}
};

// The 16 threads share one store through the function's statics, which C++ initialises once even
// when threads arrive together. Each thread has a message of its own.
void BM_StoreOneMiB(benchmark::State& state) {
    static Host host(300);
    static NoHost none;
    static const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("vex-bench-store-" + std::to_string(::getpid()));
    // The store stays for the program's life; its empty folder goes at exit.
    static struct Cleanup {
        // Statics are destroyed in reverse order of construction, so folder, made earlier, still
        // exists here. The error_code form reports file errors without throwing from a destructor.
        ~Cleanup() {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    } cleanup;
    static vexsdk::Quarantine* store = [] {
        vexsdk::QuarantineSettings settings;
        // The limit is 1,048,576 MiB, or 1 TiB. Each thread cancels a message before it stores the
        // next, so the load stays far below the limit.
        settings.storage_limit_mib = 1u << 20;
        return new vexsdk::Quarantine(&host, &none, folder.string(), settings);
    }();
    // A shared atomic counter gives each store an id of its own across the threads, starting at 1.
    static std::atomic<uint64_t> next{1};
    vexsdk::ScanMessageInfo message;
    message.content.assign(1 << 20, 'm');
    // Computed once before the loop, so this digest is not part of the measured latency.
    message.md5 = qv_sdk::ComputeMd5Hex(message.content);
    for (auto _ : state) {
        const uint64_t id = next++;
        benchmark::DoNotOptimize(store->Store({id, nullptr, nullptr}, message));
        // The clock is stopped around Cancel, so the time reported is that of Store alone.
        state.PauseTiming();
        store->Cancel(id);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * (1 << 20));
}
BENCHMARK(BM_StoreOneMiB)->Threads(16)->UseRealTime();

}  // namespace

#include <dlfcn.h>

#include <fstream>

#include "updater/updater_interfaces.h"
#include "oxa/rtl/factory.h"
#include "testing/cloud/cloud_emulator.h"

namespace {

// The folder the facade reads its settings from.
class DataFolder : public vextest::oxa::HostObject<updater::IUpdaterEnvironment> {
public:
    explicit DataFolder(std::string folder) : folder_(std::move(folder)) {}
    // Gives back the folder whatever text it is asked to expand. Each char is widened to one
    // char16_t, which carries an ASCII path over unchanged.
    oxa::result_t Expand(const char16_t*, oxa::u16string_t* out) override {
        *out = oxa::u16string_t(std::u16string(folder_.begin(), folder_.end()).c_str());
        return 0;
    }

private:
    std::string folder_;
};

// Serves the facade with two interfaces, the tracer at threshold 300 and the data folder. Both are
// members, so the host must outlive the objects made with it.
class FacadeHost : public vextest::oxa::HostObject<oxa::IServiceLocator> {
public:
    explicit FacadeHost(std::string folder) : tracer_(300), data_(std::move(folder)) {}
    oxa::result_t GetInterface(oxa::iid_t id, oxa::clsid_t, void** out) override {
        if (id == oxa::ITracer::iid)
            return tracer_.QueryInterface(id, out);
        if (id == updater::IUpdaterEnvironment::iid)
            return data_.QueryInterface(id, out);
        return oxa::result::InterfaceNotSupported;
    }

private:
    ThresholdTracer tracer_;
    DataFolder data_;
};

// Asks the library's entry point for the class's factory, then the factory for the object. The
// result is empty if the entry point fails or gives no factory. The factory reference is dropped
// on return.
template <typename I>
oxa::RefPtr<I> Make(oxa::GetObjectFactoryFunction entry, oxa::IServiceLocator* host, oxa::clsid_t clsid) {
    oxa::RefPtr<oxa::IObjectFactory> factory;
    oxa::RefPtr<I> object;
    if (entry(host, clsid, factory.Out()) == 0 && factory)
        factory->CreateInstance(host, I::iid, object.OutVoid());
    return object;
}

// What one URL-reputation request of a scan costs through the shipped facade, against an
// emulator that answers at once.
void BM_FacadeUrlRequest(benchmark::State& state) {
    // The URL listed here is the one requested below, so the two strings must stay the same.
    vextest::CloudEmulator emulator(R"({"urls": {"http://shop.example.net/offer": "2 60 m"}})");
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("vex-bench-facade-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // The settings must be on disk before the facade reads them. The temporary stream closes at
    // the end of this statement, which flushes the file before the library is loaded.
    std::ofstream(folder / "dwc_facade.conf") << "endpoint=" << emulator.endpoint() << "\n";
    FacadeHost host(folder.string());
    // RTLD_NOW resolves the library's symbols at load, so lazy binding does not add to the first
    // request.
    void* library = ::dlopen((std::string(VEX_DIST_DIR) + "/libdwc_facade.so").c_str(), RTLD_NOW);
    const auto entry =
        library ? reinterpret_cast<oxa::GetObjectFactoryFunction>(::dlsym(library, "oxaGetObjectFactory")) : nullptr;
    if (!entry) {
        state.SkipWithError("no libdwc_facade.so in the dist folder");
        return;
    }
    {
        // client and urls live in this inner block so that they are released before dlclose. Their
        // code is in the library, and releasing them after it was unloaded would jump into
        // unmapped memory.
        auto client = Make<dwc::IDwcClientConfigurator>(entry, &host, dwc::kCloudClientClassId);
        auto urls = Make<dwc::IUrlReputationService>(entry, &host, dwc::kUrlReputationClassId);
        client->Configure(dwc::DwcClientConfig());
        oxa::vector_t<dwc::UrlReputationItem> items;
        dwc::UrlReputationItem item;
        item.url = oxa::string_t("http://shop.example.net/offer");
        items.push_back(std::move(item));
        for (auto _ : state) {
            oxa::vector_t<dwc::UrlReputationResult> results;
            // One item was sent, so exactly one result is expected; any other count is reported as
            // an error of the case.
            if (urls->Request(dwc::UrlReputationRequest(), items, 5000, &results) != 0 || results.size() != 1)
                state.SkipWithError("the emulator did not answer");
        }
    }
    ::dlclose(library);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_FacadeUrlRequest)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
