#pragma once

// What every test of the scan service shares, over any SDK: a configuration held in memory, a log
// sink that records and a box that collects scan results.

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ConfigValue.h"
#include "VexAPI.h"

namespace scantest {

using namespace std::chrono_literals;

using Values = std::map<std::string, std::string>;
// Braced lists of key-value pairs, which a map parameter alone would find ambiguous.
using ValueList = std::initializer_list<std::pair<const std::string, std::string>>;

// Values are kept as text and converted at each read, so a test can also supply text that doesn't
// parse.
class MapConfig : public Config {
public:
    MapConfig() = default;
    explicit MapConfig(Values values) : values_(std::move(values)) {}
    MapConfig(ValueList values) : values_(values) {}

    std::string getString(const std::string& key, const std::string& defaultValue) const override {
        std::lock_guard lock(mutex_);
        const auto found = values_.find(key);
        return found == values_.end() ? defaultValue : found->second;
    }
    // A missing key and a text that is no integer both end at the default. The conversion works on
    // a copy, after the lock is released.
    int32_t getInt(const std::string& key, int32_t defaultValue) const override {
        const auto text = value(key);
        return text ? ConfigIntValue(*text).value_or(defaultValue) : defaultValue;
    }
    bool getBool(const std::string& key, bool defaultValue) const override {
        const auto text = value(key);
        return text ? ConfigBoolValue(*text).value_or(defaultValue) : defaultValue;
    }
    std::chrono::milliseconds getDuration(const std::string& key, std::chrono::milliseconds defaultValue) const override {
        const auto text = value(key);
        const auto ms = text ? ConfigDurationValue(*text) : std::nullopt;
        return ms ? std::chrono::milliseconds(*ms) : defaultValue;
    }
    // Tells only whether the key is present: an empty or unreadable text counts too, although the
    // typed getters then return their default.
    bool has(const std::string& key) const override { return value(key).has_value(); }
    // The callback is not called now, only at later changes, and it stays registered as long as
    // this object lives.
    void subscribe(std::function<void(const Config&)> callback) override {
        std::lock_guard lock(mutex_);
        subscribers_.push_back(std::move(callback));
    }

    // Replaces the settings and tells the subscribers, as the file watcher does.
    void change(ValueList values) { change(Values(values)); }
    void change(Values values) {
        std::vector<std::function<void(const Config&)>> subscribers;
        {
            std::lock_guard lock(mutex_);
            values_ = std::move(values);
            // The list is copied so that the callbacks run without the lock. A subscriber normally
            // reads the new settings, and each getter takes this same mutex, which can't be locked
            // twice by one thread.
            subscribers = subscribers_;
        }
        for (auto& subscriber : subscribers) {
            subscriber(*this);
        }
    }

private:
    // Returns a copy, since a reference into the map could dangle after the next change.
    std::optional<std::string> value(const std::string& key) const {
        std::lock_guard lock(mutex_);
        const auto found = values_.find(key);
        return found == values_.end() ? std::nullopt : std::optional<std::string>(found->second);
    }

    mutable std::mutex mutex_;
    std::map<std::string, std::string> values_;
    std::vector<std::function<void(const Config&)>> subscribers_;
};

struct LogLine {
    int level;
    std::string text;
};

// Keeps the lines in the order in which they got the lock, whichever thread wrote them.
class LogRecorder {
public:
    AntiSpamAPI::LogSink sink() {
        return [this](brthelper::Logger::LogLevel level, std::string_view text) {
            std::lock_guard lock(mutex_);
            lines_.push_back({level, std::string(text)});
            changed_.notify_all();
        };
    }
    // A snapshot: lines written after the call don't appear in it.
    std::vector<LogLine> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& line : lines()) {
            out.push_back(line.text);
        }
        return out;
    }
    // The level of the first line that starts with text, or nothing.
    std::optional<int> find(std::string_view text) const {
        std::lock_guard lock(mutex_);
        for (const auto& line : lines_) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. It lets a test leave out a changing tail such as a duration.
            if (line.text.rfind(text, 0) == 0) {
                return line.level;
            }
        }
        return std::nullopt;
    }
    // Waits until count lines start with text.
    bool waitFor(std::string_view text, std::size_t count = 1, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        // The condition is also checked before the first wait, so lines that arrived earlier
        // count. Each wake-up counts again from the first line, and the result is false if the
        // time runs out.
        return changed_.wait_for(lock, timeout, [&] {
            std::size_t seen = 0;
            for (const auto& line : lines_) {
                seen += line.text.rfind(text, 0) == 0 ? 1 : 0;
            }
            return seen >= count;
        });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<LogLine> lines_;
};

// Collects results from scans that finish on other threads, in order of arrival.
class ResultBox {
public:
    AntiSpamAPI::ScanCallback callback() {
        return [this](const ScanResult& result) {
            std::lock_guard lock(mutex_);
            results_.push_back(result);
            changed_.notify_all();
        };
    }
    // Returns as soon as there are enough results and doesn't notice extra ones; a test for an
    // exact number must check the size of results().
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return results_.size() >= count; });
    }
    std::vector<ScanResult> results() const {
        std::lock_guard lock(mutex_);
        return results_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ScanResult> results_;
};

// The scan result as one text: "Status <header text> <marks>", "Error <message>", "Busy <message>".
inline std::string Describe(const ScanResult& result) {
    if (const auto* status = std::get_if<AntiSpamAPI::Status>(&result)) {
        return "Status " + status->headerText + " [" + status->junkMarks + "]";
    }
    if (const auto* failure = std::get_if<AntiSpamAPI::Error>(&result)) {
        return "Error " + failure->message;
    }
    // Busy is what remains after the two checks above. If the variant held anything else, std::get
    // would throw and the test would fail.
    return "Busy " + std::get<AntiSpamAPI::Busy>(result).message;
}

}  // namespace scantest
