// vex-check: checks message files with the engine library as a host would, without the SDK. It
// binds the engine library by its library id, opens one base, makes one session and checks each
// file with it, printing the verdict, rate, method and result headers (and with --mime the parts
// of each message, and with --auth its DMARC, SPF and DKIM results).

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "DIdavo/DynamicContext.h"
#include "DIdavo/vex_log.h"
#include "EngineRecords.h"
#include "VEXEnvelope.h"
#include "check_driver.h"
#include "plugin/CallSlot.h"
#include "plugin/PluginLoader.h"

namespace {

using namespace vexcheck;

// Loads the engine at run time and calls it by slot number alone, so no engine header declares
// what is called. main parses the arguments, Driver::Start builds the context, binds the
// libraries, opens the base and makes the session, and CheckFile then uses that one session for
// each file in turn. PrintAuth and PrintMime read the last check back from the session, so they
// must follow a successful check. Verdicts go to standard output, while engine logs and start
// faults go to standard error.
constexpr uint32_t kEngineLibrary = 16;
constexpr uint32_t kCodepageLibrary = 8;
constexpr uint64_t kEngineInterface = 1605020200;

// The number picks the engine function and carries no parameter types, so a changed number would
// call another function with these arguments.
enum : int {
    kSessionCreate = 6,
    kSessionDestroy = 7,
    kCheck = 8,
    kGetResult = 12,
    kDataBaseOpen = 15,
    kDataBaseFree = 16,
    kMimeEntities = 27,
    kMimeInfoFromEntity = 29,
    kPartPath = 33,
    kFreeMimePartsInfo = 37,
    kFreeMimeEntities = 38,
    kFreePartPath = 40,
    kGetDmarcAuthResult = 41,
    kGetSpfAuthResult = 42,
    kGetDkimAuthResults = 43,
};

void Usage(FILE* out) {
    fprintf(out,
            "usage: vex-check --base <base file> [--libs <folder>] [--client <address>] [--helo <name>]\n"
            "                 [--mail-from <address>] [--rcpt <address>]... [--timeout <ms>] [--dns on|off]\n"
            "                 [--mime] [--auth] [--verbose] [--help] <message file>...\n");
}

std::string ProgramFolder() {
    char path[PATH_MAX];
    // readlink adds no terminator; the byte held back leaves room for the one written below.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    path[n] = '\0';
    std::string text = path;
    const size_t slash = text.rfind('/');
    // A program in the root folder, "/vex-check", gives an empty string, and "/engine-6-1-1-27"
    // added to that is still the right path.
    return slash == std::string::npos ? "." : text.substr(0, slash);
}

// Whether the engine said, while opening the base, that it was built for another version.
bool g_other_version = false;

void StderrSink(int, const char* text, int length) {
    // Compares only the 21 characters of the fixed opening, so what follows them may vary.
    // BaseFault reads the flag once the open has failed.
    if (strncmp(text, "Incompatible versions", 21) == 0)
        g_other_version = true;
    fwrite(text, 1, static_cast<size_t>(length), stderr);
    fputc('\n', stderr);
}

// Words for a base the engine would not open.
std::string BaseFault(const std::string& path) {
    // The engine gives only a number for a failed open, so the file is opened again here to find a
    // cause in words.
    int fd = -1;
    const std::string fault = OpenFault(path, &fd);
    if (!fault.empty())
        return fault;
    char magic[4];
    const ssize_t n = read(fd, magic, sizeof magic);
    close(fd);
    // Tested before the magic, or an empty file would be reported as one with a bad magic.
    if (n == 0)
        return "empty file";
    // A file of one to three bytes and a failed read both end here too, since n is then not 4.
    if (n != sizeof magic || memcmp(magic, "FSH1", sizeof magic) != 0)
        return "not a base file (bad magic)";
    return g_other_version ? "a base of another version" : "a damaged base";
}

class Driver {
public:
    Driver(const Options& options) : options_(options) {}
    // Undoes Start in reverse: the session was made from the database, and both are released
    // through the engine bound in the context. Start can stop at any step, so each handle is
    // tested; engine_ needs no test, because the other two are set only through it.
    ~Driver() {
        if (session_ != nullptr)
            CallSlot<int>(engine_, kSessionDestroy, static_cast<void**>(session_));
        if (database_ != nullptr)
            CallSlot<void>(engine_, kDataBaseFree, &database_);
        if (context_ != nullptr)
            DestroyDynamicContext(context_);
    }

