/*
 * Reads the trace settings from an XML configuration and keeps a running process in step with that
 * file. A settings record is filled entry by entry, then can be dumped as trace lines. The
 * Reconfigurator owns a thread that waits on a stop event with a time limit; each time the limit
 * passes, it loads a fresh record, gives it to the trace manager and then to the observer. Load
 * failures are traced and survived, while a failure in applying or observing ends the loop.
 */
#include "vexsdk_trace_settings.h"

#include <locale>

#include "common/host_paths.h"
#include "oem/helpers/qv_sdk/utils.h"
#include "oxa/rtl/conversion.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/trace.h"
#include "trace_mgr.h"

namespace vexsdk {
namespace {

constexpr int32_t kDumpLevel = 750;
constexpr int32_t kThreadLevel = 800;

// The stream is declared after the record, so it is destroyed first, while the record it writes to
// still exists.
void WriteLine(oxa::ITracer* tracer, int32_t level, const char* text) {
    oxa::TraceRecord record(tracer, level);
    if (!record.active()) return;
    oxa::TextFormatStream stream(record);
    stream << text;
}

void DumpLine(oxa::ITracer* tracer, const char* key, const oxa::u16string_t& value) {
    oxa::TraceRecord record(tracer, kDumpLevel);
    if (!record.active()) return;
    oxa::TextFormatStream stream(record);
    stream << "LOGGING" << ": " << key << ": " << value;
}

// The const char* results of YesNo and TraceDestinationName also come through here, by way of a
// temporary std::string.
void DumpLine(oxa::ITracer* tracer, const char* key, const std::string& value) {
    DumpLine(tracer, key, oxa::StdStringToU16String(value));
}

const char* YesNo(bool value) { return value ? "yes" : "no"; }

}  // namespace

const char* TraceDestinationName(int32_t destination) {
    switch (destination) {
        case None: return "none";
        case File: return "file";
        case Syslog: return "syslog";
        case Console: return "console";
        default: return "[unknown]";
    }
}

// Trimming and case folding follow the global locale. " DBG " is cut to "DBG", folded to "dbg" and
// gives 800; the whole word must match, so "debug" throws, as does a text of white space alone.
uint16_t ParseTraceLevel(const std::string& text) {
    const std::locale locale;
    const auto& ctype = std::use_facet<std::ctype<char>>(locale);
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && ctype.is(std::ctype_base::space, text[begin])) ++begin;
    while (end > begin && ctype.is(std::ctype_base::space, text[end - 1])) --end;
    std::string word = text.substr(begin, end - begin);
    for (char& c : word) c = ctype.tolower(c);
    static constexpr std::pair<const char*, uint16_t> kLevels[] = {
        {"dbg", 800}, {"err", 300}, {"wrn", 500}, {"inf", 700}, {"non", 0},
    };
    for (const auto& [name, level] : kLevels) {
        if (word == name) return level;
    }
    throw oxa::RuntimeError(__FILE__, __LINE__) << "Invalid WriteLog value";
}

void SaveMimesSettings::Load(const qv_sdk::XmlConfig& section) {
    qv_sdk::XmlConfig entry;
    enabled = section.FindChild("Enable", entry) && entry.GetValue(qv_sdk::ParseBool);
    folder = section.FindChild("MIMEFolder", entry) ? entry.GetString() : oxa::u16string_t();
}

// The order of reading matters when an entry throws: the fields before it hold the new values and
// the later ones keep their defaults.
void TraceSettings::Load(const qv_sdk::XmlConfig& config) {
    directory = config.GetChildString("Dir");
    level = config.GetSection("Level").GetValue(ParseTraceLevel);
    // Kept as the signed field it has always been; the rotating size is computed from that.
    size_limit = static_cast<int32_t>(config.GetSection("SizeLimit").GetUInt32());
    clean_old = config.GetSection("CleanOld").GetValue(qv_sdk::ParseBool);
    const bool to_syslog = config.GetSection("WriteToSyslog").GetValue(qv_sdk::ParseBool);
    qv_sdk::XmlConfig entry;
    const bool to_console = config.FindChild("OutputToConsole", entry) && entry.GetValue(qv_sdk::ParseBool);
    // Console wins over syslog, and the file is what remains when neither is asked for.
    destination = to_console ? Console : to_syslog ? Syslog : File;
    directory = MakeAbsolutePath16(directory);
    // Level "non" parses to 0 and overrides the choice just made: with console output on, the
    // destination still ends as None.
    if (level == 0) destination = None;
    if (config.FindChild("SaveMIMEs", entry)) save_mimes.Load(entry);
}

