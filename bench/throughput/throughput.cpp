// vex-throughput: opens one base, then checks every message of a folder on N threads, each with
// its own session, and prints one line per figure: messages/s, MB/s, CPU time per message, the
// 50th, 99th and 99.9th percentile of one check's time, the peak resident memory and the verdicts.
// An envelopes.tsv in the folder ("file<TAB>client<TAB>helo<TAB>mail from<TAB>recipient") gives
// each message its envelope; a message it does not name is checked without one.

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DIdavo/DynamicContext.h"
#include "EngineInterface.h"
#include "EngineRecords.h"
#include "VEXEnvelope.h"
#include "plugin/PluginLoader.h"

// C linkage carries no parameter types, so the linker won't catch a mismatch between this
// declaration and the definition.
extern "C" int InitLibrary(dynamic_context_t* context, const VEXAllocator* allocator,
                           PluginLocation* locations, uint32_t count);

namespace {

constexpr uint32_t kCodepageLibrary = 8;
// The location table is indexed by library id, so it needs one slot more than the highest id;
// kCodepageLibrary must stay below this count.
constexpr uint32_t kLocationCount = kEngineLibraryId + 1;
// A message the engine will take; larger files are left out of the run.
constexpr uintmax_t kLargestMessage = UINT32_MAX;

// One file of the folder, held in memory so that no check waits for the disk to read it. An empty
// envelope text means that the value is absent.
struct Message {
    std::string name;
    std::string bytes;
    // The envelope's texts; the envelope itself is made per check from them.
    std::string client, helo, mail_from, rcpt;
};

struct Options {
    std::string base;
    std::string messages;
    std::string libs;
    unsigned threads = 1;
    bool dns = false;
    std::string label;
};

void Usage() {
    fprintf(stderr,
            "usage: vex-throughput --base <base file> --messages <folder> --libs <folder> [--threads N]\n"
            "                      [--dns on|off] [--label <text>]\n");
}

// Options come in pairs of name and value, so a name without a value fails, as does an unknown
// name. When an option is repeated, the last value wins. The base, the messages and the libs have
// no default and must not be empty.
bool ParseArguments(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return false;
        const std::string value = argv[++i];
        if (arg == "--base") {
            options->base = value;
        } else if (arg == "--messages") {
            options->messages = value;
        } else if (arg == "--libs") {
            options->libs = value;
        } else if (arg == "--label") {
            options->label = value;
        } else if (arg == "--threads") {
            char* end = nullptr;
            const unsigned long n = strtoul(value.c_str(), &end, 10);
            // The end test refuses "8x", the zero test refuses an empty value, and the upper limit
            // also catches "-1", which strtoul wraps to a huge number.
            if (*end != '\0' || n == 0 || n > 1024)
                return false;
            options->threads = static_cast<unsigned>(n);
        } else if (arg == "--dns" && (value == "on" || value == "off")) {
            options->dns = value == "on";
        } else {
            // A value other than on or off for --dns ends here too, because its branch tests the
            // value along with the name.
            return false;
        }
    }
    return !options->base.empty() && !options->messages.empty() && !options->libs.empty();
}

// Maps a file name to its five fields. Field 0 is the name again, so the envelope's texts are at 1
// to 4. A file that can't be opened gives an empty map, and when a name occurs twice the later
// line wins.
std::map<std::string, std::vector<std::string>> ReadEnvelopes(const std::filesystem::path& folder) {
    std::map<std::string, std::vector<std::string>> envelopes;
    std::ifstream in(folder / "envelopes.tsv");
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        std::string field;
        while (std::getline(split, field, '\t')) fields.push_back(field);
        // Lines with another number of fields are skipped. An empty field between two tabs still
        // counts, so a missing helo keeps the others in place.
        if (fields.size() == 5)
            envelopes[fields[0]] = fields;
    }
    return envelopes;
}

std::vector<Message> ReadMessages(const std::string& folder) {
    const auto envelopes = ReadEnvelopes(folder);
    std::vector<Message> messages;
    std::error_code error;
    // Subfolders are not entered. A folder that can't be opened gives no entries, which main
    // reports as having no messages.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        // The regular-file test comes first, so the size is not asked of a folder.
        if (!entry.is_regular_file() || name == "envelopes.tsv" || entry.file_size() > kLargestMessage)
            continue;
        Message m;
        m.name = name;
        std::ifstream in(entry.path(), std::ios::binary);
        m.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        const auto found = envelopes.find(name);
        if (found != envelopes.end()) {
            m.client = found->second[1];
            m.helo = found->second[2];
            m.mail_from = found->second[3];
            m.rcpt = found->second[4];
        }
        messages.push_back(std::move(m));
    }
    // One order whatever the folder's: the threads take the messages in it.
    std::sort(messages.begin(), messages.end(),
              [](const Message& a, const Message& b) { return a.name < b.name; });
    return messages;
}

