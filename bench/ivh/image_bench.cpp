// Images through the image library: whole data creations at 1 and 15 threads, and the stages on
// their own (grey decoding, QR reading, recogniser with digests, median filter). The images are
// made by ImageMagick and qrencode once, at start.
#include <stdlib.h>
#include <sys/resource.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/vex_log.h"
#include "GreyDecoders.h"
#include "IVHData.h"
#include "ImageContainers.h"
#include "ImageProcessing.h"
#include "QRScanner.h"

namespace {

// The name serves both as the lookup key and as the end of the file name under /tmp.
struct Image {
    const char* name;
    const char* make;  // shell command writing $OUT
};

// Each command must contain $OUT, because Bytes replaces the first occurrence and would throw if
// there were none. Seeds are fixed for the plasma images, and the QR images have a partner of the
// same size without a code, which allows the two cases to be compared.
const Image kImages[] = {
    {"photo_1024x768.jpg", "convert -size 1024x768 plasma:fractal -seed 1 -quality 85 $OUT"},
    {"banner_600x200.png",
     "convert -size 600x200 xc:white -fill black -font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf -pointsize 28 -annotate +20+60 'CHEAP OFFER TODAY' "
     "-annotate +20+120 'CLICK THE LINK NOW' $OUT"},
    {"screenshot_1600x1200.png",
     "convert -size 1600x1200 xc:white -fill gray20 -font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf -pointsize 18 "
     "-annotate +40+80 'Account notice: please confirm your details within two days' "
     "-draw 'rectangle 40,200 1560,900' $OUT"},
    {"anim_10x400x300.gif", "convert -delay 10 -loop 0 -size 400x300 plasma:fractal -seed 2 -duplicate 9 $OUT"},
    {"pixel_1x1.gif", "convert -size 1x1 xc:black $OUT"},
    {"qr_800x600.png",
     "qrencode -s 8 -o /tmp/vex-bench-qr.png 'https://qr.example.test/offer' && "
     "convert -size 800x600 xc:white /tmp/vex-bench-qr.png -gravity center -composite $OUT"},
    {"noqr_800x600.png", "convert -size 800x600 plasma:fractal -seed 4 $OUT"},
    {"qr_3000x3000.png",
     "qrencode -s 40 -o /tmp/vex-bench-qr-big.png 'https://qr.example.test/offer' && "
     "convert -size 3000x3000 xc:white /tmp/vex-bench-qr-big.png -gravity center -composite $OUT"},
    {"noqr_3000x3000.png", "convert -size 3000x3000 plasma:fractal -seed 5 $OUT"},
};

// Makes an image on first request and keeps its bytes; map references stay valid when other
// entries are added. A name that is not in the table, or a command that fails, gives an empty
// vector, and an empty entry is tried again on the next call. The static map has no lock, which is
// why Register fills it before any thread starts.
const std::vector<uint8_t>& Bytes(const char* name) {
    static std::map<std::string, std::vector<uint8_t>> made;
    auto& bytes = made[name];
    if (bytes.empty()) {
        for (const Image& image : kImages)
            if (std::string(image.name) == name) {
                const std::string path = std::string("/tmp/vex-bench-") + name;
                std::string command = image.make;
                // The path is put in as text before the shell sees the command, so no environment
                // variable is involved. The 4 is the length of the token.
                command.replace(command.find("$OUT"), 4, path);
                if (system(command.c_str()) != 0)
                    return bytes;
                std::ifstream in(path, std::ios::binary);
                bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
    }
    return bytes;
}

void PeakRss(benchmark::State& state) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // On Linux ru_maxrss is in KiB, so this gives MiB. It is the highest value since the process
    // began, so images handled earlier count as well and it never falls between benchmarks.
    state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// One check's QR setup; each thread has its own, as each check context does.
struct Setup {
    // The configuration gets raw pointers to the factories and the scanner, which this object
    // owns. They are declared before config and are thus already built when this body runs.
    Setup() : config(CreateConfig(vex_default_allocator())), buffers(CreateWorkBuffers(vex_default_allocator())) {
        config->png_factory = png.get();
        config->jpg_factory = jpg.get();
        config->gif_factory = gif.get();
        config->qr_scanner = &scanner;
    }
    // The configuration and buffers are released in the body, while the factories and the scanner
    // they may refer to are still alive; the members are destroyed only afterwards.
    ~Setup() {
        DestroyConfig(vex_default_allocator(), config);
        DestroyWorkBuffers(vex_default_allocator(), buffers);
    }
    std::shared_ptr<IImageContainerFactory> png = png::CreateImageContainerFactory();
    std::shared_ptr<IImageContainerFactory> jpg = jpg::CreateImageContainerFactory();
    std::shared_ptr<IImageContainerFactory> gif = gif::CreateImageContainerFactory();
    qrcode::ZXingScannerImpl scanner;
    IVHConfig* config;
    IVHWorkBuffers* buffers;
};

// Assembles the working state that the stage functions take, so a stage can run without a whole
// creation. All its pointers are borrowed: the setup, the bytes and the data must outlive it.
// Fields not set here start as zero or null, including the gif state.
IVHDataInternal StateOver(const Setup& setup, const std::vector<uint8_t>& bytes, IVHData* data) {
    IVHDataInternal s{};
    s.buffers = setup.buffers;
    s.config = setup.config;
    s.data = data;
    s.bytes = bytes.data();
    s.length = bytes.size();
    return s;
}

void Run(benchmark::State& state, const char* name, bool statistics_only) {
    vex_set_log_level(VEX_LOG_QUIET);
    const std::vector<uint8_t>& bytes = Bytes(name);
    // One setup serves all iterations of a thread, so the work buffers are reused from image to
    // image and their creation is not timed.
    Setup setup;
    // This flag is the only difference between BM_Image and BM_QR.
    setup.config->statistics_mode = statistics_only ? 1 : 0;
    for (auto _ : state) {
        int code = 0;
        IVHData* data = IVHDataCreate(vex_default_allocator(), bytes.data(), bytes.size(), setup.buffers,
                                      setup.config, &code);
        benchmark::DoNotOptimize(data);
        IVHDataDestroy(vex_default_allocator(), data);
    }
    // The library adds up counters over threads, so at 15 threads this is the combined rate and
    // not the rate of one thread.
    state.counters["images/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
    PeakRss(state);
}

// The whole creation: QR step, decoding, recogniser, digests and filter.
void BM_Image(benchmark::State& state, const char* name) { Run(state, name, false); }
// The QR step alone (statistics mode stops after it).
void BM_QR(benchmark::State& state, const char* name) { Run(state, name, true); }

// Grey decoding alone, every frame.
void BM_Decode(benchmark::State& state, const char* name) {
    const std::vector<uint8_t>& bytes = Bytes(name);
    Setup setup;
    for (auto _ : state) {
        // A fresh state each round starts decoding at the first frame again.
        IVHData data{};
        IVHDataInternal s = StateOver(setup, bytes, &data);
        int status = 0;
        // The first call always happens. While frames of an animation remain, s.gif stays set and
        // the loop calls again; an image that leaves it null is done after one pass.
        do {
            UnpackImage(vex_default_allocator(), &s, &status);
        } while (s.gif != nullptr);
    }
    PeakRss(state);
}

// The digests of kinds 2 to 4 with the median filter of one decoded frame.
void BM_DigestsAndFilter(benchmark::State& state, const char* name, bool filter_only) {
    const std::vector<uint8_t>& bytes = Bytes(name);
    Setup setup;
    IVHData data{};
    IVHDataInternal s = StateOver(setup, bytes, &data);
    int status = 0;
    UnpackImage(vex_default_allocator(), &s, &status);
    // Only the first decoded frame is used, so the GIF state is closed here and the rest of an
    // animation is never read.
    CloseGifState(vex_default_allocator(), &s);
    for (auto _ : state) {
        if (filter_only) {
            MedianFilter(&s);
            continue;
        }
        // The order is fixed by the buffers: the first pass reads the grey raster, and the last
        // one reads the filtered raster, so the filter has to run between them.
        BinarisedSignatures(vex_default_allocator(), &s, setup.buffers->grey, false);
        MedianFilter(&s);
        BinarisedSignatures(vex_default_allocator(), &s, setup.buffers->filtered, true);
        // Frees the digests of this round and sets the count back to 0, so that they do not pile
        // up. The entries array itself is kept for the next round and freed after the loop.
        for (uint32_t i = 0; i < data.count; ++i)
            VEXFree(vex_default_allocator(), data.entries[i].data);
        data.count = 0;
    }
    VEXFree(vex_default_allocator(), data.entries);
}

// Registers the benchmarks by hand, as their names are built from the image names. The names
// passed on are string literals, so the pointers stay valid until the benchmarks run.
void Register() {
    // Made here, before any benchmark thread reads them.
    for (const Image& image : kImages)
        Bytes(image.name);
    const char* mixed[] = {"photo_1024x768.jpg", "banner_600x200.png", "screenshot_1600x1200.png",
                           "anim_10x400x300.gif", "pixel_1x1.gif"};
    for (const char* name : mixed) {
        // The whole creation runs at both thread counts and is timed by the wall clock, while the
        // single stages below run on one thread.
        for (int threads : {1, 15})
            benchmark::RegisterBenchmark((std::string("image/") + name).c_str(), BM_Image, name)
                ->Threads(threads)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("stage/decode/") + name).c_str(), BM_Decode, name)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("stage/qr/") + name).c_str(), BM_QR, name)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("stage/digests/") + name).c_str(), BM_DigestsAndFilter, name, false)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("stage/median/") + name).c_str(), BM_DigestsAndFilter, name, true)
            ->Unit(benchmark::kMillisecond);
    }
    for (const char* name : {"qr_800x600.png", "noqr_800x600.png", "qr_3000x3000.png", "noqr_3000x3000.png"})
        benchmark::RegisterBenchmark((std::string("qr/") + name).c_str(), BM_QR, name)->Unit(benchmark::kMillisecond);
}

// Initialising this constant runs Register before main starts, so the benchmarks are known when
// the library begins. It also means that the images are made even if a filter selects none of
// them.
const int kRegistered = (Register(), 0);

}  // namespace
