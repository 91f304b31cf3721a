/*
 * Builds the scan service's settings record from the program's surroundings and then the
 * configuration. Defaults come first, because they also find the program folder against which
 * relative paths are resolved; the configured values then replace them and are forced into their
 * permitted ranges. needsReinitialization compares two such records to tell whether the engine
 * must be created anew.
 */
#include "VexSettings.h"

#include "WordCompare.h"

#include <algorithm>
#include <thread>

namespace {


// With the program in /opt/vex, "work" becomes /opt/vex/work, while "/var/work" stays as it is.
std::filesystem::path InProgramDir(const std::filesystem::path& programDir, const std::string& value) {
    const std::filesystem::path path(value);
    return path.has_root_directory() ? path : programDir / path;
}

// A missing or empty key leaves the field alone, so the default already in it stands.
void ReadPath(const Config& config, const std::string& key, const std::filesystem::path& programDir,
              std::filesystem::path& field) {
    const std::string value = config.getString(key, "");
    if (!value.empty()) {
        field = InProgramDir(programDir, value);
    }
}

void ReadText(const Config& config, const std::string& key, std::string& field) {
    std::string value = config.getString(key, "");
    if (!value.empty()) {
        field = std::move(value);
    }
}

}  // namespace

SettingsSeams SettingsSeams::System() {
    return SettingsSeams{
        [](std::error_code& error) { return std::filesystem::read_symlink("/proc/self/exe", error); },
        [] { return std::thread::hardware_concurrency(); }};
}

void VexSettings::setDefaults(brthelper::Logger& logger, const SettingsSeams& seams) {
    *this = VexSettings{};
    std::error_code error;
    const std::filesystem::path executable = seams.executablePath(error);
    if (error) {
        logger.log(brthelper::Logger::error, "Can't get working directory for settings: {}", error.message());
        // With an empty program folder, relative paths from the configuration resolve against the
        // current directory, just like these defaults.
        programDir.clear();
        workPath = "./work";
        basesPath = "./bases";
        heartbeatPath = "./heartbeat.json";
        socketPath = "./monitor.sock";
    } else {
        programDir = executable.parent_path();
        workPath = programDir / "work";
        basesPath = programDir / "bases";
        heartbeatPath = programDir / "heartbeat.json";
        socketPath = programDir / "monitor.sock";
    }
    const unsigned hardware = seams.hardwareThreads();
    // Half the hardware threads, but one below 4: 16 give 8, 4 give 2, and the 0 reported for an
    // unknown count gives 1.
    threadsCount = hardware < 4 ? 1 : static_cast<int32_t>(hardware / 2);
}

// Changes to fields not compared here, such as the thread count, the scan time-out, the folders,
// the header names and monitoring, do not ask for a new engine.
bool VexSettings::needsReinitialization(const VexSettings& newer) const {
    return updatePeriodMs != newer.updatePeriodMs || useDnsHeuristic != newer.useDnsHeuristic ||
           useIpReputation != newer.useIpReputation || useCloud != newer.useCloud ||
           updatePath != newer.updatePath || customUpdateOnly != newer.customUpdateOnly ||
           proxyHost != newer.proxyHost || proxyPort != newer.proxyPort || proxyUser != newer.proxyUser ||
           proxyPassword != newer.proxyPassword;
}

VexSettings LoadVexSettings(const Config& config, brthelper::Logger& logger, const SettingsSeams& seams) {
    using std::chrono::milliseconds;
    VexSettings s;
    s.setDefaults(logger, seams);

    ReadPath(config, "as.work_path", s.programDir, s.workPath);
    ReadPath(config, "as.bases_path", s.programDir, s.basesPath);
    ReadText(config, "main.score_header", s.scoreHeader);
    ReadText(config, "main.status_header", s.statusHeader);
    ReadText(config, "main.method_header", s.methodHeader);
    // Kept between 2 seconds and 10 minutes: a configured 1 second becomes 2000, an hour 600000.
    s.scanTimeoutMs = std::clamp<int64_t>(
        config.getDuration("as.scan_timeout", milliseconds(s.scanTimeoutMs)).count(), 2000, 600000);
    // Needs the program folder that setDefaults found; if it throws, the whole load is abandoned.
    WriteSdkLogConfig(s, config);
    s.threadsCount = std::max<int32_t>(config.getInt("as.threads_count", s.threadsCount), 1);
    // Five minutes is the shortest period, so a configured 60 seconds becomes 300000.
    s.updatePeriodMs =
        std::max<int64_t>(config.getDuration("as.update_period", milliseconds(s.updatePeriodMs)).count(), 300000);
    s.useDnsHeuristic = config.getBool("as.use_dns_heuristic", s.useDnsHeuristic);
    s.useIpReputation = config.getBool("as.use_ip_reputation", s.useIpReputation);
    s.useCloud = config.getBool("as.use_cloud", s.useCloud);
    // A URL or a relative folder is no update source of ours: only absolute folders count.
    const std::filesystem::path updatePath(config.getString("as.update_path", ""));
    if (updatePath.has_root_directory()) {
        s.updatePath = updatePath;
    }
    s.customUpdateOnly = config.getBool("as.custom_update_only", s.customUpdateOnly);
    s.proxyHost = config.getString("as.proxy_host", "");
    // Clamped before it is narrowed to 16 bits: 70000 becomes 65535, where a bare cast would give
    // 4464.
    s.proxyPort = static_cast<uint16_t>(std::clamp<int32_t>(config.getInt("as.proxy_port", s.proxyPort), 0, 65535));
    s.proxyUser = config.getString("as.proxy_user", "");
    s.proxyPassword = config.getString("as.proxy_password", "");

    const std::string type = config.getString("monitoring.type", "");
    if (SameWordIgnoringCase(type, "heartbeat")) {
        s.monitoringType = MonitoringType::heartbeat;
    } else if (SameWordIgnoringCase(type, "socket")) {
        s.monitoringType = MonitoringType::socket;
    } else if (SameWordIgnoringCase(type, "both")) {
        s.monitoringType = MonitoringType::both;
    } else {
        // A missing or unknown word switches monitoring off without a message.
        s.monitoringType = MonitoringType::none;
    }
    // The paths are read whatever the type, so they are filled in even with monitoring off.
    ReadPath(config, "monitoring.heartbeat_path", s.programDir, s.heartbeatPath);
    ReadPath(config, "monitoring.socket_path", s.programDir, s.socketPath);
    return s;
}