    // Returns 0 or a non-zero code. The returns with a comma print the message first and then
    // yield the value after the comma.
    int Start() {
        context_ = CreateDynamicContext(vex_default_allocator());
        if (context_ == nullptr)
            return fprintf(stderr, "vex-check: no library context\n"), 3;
        // Set before the libraries load, so that messages logged while loading reach the sink as
        // well.
        context_->log_level = options_.verbose ? VEX_LOG_DEBUG : VEX_LOG_ERROR;
        context_->log_callback = StderrSink;
        const std::string folder = options_.libs.empty() ? ProgramFolder() : options_.libs;
        // The context outlives this function and its local strings, so it gets copies of them.
        context_->service_directory = VEXStrdup(vex_default_allocator(), folder.c_str());
        // The database keeps its sender-IP statistics beside the base.
        const size_t slash = options_.base.rfind('/');
        const std::string base_folder = slash == std::string::npos ? "." : options_.base.substr(0, slash);
        context_->base_path = VEXStrdup(vex_default_allocator(), base_folder.c_str());
        // The table is indexed by library id, so the highest id, 16, needs 17 entries; those not
        // filled below stay zeroed.
        const uint32_t count = kEngineLibrary + 1;
        context_->plugin_locations =
            static_cast<PluginLocation*>(VEXCalloc(vex_default_allocator(), count * sizeof(PluginLocation)));
        if (context_->plugin_locations == nullptr)
            return 3;
        // Set only once the table exists, so the context never claims entries in a null table.
        context_->plugin_location_count = count;
        const std::string codepage = folder + "/transcode-6-1-1-27";
        const std::string engine = folder + "/engine-6-1-1-27";
        context_->plugin_locations[kCodepageLibrary] =
            PluginLocation{kCodepageLibrary, VEXStrdup(vex_default_allocator(), codepage.c_str()), 6, 1, 1};
        context_->plugin_locations[kEngineLibrary] =
            PluginLocation{kEngineLibrary, VEXStrdup(vex_default_allocator(), engine.c_str()), 6, 1, 1};
        // The libraries stay mapped until exit: the code-page library keeps blocks in its globals
        // that would read as leaked once it unloads.
        for (const std::string* library : {&codepage, &engine})
            dlopen(library->c_str(), RTLD_NOW | RTLD_NODELETE);
        // Only the low byte of the result tells success: 0x100 would count as a failure. The
        // interface lookup below depends on this load having bound the library.
        if ((load_plugin_library(context_, vex_default_allocator(), kEngineLibrary, "InitLibrary",
                                 context_->plugin_locations, count) &
             0xff) == 0) {
            fprintf(stderr, "vex-check: can't load %s\n", engine.c_str());
            return VEX_ERROR_SHARED_LOADER_CODE;
        }
        engine_ = context_find_interface(context_, kEngineInterface);
        if (engine_ == nullptr)
            return fprintf(stderr, "vex-check: no engine interface\n"), 28;
        int rc =
            CallSlot<int>(engine_, kDataBaseOpen, vex_default_allocator(), options_.base.c_str(), &database_);
        // BaseFault runs only after the open has failed, when the sink has already seen whatever
        // the engine logged about versions.
        if (rc != 0)
            return fprintf(stderr, "vex-check: can't open base %s: error %d (%s)\n", options_.base.c_str(),
                           rc, BaseFault(options_.base).c_str()),
                   rc;
        // Takes the address of the database handle, as the free slot does, while later calls pass
        // the session handle itself.
        rc = CallSlot<int>(engine_, kSessionCreate, &database_, static_cast<void*>(nullptr), &session_);
        if (rc != 0)
            return fprintf(stderr, "vex-check: can't create a session: error %d\n", rc), rc;
        return 0;
    }

