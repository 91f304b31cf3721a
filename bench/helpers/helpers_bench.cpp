// The engine helpers on the per-message path: unpacking updates, recoding text, parsing and
// printing addresses, digests of URLs and images, and the term filters of rule questions.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "CFLibCheckContext.h"
#include "DIdavo/digest_utils.h"
#include "DIdavo/ip_utils.h"
#include "pcommon/convert.h"
#include "squeeze_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Collects the packed output in memory. Write always accepts the data, so packing is not stopped
// from this side, and the growth of the vector is part of what the pack benchmark times.
struct Sink final : squeeze::PackSink {
    Bytes bytes;
    bool Write(const uint8_t* data, size_t size) override {
        bytes.insert(bytes.end(), data, data + size);
        return true;
    }
};

// Gives 10 MiB of zeros or of pseudo-random bytes, the two extremes for a packer. The fixed seed
// makes the random input the same in every run.
Bytes Input(bool random) {
    Bytes input(10u << 20, 0);
    if (random) {
        std::mt19937 rng(1);
        for (auto& b : input) {
            b = static_cast<uint8_t>(rng());
        }
    }
    return input;
}

void BM_SqueezePack10MB(benchmark::State& state) {
    const Bytes input = Input(state.range(0) != 0);
    for (auto _ : state) {
        // A new sink for each round; a shared one would keep appending the output of all earlier
        // rounds.
        Sink sink;
        squeeze::Pack(input.data(), input.size(), sink);
        benchmark::DoNotOptimize(sink.bytes.data());
    }
    state.SetLabel(state.range(0) != 0 ? "random" : "zeros");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_SqueezePack10MB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SqueezeUnpack(benchmark::State& state) {
    // Text-like input: the common case of plug-in lists and rule scripts.
    std::string text;
    // The rule number restarts after 976, so the same 977 lines repeat until the text reaches 4
    // MiB. The last line may carry it slightly past that size.
    for (int i = 0; text.size() < (4u << 20); ++i) {
        text += "rule " + std::to_string(i % 977) + " matches header Subject and body terms\n";
    }
    Sink sink;
    squeeze::Pack(reinterpret_cast<const uint8_t*>(text.data()), text.size(), sink);
    // Unpack writes to a plain pointer with a size, so the buffer is made exactly as long as the
    // original text. Packing happens once, outside the timed loop.
    Bytes out(text.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(squeeze::Unpack(sink.bytes.data(), sink.bytes.size(), out.data(), out.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_SqueezeUnpack)->Unit(benchmark::kMillisecond);

// Repeats one short phrase until the text holds at least 64 KiB. A copy takes 22 bytes in UTF-8
// and 13 in the single-byte form, giving 2979 copies (65538 bytes) or 5042 copies (65546 bytes).
std::string CyrillicText(bool utf8) {
    std::string one = utf8 ? "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80! " : "\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0! ";
    std::string text;
    while (text.size() < 64 * 1024) {
        text += one;
    }
    return text;
}

void BM_RecodeKoi8rToIbm866(benchmark::State& state) {
    std::string text = CyrillicText(false);
    for (auto _ : state) {
        // The text is recoded in place and not restored, so each round after the first works on
        // the output of the round before. The length passed stays the same throughout.
        benchmark::DoNotOptimize(cp_recode_8bit_inplace(text.data(), static_cast<int64_t>(text.size()), 13, 12));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RecodeKoi8rToIbm866);

void BM_Utf8To1251(benchmark::State& state) {
    const std::string source = CyrillicText(true);
    std::string text;
    // Each round converts a fresh copy (the copy costs a few per cent of the time).
    for (auto _ : state) {
        // The conversion overwrites its input, so without this assignment the second round would
        // read text that is no longer UTF-8. The string keeps its capacity, so later rounds copy
        // without a new allocation.
        text = source;
        benchmark::DoNotOptimize(cp_utf8_to_8bit_inplace(text.data(), static_cast<int64_t>(text.size()), 4));
    }
    // Throughput counts the UTF-8 bytes read, not the shorter single-byte output.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_Utf8To1251);

void BM_InetPton4(benchmark::State& state) {
    uint8_t out[4];
    for (auto _ : state) {
        benchmark::DoNotOptimize(inet_pton4("192.168.100.200", out));
    }
}
BENCHMARK(BM_InetPton4);

void BM_InetPton6(benchmark::State& state) {
    uint8_t out[16];
    for (auto _ : state) {
        benchmark::DoNotOptimize(vex_inet_pton(VEX_AF_INET6, "2001:db8:85a3::8a2e:370:7334", out));
    }
}
BENCHMARK(BM_InetPton6);

void BM_InetNtop6(benchmark::State& state) {
    uint8_t address[16];
    // The binary address is prepared once before the loop, which leaves only the printing to be
    // timed.
    vex_inet_pton(VEX_AF_INET6, "2001:db8:85a3::8a2e:370:7334", address);
    char text[64];
    for (auto _ : state) {
        benchmark::DoNotOptimize(vex_inet_ntop(VEX_AF_INET6, address, text, sizeof text));
    }
}
BENCHMARK(BM_InetNtop6);

void BM_ReverseNames(benchmark::State& state) {
    uint8_t v6[16];
    vex_inet_pton(VEX_AF_INET6, "2001:db8:85a3::8a2e:370:7334", v6);
    const uint8_t v4[4] = {192, 168, 100, 200};
    const VEXAllocator* allocator = vex_default_allocator();
    for (auto _ : state) {
        // The argument, 4 or 6, selects the address family. The returned name belongs to the
        // caller and is freed with the allocator that was passed in, so both the allocation and
        // the release are in the measured time.
        char* name = state.range(0) == 4 ? vex_ip4_reverse_name(v4, allocator) : vex_ip6_reverse_name(v6, allocator);
        benchmark::DoNotOptimize(name);
        VEXFree(allocator, name);
    }
    state.SetLabel(state.range(0) == 4 ? "ip4" : "ip6");
}
BENCHMARK(BM_ReverseNames)->Arg(4)->Arg(6);

void BM_Md5BufferHex(benchmark::State& state) {
    const std::string data(static_cast<size_t>(state.range(0)), 'u');
    // An MD5 digest has 16 bytes, which makes 32 hex digits, plus one place for the terminator.
    char out[33];
    for (auto _ : state) {
        benchmark::DoNotOptimize(md5_buffer_hex(data.data(), data.size(), out));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Md5BufferHex)->Arg(20)->Arg(64)->Arg(200)->Arg(1 << 20);

// Baseline for the hex digest benchmark: the same data and sizes go straight to OpenSSL. The
// difference between the two at 20 bytes shows the fixed overhead per call, while at 1 MiB the
// hashing itself dominates.
void BM_Md5RawEvp(benchmark::State& state) {
    const std::string data(static_cast<size_t>(state.range(0)), 'u');
    unsigned char digest[16];
    unsigned int size;
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Md5RawEvp)->Arg(20)->Arg(64)->Arg(200)->Arg(1 << 20);

// Builds found terms that each have a near twin among the negatives, so a comparison that looks at
// only some of the fields would not tell them apart. For i = 10 the found term has key 10 and
// values 70 and 130, and the negative has 10, 70 and 131.
void BM_TermFilterIsNotNegative(benchmark::State& state) {
    const VEXAllocator* allocator = vex_default_allocator();
    CFLibCheckContext::TermInfoList negatives(allocator);
    std::vector<CFLibCheckContext::TermInfo> found(1000);
    for (int i = 0; i < 1000; ++i) {
        CFLibCheckContext::TermInfo record{};
        record.key = static_cast<uint16_t>(i);
        record.values[2] = static_cast<uint64_t>(i) * 7;
        record.values[3] = static_cast<uint64_t>(i) * 13;
        record.allocator = allocator;
        // The found copy is taken before the last value is raised. Swapping these steps would make
        // every found term equal to its negative.
        found[static_cast<size_t>(i)] = record;
        record.values[3] += 1;  // close to every found term, equal to none
        negatives.Append(record);
    }
    // The filter is given the address of the list, so the list is declared first and is destroyed
    // after it.
    CFLibCheckContext::TermFilterIsNotNegative filter(&negatives);
    for (auto _ : state) {
        // Summing the answers gives the calls a result that is used, so the compiler cannot drop
        // them.
        int accepted = 0;
        for (const auto& record : found) {
            accepted += filter.Accept(record);
        }
        benchmark::DoNotOptimize(accepted);
    }
    state.SetLabel("1000 found x 1000 negatives");
}
BENCHMARK(BM_TermFilterIsNotNegative)->Unit(benchmark::kMicrosecond);

}  // namespace
