/*
 * Writes a terms base to a temporary file, opens it again read-only and times matching it against
 * a lemmatised text. One benchmark varies the number of random terms; the other uses 32 terms that
 * are runs over a vocabulary of eight words. The fixtures are static, so a base is built once,
 * outside the timed loops, and shared by later runs of the same benchmark.
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <random>
#include <string>

#include "DIdavo/vex_log.h"
#include "FltTermsBaseRO.h"
#include "FltTermsBaseWR.h"
#include "FltTermsMatcher.h"
#include "fstorage.h"
#include "testing/lemmatiser/test_lemmatiser.h"

namespace {

struct Fixture {
    vextest::TestLemmatiser lemmatiser;
    fstorage* storage = nullptr;
    std::unique_ptr<FltTermsBaseRO> base;
    std::unique_ptr<LingResult> text;
    std::string path;
    uint64_t words = 0;

    // The base is dropped before the storage it was opened on, and the file is unlinked once that
    // storage is closed.
    ~Fixture() {
        base.reset();
        if (storage != nullptr) {
            fstorage_close(storage);
            fstorage_destroy(storage);
        }
        unlink(path.c_str());
    }
};

std::string Word(uint32_t n) { return "w" + std::to_string(n); }

// A base of `terms` terms of one to three words over a vocabulary of 4 x terms words, and a
// 32 KB text drawn from the same vocabulary (overlapping: a text of few words and every term a
// run of them).
std::unique_ptr<Fixture> Make(uint32_t terms, bool overlapping) {
    vex_set_log_level(VEX_LOG_QUIET);
    const VEXAllocator* a = vex_default_allocator();
    auto f = std::make_unique<Fixture>();
    // The fixed seed gives the same terms and text in every run, so times can be compared.
    std::mt19937 random(7);
    const uint32_t vocabulary = overlapping ? 8 : terms * 4;
    char path[] = "/tmp/terms_bench_XXXXXX";
    // mkstemp creates the file and fills in the name. Only the name is needed, so the descriptor
    // is closed at once.
    close(mkstemp(path));
    f->path = path;
    {
        FltTermsBaseWR wr(a);
        wr.Init(nullptr, &f->lemmatiser);
        for (uint32_t i = 0; i < terms; ++i) {
            std::string t;
            // Overlapping terms come in groups of four that share their first word: i = 4 to 7
            // give "w1", "w1 w2", "w1 w2 w3" and "w1 w2 w3 w4".
            const uint32_t n = overlapping ? 1 + i % 4 : 1 + random() % 3;
            for (uint32_t k = 0; k < n; ++k) {
                t += (k != 0 ? " " : "") + Word(overlapping ? (i / 4 + k) % vocabulary : random() % vocabulary);
            }
            const TermAttributes attributes{static_cast<uint16_t>(1 + i % 20), 0x0F30, 1033, 0, 10};
            wr.Add(&attributes, t.c_str());
        }
        fstorage* out = fstorage_create(a);
        fstorage_connect(out, path, O_RDWR | O_CREAT | O_TRUNC, 0644, 2, nullptr);
        TermsBaseSaveOptions options{0, 0, 0, 0, 512000};
        wr.PrepareSave(out, &options);
        // The writer's storage is closed before the same path is opened for reading below.
        fstorage_close(out);
        fstorage_destroy(out);
    }
    f->storage = fstorage_create(a);
    fstorage_connect(f->storage, path, O_RDONLY, 0644, 1, nullptr);
    f->base = std::make_unique<FltTermsBaseRO>(a);
    f->base->Open(&f->lemmatiser, f->storage);
    std::string body;
    while (body.size() < 32 * 1024) {
        body += Word(overlapping ? body.size() % vocabulary : random() % vocabulary) + " ";
    }
    LingTextInput input(a, 1 << 20);
    input.LoadTexts("w1 w2", 5, body.data(), body.size(), 1);
    f->text = std::make_unique<LingResult>(a);
    f->lemmatiser.Process(input, f->text.get(), 0);
    f->words = f->text->WordCount();
    return f;
}

void BM_MatchWords(benchmark::State& state) {
    static std::map<int64_t, std::unique_ptr<Fixture>> fixtures;
    // A size seen for the first time gets an empty pointer here, which the test below fills. The
    // library may call this function several times per size while it settles the iteration count.
    auto& f = fixtures[state.range(0)];
    if (!f) {
        f = Make(static_cast<uint32_t>(state.range(0)), false);
    }
    FltTermsMatcher matcher(vex_default_allocator());
    for (auto _ : state) {
        benchmark::DoNotOptimize(f->base->Match(&matcher, f->text.get()));
    }
    // The rate divides the total by the elapsed time: 8000 words matched 100 times in half a
    // second give 1.6 million words/s.
    state.counters["words/s"] = benchmark::Counter(static_cast<double>(f->words * state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MatchWords)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_MatchOverlapping(benchmark::State& state) {
    static std::unique_ptr<Fixture> f = Make(32, true);
    FltTermsMatcher matcher(vex_default_allocator());
    for (auto _ : state) {
        benchmark::DoNotOptimize(f->base->Match(&matcher, f->text.get()));
    }
    state.counters["words/s"] = benchmark::Counter(static_cast<double>(f->words * state.iterations()),
                                                   benchmark::Counter::kIsRate);
    state.counters["hits"] = static_cast<double>(matcher.hits.size());
}
BENCHMARK(BM_MatchOverlapping)->Unit(benchmark::kMicrosecond);

}  // namespace
