// The compile of an update with 1,000 rule scripts and 1,000,000 address-list entries.

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testing/update/compile_harness.h"

namespace {

vextest::CompileHarness& LargeUpdate() {
    // Made once and kept until the process ends, so the files are prepared a single time however
    // often the benchmark function is entered.
    static vextest::CompileHarness* harness = [] {
        auto* h = new vextest::CompileHarness;
        std::vector<std::string> paths;
        const std::string staging = h->folder + "scripts/";
        mkdir(staging.c_str(), 0755);
        for (int i = 0; i < 1000; ++i) {
            const std::string path = staging + "rule" + std::to_string(i) + ".lua";
            FILE* file = fopen(path.c_str(), "wb");
            // Every script defines its own names, so no rule replaces another: script 250 has
            // rule_250 with weight 50 and the function check_250.
            fprintf(file, "rule_%d = {id = %d, weight = %d}\nfunction check_%d(x) return x + %d end\n", i, i,
                    i % 100, i, i);
            fclose(file);
            paths.push_back(path);
        }
        // Filled only after paths is complete, because a growing vector moves its strings and
        // could leave earlier c_str() pointers dangling.
        std::vector<const char*> pointers;
        for (const std::string& p : paths)
            pointers.push_back(p.c_str());
        vex_sqz::squeeze_files_to_file(vex_default_allocator(), pointers.data(), pointers.size(),
                                       (h->folder + "rules.sqz").c_str(), nullptr);
        std::string list;
        // Sixteen bytes cover the longest possible line, four three-digit octets with dots and the
        // newline, so the string does not regrow.
        list.reserve(16 * 1000000);
        for (uint32_t i = 0; i < 1000000; ++i) {
            // Steps of 7 give distinct, ascending addresses: i = 100 adds 700, which makes the
            // octets 10, 0, 2, 188.
            const uint32_t a = 0x0a000000u + i * 7u;
            list += std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
                    std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255) + "\n";
        }
        h->Squeeze("black.ip", list);
        h->Write("data.set.keb", "lua rules.sqz\nbip black.ip\n");
        h->Squeeze("data.set.idn.keb", "VEX anti-spam bases 6.1.1.27 core release 01.01.26 00:00:00 UTC 0");
        // Comes last, once all four listed files have their final content.
        h->WriteChecksums({"data.set.keb", "data.set.idn.keb", "rules.sqz", "black.ip"});
        return h;
    }();
    return *harness;
}

void BM_CompileUpdate_1000Scripts_1000000Addresses(benchmark::State& state) {
    // Fetched before the loop, which keeps the preparation out of the measured time.
    vextest::CompileHarness& harness = LargeUpdate();
    for (auto _ : state) {
        if (harness.Compile() != 0)
            state.SkipWithError("the compile failed");
    }
}
BENCHMARK(BM_CompileUpdate_1000Scripts_1000000Addresses)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
