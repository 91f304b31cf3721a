/*
 * Filters, formats and delivers log messages. The public logging calls drop a message whose level
 * is not enabled before any formatting, then pass through one routine that builds the text in a
 * stack buffer and hands it to the installed callback. The level and the callback are
 * process-wide, read and written with relaxed atomics, so they may be changed while other threads
 * log.
 */
#include "DIdavo/vex_log.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

namespace {

// Plain values read without a lock; relaxed atomic access costs the same and keeps a level change
// during logging well defined.
std::atomic<VEXLogCallback> g_sink{vex_log_write_stderr};

const char* Prefix(int level) {
    switch (level) {
        case VEX_LOG_QUIET: return "[quiet] ";
        case VEX_LOG_CRIT: return "[crit] ";
        case VEX_LOG_ERROR: return "[error] ";
        case VEX_LOG_WARNING: return "[warning] ";
        case VEX_LOG_NOTICE: return "[notice] ";
        case VEX_LOG_INFO: return "[info] ";
        case VEX_LOG_DEBUG: return "[debug] ";
        case VEX_LOG_FLOOD: return "[flood] ";
        default: return "[log???] ";
    }
}

inline bool Filtered(int level) { return !vex_log_enabled(level); }

// The format with the "h" of each "%hs" dropped. The C library reads "%hs" as "%s" anyway, but
// checking printf interceptors (the sanitizers') warn on it; a format too long for the buffer is
// used as it is.
const char* NarrowFormat(const char* format, char* buffer, size_t size) {
    // Cheap exit for the common case. It may also hit plain text such as "paths", which the loop
    // below then copies unchanged.
    if (strstr(format, "hs") == nullptr)
        return format;
    size_t out = 0;
    for (const char* p = format; *p != '\0'; ++p) {
        // Keeps one byte free for the terminator, so at most 511 characters fit a 512-byte buffer.
        if (out + 1 >= size)
            return format;
        buffer[out++] = *p;
        if (*p != '%')
            continue;
        // "%%" is a literal percent sign, so both characters are copied here; otherwise "%%hs"
        // would lose its "h".
        if (p[1] == '%') {
            ++p;
            if (out + 1 >= size)
                return format;
            buffer[out++] = *p;
            continue;
        }
        // Copies flags, width and precision, so "%-5hs" becomes "%-5s". The test for the end comes
        // first because strchr also finds the terminating null and would let the loop run past the
        // string.
        while (p[1] != '\0' && strchr("-+ #0'123456789.*", p[1]) != nullptr) {
            if (out + 1 >= size)
                return format;
            buffer[out++] = *++p;
        }
        if (p[1] == 'h' && p[2] == 's')
            ++p;
    }
    buffer[out] = '\0';
    return buffer;
}

void Deliver(int level, const char* format, va_list args) {
    char narrowed[512];
    format = NarrowFormat(format, narrowed, sizeof narrowed);
    char text[VEX_LOG_MAX_MESSAGE];
    // This uses up args, so the overlong case below reuses the cut text instead of formatting a
    // second time.
    int needed = vsnprintf(text, sizeof text, format, args);
    // A formatting error still reaches the sink, as an empty message.
    if (needed < 0) needed = 0, text[0] = '\0';
    // Loaded once, so the null test and the call see the same pointer even if the callback is
    // replaced in between.
    VEXLogCallback sink = g_sink.load(std::memory_order_relaxed);
    if (needed <= VEX_LOG_MAX_MESSAGE - 1) {
        if (sink != nullptr) sink(level, text, needed);
        return;
    }
    char notice[VEX_LOG_MAX_MESSAGE];
    // Cutting the message so the notice fits is the point here.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif
    snprintf(notice, sizeof notice,
             "_vsntprintf cannot format message. Loglevel = %d. MaxBufSize = %d. Message length = %d. "
             "Message begins with: %s",
             level, VEX_LOG_MAX_MESSAGE, needed, text);
#pragma GCC diagnostic pop
    // A level numerically below VEX_LOG_WARNING is kept; any other is raised to it.
    if (sink != nullptr) sink(level < VEX_LOG_WARNING ? level : VEX_LOG_WARNING, notice, VEX_LOG_MAX_MESSAGE);
}

}  // namespace

extern "C" {

int vex_log_current_level = VEX_LOG_WARNING;

void vex_vlog(int level, const char* format, va_list args) {
    if (Filtered(level)) return;
    Deliver(level, format, args);
}

void vex_log(int level, const char* format, ...) {
    if (Filtered(level)) return;
    va_list args;
    va_start(args, format);
    Deliver(level, format, args);
    va_end(args);
}

// The parentheses around the name stop a function-like macro of the same name from expanding in
// the definition.
#define VEX_LOG_WRAPPER(name, level)         \
    void(name)(const char* format, ...) {   \
        if (Filtered(level)) return;         \
        va_list args;                        \
        va_start(args, format);              \
        Deliver(level, format, args);        \
        va_end(args);                        \
    }

VEX_LOG_WRAPPER(vex_log_crit, VEX_LOG_CRIT)
VEX_LOG_WRAPPER(vex_log_error, VEX_LOG_ERROR)
VEX_LOG_WRAPPER(vex_log_warning, VEX_LOG_WARNING)
VEX_LOG_WRAPPER(vex_log_notice, VEX_LOG_NOTICE)
VEX_LOG_WRAPPER(vex_log_info, VEX_LOG_INFO)
VEX_LOG_WRAPPER(vex_log_debug, VEX_LOG_DEBUG)
VEX_LOG_WRAPPER(vex_log_flood, VEX_LOG_FLOOD)

#undef VEX_LOG_WRAPPER

void vex_log_error_indication(const char* source, int line) {
    vex_log(VEX_LOG_ERROR, "VEX_ERROR_INDICATION at %hs:%d", source, line);
}

void vex_log_false_condition(const char* source, int line, const char* condition) {
    vex_log(VEX_LOG_ERROR, "VEX_FALSE_CONDITION_INDICATION at %hs:%d, condition: %hs", source, line, condition);
}

void vex_log_write_stderr(int level, const char* text, int) { fprintf(stderr, "%s%s\n", Prefix(level), text); }

int vex_get_log_level(void) { return __atomic_load_n(&vex_log_current_level, __ATOMIC_RELAXED); }
void vex_set_log_level(int level) { __atomic_store_n(&vex_log_current_level, level, __ATOMIC_RELAXED); }
VEXLogCallback vex_get_log_callback(void) { return g_sink.load(std::memory_order_relaxed); }
// Null discards messages. Relaxed order publishes nothing but the pointer, and a thread that has
// already loaded the old callback may still call it after this returns.
void vex_set_log_callback(VEXLogCallback callback) { g_sink.store(callback, std::memory_order_relaxed); }

}  // extern "C"
