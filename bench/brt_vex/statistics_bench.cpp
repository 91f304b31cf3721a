// How long one count waits while the annual report is built from a full year of buckets: the
// report holds the statistics lock, and a scan thread's count queues behind it.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "Statistics.h"
#include "TimeText.h"
#include "testing/temp_dir.h"

namespace {

int64_t Local(int year, int month, int day, int hour = 0) {
    std::tm broken{};
    broken.tm_year = year - 1900;
    broken.tm_mon = month - 1;
    broken.tm_mday = day;
    broken.tm_hour = hour;
    broken.tm_isdst = -1;
    return std::mktime(&broken);
}

void WriteBucket(const std::filesystem::path& folder, std::string_view prefix, int64_t start, bool sent) {
    std::ofstream(folder / (std::string(prefix) + std::to_string(start) + ".dat"))
        << start << ";120;40;12;9;7;30;1;2" << (sent ? ";s" : "");
}

// The buckets a year leaves on 1 January: months, quarters and half-years (December's unsent),
// December's days and the hours of its last day, and the year's last running hour.
void WriteYear(const std::filesystem::path& stats) {
    std::filesystem::create_directories(stats);
    for (int month = 1; month <= 12; ++month) {
        WriteBucket(stats, "month_", Local(2024, month, 1), month < 12);
    }
    for (int quarter = 0; quarter < 4; ++quarter) {
        WriteBucket(stats, "quarter_", Local(2024, quarter * 3 + 1, 1), quarter < 3);
    }
    WriteBucket(stats, "halfyear_", Local(2024, 1, 1), true);
    WriteBucket(stats, "halfyear_", Local(2024, 7, 1), false);
    for (int day = 1; day <= 31; ++day) {
        WriteBucket(stats, "day_", Local(2024, 12, day), day < 31);
    }
    for (int hour = 0; hour < 23; ++hour) {
        WriteBucket(stats, "hour_", Local(2024, 12, 31, hour), false);
    }
    std::ofstream(stats / "current_hour.dat") << Local(2024, 12, 31, 23) << ";1;0;0;0;0;0;0;0";
}

void BM_CountDuringAnnualReport(benchmark::State& state) {
    setenv("TZ", "UTC", 1);
    tzset();
    const int64_t reportTime = Local(2025, 1, 1, 10);
    for (auto _ : state) {
        vextest::TempDir dir;
        WriteYear(dir / "stats");
        boost::asio::io_context context;
        std::atomic<int64_t> now{Local(2024, 12, 31, 23)};
        Statistics statistics(context.get_executor(), dir.path(), [&] { return now.load(); });
        RegisterStatisticsParams(statistics);
        statistics.setServerDirectory(dir / "brt");
        statistics.setReportTime("10:00");
        now = reportTime;
        std::atomic<bool> reporting{false};
        std::thread report([&] {
            reporting = true;
            statistics.processTime(reportTime);
        });
        while (!reporting) {
            std::this_thread::yield();
        }
        const auto start = std::chrono::steady_clock::now();
        statistics.count(1);
        const auto waited = std::chrono::steady_clock::now() - start;
        report.join();
        state.SetIterationTime(std::chrono::duration<double>(waited).count());
    }
}
BENCHMARK(BM_CountDuringAnnualReport)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