// The run's own folder, removed when the run ends.
char g_folder[] = "/tmp/vex-throughput-XXXXXX";

// Sets up a context, starts the library on it and looks up the engine's interface; null means that
// a step failed. The paths and the location table must be in the context before InitLibrary is
// given it. mkdtemp rewrites g_folder in place, and main later removes the folder by that name.
EngineInterface* BindEngine(const std::string& libs) {
    const VEXAllocator* allocator = vex_default_allocator();
    dynamic_context_t* context = CreateDynamicContext(allocator);
    if (context == nullptr)
        return nullptr;
    context->log_level = 0;
    // The database keeps its sender-IP statistics in a folder of the run's own.
    if (mkdtemp(g_folder) == nullptr)
        return nullptr;
    context->base_path = VEXStrdup(allocator, g_folder);
    context->service_directory = VEXStrdup(allocator, g_folder);
    context->plugin_locations =
        static_cast<PluginLocation*>(VEXCalloc(allocator, kLocationCount * sizeof(PluginLocation)));
    if (context->plugin_locations == nullptr)
        return nullptr;
    context->plugin_location_count = kLocationCount;
    const std::string codepage = libs + "/transcode-6-1-1-27";
    // The numbers 6, 1, 1 repeat those in the file name above, so the two have to be changed
    // together.
    context->plugin_locations[kCodepageLibrary] =
        PluginLocation{kCodepageLibrary, VEXStrdup(allocator, codepage.c_str()), 6, 1, 1};
    InitLibrary(context, allocator, context->plugin_locations, kLocationCount);
    return static_cast<EngineInterface*>(context_find_interface(context, kEngineInterfaceId));
}

// Reads the calling thread's own CPU clock, so both readings of a difference must be taken on the
// measured thread. 2 s and 500000 ns give 2000500.
double ThreadCpuMicros() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// How long this thread has waited for a core, from the scheduler's own account.
double RunQueueWaitMicros() {
    // The first two figures are the time on a core and the time waiting for one, both in
    // nanoseconds; the first is read only to reach the second. Where the file can't be read the
    // result stays 0.
    std::ifstream in("/proc/thread-self/schedstat");
    double on_cpu = 0, waiting = 0;
    in >> on_cpu >> waiting;
    return waiting / 1e3;
}

// Written by one thread only and read after the join, so it needs no lock. check_micros and
// checked grow together: entry k of both belongs to the same check.
struct ThreadResult {
    std::vector<double> check_micros;
    std::vector<size_t> checked;  // the index of each message, beside its time
    double cpu_micros = 0;
    double wait_micros = 0;
    std::map<int, int> verdicts;
    int errors = 0;
};

