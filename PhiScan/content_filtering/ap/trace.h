#pragma once

// The checking library's trace channel. The library knows nothing of the host: it writes through
// whatever logger is installed, and composes a message only when that logger wants its kind.

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "shared_slot.h"

namespace ap {

// Kinds other than these reach the loggers unchanged.
enum TraceKind : int32_t { Info = 0, Warning = 1, Debug = 2 };

class TraceLoggerI {
public:
    virtual void Log(const std::string& text, TraceKind kind) = 0;
    virtual bool IsEnabled(TraceKind kind) = 0;
    virtual ~TraceLoggerI() = default;
};

class NullLogger : public TraceLoggerI {
public:
    void Log(const std::string&, TraceKind) override {}
    bool IsEnabled(TraceKind) override { return false; }
};

class StdoutLogger : public TraceLoggerI {
public:
    void Log(const std::string& text, TraceKind kind) override;
    bool IsEnabled(TraceKind) override { return true; }
};

// "INF: ", "WRN: " or "DBG: "; "INF: " for any other kind.
const char* StdoutPrefix(TraceKind kind);

class TraceChannel {
public:
    TraceChannel();
    TraceChannel(const TraceChannel&) = delete;
    TraceChannel& operator=(const TraceChannel&) = delete;

    bool IsEnabled(TraceKind kind) const;
    std::shared_ptr<TraceLoggerI> logger() const { return logger_.load(); }
    // The swap happens while a factory is set up or torn down, possibly while other threads
    // compose lines: they keep the logger they took.
    void set_logger(std::shared_ptr<TraceLoggerI> logger) { logger_.store(std::move(logger)); }

private:
    SharedSlot<TraceLoggerI> logger_;
};

// The library's global channel, built with a NullLogger.
TraceChannel& trace_channel();

void set_trace_logger(std::shared_ptr<TraceLoggerI> logger);
void reset_trace_logger();
void set_stdout_logger();

// Four bytes per character suffice for Unicode; six hold any 31-bit value in the long forms.
std::string WideToUtf8(std::wstring_view text);

// One message being composed; handed to the logger it took at creation when flushed or destroyed.
class TraceLine {
public:
    explicit TraceLine(TraceKind kind) : kind_(kind), logger_(trace_channel().logger()) {}
    ~TraceLine() { flush(); }
    TraceLine(const TraceLine&) = delete;
    TraceLine& operator=(const TraceLine&) = delete;

    template <typename T>
    TraceLine& operator<<(const T& value) {
        stream_ << value;
        pending_ = true;
        return *this;
    }
    TraceLine& operator<<(const std::wstring& text) { return *this << std::wstring_view(text); }
    TraceLine& operator<<(std::wstring_view text) {
        stream_ << WideToUtf8(text);
        pending_ = true;
        return *this;
    }
    TraceLine& operator<<(const wchar_t* text) { return *this << std::wstring_view(text); }

    void flush();

private:
    TraceKind kind_;
    std::shared_ptr<TraceLoggerI> logger_;
    std::ostringstream stream_;
    bool pending_ = true;  // a line flushed twice is logged once
};

}  // namespace ap

// AP_TRACE(ap::Info) << "text " << value; composes nothing unless the channel accepts the kind.
#define AP_TRACE(kind) \
    if (!::ap::trace_channel().IsEnabled(kind)) { \
    } else \
        ::ap::TraceLine(kind)
