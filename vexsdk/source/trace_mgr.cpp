/*
 * Points the tracer at the console, syslog or a log file according to the settings. ApplySettings
 * calls Apply, where ConfigureTarget compares the new settings with the remembered ones and
 * replaces channel_ where needed; Apply then puts a formatter in front of that channel, hands it
 * to the tracer and sets the level. The new settings are remembered after Apply has returned, so
 * an exception leaves the old ones for the next comparison. An open that yields no channel does
 * not throw by itself: the tracer is left without one, at level 0.
 */
#include "trace_mgr.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/host_paths.h"
#include "common/module_object.h"
#include "oem/helpers/qv_sdk/utils.h"
#include "oem/helpers/qv_sdk/xml_config.h"
#include "oxa/rtl/conversion.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/trace.h"

namespace vexsdk {
namespace {

constexpr char kFileFormat[] = "%Y-%m-%d-%X\t%p\tVEXSDK\t%I\t";
constexpr char kSyslogFormat[] = "%p %I ";
constexpr int32_t kUserFacility = 8;
constexpr char kIdent[] = "VEXSDK";
constexpr int32_t kNoticeLevel = 100;
constexpr int64_t kMiB = 1048576;

void Check(oxa::result_t code, int line) {
    if (oxa::Failed(code)) throw oxa::CheckResultFailedException(__FILE__, line, code);
}

template <typename T>
oxa::RefPtr<T> QueryOrThrow(oxa::IObject* object, int line) {
    // A call that succeeds but gives no object counts as a failure too.
    oxa::RefPtr<T> out;
    if (oxa::Failed(oxa::Query(object, out)) || !out) throw oxa::BadQueryInterfaceException(T::iid, __FILE__, line);
    return out;
}

// Owns the opendir handle, which is null when the directory could not be opened, so get() must be
// checked before use.
class Directory {
public:
    explicit Directory(const std::string& path) : dir_(::opendir(path.c_str())) {}
    ~Directory() {
        if (dir_) ::closedir(dir_);
    }
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    DIR* get() const { return dir_; }

private:
    DIR* dir_;
};

}  // namespace

TraceManager::TraceManager(oxa::IServiceLocator* locator, void* module, std::string suffix, std::string prefix)
    : locator_(locator), module_(module), suffix_(std::move(suffix)), prefix_(std::move(prefix)) {}

TraceManager::~TraceManager() {
    try {
        // Exceptions from finding the tracer must not leave a destructor; the returned code is not
        // looked at.
        Control()->SetChannel(nullptr);
    } catch (...) {
        // A tracer that cannot be reached keeps nothing of ours to let go of.
    }
}

oxa::ITracer* TraceManager::Tracer() {
    // Looked up on first use and then kept, so the returned pointer is good as long as the manager
    // lives.
    if (!tracer_) tracer_ = oxa::GetTracer(locator_.get());
    return tracer_.get();
}

oxa::RefPtr<tracer::ITraceControl> TraceManager::Control() {
    return QueryOrThrow<tracer::ITraceControl>(Tracer(), __LINE__);
}

template <typename T>
oxa::RefPtr<T> TraceManager::Create(oxa::clsid_t clsid) {
    oxa::RefPtr<T> object;
    Check(CreateModuleObject(module_, locator_.get(), clsid, object), __LINE__);
    return object;
}

void TraceManager::TraceError(const std::string& text) {
    oxa::TraceRecord record(Tracer(), oxa::trace_level::Error);
    if (!record.active()) return;
    oxa::TextFormatStream stream(record);
    stream << text.c_str();
}

void TraceManager::ApplySettings(const TraceSettings& settings) {
    Apply(settings, false);
    destination_ = settings.destination;
    directory_ = settings.directory;
    level_ = settings.level;
    size_limit_ = settings.size_limit;
    clean_old_ = settings.clean_old;
}

// With silent set, the level is changed without the notice.
void TraceManager::Apply(const TraceSettings& settings, bool silent) {
    int32_t level = settings.level;
    std::string format;
    const bool changed = ConfigureTarget(settings, format);
    const oxa::RefPtr<tracer::ITraceControl> control = Control();
    if (changed) {
        if (channel_) {
            // The formatter is what the tracer gets as its channel, with channel_ as the
            // formatter's target. A new one is made even when ConfigureTarget kept the old
            // channel.
            const auto formatter = Create<tracer::ITraceFormatter>(tracer::kFormatterClassId);
            Check(formatter->SetFormat(format.c_str()), __LINE__);
            Check(formatter->SetTarget(channel_.get()), __LINE__);
            Check(control->SetChannel(QueryOrThrow<tracer::ITraceChannel>(formatter.get(), __LINE__).get()), __LINE__);
        } else {
            Check(control->SetChannel(nullptr), __LINE__);
            // Without a channel the requested level is dropped.
            level = 0;
        }
    }
    int32_t current = 0;
    Check(control->GetLevel(&current), __LINE__);
    // Compared with the tracer's own level, not level_: going from 700 to 800 on the same file,
    // changed is false and just SetLevel runs.
    if (!changed && level == current) return;
    Check(control->SetLevel(level), __LINE__);
    if (silent) return;
    // Created after SetLevel, so the new level decides whether the notice appears; at level 0 it
    // does not.
    oxa::TraceRecord record(Tracer(), kNoticeLevel);
    if (!record.active()) return;
    oxa::TextFormatStream stream(record);
    stream << "Trace level is now '" << qv_sdk::LogLevelName(static_cast<uint16_t>(level)).c_str() << "'";
}

// Returns true when Apply has to attach channel_ again; channel_ may then be new, unchanged or
// empty.
bool TraceManager::ConfigureTarget(const TraceSettings& settings, std::string& format) {
    // Leaving another destination for None keeps channel_ and an empty format, so the old channel
    // stays attached.
    if (settings.destination == None) return destination_ != None;
    if (settings.level == 0) return level_ != 0;
    format = kFileFormat;
    switch (settings.destination) {
        case Console:
            if (destination_ == Console) return false;
            channel_ = Create<tracer::ITraceChannel>(tracer::kConsoleChannelClassId);
            return true;
        case Syslog: {
            if (destination_ == Syslog) return false;
            const auto syslog = Create<tracer::ISyslogTraceChannel>(tracer::kSyslogChannelClassId);
            Check(syslog->SetFacility(kUserFacility), __LINE__);
            Check(syslog->SetIdent(kIdent), __LINE__);
            channel_ = QueryOrThrow<tracer::ITraceChannel>(syslog.get(), __LINE__);
            format = kSyslogFormat;
            return true;
        }
        case File:
            break;
        // An unknown destination keeps the target, but Apply still handles the level.
        default:
            return false;
    }
    // Paths are compared as text, so two spellings of one directory count as a change and go
    // through CleanOldLogs.
    const bool same_directory = destination_ == File && directory_.str() == settings.directory.str();
    if (same_directory) {
        if (size_limit_ == settings.size_limit) return false;
    } else if (!CleanOldLogs(settings.directory, settings.clean_old)) {
        channel_.Reset();
        return true;
    }
    // What the open answers is not looked at: the channel that came back, or none, is the target.
    const std::string base = prefix_ + std::to_string(::getpid()) + suffix_;
    // Stays empty if Open gives nothing back, and Apply then detaches the tracer.
    oxa::RefPtr<tracer::ITraceChannel> opened;
    if (settings.size_limit != 0) {
        tracer::RotatingChannelParams params;
        params.base_name = oxa::StdStringToU16String(base);
        params.directory = settings.directory;
        // Widened before the multiplication: 2048 MiB is 2147483648 bytes, one more than int32_t
        // holds.
        params.max_file_size = int64_t{settings.size_limit} * kMiB;
        Create<tracer::IRotatingTraceChannel>(tracer::kRotatingFileChannelClassId)->Open(&params, opened.Out());
    } else {
        const oxa::u16string_t path = JoinLogPath(settings.directory, oxa::StdStringToU16String(base + ".log"));
        Create<tracer::IFileTraceChannel>(tracer::kFileChannelClassId)->Open(path.c_str(), opened.Out());
    }
    channel_ = std::move(opened);
    return true;
}

bool TraceManager::IsOldLog(const std::string& name) const {
    if (name.compare(0, prefix_.size(), prefix_) != 0) return false;
    // The last dot counts: "vex_1.a.log" has the extension "log", while "vex_5" has none and is
    // not a log. The suffix is not examined.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string extension = name.substr(dot + 1);
    return extension == "log" || extension == "enc1";
}

bool TraceManager::CleanOldLogs(const oxa::u16string_t& directory, bool remove) {
    const Directory dir(qv_sdk::U16StringToStdString(directory));
    // This check comes before the one on remove, because the caller also uses the result to learn
    // whether the directory can be opened.
    if (!dir.get()) return false;
    if (!remove) return true;
    // This also takes the logs of other processes of the same prefix, and our own earlier ones.
    while (const dirent* entry = ::readdir(dir.get())) {
        // Copied, since the next readdir may overwrite the entry.
        const std::string name = entry->d_name;
        if (!IsOldLog(name)) continue;
        try {
            const std::string path =
                qv_sdk::U16StringToStdString(JoinLogPath(directory, oxa::StdStringToU16String(name)));
            // Thrown to be caught below, so a file that cannot be removed is traced and the loop
            // goes on.
            if (::unlink(path.c_str()) != 0) {
                throw oxa::CheckResultFailedException(__FILE__, __LINE__, oxa::ErrnoToPlatformResult(errno));
            }
        } catch (const oxa::Exception& e) {
            oxa::TraceRecord record(Tracer(), oxa::trace_level::Error);
            if (!record.active()) continue;
            oxa::TextFormatStream stream(record);
            stream << "Failed to remove old log file " << name.c_str() << ": " << e.GetDescription();
        }
    }
    return true;
}

}  // namespace vexsdk
