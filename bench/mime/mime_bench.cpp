/*
 * Measures the MIME parser and the decoders under it, in bytes of encoded input per second. The
 * generators build mail text from seeded random numbers, and each benchmark prepares its input
 * before its timed loop. One benchmark feeds a large multipart message to a parser in pieces of a
 * chosen size, two call the base64 and quoted-printable decoders directly, and the last reads one
 * very long header back through a parser. The big message is built on first use and then shared by
 * the runs that need it.
 */
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "encoded_word_decoder.h"
#include "mime_decoders.h"
#include "mime_parser.h"

namespace {

// The same seed gives the same bytes on each run, so figures from different runs are taken on
// equal input.
std::string RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

// 57 bytes make 76 base64 characters, and 57 is a multiple of 3, so padding can appear in the last
// line only.
std::string Base64Lines(const std::string& bytes) {
    std::string out;
    // Counts whole groups of three, then a CRLF per full line; the 8 spare bytes cover a padded
    // last group and the CRLF of a short line. For 58 bytes that is 76 + 2 + 8 = 86, and 84 are
    // used.
    out.reserve(bytes.size() / 3 * 4 + bytes.size() / 57 * 2 + 8);
    char line[80];
    for (size_t at = 0; at < bytes.size(); at += 57) {
        const size_t n = std::min<size_t>(57, bytes.size() - at);
        out.append(line, Base64Encode(bytes.data() + at, n, line));
        out += "\r\n";
    }
    return out;
}

// The size is checked before each character, so the result can pass n by up to 5 bytes: an escape
// and a soft line break added at n - 1.
std::string QuotedPrintable(size_t n) {
    std::mt19937 rng(11);
    std::string out;
    size_t column = 0;
    while (out.size() < n) {
        // About four draws in five give a lower-case letter; the rest give any byte value, and
        // most of those need an escape.
        const unsigned c = rng() % 100 < 80 ? 'a' + rng() % 26 : rng() % 256;
        // The range starts after the space, so a space is written as =20 and no line can end in
        // bare white space.
        if (c >= 33 && c <= 126 && c != '=') {
            out += static_cast<char>(c);
            ++column;
        } else {
            static const char* hex = "0123456789ABCDEF";
            out += '=';
            out += hex[c >> 4];
            out += hex[c & 15];
            column += 3;
        }
        // A line breaks at 72 columns at the earliest and 74 at the latest (71 plus an escape), so
        // with the soft break's = it stays within the 76 characters that quoted-printable allows.
        if (column >= 72) {
            out += "=\r\n";
            column = 0;
        }
    }
    return out;
}

// About 20 MB: a text part and base64 attachments, as a mail server sees them.
const std::string& BigMessage() {
    static const std::string message = [] {
        std::string m =
            "Received: from mx.example.org (helo.example.net [192.0.2.7]) by relay.example.com with ESMTP id 1; "
            "Tue, 1 Jan 2030 00:00:00 +0000\r\n"
            "Subject: =?utf-8?Q?Quarterly_report?=\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"----=_Part_1234_567890.1234567890\"\r\n\r\n"
            "This is a multi-part message in MIME format.\r\n";
        // A delimiter line is two dashes followed by the boundary parameter, which itself starts
        // with four, hence six here.
        const std::string delimiter = "------=_Part_1234_567890.1234567890";
        m += delimiter + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
             QuotedPrintable(200000) + "\r\n";
        // The index seeds the bytes, so the attachments differ from one another. The size is
        // tested before a part is added, so the last one takes the message past 20 MiB.
        for (int i = 0; m.size() < 20u << 20; ++i) {
            m += delimiter + "\r\nContent-Type: application/octet-stream; name=\"file" + std::to_string(i) +
                 ".bin\"\r\nContent-Disposition: attachment; filename=\"file" + std::to_string(i) +
                 ".bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64Lines(RandomBytes(1 << 20, i)) + "\r\n";
        }
        return m + delimiter + "--\r\n";
    }();
    return message;
}

void BM_PutThroughput(benchmark::State& state) {
    // Fetched ahead of the loop, so building the message is not timed.
    const std::string& m = BigMessage();
    const size_t chunk = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        MimeParser parser(vex_get_allocator());
        for (size_t at = 0; at < m.size(); at += chunk) parser.Put(m.data() + at, std::min(chunk, m.size() - at), false);
        // The pieces all go in with false, whatever the chunk size, and this empty call with true
        // closes the message.
        parser.Put(nullptr, 0, true);
        benchmark::DoNotOptimize(parser.CountEntities(0, 0));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(m.size()));
}
BENCHMARK(BM_PutThroughput)->Arg(1)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Base64Decode(benchmark::State& state) {
    const std::string encoded = Base64Lines(RandomBytes(15u << 20, 3));  // about 20 MB of text
    // Decoding base64 shrinks the text, so a buffer of the encoded size is large enough.
    std::string out(encoded.size(), '\0');
    for (auto _ : state) {
        benchmark::DoNotOptimize(Base64DecodeStream(out.data(), out.size(), encoded.data(), encoded.size(), nullptr, nullptr));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(encoded.size()));
}
BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMillisecond);

void BM_QuotedPrintableDecode(benchmark::State& state) {
    const std::string encoded = QuotedPrintable(20u << 20);
    // An escape turns three characters into one byte and a soft break into none, so the output
    // cannot outgrow the input.
    std::string out(encoded.size(), '\0');
    for (auto _ : state) {
        benchmark::DoNotOptimize(QuotedPrintableDecode(out.data(), out.size(), encoded.data(), encoded.size(), nullptr));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(encoded.size()));
}
BENCHMARK(BM_QuotedPrintableDecode)->Unit(benchmark::kMillisecond);

// One header of n encoded words, parsed as the header block of a message.
void BM_EncodedWordHeader(benchmark::State& state) {
    // Charset and encoding alternate from word to word, so the decoder cannot stay with one pair
    // for the whole header.
    std::string m = "Subject:";
    for (int64_t i = 0; i < state.range(0); ++i) m += i % 2 ? " =?utf-8?B?Q2Fmw6k=?=" : " =?iso-8859-1?Q?caf=E9?=";
    m += "\r\n\r\nbody\r\n";
    for (auto _ : state) {
        // A fresh parser each time puts both the parsing and the reading of the value in the
        // figure.
        MimeParser parser(vex_get_allocator());
        parser.Put(m.data(), m.size(), true);
        int32_t length = 0;
        benchmark::DoNotOptimize(parser.GetRootEntity()->GetHeaderValue(&length, "Subject", nullptr, 0));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(m.size()));
}
BENCHMARK(BM_EncodedWordHeader)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
