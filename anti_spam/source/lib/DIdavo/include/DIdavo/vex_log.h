#pragma once

// The engine's levelled printf-style log. Formatting happens only after the level test, so a
// filtered call costs one comparison; nothing allocates and nothing locks, and the sink is called
// from whichever thread logs. Engine formats write "%hs" for narrow texts, which glibc reads as
// "%s"; the functions carry no format attribute, because -Wformat would warn on every "%hs".

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    VEX_LOG_QUIET = 0,
    VEX_LOG_CRIT = 1,
    VEX_LOG_ERROR = 2,
    VEX_LOG_WARNING = 3,
    VEX_LOG_NOTICE = 4,
    VEX_LOG_INFO = 5,
    VEX_LOG_DEBUG = 6,
    VEX_LOG_FLOOD = 7,
};

// Receives each delivered line: the level, the NUL-terminated text and its length.
typedef void (*VEXLogCallback)(int level, const char* text, int length);

// Formatted messages longer than this less one are replaced by a notice.
enum { VEX_LOG_MAX_MESSAGE = 4096 };

void vex_log(int level, const char* format, ...);
void vex_vlog(int level, const char* format, va_list args);
void vex_log_crit(const char* format, ...);
void vex_log_error(const char* format, ...);
void vex_log_warning(const char* format, ...);
void vex_log_notice(const char* format, ...);
void vex_log_info(const char* format, ...);
void vex_log_debug(const char* format, ...);
void vex_log_flood(const char* format, ...);

// The fixed lines that mark an unexpected state, at level error: the place is a source path as
// text and a line, which the messages keep even where it is not this file's own line.
void vex_log_error_indication(const char* source, int line);
void vex_log_false_condition(const char* source, int line, const char* condition);

// The built-in sink: the level's prefix, the text and a line feed on standard error.
void vex_log_write_stderr(int level, const char* text, int length);

// Process-wide state, set from the library context at initialisation. The level starts at 3
// (warning), the sink at vex_log_write_stderr; a null sink discards everything.
int vex_get_log_level(void);
// The level itself, for the inline test below; written only through vex_set_log_level.
extern int vex_log_current_level;
static inline int vex_log_enabled(int level) {
    return level <= __atomic_load_n(&vex_log_current_level, __ATOMIC_RELAXED);
}
void vex_set_log_level(int level);
VEXLogCallback vex_get_log_callback(void);
void vex_set_log_callback(VEXLogCallback callback);

#ifdef __cplusplus
}
#endif

// The wrappers test the level at the call site, so a filtered line costs a load and a compare
// and never reaches the variadic call.
#define vex_log_crit(...) (vex_log_enabled(VEX_LOG_CRIT) ? vex_log_crit(__VA_ARGS__) : (void)0)
#define vex_log_error(...) (vex_log_enabled(VEX_LOG_ERROR) ? vex_log_error(__VA_ARGS__) : (void)0)
#define vex_log_warning(...) (vex_log_enabled(VEX_LOG_WARNING) ? vex_log_warning(__VA_ARGS__) : (void)0)
#define vex_log_notice(...) (vex_log_enabled(VEX_LOG_NOTICE) ? vex_log_notice(__VA_ARGS__) : (void)0)
#define vex_log_info(...) (vex_log_enabled(VEX_LOG_INFO) ? vex_log_info(__VA_ARGS__) : (void)0)
#define vex_log_debug(...) (vex_log_enabled(VEX_LOG_DEBUG) ? vex_log_debug(__VA_ARGS__) : (void)0)
#define vex_log_flood(...) (vex_log_enabled(VEX_LOG_FLOOD) ? vex_log_flood(__VA_ARGS__) : (void)0)

// The same at the caller's own line.
#define VEX_LOG_ERROR_INDICATION(path) vex_log_error_indication((path), __LINE__)
#define VEX_LOG_FALSE_CONDITION(path, condition) vex_log_false_condition((path), __LINE__, (condition))
