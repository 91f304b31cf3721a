// Reputation look-ups over lists of a million entries, and the open of a 100 MB base.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "BuiltinParts.h"
#include "Database.h"
#include "EngineInterface.h"

namespace {

// Writes bases with large generated sections to temporary files and times two things on them:
// reputation look-ups in an open database, and opening and freeing a database of about 100 MB. The
// look-up lists are sorted before they are stored. One engine without rules or plugins serves both
// benchmarks, and each base file is written once, however often the library calls the benchmark
// function.
constexpr size_t kEntries = 1000000;

// Appends the value's bytes in the machine's own order. Callers name T outright, because it fixes
// how many bytes are written.
template <class T>
void Put(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// The multiplier is odd, so modulo 2^32 different indexes give different addresses, spread over
// the whole range. The block is two 8-byte numbers, the count and a zero, then the sorted
// addresses: 4,000,016 bytes for a million.
std::string AddressBlock(uint32_t salt) {
    std::vector<uint32_t> addresses(kEntries);
    for (size_t i = 0; i < kEntries; ++i) addresses[i] = static_cast<uint32_t>(i * 2654435761u + salt);
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    std::string block;
    Put<uint64_t>(block, addresses.size());
    Put<uint64_t>(block, 0);
    for (uint32_t a : addresses) Put<uint32_t>(block, a);
    return block;
}

std::string NameBlock(const char* prefix) {
    std::vector<std::string> names;
    names.reserve(kEntries);
    for (size_t i = 0; i < kEntries; ++i) names.push_back(prefix + std::to_string(i) + ".example");
    // The order is by bytes, not by number: black10.example comes before black2.example.
    std::sort(names.begin(), names.end());
    std::string block;
    for (const std::string& n : names) {
        block += n;
        block.push_back('\0');
    }
    return block;
}

std::string WriteBase(const std::map<uint32_t, std::string>& extra) {
    char path[] = "/tmp/vex-engine-bench-XXXXXX";
    close(mkstemp(path));
    // Works on a copy, to which the version and info sections are added; they replace entries of
    // the same id.
    std::map<uint32_t, std::string> sections = extra;
    sections[kSectionVersionInfo] = std::string("\x06\x01\x01\x1b", 4);
    sections[kSectionBaseInfo] = "a b c d e f 01.02.24 03:04:05 x 1700000000";
    fstorage* storage = fstorage_create(vex_default_allocator());
    fstorage_connect(storage, path, O_RDWR | O_CREAT | O_TRUNC, 0644, FSTORAGE_MODE_WRITE, nullptr);
    for (const auto& [id, bytes] : sections) {
        fstorage_section_set_data(fstorage_get_section(storage, id), bytes.data(), bytes.size());
    }
    fstorage_close(storage);
    fstorage_destroy(storage);
    return path;
}

struct Engine {
    // The interface must be registered before it is looked up, and the base path is set before the
    // library callback runs.
    Engine() {
        vex_set_log_level(VEX_LOG_QUIET);
        context = CreateDynamicContext(vex_default_allocator());
        context->log_level = VEX_LOG_QUIET;
        char directory[] = "/tmp/vex-engine-bench-dir-XXXXXX";
        context->base_path = VEXStrdup(vex_default_allocator(), mkdtemp(directory));
        IVHLibraryInitCallback(context, vex_default_allocator(), nullptr, 0);
        RegisterEngineInterface(context);
        engine = static_cast<EngineInterface*>(context_find_interface(context, kEngineInterfaceId));
    }
    dynamic_context_t* context;
    EngineInterface* engine;
};

Engine& TheEngine() {
    static Engine engine;
    return engine;
}

void BM_CheckReputation(benchmark::State& state) {
    static const std::string path = WriteBase({{0x900000, AddressBlock(1)},
                                               {0x900001, AddressBlock(7)},
                                               {0x900010, NameBlock("white")},
                                               {0x900011, NameBlock("black")}});
    void* cell = nullptr;
    if (TheEngine().engine->DataBaseOpen(vex_default_allocator(), path.c_str(), &cell) != 0) {
        state.SkipWithError("open failed");
        return;
    }
    auto* db = static_cast<Database*>(cell);
    // The two numbered names are in the lists, as both numbers are below a million, and the last
    // name is in neither.
    const char* queries[] = {"10.1.2.3", "black77777.example", "white123456.example", "nothing.example"};
    size_t i = 0;
    for (auto _ : state) {
        // i & 3 goes round the four queries and i & 1 alternates the second argument, so a given
        // query is asked with the same value each time: black77777 with 1, white123456 with 0.
        benchmark::DoNotOptimize(db->CheckReputation(queries[i & 3], static_cast<int32_t>(i & 1)));
        ++i;
    }
    TheEngine().engine->DataBaseFree(&cell);
}
BENCHMARK(BM_CheckReputation);

void BM_Open100MBBase(benchmark::State& state) {
    // 100 shifted by 20 is 104,857,600 bytes, all in one section.
    static const std::string path = WriteBase({{0x123456, std::string(100u << 20, 'x')}});
    for (auto _ : state) {
        void* cell = nullptr;
        if (TheEngine().engine->DataBaseOpen(vex_default_allocator(), path.c_str(), &cell) != 0) {
            state.SkipWithError("open failed");
            break;
        }
        // Freed inside the loop, so the time covers open and free together and just one copy is
        // open at a time.
        TheEngine().engine->DataBaseFree(&cell);
    }
}
BENCHMARK(BM_Open100MBBase)->Unit(benchmark::kMillisecond);

}  // namespace
