#pragma once

// The scan service's settings from vex.conf: SDK folders, scan time-out, pool size, base updates,
// feature switches, proxy, result header names, SDK trace level and monitoring. A record is a
// plain value; every load starts from the defaults, so a key removed from the file returns to its
// default at the next load.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "Config.h"
#include "brthelper/Logger.h"

enum class MonitoringType { none = 0, heartbeat = 1, socket = 2, both = 3 };

// What the settings learn from the machine, replaceable so that tests own their folder.
struct SettingsSeams {
    // The running program's file; sets the error when it cannot be found out.
    std::function<std::filesystem::path(std::error_code&)> executablePath;
    std::function<unsigned()> hardwareThreads;

    // "/proc/self/exe" and the platform's hardware thread count.
    static SettingsSeams System();
};

struct VexSettings {
    int64_t scanTimeoutMs = 30000;
    std::string statusHeader = "X-VEX-Status";
    std::string scoreHeader = "X-Junk-Score";
    std::string methodHeader = "X-VEX-Method";
    std::filesystem::path workPath;
    std::filesystem::path basesPath;
    std::string sdkLogLevel = "non";
    int32_t threadsCount = 1;
    int64_t updatePeriodMs = 300000;
    std::filesystem::path programDir;
    bool useDnsHeuristic = true;
    bool useIpReputation = true;
    bool useCloud = true;
    std::filesystem::path updatePath;
    bool customUpdateOnly = false;
    std::string proxyHost;
    uint16_t proxyPort = 0;
    std::string proxyUser;
    std::string proxyPassword;
    MonitoringType monitoringType = MonitoringType::none;
    std::filesystem::path heartbeatPath;
    std::filesystem::path socketPath;

    // Every field to its default; a program folder that cannot be found is logged at error level.
    void setDefaults(brthelper::Logger& logger, const SettingsSeams& seams = SettingsSeams::System());
    // True when a field the SDK takes only when its engine is created differs in newer.
    bool needsReinitialization(const VexSettings& newer) const;
};

// The defaults, then the keys of the configuration; writes the SDK's vexlog.conf on the way and
// throws, returning nothing, when that file cannot be written.
VexSettings LoadVexSettings(const Config& config, brthelper::Logger& logger,
                            const SettingsSeams& seams = SettingsSeams::System());

// Sets sdkLogLevel from "as.log_level" and writes vexlog.conf into the program folder (replaced
// whole, under a temporary name first, since the SDK reads it on its own schedule). Throws the
// XML writer's error ("cannot open file", "write error") when the file cannot be written.
void WriteSdkLogConfig(VexSettings& settings, const Config& config);
