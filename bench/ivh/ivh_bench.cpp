/*
 * Measures searching and building a digit-string trie, and matching shape sequences against a
 * machine holding many signatures. All input comes from seeded generators, so runs can be compared
 * with each other. For searches a trie is filled once, serialised and kept as bytes, and each
 * configuration then loads a new trie from those bytes with its own cache setting. Search threads
 * share that one trie but draw their own probes. The build benchmark instead times insertion and
 * serialisation together and reports peak memory.
 */
#include <sys/resource.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/vex_log.h"
#include "FiniteMachine.h"
#include "IVHTrieTree.h"

namespace {

// Word-length texts like the recogniser's: digits of word lengths, 10 to 40 of them.
std::string Text(std::mt19937& random) {
    // The remainder is 0 to 30, giving lengths from 10 to 40. Every character is then overwritten
    // with 1 to 9, so a generated text never contains a zero; the misses of the search benchmark
    // rely on this.
    std::string text(10 + random() % 31, '0');
    for (char& c : text)
        c = static_cast<char>('1' + random() % 9);
    return text;
}

// The keys stay beside the serialised trie so that the search can pick probes that are certainly
// stored.
struct StoredTrie {
    std::vector<std::string> keys;
    std::vector<uint8_t> image;
};

const StoredTrie& Stored(int count) {
    static std::map<int, std::unique_ptr<StoredTrie>> made;
    auto& slot = made[count];
    if (!slot) {
        slot = std::make_unique<StoredTrie>();
        // Seeding with the count gives each size its own key set, the same in every process.
        std::mt19937 random(count);
        ivh::IVHTrieTree<char> trie(vex_default_allocator(), 1, false);
        for (int i = 0; i < count; ++i) {
            slot->keys.push_back(Text(random));
            trie.Insert({slot->keys.back().data(), slot->keys.back().size()});
        }
        // Serialize receives only a pointer, so the buffer must have its full size before the
        // call.
        slot->image.resize(static_cast<size_t>(trie.GetSerializedSize()));
        trie.Serialize(slot->image.data());
    }
    return *slot;
}

// args: keys, hits (1) or misses (0), cache on (1) or off (0); threads by ThreadRange.
void BM_TrieSearch(benchmark::State& state) {
    vex_set_log_level(VEX_LOG_QUIET);
    const StoredTrie& stored = Stored(static_cast<int>(state.range(0)));
    static std::unique_ptr<ivh::IVHTrieTree<char>> trie;
    // Thread 0 alone replaces the shared trie. The other threads first touch it inside the timed
    // loop, and the library holds all threads at the start of that loop until each has arrived.
    // Moving a use of the trie above the loop would break this.
    if (state.thread_index() == 0) {
        trie = std::make_unique<ivh::IVHTrieTree<char>>(vex_default_allocator(), 1, state.range(2) != 0);
        trie->Deserialize(stored.image.data(), stored.image.size());
        trie->SetTolerances(15, 15);
    }
    std::mt19937 random(static_cast<unsigned>(state.thread_index()) + 1);
    std::vector<std::string> probes;
    // A hit is a random stored key. A miss is a new text with a zero appended, and as no stored
    // key contains a zero it cannot equal one.
    for (int i = 0; i < 1024; ++i)
        probes.push_back(state.range(1) ? stored.keys[random() % stored.keys.size()] : Text(random) + "0");
    size_t i = 0;
    for (auto _ : state) {
        // The mask works as a modulus because 1024 is a power of two: after probe 1023 comes probe
        // 0 again.
        const std::string& key = probes[i++ & 1023];
        benchmark::DoNotOptimize(trie->Search({key.data(), key.size()}));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrieSearch)
    ->ArgsProduct({{10000, 100000}, {1, 0}, {1, 0}})
    ->ArgNames({"keys", "hit", "cache"})
    ->Threads(1)
    ->Threads(15)
    ->UseRealTime();

// Draws parts with two values from 0 to 1499 and a third from 1 to 40. The braces fix the order of
// the three draws from left to right, so a seed gives the same parts with every compiler.
ivh::MachineVector<ivh::term_part_t> Parts(std::mt19937& random, int count) {
    ivh::MachineVector<ivh::term_part_t> parts{VexStdAllocator<ivh::term_part_t>(vex_default_allocator())};
    for (int i = 0; i < count; ++i) {
        ivh::term_part_t part;
        part.shape = {static_cast<int>(random() % 1500), static_cast<int>(random() % 1500),
                      static_cast<int>(1 + random() % 40)};
        parts.push_back(part);
    }
    return parts;
}

void BM_MachineMatch(benchmark::State& state) {
    std::mt19937 random(9);
    ivh::IVH13FiniteMachine machine(vex_default_allocator(), 1);
    for (int i = 0; i < 10000; ++i) {
        // Signatures have 3 to 12 parts. Their distances are computed before they are added, while
        // the input of 200 parts below is passed to Match without that step.
        auto signature = Parts(random, 3 + static_cast<int>(random() % 10));
        ivh::ComputeDistances(signature);
        machine.AddSignature(signature);
    }
    const auto input = Parts(random, 200);
    for (auto _ : state)
        benchmark::DoNotOptimize(machine.Match(input));
}
BENCHMARK(BM_MachineMatch)->Unit(benchmark::kMillisecond);

void BM_InsertAndSerialise(benchmark::State& state) {
    std::mt19937 random(4);
    std::vector<std::string> keys;
    for (int i = 0; i < 100000; ++i)
        keys.push_back(Text(random));
    for (auto _ : state) {
        // A new trie each round, so insertion always starts from empty and the release of the trie
        // is timed too. The keys are generated beforehand and are not.
        ivh::IVHTrieTree<char> trie(vex_default_allocator(), 1, false);
        for (const auto& key : keys)
            trie.Insert({key.data(), key.size()});
        std::vector<uint8_t> image(static_cast<size_t>(trie.GetSerializedSize()));
        benchmark::DoNotOptimize(trie.Serialize(image.data()));
    }
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024;
}
BENCHMARK(BM_InsertAndSerialise)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
