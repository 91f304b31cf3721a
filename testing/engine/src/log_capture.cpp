/*
 * Catches engine log lines through one global pointer, as the log's callback has no user argument
 * that could lead to an object. The constructor claims the pointer before installing the sink, and
 * the destructor restores the log's settings before giving the pointer up. Lines are stored and
 * copied out under the capture's mutex.
 */
#include "testing/engine/log_capture.h"

#include <atomic>
#include <cstdlib>

namespace vextest {
namespace {
std::atomic<LogCapture*> g_capture{nullptr};
}

LogCapture::LogCapture(int level) : previous_level_(vex_get_log_level()), previous_sink_(vex_get_log_callback()) {
    LogCapture* expected = nullptr;
    if (!g_capture.compare_exchange_strong(expected, this)) std::abort();  // nested captures
    vex_set_log_callback(Sink);
    vex_set_log_level(level);
}

LogCapture::~LogCapture() {
    vex_set_log_level(previous_level_);
    vex_set_log_callback(previous_sink_);
    g_capture.store(nullptr);
}

void LogCapture::Sink(int level, const char* text, int length) {
    LogCapture* self = g_capture.load();
    // With no capture in place the line is dropped.
    if (self == nullptr) return;
    std::lock_guard lock(self->mutex_);
    // A null text is kept as an empty string, beside the length as received.
    self->lines_.push_back({level, text != nullptr ? text : "", length});
}

std::vector<LogCapture::Line> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> LogCapture::texts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) out.push_back(line.text);
    return out;
}

bool LogCapture::Contains(std::string_view fragment) const {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_)
        if (line.text.find(fragment) != std::string::npos) return true;
    return false;
}

void LogCapture::Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

}  // namespace vextest
