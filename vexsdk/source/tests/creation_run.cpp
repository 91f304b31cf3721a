// Runs the trace steps of engine creation from wherever it was copied to, against the real
// program link, and checks what they did: exit 0 when everything holds.
//   creation_run <recording services module> <root the program lies under, as <root>/opt/x/bin>
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "creation_sequence.h"
#include "oxa/serialization/xml_storage.h"
#include "testing/oxa/counting_allocator.h"
#include "testing/oxa/test_locator.h"
#include "testing/trace/control_tracer.h"
#include "testing/trace/services_log.h"

namespace {

namespace fs = std::filesystem;

int failures = 0;

// Counts a failure instead of stopping, so one run reports every expectation that does not hold.
void Expect(bool holds, const std::string& what) {
    if (holds) return;
    std::fprintf(stderr, "creation_run: %s\n", what.c_str());
    ++failures;
}

// Polls every 2 ms for about a second. The condition is tested before the clock, so it is tried at
// least once.
bool Within(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace

// Returns 2 when the run could not be set up and 1 when an expectation failed.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: creation_run <module> <root>\n");
        return 2;
    }
    void* module = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!module) return 2;
    // Looked up through the handle because RTLD_LOCAL keeps the module's symbols out of the global
    // scope.
    auto log_function = reinterpret_cast<vextest::trace::ServicesLog* (*)()>(::dlsym(module, "vextest_trace_services_log"));
    if (!log_function) return 2;
    const fs::path root = argv[2];
    const fs::path logs = root / "opt/x/logs";

    {
        // The allocator and tracer are declared before the locator and `created`, and so outlive
        // both. The enclosing block ends before `dlclose`, so the objects made by the creation
        // steps are gone when the module is unloaded.
        vextest::oxa::CountingAllocator allocator;
        vextest::trace::ControlTracer tracer;
        vextest::oxa::TestServiceLocator locator;
        locator.Provide(oxa::IAllocator::iid, &allocator);
        locator.Provide(oxa::ITracer::iid, static_cast<oxa::ITracer*>(&tracer));
        oxa::RefPtr<oxa::IXmlStorageFactory> parser;
        if (oxa::CreateXmlStorageFactory(&locator, oxa::IXmlStorageFactory::iid, parser.OutVoid()) != 0) return 2;
        locator.Provide(oxa::IXmlStorageFactory::iid, parser.get());

        trace_test::CreatedTrace created;
        trace_test::RunCreationSteps(&locator, module, &tracer, nullptr, 20, created);

        int dump_lines = 0;
        bool dir_line = false;
        bool announced = false;
        // Finding the prefix at position 0 makes this a starts-with test. The "Dir" line is itself
        // one of the seven dump lines.
        for (const auto& line : tracer.lines()) {
            if (line.level == 750 && line.text.rfind("LOGGING: ", 0) == 0) ++dump_lines;
            dir_line = dir_line || (line.level == 750 && line.text == "LOGGING: Dir: " + logs.string());
            announced = announced || (line.level == 100 && line.text == "Trace level is now 'DBG'");
        }
        Expect(dump_lines == 7, "seven dump lines at 750");
        Expect(dir_line, "the dump names " + logs.string());
        Expect(announced, "the level DBG is announced");
        bool opened = false;
        // The expected file name contains this process's id, so a log left by another run does not
        // match by name.
        const std::string open = "open " + (logs / ("vex_" + std::to_string(::getpid()) + ".log")).string();
        for (const auto& event : log_function()->Take()) opened = opened || event == open;
        Expect(opened, "the file channel opens " + open.substr(5));

        const fs::path conf = root / "opt/x/bin/vexlog.conf";
        std::stringstream text;
        text << std::ifstream(conf).rdbuf();
        std::string xml = text.str();
        // Only the first "dbg" is changed. If there is none, the file is rewritten as it was and
        // the wait for level 300 below reports it.
        const size_t level = xml.find("dbg");
        if (level != std::string::npos) xml.replace(level, 3, "err");
        // The new text goes to a second file that is then renamed over the configuration, so a
        // reader sees either the old content or the new, never half of it. The temporary stream is
        // closed at the end of this statement, which puts the text in the file before the rename.
        std::ofstream(conf.string() + ".new") << xml;
        fs::rename(conf.string() + ".new", conf);
        Expect(Within([&] { return tracer.level() == 300; }), "the rewritten level 300 is applied");
        // Stopped explicitly while the tracer and locator it was set up with still exist.
        created.reconfigurator->Stop();
    }
    ::dlclose(module);
    return failures == 0 ? 0 : 1;
}
