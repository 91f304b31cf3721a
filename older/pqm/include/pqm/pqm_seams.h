#pragma once

// The first-generation client's view of the system: one clock, one wait on a descriptor and the
// inputs of the host id. Tests put a fake clock and fixed host inputs in place; every process
// starts with the system's.

#include <stddef.h>
#include <sys/time.h>
#include <sys/types.h>

struct PqmSeams {
    void (*now)(timeval* out);
    // As poll on one descriptor: > 0 ready, 0 when the time passed, < 0 on failure (errno set).
    int (*wait)(int fd, short events, int timeout_ms);
    long (*host_id)();
    // 0 with a NUL-terminated name.
    int (*host_name)(char* buffer, size_t size);
    pid_t (*process_id)();
};

const PqmSeams& PqmGetSeams();
// Null puts the system's back. Not for use while a client runs on another thread.
void PqmSetSeams(const PqmSeams* seams);

inline unsigned long PqmNowSeconds() {
    timeval now;
    PqmGetSeams().now(&now);
    return static_cast<unsigned long>(now.tv_sec);
}
