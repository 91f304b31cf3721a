#pragma once

// The program's interface to the anti-spam SDK. It is a Logger so that every component's lines
// reach the one log sink; the sink does the level filtering.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brthelper/Logger.h"

class AntiSpamAPI : public brthelper::Logger {
public:
    // A scanned message: the text of the three result headers and the junk marks.
    struct Status {
        std::string headerText;
        std::string junkMarks;
    };
    struct Error {
        std::string message;
    };
    // The service refused the message.
    struct Busy {
        std::string message;
    };
    using ScanResult = std::variant<Status, Error, Busy>;
    using LogSink = std::function<void(brthelper::Logger::LogLevel, std::string_view)>;
    using ScanCallback = std::function<void(const ScanResult&)>;
    using UpdateCallback = std::function<void(bool)>;

    // True when the engine was created and initialised.
    virtual bool init(LogSink logSink) = 0;
    // Returns at once. The callback runs exactly once: inside the call when the message is
    // refused, otherwise on a scan thread.
    virtual void scanFile(const std::filesystem::path& path, ScanCallback callback) = 0;
    // As scanFile over queue-file bytes the caller keeps alive and unchanged until the callback.
    virtual void scanData(const std::vector<uint8_t>& data, ScanCallback callback) = 0;
    // Returns at once; the callback runs on a shared-pool thread when the update has ended.
    virtual void updateDatabase(UpdateCallback callback) = 0;
    virtual std::string versionInfo() = 0;
    virtual void shutdown() = 0;
};

using ScanResult = AntiSpamAPI::ScanResult;
