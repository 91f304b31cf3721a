// DKIM hashing speed: messages with 1 and 10 relaxed signatures over 1 MiB and 20 MiB bodies, fed
// in 64 KiB chunks as the engine feeds them.

#include <benchmark/benchmark.h>

#include <string>

#include "SignaturesParser.h"

namespace {

// Each run builds one message in memory outside the timed loop, then times a new parser that takes
// the message in 64 KiB pieces and hands over its results. The signature count and the body size
// in MiB come from the benchmark arguments, so the cost of more signatures can be told from that
// of more bytes.
std::string Message(int signatures, size_t body_size) {
    std::string message;
    for (int i = 0; i < signatures; ++i) {
        message += "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org; s=s" + std::to_string(i) +
                   "; h=from:to:subject; bh=AAAA; b=AAAA\r\n";
    }
    message += "From: a@example.org\r\nTo: b@example.net\r\nSubject: bench\r\n\r\n";
    // Double blanks, a tab and blanks before the line end give relaxed canonicalization something
    // to fold in each line.
    const std::string line = "Lorem ipsum  dolor sit amet,\tconsectetur adipiscing elit, sed do eiusmod tempor  \r\n";
    while (message.size() < body_size) message += line;
    return message;
}

void BM_DkimRelaxed(benchmark::State& state) {
    const std::string message = Message(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)) << 20);
    constexpr size_t kChunk = 64 * 1024;
    for (auto _ : state) {
        Dkim::SignaturesParser parser;
        for (size_t at = 0; at < message.size(); at += kChunk) {
            const size_t n = std::min(kChunk, message.size() - at);
            // The last argument is true just for the piece that ends the message.
            parser.Process(message.data() + at, static_cast<int>(n), at + n == message.size());
        }
        benchmark::DoNotOptimize(parser.GetResults());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_DkimRelaxed)->Args({1, 1})->Args({10, 1})->Args({1, 20})->Args({10, 20})->Unit(benchmark::kMillisecond);

}  // namespace
