// What the wrapper's objects cost on the host's side of the engine: CheckReputation through the
// database object (the same base and queries as bench_engine's direct figure), and the copy a
// list's GetData hands out.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ModuleEntry.h"
#include "WrapperInterfaces.h"
#include "testing/bases/base_builder.h"
#include "testing/oxa/plain_host.h"

namespace {

// Size of each of the four blocks put in the base, two of addresses and two of names.
constexpr size_t kEntries = 1000000;

// Spreads the addresses over the 32-bit range by multiplying in 64 bits and keeping the low 32.
// With salt 1, i = 0, 1, 2 give 1, 2654435762 and 1013904227, so the values come out unordered.
// The multiplier is odd, so no two i below 2^32 collide and the count stays kEntries.
std::string AddressBlock(uint32_t salt) {
    std::vector<uint32_t> addresses(kEntries);
    for (size_t i = 0; i < kEntries; ++i)
        addresses[i] = static_cast<uint32_t>(i * 2654435761u + salt);
    std::sort(addresses.begin(), addresses.end());
    // unique drops only neighbouring duplicates, so it has to follow the sort.
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    return vextest::BaseBuilder::AddressBlock(addresses, {});
}

// Numbers run from 0 to 999999 without padding, in counting order rather than sorted order. The
// bench queries black77777.example and white123456.example count on lying inside that range.
std::string NameBlock(const char* prefix) {
    std::vector<std::string> names;
    names.reserve(kEntries);
    for (size_t i = 0; i < kEntries; ++i)
        names.push_back(prefix + std::to_string(i) + ".example");
    return vextest::BaseBuilder::NameBlock(names);
}

// Setup runs in a fixed order: the base file must exist before the tool reads it, and the tool
// must finish before the engine is created and loads the database. Any step that is checked and
// fails aborts the process, so a benchmark that gets this object has both pointers set.
struct Opened {
    Opened() {
        const std::string dist = VEX_DIST_DIR;
        dlopen((dist + "/transcode-6-1-1-27").c_str(), RTLD_NOW | RTLD_NODELETE);
        // mkdtemp overwrites the X characters in place, which is why this is a writable array and
        // not a pointer to a literal.
        char folder[] = "/tmp/vex-wrapper-bench-XXXXXX";
        if (mkdtemp(folder) == nullptr)
            abort();
        dir = folder;
        const std::string base = dir + "/bench.base";
        vextest::BaseBuilder()
            .Section(0x900000, AddressBlock(1))
            .Section(0x900001, AddressBlock(7))
            .Section(0x900010, NameBlock("white"))
            .Section(0x900011, NameBlock("black"))
            .Write(base);
        const std::string command = std::string(VEX_PLUGIN_INFO_TOOL) + " --working-dir " + dist +
                                    " --base " + base + " " + dist + "/engine-6-1-1-27 " + dist +
                                    "/transcode-6-1-1-27";
        if (std::system(command.c_str()) != 0)
            abort();
        oxa::IObjectFactory* factory = nullptr;
        if (vex_engine::GetObjectFactory(&host, vex_engine::kEngineClassId, &factory) != 0)
            abort();
        // The returned code is not looked at here; engine starts as null, and the null test before
        // Init stops the run if no instance was delivered.
        factory->CreateInstance(&host, vex_engine::vex_engine590::IVEXEngine::iid,
                                reinterpret_cast<void**>(&engine));
        factory->Release();
        // Widening byte by byte to UTF-16 is correct only for ASCII. Both paths qualify: a fixed
        // /tmp prefix, the mkdtemp suffix and a fixed file name.
        const std::u16string service(dir.begin(), dir.end());
        const std::u16string path(base.begin(), base.end());
        vex_engine::DataBaseLoadPaths paths{path.c_str(), nullptr};
        // The two calls report success differently: Init with 0x20000000, LoadDataBaseEx with 0.
        // The short circuit keeps the order of null test, Init, then load.
        if (engine == nullptr || engine->Init(service.c_str()) != 0x20000000 ||
            engine->LoadDataBaseEx(nullptr, &paths, &database) != 0)
            abort();
    }
    // The database goes before the engine it came from, and the folder after both. The host is a
    // member, so it is destroyed only after this body has run and is still there for the two
    // Release calls.
    ~Opened() {
        database->Release();
        engine->Release();
        std::system(("rm -rf " + dir).c_str());
    }

    vextest::oxa::PlainHost host;
    std::string dir;
    vex_engine::vex_engine590::IVEXEngine* engine = nullptr;
    vex_engine::vex_engine590::IVEXDataBase* database = nullptr;
};

// Built on the first call and shared by both benchmarks. Each calls it ahead of its timed loop, so
// the setup is not measured.
Opened& TheBase() {
    static Opened opened;
    return opened;
}

void BM_CheckReputationThroughDataBase(benchmark::State& state) {
    vex_engine::vex_engine590::IVEXDataBase* database = TheBase().database;
    const char* queries[] = {"10.1.2.3", "black77777.example", "white123456.example", "nothing.example"};
    size_t i = 0;
    int32_t listed = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            database->CheckReputation(queries[i & 3], static_cast<uint32_t>(i & 1), &listed));
        ++i;
    }
}
BENCHMARK(BM_CheckReputationThroughDataBase);

void BM_GetDataOf10000Addresses(benchmark::State& state) {
    Opened& opened = TheBase();
    vex_engine::ISimpleVEXList* list = nullptr;
    if (opened.database->CreateIPList(nullptr, &list) != 0x20000000) {
        state.SkipWithError("no list");
        return;
    }
    char text[32];
    for (uint32_t i = 0; i < 10000; ++i) {
        snprintf(text, sizeof text, "10.%u.%u.%u", (i >> 16) & 255, (i >> 8) & 255, i & 255);
        list->Add(text);
    }
    for (auto _ : state) {
        void* copy = nullptr;
        uint64_t size = 0;
        // The caller owns the copy and returns it to the host's allocator in the same pass, so the
        // measured time covers both the copy and its release.
        list->GetData(nullptr, &copy, &size);
        benchmark::DoNotOptimize(copy);
        opened.host.allocator()->Free(copy);
    }
    list->Release();
}
BENCHMARK(BM_GetDataOf10000Addresses)->Unit(benchmark::kMicrosecond);

}  // namespace
