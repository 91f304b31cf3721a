// openFromIo over a 50 MB packed base read through the framework's file object: read, CRC,
// decode, unscramble and hand-over. The codec's own unpacking of the same bytes stands beside it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bundle_io.h"
#include "oxa/rtl/conversion.h"
#include "squeeze_codec.h"
#include "testing/oxa/plain_host.h"

namespace {

// Gathers the packed bytes in memory, so that their length and checksum are known before the file
// header is written.
struct Sink final : squeeze::PackSink {
    std::vector<uint8_t> bytes;
    bool Write(const uint8_t* data, size_t size) override {
        bytes.insert(bytes.end(), data, data + size);
        return true;
    }
};

// A base-like text stream in one "FILE" record, and its packed file.
struct Base {
    Base() {
        std::string text;
        // Stops with the first line that reaches 50 MiB (52,428,800 bytes). The number repeats
        // after 977 lines, which leaves the packer plenty of repetition without making all lines
        // alike.
        for (int i = 0; text.size() < (50u << 20); ++i) {
            text += "rule " + std::to_string(i % 977) + " matches header Subject and body terms\n";
        }
        uint8_t head[squeeze::kEntryHeadSize];
        // The record is its head, then the name, then the text; the 4 is the length of the name
        // "base" inserted below and must change with it.
        squeeze::WriteEntryHead(static_cast<uint32_t>(text.size()), 4, head);
        stream.assign(head, head + sizeof head);
        stream.insert(stream.end(), {'b', 'a', 's', 'e'});
        stream.insert(stream.end(), text.begin(), text.end());
        // Scrambled as a whole, head and name included, and only then packed; the reader undoes
        // the two steps in reverse.
        squeeze::Scramble(stream.data(), stream.size());
        squeeze::Pack(stream.data(), stream.size(), code);
        squeeze::Header header;
        header.unpacked_length = static_cast<uint32_t>(stream.size());
        header.packed_length = static_cast<uint32_t>(code.bytes.size());
        // Taken over the packed bytes, not the text, so a reader can check it before decoding
        // anything.
        header.checksum = squeeze::Crc32(code.bytes.data(), code.bytes.size());
        uint8_t file_head[squeeze::kHeaderSize];
        squeeze::WriteHeader(header, file_head);
        char name[] = "/tmp/bundleio-bench-XXXXXX";
        const int fd = mkstemp(name);
        // Copied only now, because mkstemp writes the real name into the array.
        path = name;
        FILE* file = fdopen(fd, "wb");
        std::fwrite(file_head, 1, sizeof file_head, file);
        std::fwrite(code.bytes.data(), 1, code.bytes.size(), file);
        // Also closes fd, which fdopen took over, and flushes the file before any benchmark opens
        // it.
        std::fclose(file);
    }
    ~Base() { std::remove(path.c_str()); }

    std::vector<uint8_t> stream;
    Sink code;
    std::string path;
};

Base& TheBase() {
    // Built at the first call and shared by both benchmarks, so the 50 MB are packed once. Both
    // call it ahead of their timed loop; the temporary file goes when the static is destroyed at
    // exit.
    static Base base;
    return base;
}

void BM_OpenFromIo50MB(benchmark::State& state) {
    Base& base = TheBase();
    vextest::oxa::PlainHost host;
    oxa::RefPtr<oxa::IObjectFactory> factory;
    oxa::RefPtr<bundleio::IBundleIo> reader;
    bundleio::GetBundleIoFactory(&host, factory.Out());
    factory->CreateInstance(&host, bundleio::IBundleIo::iid, reader.OutVoid());
    oxa::RefPtr<oxa::IIO> file;
    if (oxa::OpenFileIO(oxa::StdStringToU16String(base.path), oxa::file_access::Read, oxa::file_mode::OpenExisting,
                        file) != 0) {
        state.SkipWithError("cannot open the packed base");
        return;
    }
    for (auto _ : state) {
        // The previous pass has read the file, so each pass goes back to the start.
        file->Seek(0, 0, nullptr);
        oxa::IIO* io = nullptr;
        if (reader->openFromIo(file.get(), &io) != 0) {
            state.SkipWithError("openFromIo failed");
            break;
        }
        // Drops the reference that openFromIo handed over; without it the unpacked results would
        // pile up over the iterations.
        io->Release();
    }
    // Throughput counts unpacked bytes, not the smaller packed file, which makes the figure
    // comparable with the codec's below.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (base.stream.size() - 16)));
}
BENCHMARK(BM_OpenFromIo50MB)->Unit(benchmark::kMillisecond);

// The codec alone on the same packed bytes, as the helpers' squeeze figure measures it.
void BM_CodecUnpack50MB(benchmark::State& state) {
    Base& base = TheBase();
    // Allocated once at the exact unpacked size and reused, so the loop times decoding without
    // allocation. The result stays scrambled, since no unscrambling or checksum is done here.
    std::vector<uint8_t> out(base.stream.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(squeeze::Unpack(base.code.bytes.data(), base.code.bytes.size(), out.data(), out.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_CodecUnpack50MB)->Unit(benchmark::kMillisecond);

}  // namespace
