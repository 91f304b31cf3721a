#pragma once

// The SDK's trace settings, read from "vexlog.conf" beside the program, and the thread that reads
// them again while the process runs.

#include <cstdint>
#include <string>

#include "oem/helpers/qv_sdk/sync_event.h"
#include "oem/helpers/qv_sdk/thread.h"
#include "oem/helpers/qv_sdk/xml_config.h"
#include "oxa/rtl/object.h"
#include "oxa/rtl/string.h"

namespace vexsdk {

class TraceManager;

enum TraceDestination : int32_t { None = 0, File = 1, Syslog = 2, Console = 3 };

// "none", "file", "syslog", "console", or "[unknown]".
const char* TraceDestinationName(int32_t destination);

// The "Level" words with white space trimmed and case folded: non, err, wrn, inf, dbg. Anything
// else throws oxa::RuntimeError "Invalid WriteLog value".
uint16_t ParseTraceLevel(const std::string& text);

struct SaveMimesSettings {
    bool enabled = false;
    oxa::u16string_t folder;

    // "Enable" and "MIMEFolder" of the section, each absent meaning off or empty.
    void Load(const qv_sdk::XmlConfig& section);
};

struct TraceSettings {
    int32_t destination = None;
    oxa::u16string_t directory;  // absolute once loaded
    int32_t level = 1000;
    int32_t size_limit = 0;  // MiB of one log file; 0: one file without limit
    bool clean_old = false;
    SaveMimesSettings save_mimes;

    TraceSettings() = default;
    TraceSettings(const TraceSettings&) = default;
    TraceSettings& operator=(const TraceSettings&) = default;

    // Entries are stored as they are read, so a failed load leaves those before the bad one.
    virtual void Load(const qv_sdk::XmlConfig& config);
    // Load, its framework failures rethrown as "Error in configuration file '<path>': <message>".
    void LoadFrom(const qv_sdk::XmlConfig& config, const std::string& path);
    // False, the record untouched, when the file or its directory does not exist.
    bool LoadFile(oxa::IServiceLocator* locator, const std::string& path);
    // One level-750 line a field; a null tracer writes nothing.
    void Dump(oxa::ITracer* tracer) const;
};

// Whoever keeps the latest settings besides the trace manager: the SDK engine.
class TraceSettingsObserver {
public:
    virtual void OnTraceSettingsChanged(const TraceSettings& settings) = 0;

protected:
    ~TraceSettingsObserver() = default;
};

// Rereads the settings file every period and applies it. One failure to apply ends the thread for
// the life of the process; a file that does not load is applied with the defaults for what it
// did not give.
class Reconfigurator : oxa::NonCopyable {
public:
    static constexpr uint32_t kDefaultPeriodMs = 5000;

    Reconfigurator(oxa::IServiceLocator* locator, TraceManager* manager, TraceSettingsObserver* observer,
                   uint32_t period_ms = kDefaultPeriodMs);
    ~Reconfigurator();

    void Start(const std::string& path);
    // Returns within one period; any thread may call it once the thread is started.
    void Stop();

private:
    void ThreadMain();
    void Reload();
    void LoadSettings(TraceSettings& settings);
    oxa::ITracer* Tracer();

    oxa::RefPtr<oxa::IServiceLocator> locator_;
    oxa::RefPtr<oxa::ITracer> tracer_;
    TraceManager* manager_;
    TraceSettingsObserver* observer_;
    uint32_t period_ms_;
    std::string path_;
    qv_sdk::Thread thread_;
    qv_sdk::SyncEvent stop_;
};

}  // namespace vexsdk
