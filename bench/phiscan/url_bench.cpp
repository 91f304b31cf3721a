// The URL analyser on the per-message path: Analyze calls per second over 100,000 generated links
// against the full public suffix "tlds_v5" with 10,000 and 50,000 brand patterns, the load time of
// each base and the sizes of its two automaton images.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "internal/url/url_analyzer.h"
#include "internal/url/url_db.h"
#include "memory_entries.h"

namespace {

constexpr size_t kLinks = 100000;

// The script runs once per process and prints one name per line. Blank lines are dropped, and each
// call returns a copy of the cached list.
std::vector<std::string> Tlds() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        FILE* pipe = popen("python3 '" TLDS_SCRIPT "'", "r");
        if (!pipe) return out;
        char line[512];
        while (fgets(line, sizeof line, pipe)) {
            std::string name(line);
            while (!name.empty() && name.back() == '\n') name.pop_back();
            if (!name.empty()) out.push_back(name);
        }
        pclose(pipe);
        return out;
    }();
    return names;
}

std::string Join(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return text;
}

struct Base {
    std::string tlds;
    std::string pats;
    std::vector<std::string> brands;
};

// Builds a base on the first request for a pattern count and keeps it; a non-empty tlds marks one
// already built. References into a std::map survive later insertions, so a caller's base stays
// valid when another size is added. The count is also the seed, so each size gets its own
// repeatable patterns.
const Base& MakeBase(int patterns) {
    static std::map<int, Base> bases;
    Base& base = bases[patterns];
    if (!base.tlds.empty()) return base;
    const std::vector<std::string> tlds = Tlds();
    base.tlds = Join(tlds);
    std::mt19937 rng(static_cast<uint32_t>(patterns));
    std::string pats;
    for (int i = 0; i < patterns; ++i) {
        std::string brand;
        // rng() % 8 is 0 to 7, so a brand has 5 to 12 letters before any hyphen.
        for (int n = 5 + static_cast<int>(rng() % 8); n > 0; --n) brand += static_cast<char>('a' + rng() % 26);
        // About one brand in ten gets a hyphen in the middle: seven letters split at 7 / 2 = 3, so
        // abcdefg becomes abc-defg.
        if (rng() % 10 == 0) brand.insert(brand.size() / 2, "-");
        base.brands.push_back(brand);
        // A line reads brand:number:suffix, with numbers from 1. About a third of the lines add a
        // second suffix after a comma, and about an eighth add a last field, as in
        // qwerty:1:com,net:08000000.
        pats += brand + ":" + std::to_string(i + 1) + ":" + tlds[rng() % tlds.size()];
        if (rng() % 3 == 0) pats += "," + tlds[rng() % tlds.size()];
        if (rng() % 8 == 0) pats += ":08000000";
        pats += "\n";
    }
    base.pats = pats;
    return base;
}

std::vector<std::string> Links(const Base& base) {
    const std::vector<std::string> tlds = Tlds();
    std::mt19937 rng(7);
    const auto brand = [&] { return base.brands[rng() % base.brands.size()]; };
    const auto tld = [&] { return tlds[rng() % tlds.size()]; };
    std::vector<std::string> links;
    links.reserve(kLinks);
    for (size_t i = 0; i < kLinks; ++i) {
        std::string link = rng() % 4 ? "http://" : "https://";
        // Six link shapes, equally likely: a brand directly on a suffix, a long host holding two
        // brands, a numbered shop host, a plain dotted address, an address in mixed number bases,
        // and a host with a user name and a port. Only the first two put a listed brand in the
        // host.
        switch (rng() % 6) {
            case 0: link += brand() + "." + tld(); break;
            case 1: link += "login." + brand() + "." + tld() + ".secure-" + brand() + "." + tld(); break;
            case 2: link += "www.shop" + std::to_string(rng() % 1000) + "." + tld(); break;
            case 3: link += std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + ".0." + std::to_string(rng() % 256); break;
            // Gives hosts such as 0x37.0250.1.9, whose first part is hexadecimal (55) and second
            // octal (168) in the usual address notation.
            case 4: link += "0x" + std::to_string(rng() % 90 + 10) + ".0250.1." + std::to_string(rng() % 256); break;
            default: link += "u@mail." + tld() + ":8080"; break;
        }
        link += "/" + (rng() % 2 ? brand() + "/" : std::string("account/")) + "verify";
        if (rng() % 2) link += "?id=" + std::to_string(rng()) + "&next=" + brand() + "." + tld();
        // The ending goes on last, so it follows the query when there is one: next=brand.com
        // becomes next=brand.com.png.
        if (rng() % 5 == 0) link += ".png";
        links.push_back(link);
    }
    return links;
}

std::shared_ptr<aptest::MemoryEntries> Entries(const Base& base) {
    auto entries = std::make_shared<aptest::MemoryEntries>();
    entries->Put("tlds_v5", base.tlds);
    entries->Put("pats_v5", base.pats);
    return entries;
}

void BM_Analyze(benchmark::State& state) {
    const Base& base = MakeBase(static_cast<int>(state.range(0)));
    // The entries live only until the end of this statement, so the analyser has to have read what
    // it needs by then.
    const auto analyzer = ap::CreateUrlAnalyzer(*Entries(base));
    const std::vector<std::string> links = Links(base);
    uint64_t verdicts = 0;
    for (auto _ : state) {
        for (const std::string& link : links) {
            // A new UrlParts for every link keeps the flags of one link out of the count of the
            // next. A link with both flags set counts towards both.
            ap::UrlParts parts;
            analyzer->Analyze(link, parts);
            verdicts += parts.whiteListed + parts.patternMatched;
        }
    }
    benchmark::DoNotOptimize(verdicts);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * links.size()));
    state.counters["verdicts/link"] = static_cast<double>(verdicts) / static_cast<double>(state.iterations() * links.size());
}
// One iteration is a pass over all the links, so the reported time is for 100,000 calls and the
// item rate gives calls per second.
BENCHMARK(BM_Analyze)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) {
    const Base& base = MakeBase(static_cast<int>(state.range(0)));
    const auto entries = Entries(base);
    size_t tld_image = 0, pattern_image = 0;
    for (auto _ : state) {
        // A new database each time, so every iteration loads from nothing. One call fills both
        // images, and the counters keep the sizes seen in the last iteration.
        ap::url::UrlDB db;
        db.LoadPatsV5(*entries, false);
        tld_image = db.tldImage().size();
        pattern_image = db.patternImage()->size();
    }
    state.counters["tlds_image_bytes"] = static_cast<double>(tld_image);
    state.counters["pats_image_bytes"] = static_cast<double>(pattern_image);
}
BENCHMARK(BM_Load)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
