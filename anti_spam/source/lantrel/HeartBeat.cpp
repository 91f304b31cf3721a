/*
 * Uses the modification times of three files as signs of life: a beat sets a file's time to now,
 * and the check compares each file's age with a time-out. Init has to come first, because the
 * paths are empty until it builds them and a beat does not create its file. SetConfig is optional
 * and replaces the default time-out. The methods return 0 on success and 1 on failure, but for
 * AreBeatsOld 1 also means that a file is old.
 */
#include "lantrel/HeartBeat.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <exception>

#include "DIdavo/vex_log.h"
#include "cloud_records/ClientConfig.h"

namespace lantrel::sys_api {

namespace {

void CreateEmpty(const Text& path) {
    // Truncating also renews the modification time of a file left from an earlier run, so it
    // starts out fresh.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        close(fd);
    }
}

}  // namespace

int HeartBeat::Init(const char* directory) {
    if (directory == nullptr) {
        return 1;
    }
    // All three paths are built before any file is touched, so a failure here leaves the disk
    // unchanged.
    try {
        directory_ = directory;
        transport_file_ = AppendPathName(allocator_, directory_, "lantrel.transport.beat");
        compiler_file_ = AppendPathName(allocator_, directory_, "lantrel.compiler.beat");
        provider_file_ = AppendPathName(allocator_, directory_, "lantrel.provider.beat");
    } catch (const VEXErrorException& e) {
        vex_log_error("%hs:%hs", "Init", e.what());
        return 1;
    } catch (const std::exception& e) {
        vex_log_error("%hs:%hs", "Init", e.what());
        return 1;
    }
    // A file that cannot be made is judged old later, which asks for a restart.
    CreateEmpty(provider_file_);
    CreateEmpty(compiler_file_);
    CreateEmpty(transport_file_);
    return 0;
}

int HeartBeat::SetConfig(const uint8_t* bytes, int64_t length) {
    if (bytes == nullptr || length <= 0) {
        return 1;
    }
    dwc::ClientConfigList items(allocator_);
    if (dwc::LantrelDataManager::SetConfig(allocator_, bytes, length, items) != 0 || items.size() == 0) {
        vex_log_warning("HeartBeat: incorrect input data for SetConfig");
        return 1;
    }
    for (int64_t i = 0; i < static_cast<int64_t>(items.size()); ++i) {
        // Items without a time-out are passed over, and if several carry one the last wins: 60
        // followed by 120 leaves 120. If none does, the current value stays and the call still
        // succeeds.
        if (const uint32_t* timeout = items[i].Get_HeartBeat_Timeout()) {
            timeout_ = *timeout;
        }
    }
    return 0;
}

const Text* HeartBeat::HeartBeatTypeToFilename(int type) const {
    switch (type) {
        case kTransportBeat:
            return &transport_file_;
        case kCompilerBeat:
            return &compiler_file_;
        case kProviderBeat:
            return &provider_file_;
        default:
            vex_log_error("%hs: invalid heartbeat type", "HeartBeatTypeToFilename");
            return nullptr;
    }
}

int HeartBeat::BeatByType(int type) {
    const Text* path = HeartBeatTypeToFilename(type);
    return path == nullptr ? 1 : Beat(*path);
}

int HeartBeat::Beat(const Text& path) {
    timeval now[2]{};
    if (gettimeofday(&now[0], nullptr) != 0) {
        vex_log_error("%hs: gettimeofday failed(%d)", "Beat", errno);
        return 1;
    }
    // utimes takes the access time first and the modification time second; the age check reads
    // only the second.
    now[1] = now[0];
    // utimes does not create the file: a deleted beat file stays missing and is judged old.
    if (utimes(path.c_str(), now) != 0) {
        vex_log_error("%hs: utimes failed(%d)", "Beat", errno);
        return 1;
    }
    return 0;
}

int HeartBeat::BeatIsOld(const Text& path, int* old) {
    *old = 0;
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        vex_log_info("%hs. Can't get info about %s", "BeatIsOld", path.c_str());
        return 1;
    }
    // Both times are whole seconds and the limit is exclusive: with the default of 300, a file
    // touched 300 seconds ago is still fresh and one of 301 is old.
    const time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1)) {
        vex_log_error("%hs: time failed(%d)", "BeatIsOld", errno);
        return 1;
    }
    // Unsigned: a modification time in the future is a huge difference, so old.
    const uint64_t difference = static_cast<uint64_t>(now) - static_cast<uint64_t>(status.st_mtime);
    *old = difference > timeout_ ? 1 : 0;
    vex_log_debug("%hs: time diff=%d,timeout=%d,isOld value=%d\n", "BeatIsOld", static_cast<int>(difference),
                  static_cast<int>(timeout_), *old);
    return 0;
}

int HeartBeat::AreBeatsOld() {
    struct Check {
        const Text* path;
        const char* what;
    };
    const Check checks[] = {{&transport_file_, "%hs: can't get info about transport status"},
                            {&compiler_file_, "%hs: can't get info about compiler status"},
                            {&provider_file_, "%hs: can't get info about provider status"}};
    int old[3] = {};
    // The first file that cannot be examined ends the check with 1, the same answer as for an old
    // file, so a deleted beat file also counts against the instance.
    for (int i = 0; i < 3; ++i) {
        if (BeatIsOld(*checks[i].path, &old[i]) != 0) {
            vex_log_error(checks[i].what, "AreBeatsOld");
            return 1;
        }
    }
    vex_log_info("%hs: beat statuses transport(%d),compiler(%d),provider(%d)", "AreBeatsOld", old[0], old[1], old[2]);
    return (old[0] | old[1] | old[2]) != 0 ? 1 : 0;
}

}  // namespace lantrel::sys_api
