#pragma once

// The library's one trace channel. Loaders explain their failures ("DB Load: ...") through it; the
// sink decides what becomes of the lines, and the default sink drops them. The sink pointer is
// swapped without a lock: install a sink before any base is loaded.

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace um {

constexpr int kTraceInfo = 0;
constexpr int kTraceWarning = 1;
constexpr int kTraceDebug = 2;

class TraceLoggerI {
public:
    virtual void write(const std::string& text, int level) = 0;
    virtual ~TraceLoggerI() = default;
};

class NullLogger : public TraceLoggerI {
public:
    void write(const std::string& text, int level) override {}
};

// "WRN: ", "DBG: " or "INF: ", the text and a line end, flushed.
class StdoutLogger : public TraceLoggerI {
public:
    void write(const std::string& text, int level) override;
};

class TraceChannel {
public:
    TraceChannel();
    void SetLogger(std::shared_ptr<TraceLoggerI> logger);
    std::shared_ptr<TraceLoggerI> Logger() const { return logger_; }

private:
    std::shared_ptr<TraceLoggerI> logger_;
};

// The global channel, with a NullLogger until another sink is installed.
TraceChannel& GlobalTraceChannel();
void SetTraceLogger(std::shared_ptr<TraceLoggerI> logger);
void UseStdoutTraceLogger();

// One line under construction. It keeps the sink the channel had when it started, and writes
// only on Flush (which may come more than once); destruction does not flush.
class TraceMessage {
public:
    TraceMessage(const TraceChannel& channel, int level);

    template <typename T>
    TraceMessage& operator<<(const T& value) {
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) == 1) {
            text_ << static_cast<int>(value);  // numbers, not characters
        } else {
            text_ << value;
        }
        return *this;
    }
    TraceMessage& operator<<(const char* text) {
        text_ << text;
        return *this;
    }
    // Wide text goes in as UTF-8.
    TraceMessage& operator<<(std::wstring_view text);
    TraceMessage& operator<<(const wchar_t* text) { return *this << std::wstring_view(text); }

    void Flush();

private:
    int level_;
    std::ostringstream text_;
    std::shared_ptr<TraceLoggerI> logger_;
};

// Writes one line through the global channel.
template <typename... Parts>
void TraceLine(int level, const Parts&... parts) {
    TraceMessage message(GlobalTraceChannel(), level);
    (message << ... << parts);
    message.Flush();
}

}  // namespace um
