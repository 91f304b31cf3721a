// Conversion, normalisation, link hosts and string hashing on the per-message path.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ExtractUrlHost.h"
#include "StringsHash.h"
#include "transcode_object.h"

namespace {

// Built on first use and never destroyed, so the benchmarks share one object and its construction
// is paid once.
TranscodeInterface& codepages() {
    static TranscodeInterface* object = new TranscodeInterface(vex_default_allocator(), nullptr);
    return *object;
}

// The Russian windows-1251 fixture repeated to the size.
std::string russian(size_t size) {
    // The fixture must be readable and not empty, because the loop below grows the text only by
    // its content. The text is cut by bytes, which can't split a letter in a single-byte encoding
    // such as windows-1251.
    std::ifstream in(TRANSCODE_FIXTURE, std::ios::binary);
    std::ostringstream read;
    read << in.rdbuf();
    const std::string unit = read.str();
    std::string text;
    while (text.size() < size) text += unit;
    text.resize(size);
    return text;
}

// Measures one conversion with its output buffer. The second argument chooses between naming the
// source encoding and leaving it to detection, where from_id is 0.
void BM_Convert(benchmark::State& state) {
    const std::string text = russian(static_cast<size_t>(state.range(0)));
    const bool detect = state.range(1) != 0;
    const VEXAllocator* allocator = vex_default_allocator();
    // Only the size of this buffer is used, as the size of the one allocated in each iteration:
    // 2048 bytes of text give 4097.
    std::vector<char> output(text.size() * 2 + 1);
    for (auto _ : state) {
        transcode_request_t request;
        codepages().ConverterInit(&request);
        request.flags = detect ? TRANSCODE_DETECT | TRANSCODE_DETECT_STATISTICS : 0;
        request.input = text.data();
        request.input_length = text.size();
        request.allocator = allocator;
        request.output = static_cast<char*>(VEXMalloc(allocator, output.size()));
        request.output_size = output.size();
        request.from_id = detect ? 0 : 4;
        request.to_id = 22;
        codepages().Convert(&request);
        if (request.error != 0) state.SkipWithError("conversion failed");
        // Frees whatever the request holds at this point, with the allocator that the request was
        // given.
        VEXFree(allocator, request.output);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Convert)->ArgNames({"bytes", "detect"})->Args({2048, 0})->Args({2048, 1})->Args({1 << 20, 0})->Args({1 << 20, 1});

// A short text shows the fixed cost of a run: the two converter clones it allocates.
void BM_ConvertShort(benchmark::State& state) {
    const std::string text = russian(16);
    // A buffer on the stack keeps the benchmark's own allocation out of the time; 64 bytes leave
    // room for four per input byte.
    char output[64];
    for (auto _ : state) {
        transcode_request_t request;
        codepages().ConverterInit(&request);
        request.input = text.data();
        request.input_length = text.size();
        request.output = output;
        request.output_size = sizeof(output);
        request.from_id = 4;
        request.to_id = 22;
        codepages().Convert(&request);
        benchmark::DoNotOptimize(output[0]);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvertShort);

void BM_TextNormalize(benchmark::State& state) {
    std::string text;
    const char* const words[] = {"Hello", "world,", "привет", "мир", "offer", "1 234", "ДОСТАВКА", "free!", "vоda"};
    // Cycles through the nine words, so Latin, Cyrillic and digits alternate all through the text.
    for (size_t i = 0; text.size() < 4096; ++i) text += std::string(words[i % 9]) + " ";
    text.resize(4096);
    while ((static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
    const VEXAllocator* allocator = vex_default_allocator();
    for (auto _ : state) {
        norm_text_t result{};
        benchmark::DoNotOptimize(codepages().TextNormalize(allocator, text.data(), static_cast<int>(text.size()),
                                                           nullptr, &result));
        // The result carries three buffers, freed in each iteration with the allocator passed to
        // the call so that they don't pile up.
        VEXFree(allocator, result.text);
        VEXFree(allocator, result.words);
        VEXFree(allocator, result.normalized);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TextNormalize);

// Runs 10000 links through the extraction, a thousand of each of the ten forms. They are built
// before the loop, so formatting them is not timed.
void BM_ExtractUrlHost(benchmark::State& state) {
    std::mt19937 random(7);
    const char* const forms[] = {"http://www.%s.com/path?q=1", "https://user:pw@mail.%s.co.uk:8443/x",
                                 "3D\"http://%s.ru/", "%s.net", "ftp://files.%s.org./a", "http//%s.de#top",
                                 "mailto:info@%s.biz", "http://%%65%s.info/", "photo-%s.png", "http://10.0.%s.1/"};
    std::vector<std::string> links;
    for (int i = 0; i < 10000; ++i) {
        char label[32], link[128];
        // The tenth form puts the label into an IPv4 address, so it must be a number from 0 to 255
        // instead of a site name.
        if (i % 10 == 9) {
            snprintf(label, sizeof(label), "%u", static_cast<unsigned>(random() % 256));
        } else {
            snprintf(label, sizeof(label), "site%u", static_cast<unsigned>(random() % 100000));
        }
        // The form is a format string, so %%65 comes out as %65, the escape for the letter e,
        // right before the label.
        snprintf(link, sizeof(link), forms[i % 10], label);
        links.push_back(link);
    }
    const VEXAllocator* allocator = vex_default_allocator();
    char domain[256], host[256];
    for (auto _ : state) {
        for (const std::string& link : links) {
            benchmark::DoNotOptimize(ExtractUrlHost(allocator, nullptr, link.data(), link.size(), domain,
                                                    sizeof(domain), host, sizeof(host)));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(links.size()));
}
BENCHMARK(BM_ExtractUrlHost);

// Keys made of one 4-byte word twice hash to 0 under the plain word hash, which once chose the
// buckets: one chain for all of them.
std::vector<std::string> keys(bool colliding) {
    std::mt19937 random(11);
    std::vector<std::string> out;
    for (int i = 0; i < 10000; ++i) {
        char word[5];
        // The largest i, 9999, is 270f in hex, so four digits and the terminator fill the buffer
        // exactly and each word is different. For i = 255 the colliding key is "00ff00ff".
        snprintf(word, sizeof(word), "%04x", i);
        if (colliding) {
            out.push_back(std::string(word) + word);
        } else {
            char text[16];
            // Eight digits, the same length as the colliding keys, so the two cases don't differ
            // in key length.
            snprintf(text, sizeof(text), "%08x", static_cast<unsigned>(random()));
            out.push_back(text);
        }
    }
    return out;
}

void BM_StringsHash(benchmark::State& state) {
    const std::vector<std::string> list = keys(state.range(0) != 0);
    const VEXAllocator* allocator = vex_default_allocator();
    for (auto _ : state) {
        // A new table per iteration, so the time covers growing from empty, the lookups and the
        // destruction.
        StringsHash hash;
        StringsHash::Init(&hash, allocator, 10, nullptr, strcmp);
        // The key's own text serves as the value, and the list outlives the table, so the pointers
        // stay valid.
        for (const std::string& key : list) StringsHash::Insert(&hash, key.c_str(), const_cast<char*>(key.c_str()));
        for (const std::string& key : list) benchmark::DoNotOptimize(StringsHash::Get(&hash, key.c_str(), 0));
        StringsHash::Destroy(&hash);
    }
    // Each key counts twice, once for its insertion and once for its lookup: 20000 items per
    // iteration.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(list.size()) * 2);
}
BENCHMARK(BM_StringsHash)->ArgName("colliding")->Arg(0)->Arg(1);

}  // namespace
