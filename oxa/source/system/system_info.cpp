/*
 * Describes the operating system and the processor from uname and sysconf, and serves each
 * description from one cached reading. Parsers turn the uname texts into numbers and enum values,
 * and a Provider guards the reading with an atomic pointer, a mutex and a flag. A failed uname is
 * cached too, as init_result, and the getters then return that code without touching the caller's
 * output.
 */
#include "oxa/system/system_info.h"

#include <pthread.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "raise.h"

namespace oxa {
namespace {

bool IsReleaseSeparator(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '.' || c == '-' || c == ':';
}

// Reads up to three numbers, skipping runs of separators between them. strtol keeps the leading
// digits of a token and gives 0 when there are none: "5.15.0-91-generic" yields 5, 15, 0 and
// "6.1-rc2" yields 6, 1, 0. Fields that the text does not reach keep the defaults of OsVersion.
OsVersion ParseRelease(const char* release, size_t size) {
    OsVersion version;
    int32_t* const fields[] = {&version.major, &version.minor, &version.third};
    size_t field = 0;
    const size_t length = strnlen(release, size);
    size_t pos = 0;
    while (field < 3 && pos < length) {
        while (pos < length && IsReleaseSeparator(release[pos])) ++pos;
        if (pos == length) break;
        const size_t start = pos;
        while (pos < length && !IsReleaseSeparator(release[pos])) ++pos;
        // Large enough because ReadUname has ended the text inside an array of this size, which
        // leaves room for the terminator.
        char token[sizeof(utsname::release)];
        memcpy(token, release + start, pos - start);
        token[pos - start] = '\0';
        *fields[field++] = static_cast<int32_t>(strtol(token, nullptr, 10));
    }
    return version;
}

uint32_t ParseKind(const char* sysname) {
    if (strcasecmp(sysname, "linux") == 0) return OsLinux;
    if (strcasecmp(sysname, "freebsd") == 0) return OsFreeBsd;
    if (strcasecmp(sysname, "openbsd") == 0) return OsOpenBsd;
    if (strcasecmp(sysname, "darwin") == 0) return OsDarwin;
    return OsOther;
}

uint32_t ParseArchitecture(const char* machine) {
    // Accepts i386, i686 and the like with any digit in second place, and ignores what follows.
    // The length test keeps the four reads inside the text.
    if (strlen(machine) > 3 && (machine[0] == 'i' || machine[0] == 'I') &&
        isdigit(static_cast<unsigned char>(machine[1])) && machine[2] == '8' && machine[3] == '6') {
        return ArchX86;
    }
    for (const char* name : {"AMD64", "x64", "Intel64", "EM64T", "x86_64", "x86-64"}) {
        if (strcasecmp(machine, name) == 0) return ArchX64;
    }
    if (strcasecmp(machine, "IA64") == 0 || strcasecmp(machine, "Itanium") == 0) return ArchItanium;
    return ArchOther;
}

// uname texts are zero-terminated within their arrays; a source that fills one completely is cut
// at its last character rather than read past.
bool ReadUname(UnameFunction source, utsname& names) {
    memset(&names, 0, sizeof names);
    if (source(&names) != 0) return false;
    names.sysname[sizeof names.sysname - 1] = '\0';
    names.release[sizeof names.release - 1] = '\0';
    names.machine[sizeof names.machine - 1] = '\0';
    return true;
}

}  // namespace

OsInformation ReadOsInformation(UnameFunction source) {
    OsInformation info;
    utsname names;
    if (!ReadUname(source, names)) {
        info.init_result = result::UnspecifiedError;
        return info;
    }
    info.version = ParseRelease(names.release, sizeof names.release);
    info.kind = ParseKind(names.sysname);
    return info;
}

ProcessorInformation ReadProcessorInformation(UnameFunction source) {
    ProcessorInformation info;
    utsname names;
    if (!ReadUname(source, names)) {
        info.init_result = result::UnspecifiedError;
        return info;
    }
    info.architecture = ParseArchitecture(names.machine);
    info.processor_count = sysconf(_SC_NPROCESSORS_ONLN);
    return info;
}

namespace {

OsInformation ReadThisOs() { return ReadOsInformation(&::uname); }
ProcessorInformation ReadThisProcessor() { return ReadProcessorInformation(&::uname); }

// One process-wide reading, made on first use and destroyed at exit. The mutex is never destroyed,
// so that a late caller can still take it and be told that the provider is gone.
template <typename Info, Info (*Read)()>
class Provider {
public:
    static const Info& Get() {
        // The acquire load pairs with the release store below, so a thread that sees the pointer
        // also sees the finished reading and needs no lock.
        if (const Info* info = published_.load(std::memory_order_acquire)) return *info;
        if (pthread_mutex_lock(&mutex_) != 0) {
            system_detail::RaiseSystemException(__FILE__, __LINE__, result::UnspecifiedError, "Cannot lock mutex");
        }
        // Created only once the lock is held, so that the throw and the return below both give the
        // mutex back.
        Unlocker unlock;
        // Another thread may have published while this one waited. The mutex already orders the
        // two, so a relaxed load is enough.
        const Info* info = published_.load(std::memory_order_relaxed);
        if (info == nullptr) {
            // A null pointer means either not read yet or already destroyed; the flag tells the
            // two apart and keeps a late caller away from the dead static.
            if (destroyed_) {
                system_detail::RaiseSystemException(__FILE__, __LINE__, result::UnspecifiedError,
                                                    "Destroyed information provider is used");
            }
            static Instance instance;
            info = &instance.info;
            published_.store(info, std::memory_order_release);
        }
        return *info;
    }

private:
    struct Unlocker {
        Unlocker() = default;
        Unlocker(const Unlocker&) = delete;
        Unlocker& operator=(const Unlocker&) = delete;
        ~Unlocker() { pthread_mutex_unlock(&mutex_); }
    };
    struct Instance {
        Info info = Read();
        // Withdraws the pointer before the reading dies, so that later callers take the locked
        // path and get the exception.
        ~Instance() {
            pthread_mutex_lock(&mutex_);
            published_.store(nullptr, std::memory_order_release);
            destroyed_ = true;
            pthread_mutex_unlock(&mutex_);
        }
    };

    static inline std::atomic<const Info*> published_{nullptr};
    static inline pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    static inline bool destroyed_ = false;
};

}  // namespace

result_t SystemInfo::GetOsInformation(OsInformation& out) {
    const OsInformation& info = Provider<OsInformation, ReadThisOs>::Get();
    if (info.init_result != result::NoError) return info.init_result;
    out = info;
    return result::NoError;
}

result_t SystemInfo::GetProcessorInformation(ProcessorInformation& out) {
    const ProcessorInformation& info = Provider<ProcessorInformation, ReadThisProcessor>::Get();
    if (info.init_result != result::NoError) return info.init_result;
    out = info;
    return result::NoError;
}

}  // namespace oxa