void TraceSettings::LoadFrom(const qv_sdk::XmlConfig& config, const std::string& path) {
    try {
        Load(config);
    } catch (const oxa::Exception& e) {
        // The wrapper takes the file and line of the first exception, so the report still points
        // to where the failure arose.
        oxa::CheckFailedException wrapped(e.file, e.line);
        throw wrapped << "Error in configuration file '" << oxa::StdStringToU16String(path) << "': " << e.message;
    }
}

bool TraceSettings::LoadFile(oxa::IServiceLocator* locator, const std::string& path) {
    qv_sdk::XmlConfig config;
    // False means only that there was nothing to load; bad contents throw instead, with the path
    // in the message.
    if (!config.TryLoad(locator, path)) return false;
    LoadFrom(config, path);
    return true;
}

void TraceSettings::Dump(oxa::ITracer* tracer) const {
    if (!tracer) return;
    DumpLine(tracer, "Dir", directory);
    DumpLine(tracer, "WriteLog", qv_sdk::LogLevelName(static_cast<uint16_t>(level)));
    DumpLine(tracer, "SizeLimit", std::to_string(size_limit) + " MiB");
    DumpLine(tracer, "CleanOld", YesNo(clean_old));
    DumpLine(tracer, "Destination", TraceDestinationName(destination));
    DumpLine(tracer, "SaveMIMEs/Enabled", YesNo(save_mimes.enabled));
    DumpLine(tracer, "SaveMIMEs/MIMEFolder", save_mimes.folder);
}

Reconfigurator::Reconfigurator(oxa::IServiceLocator* locator, TraceManager* manager, TraceSettingsObserver* observer,
                               uint32_t period_ms)
    : locator_(locator), manager_(manager), observer_(observer), period_ms_(period_ms) {}

Reconfigurator::~Reconfigurator() {
    try {
        Stop();
    } catch (...) {
        // Nothing a destructor can do about a failed join: the thread goes on detached.
    }
}

void Reconfigurator::Start(const std::string& path) {
    // Stored before the thread starts, because the thread reads it without a lock.
    path_ = path;
    thread_.Start(this, &Reconfigurator::ThreadMain);
}

// Setting the event wakes the waiting thread at once, but a reload already under way is finished
// before the join returns.
void Reconfigurator::Stop() {
    stop_.Set();
    thread_.Join();
}

// ThreadMain makes the first call, so the tracer is cached before any reload needs it for an
// error.
oxa::ITracer* Reconfigurator::Tracer() {
    if (!tracer_) tracer_ = oxa::GetTracer(locator_.get());
    return tracer_.get();
}

void Reconfigurator::ThreadMain() {
    oxa::ITracer* tracer = nullptr;
    try {
        tracer = Tracer();
    } catch (...) {
        // Without a tracer nothing could be reported, so the thread ends quietly and no reload
        // takes place.
        return;
    }
    WriteLine(tracer, kThreadLevel, "Reconfigurator thread started");
    // The wait comes before the reload, so the first reread happens one period after the start.
    // The try surrounds the whole loop, which is why one escaping exception stops all later
    // reloads.
    try {
        while (!stop_.WaitFor(period_ms_)) Reload();
    } catch (...) {
        oxa::TraceCurrentException(tracer, oxa::trace_level::Error, "Error in reconfigurator thread: ");
    }
    WriteLine(tracer, kThreadLevel, "Reconfigurator thread finished");
}

void Reconfigurator::Reload() {
    // A new record each time keeps values of the previous reading from standing in for entries
    // that are now absent.
    TraceSettings settings;
    LoadSettings(settings);
    manager_->ApplySettings(settings);
    if (observer_) observer_->OnTraceSettingsChanged(settings);
}

void Reconfigurator::LoadSettings(TraceSettings& settings) {
    try {
        // The result is ignored: with no file the record keeps its defaults, and Reload applies
        // those.
        settings.LoadFile(locator_.get(), path_);
    } catch (const std::exception&) {
        const std::string prefix = "Error reloading '" + path_ + "': ";
        oxa::TraceCurrentException(Tracer(), oxa::trace_level::Error, prefix.c_str());
    }
}

}  // namespace vexsdk