// Body of one worker thread. The engine, the database and the messages are shared with the other
// workers, while the session and the result are its own.
void CheckMessages(EngineInterface* engine, void** database, const std::vector<Message>& messages,
                   const Options& options, std::atomic<size_t>* next, std::atomic<unsigned>* ready,
                   ThreadResult* result) {
    void* session = nullptr;
    const int created = engine->SessionCreate(database, nullptr, &session);
    // Counted even if the session could not be made; otherwise the other threads would spin
    // forever in the loop below.
    ready->fetch_add(1);
    // Every session is made before any thread checks, so the run times checks alone.
    while (ready->load() < options.threads) std::this_thread::yield();
    if (created != 0) {
        result->errors = -created;
        // This thread takes no message. The shared counter leaves them to the threads that have a
        // session.
        return;
    }
    EngineCheckOptions check = MimeCheckOptions();
    // One switch drives all four kinds of lookup, and the default lists below follow it.
    check.use_DNS = check.use_SPF = check.use_DNSBL = check.use_SURBL = options.dns ? 1 : 0;
    check.use_DNSBL_default_list = check.use_SURBL_default_list = check.use_DNS;
    const double cpu_start = ThreadCpuMicros();
    const double wait_start = RunQueueWaitMicros();
    // fetch_add gives an index to exactly one thread, so a slow message holds up only the thread
    // that took it. Each thread stops at its first index past the end: with 3 messages and 2
    // threads, 0 to 2 are checked, and 3 and 4 end the loops.
    for (size_t i = next->fetch_add(1); i < messages.size(); i = next->fetch_add(1)) {
        const Message& m = messages[i];
        VEXEnvelope envelope{};
        in_addr v4{};
        // Only dotted IPv4 text is taken; with any other client text the address stays zero.
        if (!m.client.empty() && inet_pton(AF_INET, m.client.c_str(), &v4) == 1) {
            memcpy(&envelope.client_address, &v4, 4);
            reinterpret_cast<uint8_t*>(&envelope.client_address)[4] = 32;
        }
        // The envelope points at this variable as a list of one recipient, so it has to live until
        // the check is over.
        const char* rcpt = m.rcpt.c_str();
        // An empty text is passed as null, so that the engine can tell an absent value from a
        // present one.
        envelope.helo_name = m.helo.empty() ? nullptr : m.helo.c_str();
        envelope.mail_from = m.mail_from.empty() ? nullptr : m.mail_from.c_str();
        if (!m.rcpt.empty()) {
            envelope.recipients = reinterpret_cast<decltype(envelope.recipients)>(&rcpt);
            envelope.recipients_count = 1;
        }
        const auto started = std::chrono::steady_clock::now();
        // The length fits 32 bits because ReadMessages leaves out larger files.
        int rc = engine->Check(&envelope, m.bytes.empty() ? "" : m.bytes.data(),
                               static_cast<uint32_t>(m.bytes.size()), 1, static_cast<void**>(session), &check,
                               nullptr, nullptr, nullptr, nullptr);
        EngineCheckResult* verdict = nullptr;
        // Fetching the result is part of the measured time. A check that fails is timed as well,
        // so it also counts in the percentiles.
        if (rc == 0)
            rc = engine->GetResult(static_cast<void**>(session), &verdict);
        result->check_micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
        result->checked.push_back(i);
        if (rc != 0 || verdict == nullptr)
            ++result->errors;
        else
            ++result->verdicts[verdict->code];
    }
    result->cpu_micros = ThreadCpuMicros() - cpu_start;
    result->wait_micros = RunQueueWaitMicros() - wait_start;
    engine->SessionDestroy(static_cast<void**>(session));
}

// Expects ascending order. The index is the share of the count rounded down: of 10 values, p50
// takes index 5 and p99 takes index 9. The limit to the last index covers p = 100, and an empty
// list gives 0.
double Percentile(std::vector<double>& sorted, double p) {
    if (sorted.empty())
        return 0;
    const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size())));
    return sorted[at];
}

}  // namespace

