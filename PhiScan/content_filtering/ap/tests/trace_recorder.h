#pragma once

// Installs a logger that keeps every line (kind first, then the text) for the life of the object.

#include <memory>
#include <string>
#include <vector>

#include "ap/trace.h"

namespace aptest {

class TraceRecorder {
public:
    TraceRecorder() : logger_(std::make_shared<Logger>()) { ap::set_trace_logger(logger_); }
    ~TraceRecorder() { ap::reset_trace_logger(); }
    TraceRecorder(const TraceRecorder&) = delete;
    TraceRecorder& operator=(const TraceRecorder&) = delete;

    const std::vector<std::string>& lines() const { return logger_->lines; }

private:
    struct Logger : ap::TraceLoggerI {
        void Log(const std::string& text, ap::TraceKind kind) override { lines.push_back(std::to_string(kind) + text); }
        bool IsEnabled(ap::TraceKind) override { return true; }
        std::vector<std::string> lines;
    };
    std::shared_ptr<Logger> logger_;
};

}  // namespace aptest
