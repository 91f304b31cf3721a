// Tokens per second of CLingProc::Process over a read-only base of about 100,000 words, as the
// filtration library opens it, for English and Russian text in windows-1251 and UTF-8 mode, with
// the word cache off (as the filtration library creates results) and on; and allocator calls per
// token once warm.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "LingProc.h"
#include "fstorage.h"
#include "testing/engine/context_builder.h"
#include "transcode_object.h"

namespace {

// Counts allocations and reallocations but not frees. Relaxed order is enough, since nothing but
// the total is read from it.
std::atomic<uint64_t> g_calls{0};

void* CountedAlloc(void*, size_t size) {
    g_calls.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size);
}
void* CountedRealloc(void*, void* block, size_t size) {
    g_calls.fetch_add(1, std::memory_order_relaxed);
    return std::realloc(block, size);
}
void CountedFree(void*, void* block) { std::free(block); }
// Given to the reading side: the opened storage, its CLingProc, the buffers and the result. The
// base is built with the default allocator and leaves the count alone.
const VEXAllocator kCounted{CountedAlloc, CountedRealloc, CountedFree, nullptr};

// Bytes 0xC0 to 0xFF are the Russian letters in one unbroken run, as are U+0410 to U+044F, so an
// offset converts them. 0xEA gives 0x410 + 0x2A = 0x43A, written as the bytes D0 BA.
std::string Utf8Of1251(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            const unsigned cp = c >= 0xC0 ? 0x410 + (c - 0xC0) : 0x3F;
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// Made-up vocabularies: 50,000 Latin and 50,000 Cyrillic (windows-1251) words.
std::vector<std::string> Vocabulary(bool cyrillic) {
    const char* latin[] = {"ka", "ro", "mi", "te", "sun", "lo", "ver", "pa", "din", "gos", "tra", "bel"};
    const char* russian[] = {"\xEA\xE0", "\xF0\xEE", "\xEC\xE8", "\xF2\xE5", "\xEB\xEE", "\xE2\xE5\xF0",
                             "\xEF\xE0", "\xE4\xE8\xED", "\xE3\xEE", "\xF1\xF3", "\xF2\xF0\xE0", "\xE1\xE5\xEB"};
    const char* endings_latin[] = {"", "s", "ed", "ing", "es", "y"};
    const char* endings_russian[] = {"", "\xE0", "\xEE\xE2", "\xE0\xEC\xE8", "\xFB\xE9", "\xE5\xF2"};
    std::vector<std::string> words;
    for (uint32_t i = 0; words.size() < 50000; ++i) {
        std::string w;
        // Spells i + 12 in base 12, lowest digit first, one syllable per digit; adding 12 ensures
        // at least two syllables. For i = 0 the digits are 0 and 1, giving "karo" with an empty
        // ending; for i = 1 they are 1 and 1, giving "roros".
        for (uint32_t k = i + 12; k > 0; k /= 12) {
            w += (cyrillic ? russian : latin)[k % 12];
        }
        w += (cyrillic ? endings_russian : endings_latin)[i % 6];
        words.push_back(w);
    }
    return words;
}

// Builds a word base in a temporary file, reopens it read-only and prepares the two texts. The
// context is given a pointer to codepage, so codepage is declared first and destroyed after it.
struct Fixture {
    TranscodeInterface codepage{vex_default_allocator(), nullptr};
    vextest::ContextBuilder context;
    std::string path;
    fstorage* storage = nullptr;
    std::unique_ptr<CLingProc> proc;
    std::string texts[2];  // English, Russian

    explicit Fixture(bool utf8) {
        // The inner static_cast moves to the transcode_interface base; reinterpret_cast alone
        // would not adjust the address.
        context.Interface(kCodepageInterfaceId,
                          reinterpret_cast<PluginInterface*>(static_cast<transcode_interface*>(&codepage)));
        const std::vector<std::string> vocab[2] = {Vocabulary(false), Vocabulary(true)};
        // A writable array, as mkstemp replaces the X characters in place. It also creates the
        // file, whose descriptor is closed at once because fstorage_connect is given the path.
        char name[] = "/tmp/ling_bench_XXXXXX";
        close(mkstemp(name));
        path = name;
        {
            // This block ends the writing storage and the builder before the same path is opened
            // for reading.
            fstorage* fs = fstorage_create(vex_default_allocator());
            fstorage_connect(fs, path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644, FSTORAGE_MODE_WRITE, nullptr);
            CLingProc builder(vex_default_allocator(), context.get());
            LingProcConfig config{};
            config.mode = 2;
            config.charset_mode = 1;
            config.utf8 = utf8 ? 1 : 0;
            builder.Create(&config, -1);
            for (int l = 0; l < 2; ++l) {
                for (const std::string& w : vocab[l]) {
                    const std::string word = utf8 ? Utf8Of1251(w) : w;
                    uint32_t ids[4];
                    // The returned ids are dropped; the call is made for the words it leaves in
                    // the builder, which Save then writes out.
                    builder.LemmatizeWord(ids, 4, word.data(), word.size(), l == 0 ? 1033 : 1049, 0);
                }
            }
            builder.Save(fs, false, false);
            fstorage_destroy(fs);
        }
        storage = fstorage_create(&kCounted);
        fstorage_connect(storage, path.c_str(), O_RDONLY, 0, FSTORAGE_MODE_READ, nullptr);
        proc = std::make_unique<CLingProc>(&kCounted, context.get());
        proc->SetMaxWords(5000);
        proc->SetFlags(0x7900);
        proc->Open(LP_OPEN_READ_ONLY, storage, -1);
        // A fixed seed gives the same texts on each run, so results can be compared.
        std::mt19937 random(11);
        const char* stop[2] = {"the this was and would ", "\xE8 \xED\xE0 \xF7\xF2\xEE \xEA\xE0\xEA "};
        for (int l = 0; l < 2; ++l) {
            std::string text;
            // Takes 2000 vocabulary words, with a full stop after each ninth. The stop words go in
            // 40 times, at i = 0, 50, 100 and so on, which makes 2200 words of English and 2160 of
            // Russian.
            for (int i = 0; i < 2000; ++i) {
                text += vocab[l][random() % vocab[l].size()];
                text += i % 9 == 8 ? ". " : " ";
                if (i % 50 == 0) {
                    text += stop[l];
                }
            }
            texts[l] = utf8 ? Utf8Of1251(text) : text;
        }
    }
    // The processor was opened on the storage, so it goes first, then the storage, then the file.
    ~Fixture() {
        proc.reset();
        fstorage_destroy(storage);
        unlink(path.c_str());
    }
};

// The first call builds both fixtures, whichever is asked for. They last until the program exits,
// when their destructors remove the files.
Fixture& Get(bool utf8) {
    static Fixture cp1251(false);
    static Fixture unicode(true);
    return utf8 ? unicode : cp1251;
}

void BM_Process(benchmark::State& state) {
    const bool russian = state.range(0) != 0;
    const bool utf8 = state.range(1) != 0;
    const bool cache = state.range(2) != 0;
    Fixture& f = Get(utf8);
    const std::string& text = f.texts[russian ? 1 : 0];
    LingProcBuffers buffers(&kCounted);
    LingProcResult result(&kCounted, 4096, 20480, 2048, 10240, cache ? 24 * 8192 : 0);
    uint64_t tokens = 0;
    // Warm: buffers, arrays and the result's storage reach their size.
    buffers.SetText(text.data(), text.size(), false);
    f.proc->Process(&buffers, &result, 0x80000000u);
    // Read after the warm-up pass, so growth to working size is left out of the calls per token.
    const uint64_t calls_before = g_calls.load();
    for (auto _ : state) {
        buffers.SetText(text.data(), text.size(), false);
        buffers.AddMark(1, 0, text.size());
        // After SkipWithError the loop has to be left by hand. If that happens on the first pass
        // tokens is still 0, which the ratio below guards against.
        if (f.proc->Process(&buffers, &result, 0x80000000u) != 0) {
            state.SkipWithError("Process failed");
            break;
        }
        tokens += result.WordCount();
        benchmark::DoNotOptimize(result.GetLemma(0, 0));
    }
    state.SetItemsProcessed(static_cast<int64_t>(tokens));
    state.counters["tokens_per_s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
    state.counters["alloc_calls_per_token"] =
        tokens == 0 ? 0.0 : static_cast<double>(g_calls.load() - calls_before) / static_cast<double>(tokens);
}

BENCHMARK(BM_Process)
    ->ArgNames({"russian", "utf8", "cache"})
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