// Returns 2 for bad arguments, 1 when there is nothing to check, the base can't be opened or a
// check failed, and 0 otherwise.
int main(int argc, char** argv) {
    Options options;
    if (!ParseArguments(argc, argv, &options)) {
        Usage();
        return 2;
    }
    const std::vector<Message> messages = ReadMessages(options.messages);
    if (messages.empty()) {
        fprintf(stderr, "vex-throughput: no messages in %s\n", options.messages.c_str());
        return 1;
    }
    EngineInterface* engine = BindEngine(options.libs);
    void* database = nullptr;
    if (engine == nullptr || engine->DataBaseOpen(vex_default_allocator(), options.base.c_str(), &database) != 0) {
        fprintf(stderr, "vex-throughput: can't open base %s\n", options.base.c_str());
        return 1;
    }

    std::atomic<size_t> next{0};
    std::atomic<unsigned> ready{0};
    // Sized before the threads start and never resized, so the pointer each thread gets to its
    // element stays valid.
    std::vector<ThreadResult> results(options.threads);
    std::vector<std::thread> threads;
    const auto started = std::chrono::steady_clock::now();
    for (unsigned t = 0; t < options.threads; ++t)
        threads.emplace_back(CheckMessages, engine, &database, std::cref(messages), std::cref(options), &next,
                             &ready, &results[t]);
    for (std::thread& t : threads) t.join();
    // The sessions are made before the first check; their making is left out of the wall time
    // only as far as the threads start together, which costs a few milliseconds at most.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The join above comes first because the workers use the database until they end. The folder
    // is removed after the database is freed, since the database keeps files there.
    engine->DataBaseFree(&database);
    std::error_code ignored;
    std::filesystem::remove_all(g_folder, ignored);

    // By size: a cost per KB that rises from one class to the next grows faster than the message.
    struct SizeClass {
        const char* name;
        size_t below;
        double micros = 0, kilobytes = 0;
        int count = 0;
    };
    // The limits are exclusive and ascending, and the first match is taken: 9999 bytes is below 10
    // KB, 10000 falls in the next class. The last limit is beyond the largest message read, so the
    // search finds a class.
    SizeClass classes[] = {{"below 10 KB", 10000}, {"10 to 100 KB", 100000}, {"100 KB to 1 MB", 1000000},
                           {"1 MB and more", SIZE_MAX}};
    std::vector<double> times;
    double cpu = 0;
    double waited = 0;
    int errors = 0;
    std::map<int, int> verdicts;
    // Merges the threads' results. A thread without a session adds nothing but its error count.
    for (ThreadResult& r : results) {
        times.insert(times.end(), r.check_micros.begin(), r.check_micros.end());
        for (size_t k = 0; k < r.checked.size(); ++k) {
            const size_t size = messages[r.checked[k]].bytes.size();
            SizeClass& c = *std::find_if(std::begin(classes), std::end(classes),
                                         [&](const SizeClass& sc) { return size < sc.below; });
            c.micros += r.check_micros[k];
            c.kilobytes += static_cast<double>(size) / 1e3;
            ++c.count;
        }
        cpu += r.cpu_micros;
        waited += r.wait_micros;
        errors += r.errors;
        for (const auto& [code, count] : r.verdicts) verdicts[code] += count;
    }
    // Percentile relies on this order, so the sort has to follow the merge.
    std::sort(times.begin(), times.end());
    double bytes = 0;
    for (const Message& m : messages) bytes += static_cast<double>(m.bytes.size());
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);

    // Prefix of every printed line: label "new" with 8 threads gives "new 8 threads", and without
    // a label just "8 threads".
    const std::string at = options.label + (options.label.empty() ? "" : " ") + std::to_string(options.threads) +
                           (options.threads == 1 ? " thread" : " threads");
    const double n = static_cast<double>(times.size());
    printf("%s: messages checked: %zu (%.1f MB), errors %d\n", at.c_str(), times.size(), bytes / 1e6, errors);
    printf("%s: messages/s: %.1f\n", at.c_str(), n / seconds);
    printf("%s: MB/s: %.2f\n", at.c_str(), bytes / 1e6 / seconds);
    printf("%s: CPU us per message: %.0f\n", at.c_str(), n > 0 ? cpu / n : 0);
    // A thread that is neither on a core nor waiting for one waits for a lock, a reply or I/O.
    printf("%s: cores busy: %.2f\n", at.c_str(), cpu / 1e6 / seconds);
    printf("%s: run-queue wait us per message: %.0f\n", at.c_str(), n > 0 ? waited / n : 0);
    // What remains of all threads' wall time: 4 threads over 10 s make 40 s, and less 30 s of CPU
    // and 2 s of queueing that leaves 8 s, or 8000 us for each of 1000 messages. It includes
    // making the sessions and idling after the last message. The figures come from different
    // clocks, so a small negative rest is cut to 0.
    printf("%s: other waits us per message: %.0f\n", at.c_str(),
           n > 0 ? std::max(0.0, seconds * 1e6 * options.threads - cpu - waited) / n : 0);
    printf("%s: check time p50: %.0f us\n", at.c_str(), Percentile(times, 50));
    printf("%s: check time p99: %.0f us\n", at.c_str(), Percentile(times, 99));
    printf("%s: check time p99.9: %.0f us\n", at.c_str(), Percentile(times, 99.9));
    // Total time over total size, so large messages weigh more within their class. Classes without
    // messages are left out, which also avoids dividing by zero.
    for (const SizeClass& c : classes) {
        if (c.count > 0)
            printf("%s: check time per KB, %d messages %s: %.1f us\n", at.c_str(), c.count, c.name,
                   c.micros / c.kilobytes);
    }
    // Linux gives ru_maxrss in kilobytes. It covers the whole process, including the messages held
    // in memory.
    printf("%s: peak resident memory: %.0f MB\n", at.c_str(), static_cast<double>(usage.ru_maxrss) / 1024.0);
    std::string line;
    // The map is ordered, so the codes are printed in ascending order.
    for (const auto& [code, count] : verdicts) line += " " + std::to_string(code) + "=" + std::to_string(count);
    printf("%s: verdicts (result=count):%s\n", at.c_str(), line.c_str());
    return errors == 0 ? 0 : 1;
}
