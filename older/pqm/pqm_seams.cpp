/*
 * Keeps one process-wide table of clock, wait and identity functions that can be swapped; setting
 * null brings the system versions back.
 */
#include "pqm/pqm_seams.h"

#include <poll.h>
#include <unistd.h>

namespace {

void SystemNow(timeval* out) { gettimeofday(out, nullptr); }

int SystemWait(int fd, short events, int timeout_ms) {
    pollfd entry{fd, events, 0};
    return poll(&entry, 1, timeout_ms);
}

long SystemHostId() { return gethostid(); }

int SystemHostName(char* buffer, size_t size) {
    if (gethostname(buffer, size) != 0) return -1;
    // A name cut to fit may come back without a terminator, so the last byte is forced.
    buffer[size - 1] = '\0';
    return 0;
}

pid_t SystemProcessId() { return getpid(); }

const PqmSeams kSystem = {SystemNow, SystemWait, SystemHostId, SystemHostName, SystemProcessId};
PqmSeams current = kSystem;

}  // namespace

const PqmSeams& PqmGetSeams() { return current; }

void PqmSetSeams(const PqmSeams* seams) { current = seams != nullptr ? *seams : kSystem; }
