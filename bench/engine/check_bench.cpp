// Whole-message checks through engine sessions: messages per second and CPU time per message on
// 1, 4 and 16 threads (each with its own session on one database), and the fixed cost of one
// check whose rule function returns at once. VEX_BENCH_MESSAGES names a folder of messages to
// check instead of the built-in mix; VEX_BENCH_BASE a compiled base instead of the empty rules.
// The real-time refresh is timed on a session whose base carries the real-time stamp and whose
// service folder holds a positive and a negative real-time base. Hostile messages (deep nesting,
// many header fields, parts past the parser's cap) are checked with the default bases.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "DIdavo/DynamicContext.h"
#include "EngineInterface.h"
#include "EngineRecords.h"
#include "BaseLayout.h"
#include "fstorage.h"
#include "plugin/PluginLoader.h"

// Builds small rule bases in temporary files, opens them through the engine interface and times
// Check calls on sessions of the opened database. An Engine object does the set-up in a fixed
// order: context, folders, plugin locations, library start, interface look-up, database open. Each
// benchmark keeps its Engine in a static, so that cost falls outside the timed loops and is paid
// once. Sessions are created per run and thread and destroyed after the loop. Environment
// variables can replace the built-in messages and the built-in base.
extern "C" int InitLibrary(dynamic_context_t* context, const VEXAllocator* allocator,
                           PluginLocation* locations, uint32_t count);

namespace {

constexpr uint32_t kLantrelStampSection = 0x5f0000;
// Four raw byte values, not text: the braces make a string of length 4.
const std::string kVersion = {6, 1, 1, 27};

using Section = std::pair<uint32_t, const std::string*>;

// Sections carry pointers to their bytes, so the strings must outlive this call. An existing file
// at the path is emptied first.
void WriteStorage(const char* path, const std::vector<Section>& sections) {
    fstorage* storage = fstorage_create(vex_default_allocator());
    fstorage_connect(storage, path, O_RDWR | O_CREAT | O_TRUNC, 0644, FSTORAGE_MODE_WRITE, nullptr);
    for (const auto& [id, bytes] : sections) {
        fstorage_section_set_data(fstorage_get_section(storage, id), bytes->data(), bytes->size());
    }
    fstorage_close(storage);
    fstorage_destroy(storage);
}

// Returns the path of a new file that the caller must remove. The options go in the first rule
// chunk and the caller's rules in the one after it.
std::string WriteBase(const std::string& rules, bool lantrel) {
    char path[] = "/tmp/vex-check-bench-XXXXXX";
    // mkstemp creates the file and puts the final name into path. The descriptor is closed at once
    // because the storage opens the file again by name.
    close(mkstemp(path));
    const std::string info = "a b c d e f 01.02.24 03:04:05 x 1700000000";
    // The length is given because the bytes contain zeros; without it the string would stop after
    // the first byte.
    const std::string index = std::string("\1\0\0\0\2\0\0\0", 8);
    const std::string options =
        "OptionsDefault = {{key = 'k', id = 1, default = 0}}\nfunction PreprocessDNS(ctx) end";
    static const std::string stamp(8, '\1');
    std::vector<Section> sections = {
        {kSectionVersionInfo, &kVersion}, {kSectionBaseInfo, &info}, {kSectionRuleIndex, &index}, {kSectionRuleChunk, &options}, {kSectionRuleChunk + 1, &rules}};
    if (lantrel)
        sections.push_back({kLantrelStampSection, &stamp});
    WriteStorage(path, sections);
    return path;
}

// A real-time base file: its timestamp, then a storage image holding the engine's version.
void WriteLantrelBase(const std::string& path) {
    // The storage code writes to a path of its own, so the image is made in a side file and then
    // copied in behind the timestamp. In the finished file the image starts at byte 8.
    const std::string image = path + ".image";
    WriteStorage(image.c_str(), {{kSectionVersionInfo, &kVersion}});
    std::ifstream in(image, std::ios::binary);
    std::ofstream out(path, std::ios::binary);
    const uint64_t timestamp = 1700000000;
    out.write(reinterpret_cast<const char*>(&timestamp), sizeof timestamp) << in.rdbuf();
    unlink(image.c_str());
}

// Gives the messages of the named folder, or else 200 built ones: even numbers are plain text with
// links, odd ones have a text and an HTML part.
std::vector<std::string> Messages() {
    std::vector<std::string> messages;
    // The throughput run takes a number of messages to write in the same variable: only a folder
    // is read here.
    const char* folder = getenv("VEX_BENCH_MESSAGES");
    if (folder != nullptr && std::filesystem::is_directory(folder)) {
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            std::ifstream in(entry.path(), std::ios::binary);
            // Stream-buffer iterators copy the bytes as they are, where formatted reading would
            // skip white space and line ends.
            messages.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return messages;
    }
    for (int i = 0; i < 200; ++i) {
        std::string m = "From: sender" + std::to_string(i) +
                        "@example.test\r\nTo: r@example.test\r\nSubject: offer " + std::to_string(i) +
                        "\r\nMIME-Version: 1.0\r\n";
        if (i % 2 == 0) {
            m += "Content-Type: text/plain\r\n\r\n";
            // The length varies with the number: message 0 has 20 lines, message 38 has 58, and
            // message 40 starts again at 20.
            for (int k = 0; k < 20 + i % 40; ++k)
                m += "Buy cheap watches at http://shop" + std::to_string(k) + ".example.com now\r\n";
        } else {
            m += "Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: "
                 "text/plain\r\n\r\nhello\r\n"
                 "--b\r\nContent-Type: text/html\r\n\r\n<html><body><p>Hello <a "
                 "href=\"http://x.example.org/a\">"
                 "click</a></p></body></html>\r\n--b--\r\n";
        }
        messages.push_back(m);
    }
    return messages;
}

// Has no destructor: the benchmarks hold it in statics, and the context and database stay open
// until the process ends. Any failure to get the interface or open the base aborts, as nothing
// could be measured without them.
struct Engine {
    EngineInterface* engine = nullptr;
    void* database = nullptr;