    // 0 when the file was checked.
    int CheckFile(const std::string& path) {
        std::string message;
        const std::string fault = ReadFile(path, &message);
        if (!fault.empty()) {
            printf("%s: error %s\n", path.c_str(), fault.c_str());
            return -1;
        }
        if (message.empty() && options_.verbose)
            fprintf(stderr, "vex-check: %s: empty message\n", path.c_str());
        // Options and envelope are built anew for each file and live in this function, so they
        // last through the check that takes their addresses.
        EngineCheckOptions options = CheckOptions(options_);
        VEXEnvelope envelope{};
        std::vector<const char*> recipients;
        if (!SetEnvelope(options_, &envelope, &recipients)) {
            printf("%s: error (bad client address %s)\n", path.c_str(), options_.client.c_str());
            return -1;
        }
        // An empty message is still a message; the engine refuses only a missing buffer.
        const char* data = message.empty() ? "" : message.data();
        // The casts fix the type and width of each argument, null pointers included, because the
        // slot number cannot.
        int rc = CallSlot<int>(engine_, kCheck, static_cast<void*>(&envelope), static_cast<const void*>(data),
                           static_cast<uint32_t>(message.size()), static_cast<uint8_t>(1),
                           static_cast<void**>(session_), static_cast<void*>(&options),
                           static_cast<void*>(nullptr), static_cast<void*>(nullptr),
                           static_cast<void*>(nullptr), static_cast<const char*>(nullptr));
        if (rc != 0) {
            printf("%s: error %d\n", path.c_str(), rc);
            return rc;
        }
        EngineCheckResult* result = nullptr;
        rc = CallSlot<int>(engine_, kGetResult, static_cast<void**>(session_), &result);
        // Success with no result is still a failure; -1 then keeps the caller from seeing 0.
        if (rc != 0 || result == nullptr) {
            printf("%s: error %d\n", path.c_str(), rc);
            return rc != 0 ? rc : -1;
        }
        PrintResult(path, *result);
        // A failure in either extra report does not change the return value: the message itself
        // was checked.
        if (options_.auth)
            PrintAuth();
        if (options_.mime)
            PrintMime();
        return 0;
    }

private:
    static constexpr int VEX_ERROR_SHARED_LOADER_CODE = 25;

    // The engine's DMARC, SPF and DKIM results of the check, one line each (one per signature).
    void PrintAuth() {
        const VEXAllocator* allocator = vex_default_allocator();
        // Printing a null pointer with %s is undefined, so a missing text becomes an empty one.
        const auto text = [](const EngineText& t) { return t.data != nullptr ? t.data : ""; };
        const auto release = [&](EngineText* t) {
            if (t->data != nullptr)
                VEXFree(allocator, t->data);
            t->data = nullptr;
        };
        // The texts start null and name the allocator that release later frees them with.
        DmarcAuthResult dmarc{0, 0, EngineText{nullptr, 0, allocator}};
        if (CallSlot<int>(engine_, kGetDmarcAuthResult, static_cast<void**>(session_), &dmarc) == 0)
            printf("  DMARC: result %d, policy %d, %s\n", dmarc.result, dmarc.policy, text(dmarc.text));
        // Outside the test on purpose: a text filled in before a failure is freed too, and a null
        // one is skipped.
        release(&dmarc.text);
        SpfAuthResult spf{0, EngineText{nullptr, 0, allocator}, EngineText{nullptr, 0, allocator}};
        if (CallSlot<int>(engine_, kGetSpfAuthResult, static_cast<void**>(session_), &spf) == 0)
            printf("  SPF: result %d, %s\n", spf.result, text(spf.first));
        release(&spf.first);
        // The second text is not printed but still has to be freed.
        release(&spf.second);
        DkimAuthResults dkim{nullptr, 0, 0, allocator};
        if (CallSlot<int>(engine_, kGetDkimAuthResults, static_cast<void**>(session_), &dkim) == 0) {
            for (uint32_t i = 0; i < dkim.count; ++i)
                printf("  DKIM: result %d, %s\n", dkim.items[i].status, text(dkim.items[i].text));
        }
        // The texts go before the array that holds them. Count starts at 0, so nothing happens
        // here if the call filled in nothing.
        for (uint32_t i = 0; i < dkim.count; ++i)
            release(&dkim.items[i].text);
        if (dkim.items != nullptr)
            VEXFree(allocator, dkim.items);
    }

