/*
 * Carries trace lines from the code that composes them to the installed logger. A TraceLine
 * collects text, turns wide strings into UTF-8 and hands the result over on flush. The global
 * channel holds the current logger, which the set and reset functions replace.
 */
#include "trace.h"

#include <cstdio>

namespace ap {

const char* StdoutPrefix(TraceKind kind) {
    switch (kind) {
        case Warning: return "WRN: ";
        case Debug: return "DBG: ";
        default: return "INF: ";
    }
}

void StdoutLogger::Log(const std::string& text, TraceKind kind) {
    std::fputs(StdoutPrefix(kind), stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed per line, so the output is not lost in the buffer if the process dies.
    std::fflush(stdout);
}

TraceChannel::TraceChannel() : logger_(std::make_shared<NullLogger>()) {}

bool TraceChannel::IsEnabled(TraceKind kind) const {
    // The local pointer keeps the logger alive through the call even if another thread replaces
    // it. It can be null, since set_trace_logger takes any pointer.
    const std::shared_ptr<TraceLoggerI> current = logger();
    return current && current->IsEnabled(kind);
}

TraceChannel& trace_channel() {
    // Built on first use, so code running during static initialization can already trace.
    static TraceChannel channel;
    return channel;
}

void set_trace_logger(std::shared_ptr<TraceLoggerI> logger) { trace_channel().set_logger(std::move(logger)); }
void reset_trace_logger() { trace_channel().set_logger(std::make_shared<NullLogger>()); }
void set_stdout_logger() { trace_channel().set_logger(std::make_shared<StdoutLogger>()); }

std::string WideToUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size() * 6 + 1);
    for (wchar_t wc : text) {
        // Clearing the top bit keeps the value within 31 bits, so five continuation bytes are
        // enough.
        const uint32_t c = static_cast<uint32_t>(wc) & 0x7FFFFFFFu;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        int extra = c < 0x800 ? 1 : c < 0x10000 ? 2 : c < 0x200000 ? 3 : c < 0x4000000 ? 4 : 5;
        static constexpr unsigned char kLead[] = {0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
        // For 0xE9 extra is 1: the lead is 0xC0 | 3 = 0xC3, and the loop adds 0x80 | 0x29 = 0xA9.
        out.push_back(static_cast<char>(kLead[extra] | (c >> (6 * extra))));
        for (int i = extra - 1; i >= 0; --i) out.push_back(static_cast<char>(0x80 | ((c >> (6 * i)) & 0x3F)));
    }
    return out;
}

void TraceLine::flush() {
    if (!pending_) return;
    // Text added after a flush sets this again and is logged as a line of its own.
    pending_ = false;
    std::string text = stream_.str();
    stream_.str(std::string());
    if (logger_) logger_->Log(text, kind_);
}

}  // namespace ap