    // base_file: a compiled base to open instead of one made of the rules.
    explicit Engine(const std::string& rules, bool lantrel = false, const char* base_file = nullptr) {
        const VEXAllocator* allocator = vex_default_allocator();
        dynamic_context_t* context = CreateDynamicContext(allocator);
        context->log_level = 0;
        // The database keeps its sender-IP statistics in this folder, not the caller's.
        static char folder[] = "/tmp/vex-check-bench-XXXXXX";
        // sizeof counts the closing zero, so minus 2 is the last letter of the template. mkdtemp
        // writes the real name into the static array, and engines made later in the process use
        // the same folder.
        if (folder[sizeof folder - 2] == 'X' && mkdtemp(folder) == nullptr)
            abort();
        context->base_path = VEXStrdup(allocator, folder);
        if (lantrel) {
            const std::string service = std::string(folder) + "/service";
            mkdir(service.c_str(), 0755);
            // Both files and the folder setting are in place before the library is started and the
            // database opened.
            WriteLantrelBase(service + "/positive.base");
            WriteLantrelBase(service + "/negative.base");
            context->service_directory = VEXStrdup(allocator, service.c_str());
        }
        const uint32_t count = 17;
        context->plugin_locations =
            static_cast<PluginLocation*>(VEXCalloc(allocator, count * sizeof(PluginLocation)));
        context->plugin_location_count = count;
        const std::string codepage = std::string(VEX_DIST_DIR) + "/transcode-6-1-1-27";
        // Slot 8 is the one location filled in; the other 16 stay as they were allocated.
        context->plugin_locations[8] = PluginLocation{8, VEXStrdup(allocator, codepage.c_str()), 6, 1, 1};
        InitLibrary(context, allocator, context->plugin_locations, count);
        // The interface is looked up in the context, so this has to come after InitLibrary.
        engine = static_cast<EngineInterface*>(context_find_interface(context, kEngineInterfaceId));
        // As VEX_BENCH_MESSAGES, VEX_BENCH_BASE may be the throughput run's size factor.
        const char* named = getenv("VEX_BENCH_BASE");
        if (named != nullptr && !std::filesystem::is_regular_file(named))
            named = nullptr;
        const char* given = base_file != nullptr ? base_file : named;
        const std::string base = given != nullptr ? given : WriteBase(rules, lantrel);
        if (engine == nullptr || engine->DataBaseOpen(allocator, base.c_str(), &database) != 0)
            abort();
        // Removes just the file made here. A base given by argument or environment belongs to
        // someone else and stays.
        if (given == nullptr)
            unlink(base.c_str());
    }
};

// Counts the processor time of the calling thread alone, so waiting and the work of other threads
// are left out. For example, 2 s and 500,000 ns give 2,000,500 microseconds.
double ThreadCpuMicros() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// Initialization of a local static is thread-safe: when 16 threads arrive together, one builds the
// engine and the others wait for it.
Engine& SharedEngine() {
    static Engine engine("function Interpret(ctx) ctx:SetRegister(16, 6) end");
    return engine;
}

void BM_CheckMessages(benchmark::State& state) {
    // Read by all threads and const, so it needs no lock.
    static const std::vector<std::string> messages = Messages();
    Engine& e = SharedEngine();
    void* session = nullptr;
    // The database is shared but each thread makes its own session, and has to destroy it after
    // the loop.
    if (e.engine->SessionCreate(&e.database, nullptr, &session) != 0) {
        state.SkipWithError("no session");
        return;
    }
    EngineCheckOptions options = MimeCheckOptions();
    int64_t checked = 0;
    const double cpu_start = ThreadCpuMicros();
    for (auto _ : state) {
        for (const std::string& m : messages) {
            const int rc =
                e.engine->Check(nullptr, m.data(), static_cast<uint32_t>(m.size()), 1,
                                static_cast<void**>(session), &options, nullptr, nullptr, nullptr, nullptr);
            benchmark::DoNotOptimize(rc);
            ++checked;
        }
    }
    // Items are single checks, not iterations: one iteration goes through the whole list, 200
    // messages with the built-in mix.
    state.SetItemsProcessed(checked);
    // Each thread reports its own average and the library adds these up, so kAvgThreads divides by
    // the thread count again: four threads at 50 give 200, shown as 50. The test for zero avoids
    // dividing by it when nothing was checked.
    state.counters["cpu_us_per_message"] =
        benchmark::Counter(checked > 0 ? (ThreadCpuMicros() - cpu_start) / static_cast<double>(checked) : 0,
                           benchmark::Counter::kAvgThreads);
    e.engine->SessionDestroy(static_cast<void**>(session));
}
BENCHMARK(BM_CheckMessages)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Context construction, binding open and the Lua call of a check whose rules do nothing.
void BM_CheckOverhead(benchmark::State& state) {
    // Needs an engine of its own, since SharedEngine's rule sets a register.
    static Engine e("function Interpret(ctx) end");
    void* session = nullptr;
    if (e.engine->SessionCreate(&e.database, nullptr, &session) != 0) {
        state.SkipWithError("no session");
        return;
    }
    // All fields are zero here, unlike the MIME options used for the message mix, to keep optional
    // work out of the fixed cost.
    EngineCheckOptions options{};
    const std::string message = "Subject: x\r\n\r\nx\r\n";
    for (auto _ : state) {
        const int rc =
            e.engine->Check(nullptr, message.data(), static_cast<uint32_t>(message.size()), 1,
                            static_cast<void**>(session), &options, nullptr, nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(rc);
    }
    e.engine->SessionDestroy(static_cast<void**>(session));
}
BENCHMARK(BM_CheckOverhead)->Unit(benchmark::kMicrosecond);

// A check with use_lantrel off (0) and on (1) whose rules, as real ones do, ask for the real-time
// bases only when it is on: the difference is the refresh such a check pays.
void BM_CheckLantrelRefresh(benchmark::State& state) {
    // The last argument makes the base carry the stamp and fills the service folder. Both cases
    // use this one engine, so they differ in the option alone.
    static Engine e("function Interpret(ctx)\n"
                    "  if ctx:GetAttribute('use_lantrel') == '1' then ctx:InitTorvikRules() end\n"
                    "end",
                    true);
    void* session = nullptr;
    if (e.engine->SessionCreate(&e.database, nullptr, &session) != 0) {
        state.SkipWithError("no session");
        return;
    }
    EngineCheckOptions options{};
    options.use_lantrel = static_cast<uint32_t>(state.range(0));
    const std::string message = "Subject: x\r\n\r\nx\r\n";
    for (auto _ : state) {
        const int rc =
            e.engine->Check(nullptr, message.data(), static_cast<uint32_t>(message.size()), 1,
                            static_cast<void**>(session), &options, nullptr, nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(rc);
    }
    e.engine->SessionDestroy(static_cast<void**>(session));
}
BENCHMARK(BM_CheckLantrelRefresh)->ArgName("use_lantrel")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The shapes of session_tests/data/make_hostile.py, which the engine's tests check for content.
std::string HostileMessage(const std::string& kind, int count) {
    const std::string marker = "the innermost text\n";
    std::string m;
    if (kind == "rfc822") {
        // The empty line ends the header, so each following Content-Type line opens a message
        // inside the one before.
        for (int i = 0; i < count; ++i) m += "Content-Type: message/rfc822\n\n";
        m += "Content-Type: text/plain\n\n" + marker;
    } else if (kind == "multipart") {
        for (int i = 0; i < count; ++i) {
            // Every level has its own boundary, as a shared one would let an inner delimiter end
            // an outer part.
            const std::string b = "b" + std::to_string(i);
            m += "Content-Type: multipart/mixed; boundary=" + b + "\n\n--" + b + "\n";
        }
        m += "Content-Type: text/plain\n\n" + marker;
        // Closes from the inside out: a depth of 3 writes the ends of b2, b1 and b0.
        for (int i = count - 1; i >= 0; --i) m += "\n--b" + std::to_string(i) + "--\n";
    } else if (kind == "headers") {
        for (int i = 0; i < count; ++i)
            m += "X-Field-" + std::to_string(i) + ": value " + std::to_string(i) + "\n";
        m += "\n" + marker;
    } else {
        m = "Content-Type: multipart/mixed; boundary=b\n\n";
        // These parts lie side by side, and the marker part comes on top: a count of 100,000 gives
        // 100,001 parts.
        for (int i = 0; i < count; ++i) m += "--b\nContent-Type: text/plain\n\npart\n";
        m += "--b\nContent-Type: text/plain\n\n" + marker + "--b--\n";
    }
    return m;
}

void BM_CheckHostile(benchmark::State& state, const char* kind, int count) {
    // The rules are empty because the given base takes their place. One engine serves all the
    // shapes registered below.
    static Engine e("", false, VEX_DEFAULT_BASE);
    void* session = nullptr;
    if (e.engine->SessionCreate(&e.database, nullptr, &session) != 0) {
        state.SkipWithError("no session");
        return;
    }
    // Built before the loop, so its cost is not timed.
    const std::string message = HostileMessage(kind, count);
    EngineCheckOptions options = MimeCheckOptions();
    for (auto _ : state) {
        const int rc =
            e.engine->Check(nullptr, message.data(), static_cast<uint32_t>(message.size()), 1,
                            static_cast<void**>(session), &options, nullptr, nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(rc);
    }
    // A rate in bytes lets shapes of very different size be compared.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(message.size()));
    e.engine->SessionDestroy(static_cast<void**>(session));
}
// 9,999 wrappers and the text message inside them make the 10,000 levels in the name.
BENCHMARK_CAPTURE(BM_CheckHostile, rfc822_nested_10000, "rfc822", 9999)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CheckHostile, multipart_nested_2000, "multipart", 2000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CheckHostile, header_fields_20000, "headers", 20000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CheckHostile, header_fields_200000, "headers", 200000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CheckHostile, parts_100000, "parts", 100000)->Unit(benchmark::kMillisecond);

}  // namespace
