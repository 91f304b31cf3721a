// The recogniser per frame: preprocessing, contour tracing, the text analysis and kinds 10 to 13,
// on a rendered banner, a 1500 x 1500 photo-like frame and a 1500 x 1500 raster of 6 x 6 squares
// (the most shape contours, the worst case of the kind-12 containment test).
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/vex_log.h"
#include "Expert.h"
#include "IVHConfig.h"
#include "ImageFileGray.h"

namespace {

// Grey holds one byte per pixel, row after row. An empty vector with zero dimensions marks a frame
// that could not be made.
struct Frame {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> grey;
};

// ImageMagick renders the banner and the photo; a frame it cannot make is reported empty.
Frame Render(const std::string& arguments, int width, int height) {
    // mkstemp creates the file and puts its name into this array. Only the name is needed, so the
    // descriptor is closed and ImageMagick writes to the path itself.
    char path[] = "/tmp/osr-bench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return {};
    close(fd);
    // The gray: prefix asks for raw pixels without a header, so the file size is simply width
    // times height: 120000 bytes for the 600 x 200 banner.
    const std::string command = "convert " + arguments + " -colorspace gray -depth 8 gray:" + path + " 2>/dev/null";
    Frame frame;
    if (system(command.c_str()) == 0) {
        if (FILE* f = fopen(path, "rb")) {
            frame.grey.resize(size_t(width) * height);
            // A file shorter than expected is treated as a failure: the pixels are cleared, so
            // that a partly filled frame is never measured.
            if (fread(frame.grey.data(), 1, frame.grey.size(), f) == frame.grey.size()) {
                frame.width = width;
                frame.height = height;
            } else {
                frame.grey.clear();
            }
            fclose(f);
        }
    }
    unlink(path);
    return frame;
}

// Makes each frame on first request and keeps it. A frame that failed is kept as well, still
// empty, so the command is not run again. References into the map stay valid when more frames are
// added.
const Frame& Get(int which) {
    static std::map<int, Frame> made;
    auto found = made.find(which);
    if (found != made.end())
        return found->second;
    Frame frame;
    if (which == 0) {
        frame = Render("-size 600x200 xc:white -fill black -font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf "
                       "-pointsize 20 -annotate +20+40 'FIX THE SIMPLE ISSUE' -annotate +20+85 'MUST CLICK SUN TIME' "
                       "-annotate +20+130 'JUST CHECK THE LIST' -annotate +20+175 'NICE GIFT NEXT WEEK'",
                       600, 200);
    } else if (which == 1) {
        frame = Render("-seed 11 -size 1500x1500 plasma:fractal -blur 0x1", 1500, 1500);
    } else {
        frame.width = frame.height = 1500;
        frame.grey.assign(size_t(1500) * 1500, 255);
        // Squares repeat every 10 pixels: columns 2 to 7 are black, 8 to 11 white, 12 to 17 black
        // again. That is 150 squares each way, 22500 in all, with 4 white pixels between
        // neighbours so that they do not touch.
        for (int y = 0; y < 1500; ++y)
            for (int x = 0; x < 1500; ++x)
                if (x % 10 >= 2 && x % 10 < 8 && y % 10 >= 2 && y % 10 < 8)
                    frame.grey[size_t(y) * 1500 + x] = 0;
    }
    return made.emplace(which, std::move(frame)).first->second;
}

// Indexed by the benchmark argument, so the order must match the numbers that Get understands.
const char* const kNames[] = {"banner", "photo", "squares"};

void Finish(benchmark::State& state) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_MB"] = double(usage.ru_maxrss) / 1024;
    state.SetLabel(kNames[state.range(0)]);
}

// Checks that there is a frame to work on and silences the log. After SkipWithError the benchmark
// must not go on to measure, so each caller returns at once when this is false.
bool Ready(benchmark::State& state, const Frame& frame) {
    vex_set_log_level(VEX_LOG_QUIET);
    if (frame.grey.empty()) {
        state.SkipWithError("ImageMagick could not make the frame");
        return false;
    }
    return true;
}

// The frame as a preprocessed raster.
std::unique_ptr<ZAR::ImageFileGray> Prepared(const Frame& frame) {
    auto image = std::make_unique<ZAR::ImageFileGray>(vex_default_allocator());
    // The size comes first because SetPixels is given only a pointer and has to know how many
    // bytes to read. The dimensions are narrowed to 16 bits, which is enough for the largest frame
    // here, 1500.
    image->SetSize(int16_t(frame.width), int16_t(frame.height));
    image->SetPixels(frame.grey.data());
    return image;
}

