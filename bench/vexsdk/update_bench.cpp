// One update of the default bases through the shipped library and its updater stand-in: from the
// dist folder's update source, and from the same source served by a loopback HTTPS server (the
// Python update server with a certificate of a CA made by openssl). Each iteration starts from
// empty bases, so every file is fetched, checked, staged and exchanged.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "testing/local_server.h"
#include "testing/realtime/realtime.h"
#include "vexsdk.h"

namespace {

namespace fs = std::filesystem;

// The link names the running executable, so the folder is the same whatever the working directory;
// main writes vexlog.conf there and removes it at the end.
fs::path ProgramDirectory() { return fs::read_symlink("/proc/self/exe").parent_path(); }
fs::path Dist() { return VEX_DIST_DIR; }

// Both are set in main before the benchmarks run, because a benchmark function is handed only its
// State.
fs::path temp_dir;
VexEngineHandle engine = 0;

// A failed call ends the process with status 1, so it cannot pass for a fast timing. std::exit
// destroys static objects such as server, but not main's locals.
void Fail(const char* what, int code) {
    std::fprintf(stderr, "%s gave %d\n", what, code);
    std::exit(1);
}

void ClearBases() {
    for (const char* name : {"core", "data", "updater/vexsdk6/backup/core", "updater/vexsdk6/backup/data"}) {
        fs::remove_all(temp_dir / "bases" / name);
    }
}

void UpdateFrom(benchmark::State& state, const std::string& source) {
    for (auto _ : state) {
        // Emptying the bases is kept off the clock, so that the time covers VEX_Update alone.
        state.PauseTiming();
        ClearBases();
        state.ResumeTiming();
        const int32_t result = VEX_Update(engine, source.c_str(), 0);
        if (result != VEX_S_OK) Fail("VEX_Update", result);
    }
}

void FromFolder(benchmark::State& state) { UpdateFrom(state, (Dist() / "update").string()); }

// FromHttps dereferences this, so main fills it before running the benchmarks.
std::unique_ptr<vextest::LocalServer> server;
void FromHttps(benchmark::State& state) {
    UpdateFrom(state, "https://127.0.0.1:" + std::to_string(server->port()) + "/update");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    temp_dir = fs::temp_directory_path() / ("vexsdk_update_bench_" + std::to_string(::getpid()));
    fs::create_directories(temp_dir / "trace");
    const vextest::TestCertificates certificates = vextest::MakeTestCertificates(temp_dir / "certificates");
    fs::create_directories(temp_dir / "bases/updater");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the engine is created.
    std::ofstream(temp_dir / "bases/updater/updater.conf") << "ca_file=" << certificates.ca.string() << "\n";
    std::ofstream(ProgramDirectory() / "vexlog.conf")
        << "<?xml version=\"1.0\"?>\n<Logging>\n  <Dir>" << (temp_dir / "trace").string()
        << "</Dir>\n  <Level>err</Level>\n  <SizeLimit>0</SizeLimit>\n  <CleanOld>no</CleanOld>\n"
        << "  <WriteToSyslog>no</WriteToSyslog>\n</Logging>\n";
    const int32_t created = VEX_CreateEngine(&engine, 1, (temp_dir / "work").c_str(), (temp_dir / "bases").c_str());
    if (created != VEX_S_OK) Fail("VEX_CreateEngine", created);
    server = std::make_unique<vextest::LocalServer>(std::vector<std::string>{
        "/usr/bin/python3", VEX_UPDATE_SERVER, "--port", "{port}", "--root", Dist().string(), "--log",
        (temp_dir / "server.log").string(), "--cert", certificates.server_cert.string(), "--key",
        certificates.server_key.string()});
    benchmark::RegisterBenchmark("BM_UpdateDefaultBases/folder", FromFolder)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_UpdateDefaultBases/https", FromHttps)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    // The server goes before the temporary folder, which holds its log, certificate and key. The
    // engine likewise is destroyed before its work and bases folders are deleted, and its result
    // is kept so that the cleanup still runs.
    server.reset();
    const int status = VEX_DestroyEngine(engine) == VEX_S_OK ? 0 : 1;
    fs::remove(ProgramDirectory() / "vexlog.conf");
    fs::remove_all(temp_dir);
    benchmark::Shutdown();
    return status;
}
