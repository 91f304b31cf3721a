// The logo check of one mail image: milliseconds per check of 1200 x 1000 PNG, JPEG and GIF images,
// with the decode (libgd and the row copies) and the outline stage (finder, optimizer, grouper)
// apart; the peak RSS of a 2600 x 3000 JPEG check, in a child process of its own; and the load
// time of the three logo bases.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "ap/cfg_file_system.h"
#include "internal/logo/image_provider.h"
#include "internal/logo/logo_finder.h"
#include "internal/logo/outline_finder.h"
#include "internal/logo/outline_optimizer.h"
#include "memory_entries.h"
#include "memory_image_data.h"

namespace {

// A banner of dark shapes and lettering-sized blocks on white, the kind of image a logo sits in.
const char* const kShapes =
    "-size 1200x1000 xc:white +antialias -fill '#102030' -draw 'rectangle 100,100 400,220' "
    "-draw 'circle 700,300 780,380' -fill '#c02020' -draw 'rectangle 150,600 1050,640' "
    "-fill '#2040a0' -draw 'polygon 900,700 1100,950 700,950'";

// Runs the ImageMagick command line tool and returns the encoded file as bytes. If the temporary
// file cannot be made or the command fails, the result is an empty string.
std::string Convert(const std::string& arguments, const std::string& format) {
    char name[] = "/tmp/logo_bench_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return {};
    close(fd);
    // The temporary name has no extension, so the format is given as a prefix, as in
    // png:/tmp/logo_bench_ab12cd; that prefix selects the encoder.
    const std::string command = "convert " + arguments + " " + format + ":" + name;
    std::string bytes;
    if (std::system(command.c_str()) == 0) {
        if (FILE* f = std::fopen(name, "rb")) {
            char chunk[65536];
            for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.append(chunk, n);
            std::fclose(f);
        }
    }
    // Reached after a failed conversion as well, since mkstemp has already created the file.
    std::remove(name);
    return bytes;
}

// Converts each format once per process. The returned reference stays valid when other formats are
// added, because std::map does not move its elements. An empty result is cached as well, so a
// failed conversion is not retried.
const std::string& Image(const std::string& format) {
    static std::map<std::string, std::string> made;
    auto it = made.find(format);
    if (it == made.end()) it = made.emplace(format, Convert(kShapes, format)).first;
    return it->second;
}

std::shared_ptr<ap::CfgFileSystemI> Bases() {
    auto files = std::make_shared<aptest::MemoryEntries>();
    files->Put("neurobase.neur", logotest::SmallestNetwork());
    files->Put("l2o", "1 1\n");
    files->Put("sums_db", "1 0.5 0.25 0.125 0.0625\n");
    return ap::CreateCfgFileSystem(files);
}

// One finder for the whole process, built on the first call and shared by the checks.
const ap::LogoFinder& Finder() {
    static const auto finder = ap::CreateLogoFinder(*Bases());
    return *finder;
}

std::shared_ptr<ap::logo::ImageDataProviderI> Data(const std::string& bytes) {
    return std::make_shared<logotest::MemoryImageData>(bytes);
}

void Decode(benchmark::State& state, const std::string& format) {
    const std::string& bytes = Image(format);
    for (auto _ : state) {
        const auto image = ap::logo::CreateImageProvider(Data(bytes));
        // Reading each row brings the row copies into the measured time, and would also force any
        // decoding the provider put off until a row is asked for.
        for (uint32_t y = 0; y < image->Height(); ++y) benchmark::DoNotOptimize(image->Row(y));
    }
}

void Outlines(benchmark::State& state, const std::string& format) {
    // Decoded once ahead of the loop; all passes scan the same image, which keeps the decode out
    // of this figure.
    const auto image = ap::logo::CreateImageProvider(Data(Image(format)));
    size_t groups = 0;
    for (auto _ : state) {
        // New for each pass, otherwise the groups of earlier passes could add to the count. The
        // optimizer works on this helper and is the target of the scan, so the groups are read
        // only after Scan returns.
        ap::CheckHelper helper;
        ap::DefaultOutlineOptimizer optimizer(helper);
        logo::OutlineFinder().Scan(image.get(), optimizer);
        groups = helper.groups().size();
    }
    // The count from the last pass, printed beside the time; it shows how much the outline stage
    // found in each format.
    state.counters["groups"] = static_cast<double>(groups);
}

// The whole path from encoded bytes to result, so its time includes the decode that the Outlines
// benchmark leaves out.
void Check(benchmark::State& state, const std::string& format) {
    const std::string& bytes = Image(format);
    for (auto _ : state) {
        ap::LogoCheckResult result;
        ap::OutlineAvgChecker::Check(Finder(), Data(bytes), result);
        benchmark::DoNotOptimize(result.width);
    }
}

BENCHMARK_CAPTURE(Decode, png, std::string("png"))->Unit(benchmark::kMillisecond);
// The second argument is only the name shown in the report; the string is what reaches convert as
// the format prefix, hence jpeg beside jpg.
BENCHMARK_CAPTURE(Decode, jpeg, std::string("jpg"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Decode, gif, std::string("gif"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Outlines, png, std::string("png"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Outlines, jpeg, std::string("jpg"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Outlines, gif, std::string("gif"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Check, png, std::string("png"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Check, jpeg, std::string("jpg"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Check, gif, std::string("gif"))->Unit(benchmark::kMillisecond);

// The child's own peak, so that the images and the bases of this process do not count.
void BM_PeakRssJpeg2600x3000(benchmark::State& state) {
    const std::string bytes = Convert("-size 2600x3000 plasma:fractal -seed 7", "jpg");
    // Obtained before the fork, so the child inherits a finished finder and does not load the
    // bases itself.
    const auto& finder = Finder();
    double peak_mb = 0;
    for (auto _ : state) {
        // Must exist before the fork, so that parent and child hold the two ends of the same pipe.
        int pipe_fd[2];
        if (pipe(pipe_fd) != 0) break;
        const pid_t child = fork();
        if (child == 0) {
            close(pipe_fd[0]);
            ap::LogoCheckResult result;
            ap::OutlineAvgChecker::Check(finder, Data(bytes), result);
            rusage usage{};
            // Asked for after the check, because ru_maxrss is the highest value reached so far.
            // Linux gives it in KB, and the parent divides by 1024: 204800 becomes 200 MB.
            getrusage(RUSAGE_SELF, &usage);
            const long kb = usage.ru_maxrss;
            (void)!write(pipe_fd[1], &kb, sizeof kb);
            // Leaves without running exit handlers or static destructors and without flushing
            // stdio buffers copied from the parent, which could otherwise print benchmark output
            // twice.
            _exit(0);
        }
        // The parent has to drop its own write end before reading. If the child dies without
        // writing, the read then sees end of file and kb stays 0; with this end still open it
        // would wait forever.
        close(pipe_fd[1]);
        long kb = 0;
        (void)!read(pipe_fd[0], &kb, sizeof kb);
        close(pipe_fd[0]);
        // Collects the finished child so that no zombie process is left behind.
        waitpid(child, nullptr, 0);
        peak_mb = static_cast<double>(kb) / 1024.0;
    }
    state.counters["peak_rss_mb"] = peak_mb;
}
// A single iteration is enough, since the result of interest is the peak counter and not the time.
BENCHMARK(BM_PeakRssJpeg2600x3000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The in-memory bases are put together once outside the loop. Each pass builds a finder from them
// and destroys it again, so both are in the measured time.
void BM_LoadLogoBases(benchmark::State& state) {
    const auto bases = Bases();
    for (auto _ : state) benchmark::DoNotOptimize(ap::CreateLogoFinder(*bases));
}
BENCHMARK(BM_LoadLogoBases)->Unit(benchmark::kMillisecond);

}  // namespace