// A recognised engine: the analyses have run once.
struct Recognised {
    // The parameters are set before Recognize, as the analyses run inside that call. The image is
    // a member declared before the expert, so it outlives the expert that was given its address.
    explicit Recognised(const Frame& frame) : image(vex_default_allocator()), expert(vex_default_allocator()) {
        IVHConfig config;
        SetIVHConfigDefaults(&config);
        expert.SetParams(config);
        image.SetSize(int16_t(frame.width), int16_t(frame.height));
        image.SetPixels(frame.grey.data());
        expert.Recognize(&image);
    }
    ZAR::ImageFileGray image;
    ZAR::Expert expert;
};

void BM_SetPixels(benchmark::State& state) {
    const Frame& frame = Get(int(state.range(0)));
    if (!Ready(state, frame))
        return;
    ZAR::ImageFileGray image(vex_default_allocator());
    image.SetSize(int16_t(frame.width), int16_t(frame.height));
    // The size is set once and the same pixels are loaded each round, so only the preprocessing of
    // a frame is timed.
    for (auto _ : state)
        benchmark::DoNotOptimize(image.SetPixels(frame.grey.data()));
    Finish(state);
}

void BM_AnalyzeRaster(benchmark::State& state) {
    const Frame& frame = Get(int(state.range(0)));
    if (!Ready(state, frame))
        return;
    const std::unique_ptr<ZAR::ImageFileGray> prepared = Prepared(frame);
    ZAR::ImageFileGray& image = *prepared;
    ZAR::RasterAnalyzer analyzer(vex_default_allocator());
    for (auto _ : state)
        benchmark::DoNotOptimize(analyzer.AnalyzeRaster(&image));
    // These counts are read after the loop and describe the last pass. They help to relate the
    // times of the frames to the amount of work in them.
    state.counters["contours"] = double(analyzer.all_contours.size());
    state.counters["shapes"] = double(analyzer.shape_contours.size());
    Finish(state);
}

void BM_Analyze(benchmark::State& state) {
    const Frame& frame = Get(int(state.range(0)));
    if (!Ready(state, frame))
        return;
    const std::unique_ptr<ZAR::ImageFileGray> prepared = Prepared(frame);
    ZAR::ImageFileGray& image = *prepared;
    ZAR::RasterAnalyzer raster(vex_default_allocator());
    for (auto _ : state) {
        // The contours are traced again and a new analyser is made for every round, so that
        // Analyze never sees what an earlier round left behind. Both steps are kept out of the
        // time.
        state.PauseTiming();
        raster.AnalyzeRaster(&image);
        auto text = std::make_unique<ZAR::TextAnalyzer>(vex_default_allocator());
        state.ResumeTiming();
        benchmark::DoNotOptimize(text->Analyze(&raster.char_contours));
        state.PauseTiming();
        // Destroyed by hand while the clock is stopped; left to the end of the scope, its release
        // would be timed.
        text.reset();
        state.ResumeTiming();
    }
    Finish(state);
}

void BM_Kinds10To13(benchmark::State& state) {
    const Frame& frame = Get(int(state.range(0)));
    if (!Ready(state, frame))
        return;
    for (auto _ : state) {
        state.PauseTiming();
        // A complete recognition is done anew for each round without being timed, so the
        // signatures are always made from fresh analyses.
        auto recognised = std::make_unique<Recognised>(frame);
        state.ResumeTiming();
        ZAR::Expert& expert = recognised->expert;
        ZAR::Signature slot;
        // One slot is used for all four signatures, so its data must be freed before the next call
        // puts a new pointer there. These small releases are part of the measured time.
        auto take = [&] {
            if (slot.data != nullptr)
                VEXFree(vex_default_allocator(), slot.data);
        };
        expert.MakeWordLengthText(&slot);
        take();
        expert.MakeWindowSignature(11, &slot);
        take();
        expert.MakeShapeSequence(&slot);
        take();
        expert.MakeShapeSequenceWithCentres(&slot);
        take();
        state.PauseTiming();
        // Frees the recognised engine while timing is paused, and timing resumes before the loop
        // checks for another round.
        recognised.reset();
        state.ResumeTiming();
    }
    Finish(state);
}

}  // namespace

// The arguments 0, 1 and 2 select the banner, the photo and the squares.
BENCHMARK(BM_SetPixels)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyzeRaster)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Analyze)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
// The count is fixed at three, since the untimed recognition does not count towards the library's
// minimum time and would otherwise be repeated for many more rounds.
BENCHMARK(BM_Kinds10To13)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(3);
