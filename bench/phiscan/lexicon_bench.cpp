// The per-part work of the module's content readers: the script and style-sheet machines over large
// texts (MB/s of one-byte characters), a walk of a 200,000-term lexicon as the lexeme counter walks
// it (time per character), and the load of that lexicon, which every base reload repeats.
#include <benchmark/benchmark.h>

#include <endian.h>

#include <random>
#include <string>

#include "ap/html/css_parser.h"
#include "ap/html/html_entities.h"
#include "ap/html/js_parser.h"
#include "ap/lex/words_db.h"
#include "memory_entries.h"

namespace {

// 4194304 characters, the minimum length of the text for each machine.
constexpr size_t kTextChars = 4 << 20;
constexpr int kTerms = 200000;

// Overshoots the target by less than one unit. The unit must not be empty, or the loop would never
// end.
std::wstring Repeat(const std::wstring& unit) {
    std::wstring text;
    while (text.size() < kTextChars) text += unit;
    return text;
}

// Keeps only a character count: the callbacks stay almost free, and the total gives the loop a
// result that the compiler must compute.
struct ScriptSink : ap::JSParser::Handler {
    void Text(const wchar_t*, uint32_t count) override { chars += count; }
    uint64_t chars = 0;
};

struct StyleSink : ap::CSSParser::Handler {
    void RuleName(const std::wstring& s) override { chars += s.size(); }
    void PropertyName(const std::wstring& s) override { chars += s.size(); }
    void PropertyValue(const std::wstring& s) override { chars += s.size(); }
    uint64_t chars = 0;
};

// One machine over the whole text per iteration, as one script or style element is read.
template <typename Parser, typename Sink>
void FeedMachine(benchmark::State& state, const std::wstring& text) {
    for (auto _ : state) {
        // Sink and parser are new for each pass, so a string or comment left open at the end of
        // the text cannot affect the next pass. The sink is declared first because the parser
        // refers to it and must be destroyed before it.
        Sink sink;
        Parser parser(sink);
        for (const wchar_t c : text) parser.StateMachineFeed(static_cast<uint32_t>(c));
        benchmark::DoNotOptimize(sink.chars);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ScriptMachine(benchmark::State& state) {
    // The sample mixes cases that look alike: // inside a string and // starting a comment, a
    // slash as division in a / b and as the start of a regular expression, and escaped quotes
    // within a string.
    FeedMachine<ap::JSParser, ScriptSink>(
        state, Repeat(L"var u = \"http://login.example.com/verify?id=\" + id; // redirect\n"
                      L"if (a / b > 2) { s = 'Your account is suspended'; r = /^[a-z]+\\/x$/i; }\n"
                      L"/* tracking */ document.write(\"<iframe src=\\\"\" + u + \"\\\"></iframe>\");\n"));
}
BENCHMARK(BM_ScriptMachine)->Unit(benchmark::kMillisecond);

void BM_StyleMachine(benchmark::State& state) {
    FeedMachine<ap::CSSParser, StyleSink>(
        state, Repeat(L".login-box, div#main > p { position: absolute; left: -999px; color : #fff ;\n"
                      L"  background: url(&quot;https://cdn.example.com/logo.png&quot;) no-repeat }\n"
                      L"h1  { font-family: Arial, sans-serif; margin:0}\n"));
}
BENCHMARK(BM_StyleMachine)->Unit(benchmark::kMillisecond);

// The files are what WordsDB loads; words keeps the first word of each line, so that the walk can
// build its text from entries that exist.
struct Lexicon {
    std::shared_ptr<aptest::MemoryEntries> files = std::make_shared<aptest::MemoryEntries>();
    std::vector<std::wstring> words;
};

// 200,000 lines of random words (one in twenty a two-word phrase) with weights, groups and types.
const Lexicon& BenchLexicon() {
    // Built once on first use and shared by the load and walk benchmarks, both of which ask for it
    // before their timed loops.
    static const Lexicon lexicon = [] {
        Lexicon l;
        std::mt19937 random(24);
        std::uniform_int_distribution<int> length(3, 12), letter(0, 25), weight(-100, 100), group(0, 50);
        auto word = [&] {
            std::wstring w;
            // Lengths run from 3 to 12. About a tenth of the 200,000 words have three letters,
            // more than the 17,576 such words there are, so the lexicon contains duplicates.
            for (int n = length(random); n > 0; --n) w += static_cast<wchar_t>(L'a' + letter(random));
            return w;
        };
        std::wstring text;
        std::string types;
        for (int i = 0; i < kTerms; ++i) {
            const std::wstring w = word();
            l.words.push_back(w);
            // One term per line: word, weight, group. Lines with i = 0, 20, 40 and so on, 10,000
            // in all, hold a phrase such as abc(2)defg, of which only abc was stored in words.
            text += (i % 20 == 0 ? w + L"(2)" + word() : w) + L" " + std::to_wstring(weight(random)) + L" " +
                    std::to_wstring(group(random)) + L"\n";
            // One type from 0 to 6 per term, in the same order as the lines of the text; the two
            // entries match by position only.
            types += std::to_string(i % 7) + " ";
        }
        std::string bytes;
        for (const wchar_t c : text) {
            // Each character becomes four big-endian bytes: 'a' is stored as 00 00 00 61. The
            // explicit length of 4 in the append is needed because a plain C string would end at
            // the first zero byte.
            const uint32_t unit = htobe32(static_cast<uint32_t>(c));
            bytes.append(reinterpret_cast<const char*>(&unit), 4);
        }
        l.files->Put("lex_db_w", std::move(bytes));
        l.files->Put("lex_db_w.types", std::move(types));
        return l;
    }();
    return lexicon;
}

void BM_LexiconLoad(benchmark::State& state) {
    const Lexicon& l = BenchLexicon();
    for (auto _ : state) {
        // Declared inside the loop, so each pass loads into an empty database, and destroying it
        // counts towards the time.
        lex::WordsDB<wchar_t> db;
        db.Load(l.files, 0);
        benchmark::DoNotOptimize(db.Root().entries.size());
    }
}
BENCHMARK(BM_LexiconLoad)->Unit(benchmark::kMillisecond);

// Text of lexicon words, unknown words and separators, walked word by word from the root.
void BM_TrieWalk(benchmark::State& state) {
    const Lexicon& l = BenchLexicon();
    lex::WordsDB<wchar_t> db;
    db.Load(l.files, 0);
    std::mt19937 random(7);
    std::wstring text;
    while (text.size() < (1 << 20)) {
        const std::wstring& w = l.words[random() % l.words.size()];
        // About a quarter of the words are reversed. Most of these are not in the lexicon, so
        // their walks break off part of the way.
        text += random() % 4 == 0 ? std::wstring(w.rbegin(), w.rend()) : w;
        text += random() % 3 == 0 ? L", " : L" ";
    }
    for (auto _ : state) {
        uint64_t found = 0;
        // A null entry means the walk stands at the root; dead means no child matched and the rest
        // of the word is skipped. Both are reset at each separator.
        const lex::TrieEntry* entry = nullptr;
        bool dead = false;
        for (const wchar_t raw : text) {
            const wchar_t c = ap::AsciiToLower(raw);
            if (c == L' ' || c == L',') {
                // Only a walk that ends on an entry with a term counts; a mere prefix of a term
                // does not. In ", " the comma closes the word and the space finds a null entry, so
                // no word is counted twice. The text ends in a separator, so the last word is
                // counted too.
                if (entry && !dead && entry->HasTerm()) found += db.TermRecord(entry->TermIndex()).weight != 0;
                entry = nullptr;
                dead = false;
                continue;
            }
            if (dead) continue;
            // The root is searched by key and deeper levels through the current entry, so the
            // first character of a word takes a different lookup from the rest.
            const int32_t i = entry ? lex::FindChild(*entry, c) : lex::FindByKey(db.Root(), c);
            if (i < 0) {
                dead = true;
                continue;
            }
            // The index belongs to the node just searched, so it must be applied to that same
            // node: the child of the current entry, or the root for a first character.
            entry = entry ? &entry->child->entries[static_cast<size_t>(i)] : &db.Root().entries[static_cast<size_t>(i)];
        }
        benchmark::DoNotOptimize(found);
    }
    // Seconds per character, printed with its SI prefix (n for nanoseconds).
    state.counters["time_per_char"] = benchmark::Counter(
        static_cast<double>(text.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TrieWalk)->Unit(benchmark::kMillisecond);

}  // namespace
