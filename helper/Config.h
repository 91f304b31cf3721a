#pragma once

// The program's read-only settings, by dotted key "section.key". Every getter yields a value: the
// caller's default when the key is missing or its value unusable. Safe to call from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

class Config {
public:
    virtual ~Config() = default;

    // The value even when it is empty; the default only when the key is missing.
    virtual std::string getString(const std::string& key, const std::string& defaultValue) const = 0;
    virtual int32_t getInt(const std::string& key, int32_t defaultValue) const = 0;
    virtual bool getBool(const std::string& key, bool defaultValue) const = 0;
    virtual std::chrono::milliseconds getDuration(const std::string& key,
                                                  std::chrono::milliseconds defaultValue) const = 0;
    // A section name alone counts.
    virtual bool has(const std::string& key) const = 0;
    // Called after every change of the settings, in subscription order; there is no unsubscribe.
    virtual void subscribe(std::function<void(const Config&)> callback) = 0;
};