    // One line per part: its index path, content type and decoded body size.
    void PrintMime() {
        void** entities = nullptr;
        uint32_t count = 0;
        int rc = CallSlot<int>(engine_, kMimeEntities, static_cast<void**>(session_), &entities, &count);
        if (rc != 0) {
            printf("    error %d\n", rc);
            return;
        }
        for (uint32_t i = 0; i < count; ++i) {
            PartPath path{};
            // Stays "?" only when the path call fails; a path with no records prints an empty
            // index instead.
            std::string index = "?";
            std::string type;
            if (CallSlot<int>(engine_, kPartPath, static_cast<void**>(session_), entities[i], &path) == 0) {
                index.clear();
                // Records with indexes 1, 2 and 3 give "1.2.3".
                for (uint64_t k = 0; k < path.count; ++k) {
                    if (k > 0)
                        index += '.';
                    index += std::to_string(path.records[k].index);
                }
                // The last record on the path is the part itself. Its type is copied into a string
                // because the path is freed just below.
                if (path.count > 0 && path.records[path.count - 1].content_type != nullptr) {
                    type = path.records[path.count - 1].content_type;
                }
                CallSlot<int>(engine_, kFreePartPath, static_cast<void**>(session_), &path);
            }
            MimePartRecord* parts = nullptr;
            uint32_t part_count = 0;
            uint64_t body = 0;
            if (CallSlot<int>(engine_, kMimeInfoFromEntity, static_cast<void**>(session_), entities[i], &parts,
                          &part_count) == 0 &&
                parts != nullptr) {
                // Read before the list is freed; it stays 0 when the call fails or gives no list.
                body = parts[0].body_length;
                // This slot takes the allocator rather than the session, and a 64-bit count
                // although the count came back as 32 bits.
                CallSlot<int>(engine_, kFreeMimePartsInfo, vex_default_allocator(), parts,
                          static_cast<uint64_t>(part_count));
            }
            // The "-" keeps three columns when the type is unknown, as in "1.2 - 340".
            printf("    %s %s %llu\n", index.c_str(), type.empty() ? "-" : type.c_str(),
                   static_cast<unsigned long long>(body));
        }
        if (entities != nullptr)
            CallSlot<int>(engine_, kFreeMimeEntities, static_cast<void**>(session_), entities, count);
    }

    // Only a reference: main declares the options before the driver, so they are destroyed after
    // it.
    const Options& options_;
    dynamic_context_t* context_ = nullptr;
    PluginInterface* engine_ = nullptr;
    void* database_ = nullptr;
    void* session_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    const std::string fault = ParseArguments(argc, argv, &options);
    // Help wins only when the arguments are otherwise good; with a fault, the usage goes to
    // standard error and the exit code is 2.
    if (options.help && fault.empty()) {
        Usage(stdout);
        return 0;
    }
    if (!fault.empty()) {
        fprintf(stderr, "vex-check: %s\n", fault.c_str());
        Usage(stderr);
        return 2;
    }
    Driver driver(options);
    const int rc = driver.Start();
    // Every start code becomes exit code 1; the detail is in the messages.
    if (rc != 0)
        return 1;
    int status = 0;
    for (const std::string& file : options.files) {
        // One bad file does not stop the rest, and a later good one does not reset the status.
        if (driver.CheckFile(file) != 0)
            status = 1;
    }
    return status;
}
