// The exports of the engine's lifecycle, settings, lists, backup, proxy and events.

#include <sys/stat.h>

#include <boost/regex.hpp>
#include <cstdio>
#include <shared_mutex>

#include "api/frame.h"
#include "updater_environment.h"
#include "oem/helpers/qv_sdk/utils.h"
#include "oxa/rtl/conversion.h"
#include "vex_export.h"

using vexsdk::Engine;
using vexsdk::EngineTable;
using vexsdk::api::EngineCall;
using vexsdk::api::LockMode;
using vexsdk::api::NoArguments;
using vexsdk::api::Outcome;
using vexsdk::api::RequireNotInitialized;
using vexsdk::api::ThrowBadParameter;

namespace {

// The largest size whose byte count still fits in 32 bits: 4194303 * 1024 is 4294966272, while one
// kilobyte more would give exactly 2^32.
constexpr uint32_t kMaxCacheSizeKb = 4194303;

// Null and "" are refused alike, so work that continues past this call can use the text without
// checking it again.
void ThrowIfEmpty(const char* text, const char* description) {
    if (!text || !*text) ThrowBadParameter(description);
}

// Runs for the call line, before the work has checked the id, so it can be given ids outside the
// known range. The number is written next to the name to keep such a call identifiable.
void WriteOption(oxa::TextFormatStream& stream, uint32_t option) {
    stream << ", option=" << qv_sdk::GetDetectionMethodName(option) << "(" << option << ")";
}

// Must run before the id is used to index settings().options. Valid ids run from 0 to kOptionCount
// - 1, and kOptionCount itself is already refused.
void ValidateOption(uint32_t option) {
    const std::string text = "Invalid/unknown option id: " + std::to_string(option);
    if (option >= vexsdk::kOptionCount) ThrowBadParameter(text);
}

// While ANTI_SPAM is off only these options may be queried or changed.
bool ServiceAllows(const Engine& engine, uint32_t option) {
    return engine.settings().options[vexsdk::kAntiSpamOption] || option == 13 || option == 5 || option == 14 ||
           option == 6;
}

// Common body of VEX_EnableOption and VEX_DisableOption. It holds the table exclusively because it
// writes the settings that shared callers read.
int32_t SwitchOption(uint64_t handle, const char* name, uint32_t option, bool on) {
    return EngineCall(
        handle, LockMode::Exclusive, name, [&](oxa::TextFormatStream& s) { WriteOption(s, option); },
        [&](Engine& engine) -> Outcome {
            // The order decides which error the caller sees: an initialised engine is reported
            // before a bad id, and a bad id before a disabled service. The service refusal carries
            // false, so no result line is written for it.
            RequireNotInitialized(engine);
            ValidateOption(option);
            if (!ServiceAllows(engine, option)) return {VEX_E_SERVICE_DISABLED, false};
            bool& current = engine.settings().options[option];
            // Asking for the state the option already has succeeds with VEX_S_FALSE, which lets
            // the caller tell "no change" from "changed".
            if (current == on) return VEX_S_FALSE;
            current = on;
            return VEX_S_OK;
        });
}

// Only for the trace line, which is written before the work runs, so a value outside the
// enumeration must yield some text as well.
const char* ProxyAuthName(int32_t type) {
    switch (type) {
        case VEX_PROXY_AUTH_AUTO:
            return "VEX_PROXY_AUTH_AUTO";
        case VEX_PROXY_AUTH_BASIC:
            return "VEX_PROXY_AUTH_BASIC";
        case VEX_PROXY_AUTH_NTLM:
            return "VEX_PROXY_AUTH_NTLM";
        default:
            return "UNKNOWN";
    }
}

// Looks the event up and applies read to it under the shared lock of the event table, so several
// readers can run together. Whatever is thrown on the way, by the lookup or by read, turns into
// the failed value, because the event getters have no result code to report it with.
template <typename Handle, typename Value, typename Read>
Value ReadEvent(Handle handle, Value failed, Read read) noexcept {
    try {
        auto& table = vexsdk::EventTable::Instance();
        std::shared_lock lock(table.lock);
        return read(*table.events.Get(handle));
    } catch (...) {
        return failed;
    }
}

}  // namespace

// Cannot use EngineCall, which needs an existing handle, so it takes the table lock, writes its
// call line and maps exceptions itself. Only one engine may live at a time. outEngine is written
// on success only; after a failure it keeps its old value.
VEX_EXPORT_C VexResultCode VEX_CreateEngine(VexEngineHandle* outEngine, int32_t apiVersion, const char* workingDir,
                                            const char* updateDir) {
    if (!outEngine || apiVersion != 1) return VEX_E_BAD_PARAMETER;
    if (!workingDir || !*workingDir || !updateDir || !*updateDir) return VEX_E_BAD_PARAMETER;
    try {
        // Exclusive from the check for a live engine to the end of the set-up: two concurrent
        // calls cannot both find the table empty, and no other export can reach an engine that is
        // half set up.
        vexsdk::api::TableLock lock(LockMode::Exclusive);
        EngineTable& table = EngineTable::Instance();
        if (table.HasLiveEngine()) return VEX_E_ALREADY_INITIALIZED;
        // The engine enters the table before Create runs, so it already knows its handle there.
        // From here on the table owns it, and a failure has to take it out again.
        const uint64_t handle = table.Insert(std::make_unique<Engine>());
        try {
            Engine& engine = table.Get(handle);
            engine.Create();
            {
                oxa::TraceRecord record(engine.GetTracer(), oxa::trace_level::Info);
                if (record.active()) {
                    oxa::TextFormatStream stream(record);
                    stream << "API CALL: VEX_CreateEngine, apiVersion=1, ";
                    vexsdk::api::WriteNamedText(stream, "workingDir", workingDir);
                    stream << ", ";
                    vexsdk::api::WriteNamedText(stream, "updateDir", updateDir);
                }
            }
            // The directories are set up after the call line is written, so a failure here still
            // leaves the arguments in the trace.
            engine.InitDirectories(workingDir, updateDir);
        } catch (...) {
            // Without this the failed engine would stay in its slot, and each later
            // VEX_CreateEngine would answer VEX_E_ALREADY_INITIALIZED. The exception then goes on
            // to the outer handler, which turns it into the result code.
            vexsdk::DestroyEngineObject(table.Remove(handle));
            throw;
        }
        *outEngine = handle;
        return VEX_S_OK;
    } catch (...) {
        return qv_sdk::ToApiResultCode(oxa::CurrentExceptionToResultCode());
    }
}

// Does not run in EngineCall, since the engine and its tracer are gone when the result is known. A
// failure during destruction is kept in fatal and failure, and reported only after the table lock
// has been released.
VEX_EXPORT_C VexResultCode VEX_DestroyEngine(VexEngineHandle engine) {
    try {
        std::string fatal;
        std::exception_ptr failure;
        {
            vexsdk::api::TableLock lock(LockMode::Exclusive);
            EngineTable& table = EngineTable::Instance();
            // Checked outside the inner try, so a bad handle goes straight to VEX_E_BAD_PARAMETER
            // and is not reported as a fatal error.
            if (!table.IsValid(engine)) throw vexsdk::XInvalidHandle();
            try {
                // Remove empties the slot before the destruction starts, so the handle is invalid
                // afterwards even if destruction throws, and a new engine can be created.
                vexsdk::DestroyEngineObject(table.Remove(engine));
            } catch (const oxa::Exception& e) {
                fatal = "FATAL:  VEX_DestroyEngine oxa::Exception: " + qv_sdk::U16StringToStdString(e.GetDescription());
                failure = std::current_exception();
            } catch (const std::exception& e) {
                fatal = std::string("FATAL:  VEX_DestroyEngine exception: ") + e.what();
                failure = std::current_exception();
            }
        }
        if (failure) {
            // Standard output may be the caller's protocol stream: the report goes to standard
            // error, as one whole line.
            fatal += '\n';
            std::fputs(fatal.c_str(), stderr);
            // Thrown again so that the handlers below map it to a result code like any other
            // exception; it does not leave the export.
            std::rethrow_exception(failure);
        }
        return VEX_S_OK;
    } catch (const vexsdk::XInvalidHandle&) {
        return VEX_E_BAD_PARAMETER;
    } catch (...) {
        return qv_sdk::ToApiResultCode(oxa::CurrentExceptionToResultCode());
    }
}

// The setters that call RequireNotInitialized have to be called before this one. With the System
// handler, framework exceptions and Boost system errors are mapped inside the frame; anything else
// reaches its outermost handler and gets no result line.
VEX_EXPORT_C VexResultCode VEX_InitializeInprocMode(VexEngineHandle engine) {
    return EngineCall<vexsdk::api::Handler::System>(engine, LockMode::Exclusive, "VEX_InitializeInprocMode",
                                                    NoArguments, [](Engine& e) -> Outcome {
                                                        e.InitializeInprocMode();
                                                        return VEX_S_OK;
                                                    });
}

VEX_EXPORT_C VexResultCode VEX_GetDatabaseDate(VexEngineHandle engine, int64_t* databaseDate) {
    // The null check sits inside the work, so a missing pointer is traced with its description.
    // The engine's date is divided by 10000000 and the remainder dropped: 25000000 gives 2.
    return EngineCall<vexsdk::api::Handler::System>(engine, LockMode::Shared, "VEX_GetDatabaseDate", NoArguments,
                                                    [&](Engine& e) -> Outcome {
                                                        if (!databaseDate) {
                                                            ThrowBadParameter("databaseDate must not be NULL");
                                                        }
                                                        *databaseDate = e.GetDatabaseDate() / 10000000;
                                                        return VEX_S_OK;
                                                    });
}

// The answer is the result code itself, VEX_S_TRUE or VEX_S_FALSE, so callers must compare codes
// and not just test for success. It only reads, so a shared lock is enough, and it also works on
// an initialised engine.
VEX_EXPORT_C VexResultCode VEX_IsOptionEnabled(VexEngineHandle engine, VexOption option) {
    return EngineCall(
        engine, LockMode::Shared, "VEX_IsOptionEnabled", [&](oxa::TextFormatStream& s) { WriteOption(s, option); },
        [&](Engine& e) -> Outcome {
            ValidateOption(option);
            if (!ServiceAllows(e, option)) return {VEX_E_SERVICE_DISABLED, false};
            return e.settings().options[option] ? VEX_S_TRUE : VEX_S_FALSE;
        });
}

VEX_EXPORT_C VexResultCode VEX_EnableOption(VexEngineHandle engine, VexOption option) {
    return SwitchOption(engine, "VEX_EnableOption", option, true);
}

VEX_EXPORT_C VexResultCode VEX_DisableOption(VexEngineHandle engine, VexOption option) {
    return SwitchOption(engine, "VEX_DisableOption", option, false);
}

VEX_EXPORT_C VexResultCode VEX_SetTimeout(VexEngineHandle engine, uint32_t timeoutMs) {
    return EngineCall(
        engine, LockMode::Exclusive, "VEX_SetTimeout",
        [&](oxa::TextFormatStream& s) { s << ", timeout_ms=" << timeoutMs; },
        [&](Engine& e) -> Outcome {
            RequireNotInitialized(e);
            // Zero is let through and stored as it is; only 1 to 1999 are refused, so 1999 fails
            // and 2000 passes.
            if (timeoutMs >= 1 && timeoutMs < 2000) {
                ThrowBadParameter("Parameter timeoutMs must be greater or equal 2000 milliseconds");
            }
            e.settings().timeout_ms = timeoutMs;
            return VEX_S_OK;
        });
}

VEX_EXPORT_C VexResultCode VEX_SetMaxAsyncCheckThreads(VexEngineHandle engine, int32_t threadCount) {
    const char* name = "VEX_SetMaxAsyncCheckThreads";
    return EngineCall(
        engine, LockMode::Exclusive, name,
        [&](oxa::TextFormatStream& s) { s << ", threadCount=" << static_cast<uint32_t>(threadCount); },
        [&](Engine& e) -> Outcome {
            uint32_t count = static_cast<uint32_t>(threadCount);
            // Zero asks for the default. The call line has already shown the 0, so a second line
            // records the number that takes its place. It comes before the initialisation check
            // and is therefore traced even when the call is then refused.
            if (count == 0) {
                count = vexsdk::kDefaultAsyncThreads;
                oxa::TraceRecord record(e.GetTracer(), oxa::trace_level::Info);
                if (record.active()) {
                    oxa::TextFormatStream(record) << "API CALL: " << name << ", threadCount 0 replaced by default value "
                                                  << count;
                }
            }
            RequireNotInitialized(e);
            e.settings().async_threads = count;
            return VEX_S_OK;
        });
}

VEX_EXPORT_C VexResultCode VEX_SetCloudCacheSize(VexEngineHandle engine, uint32_t cacheSizeKb) {
    // Refused before the frame starts: an oversized value returns the same code whatever the
    // handle is, takes no lock and leaves nothing in the trace.
    if (cacheSizeKb > kMaxCacheSizeKb) return VEX_E_BAD_PARAMETER;
    return EngineCall(
        engine, LockMode::Exclusive, "VEX_SetCloudCacheSize",
        [&](oxa::TextFormatStream& s) { s << ", cacheSize=" << cacheSizeKb << " KB"; },
        [&](Engine& e) -> Outcome {
            RequireNotInitialized(e);
            // Kilobytes are stored as bytes, widened to 64 bits before multiplying: 2048 becomes
            // 2097152.
            e.settings().cloud_cache_size = static_cast<uint64_t>(cacheSizeKb) * 1024;
            return VEX_S_OK;
        });
}

VEX_EXPORT_C VexResultCode VEX_ConfigureReputationFiltering(VexEngineHandle engine, uint32_t messageTtlMinutes,
                                                            uint32_t storageSizeMb) {
    return EngineCall(
        engine, LockMode::Exclusive, "VEX_ConfigureReputationFiltering",
        [&](oxa::TextFormatStream& s) {
            s << ", " << "messageTTL=" << messageTtlMinutes << " minutes, " << "storageSize=" << storageSizeMb
              << " MiB";
        },
        [&](Engine& e) -> Outcome {
            RequireNotInitialized(e);
            // A zero selects the default for that value alone: (0, 250) stores 40 minutes and 250
            // MiB. The call line shows the values as passed, not the defaults.
            e.settings().rf_message_ttl = messageTtlMinutes ? messageTtlMinutes : 40;
            e.settings().rf_storage_size = storageSizeMb ? storageSizeMb : 100;
            return VEX_S_OK;
        });
}

// VEX_S_OK means the engine's AddToList returned true, VEX_S_FALSE that it returned false. The
// lists can be changed only before initialisation and while the anti-spam option is on.
VEX_EXPORT_C VexResultCode VEX_AddToList(VexEngineHandle engine, VexListType listType, const char* item) {
    return EngineCall(
        engine, LockMode::Exclusive, "VEX_AddToList",
        [&](oxa::TextFormatStream& s) {
            s << ", list_type=" << qv_sdk::GetListTypeName(listType) << "(" << listType << "), ";
            vexsdk::api::WriteNamedText(s, "item", item);
        },
        [&](Engine& e) -> Outcome {
            // The call line can be written before this check because WriteNamedText accepts null.
            // Only null is refused here; an empty item is passed on.
            if (!item) ThrowBadParameter("item must not be NULL");
            RequireNotInitialized(e);
            // Keeps unknown types away from the engine's lists: the last valid one is kListCount -
            // 1.
            if (listType >= vexsdk::kListCount) {
                ThrowBadParameter("Invalid/unknown list type: " + std::to_string(listType));
            }
            if (!e.settings().options[vexsdk::kAntiSpamOption]) return {VEX_E_SERVICE_DISABLED, false};
            return e.AddToList(listType, item) ? VEX_S_OK : VEX_S_FALSE;
        });
}

// An invalid handle gives VEX_E_NOT_INITIALIZED here and in the matching setter, not the frame's
// usual VEX_E_BAD_PARAMETER. The folder is handed out as a pointer to text the caller does not own
// and must not free.
VEX_EXPORT_C VexResultCode VEX_GetDatabasesBackupSettings(VexEngineHandle engine, uint16_t* enable,
                                                          const char** backupFolder) {
    return EngineCall(
        engine, LockMode::Exclusive, "VEX_GetDatabasesBackup", NoArguments,
        [&](Engine& e) -> Outcome {
            // Both pointers are checked before either is written, so a refused call changes
            // neither output.
            if (!backupFolder) ThrowBadParameter("pBackupFolder is null");
            if (!enable) ThrowBadParameter("enable is null");
            *enable = e.backup_on() ? 1 : 0;
            *backupFolder = e.backup_folder().c_str();
            return VEX_S_OK;
        },
        VEX_E_NOT_INITIALIZED);
}

// Returns VEX_S_FALSE when the request changes nothing: switching off while off, or switching on
// while on with no folder or the current one. The folder argument is ignored when switching off.
VEX_EXPORT_C VexResultCode VEX_SetDatabasesBackupSettings(VexEngineHandle engine, uint16_t enable,
                                                          const char* backupFolder) {
    return EngineCall(
        engine, LockMode::Exclusive, "VEX_SetDatabasesBackup",
        [&](oxa::TextFormatStream& s) {
            s << ", enable=" << (enable ? "true" : "false") << " backupFolder=\"" << (backupFolder ? backupFolder : "NULL")
              << "\"";
        },
        [&](Engine& e) -> Outcome {
            // The parameter is a 16-bit number used as a flag, so anything but 0 and 1 is refused.
            if (enable > 1) ThrowBadParameter("enable parameter has invalid value");
            if (enable == 0) {
                if (!e.backup_on()) return VEX_S_FALSE;
                e.SetBackupMode(false);
                return VEX_S_OK;
            }
            // Null here means "keep the current folder". It has to be tested first, because
            // comparing a string with a null pointer is undefined.
            if (e.backup_on() && (!backupFolder || e.backup_folder() == backupFolder)) return VEX_S_FALSE;
            // Null or "" selects the "updater" path below the update directory. Null gets this far
            // only while backup is off; with backup on, "" differs from a folder already set and
            // so moves the backup back to the default.
            const bool given = backupFolder && *backupFolder;
            e.SetDatabasesBackup(given ? std::string(backupFolder) : vexsdk::JoinUpdaterPath(e.update_dir(), "updater"));
            // Switched on last, so if setting the folder throws, the mode has not been turned on
            // by this call.
            e.SetBackupMode(true);
            return VEX_S_OK;
        },
        VEX_E_NOT_INITIALIZED);
}

// The login is traced in clear, but of the password only whether a pointer was given, so "" also
// shows as "<hidden>". Keep the password's text out of this line when changing it.
VEX_EXPORT_C VexResultCode VEX_SetProxySettings(VexEngineHandle engine, const char* host, uint16_t port,
                                                const char* login, const char* password, VexProxyAuthType authType) {
    return EngineCall(
        engine, LockMode::Exclusive, "VEX_SetProxySettings",
        [&](oxa::TextFormatStream& s) {
            s << "; host: " << (host ? host : "NULL") << " port: " << static_cast<uint32_t>(port)
              << " login: " << (login ? login : "<not set>") << " password: " << (password ? "<hidden>" : "<not set>")
              << " authType: " << ProxyAuthName(authType);
        },
        [&](Engine& e) -> Outcome {
            // Only the host is checked here. Port, login, password and authType go to the engine
            // as given, including null texts and an authType traced as UNKNOWN.
            ThrowIfEmpty(host, "host must not be empty");
            e.SetProxySettings(host, port, login, password, authType);
            return VEX_S_OK;
        });
}

// Stores the function and userData as a pair that replaces the earlier one. userData is kept as a
// bare pointer, so what it points to must live as long as the callback can be called with it.
VEX_EXPORT_C VexResultCode VEX_SetEventCallback(VexEngineHandle engine, VexEventCallback callback, void* userData) {
    return EngineCall(engine, LockMode::Exclusive, "VEX_SetEventCallback", NoArguments, [&](Engine& e) -> Outcome {
        RequireNotInitialized(e);
        e.settings().event_callback = {callback, userData};
        return VEX_S_OK;
    });
}

// Returns 0 when the event cannot be read.
VEX_EXPORT_C VexEventCode VEX_GetEventCode(VexEventHandle event) {
    return ReadEvent(event, int32_t{0}, [](const vexsdk::EventRecord& r) { return r.code; });
}

// The severity is not stored in the record but worked out from its code on each call. As with the
// code, 0 is returned on failure.
VEX_EXPORT_C VexEventSeverity VEX_GetEventSeverity(VexEventHandle event) {
    return ReadEvent(event, int32_t{0},
                     [](const vexsdk::EventRecord& r) { return static_cast<int32_t>(vexsdk::EventSeverity(r.code)); });
}

// The text belongs to the event record and is not copied, so the pointer is usable only as long as
// the record and its message stay unchanged. Null is returned on failure.
VEX_EXPORT_C const char* VEX_GetEventMessage(VexEventHandle event) {
    return ReadEvent(event, static_cast<const char*>(nullptr),
                     [](const vexsdk::EventRecord& r) { return r.message.c_str(); });
}

namespace {

// The longest interval whose milliseconds fit in 32 bits: 4294967 * 1000 is 4294967000, just below
// 2^32. One second more would wrap round to 704 ms.
constexpr uint32_t kMaxAutoUpdateIntervalSeconds = 4294967;

// Shared by the call lines of both update exports. It runs before the arguments are checked, so
// source may still be null.
void WriteSource(oxa::TextFormatStream& stream, const char* source, uint8_t from_vendor_servers) {
    vexsdk::api::WriteNamedText(stream, "updateSource", source);
    stream << ", updateFromQVServers=" << (from_vendor_servers ? "yes" : "no");
}

// Writes one line in the middle of the work, between the frame's call line and result line.
// Nothing is written when the record is not active at this level.
void TraceLine(Engine& engine, int32_t level, const std::string& text) {
    oxa::TraceRecord record(engine.GetTracer(), level);
    if (record.active()) oxa::TextFormatStream(record).WriteText(text.data(), text.size());
}

const boost::regex& UrlPattern() {
    static const boost::regex pattern("^(http|ftp|https):.*$");
    return pattern;
}

}  // namespace

// Holds the table lock in shared mode for the whole update: other shared calls can proceed, while
// exclusive ones such as VEX_DestroyEngine wait until it ends.
VEX_EXPORT_C VexResultCode VEX_Update(VexEngineHandle engine, const char* updateSource, uint8_t updateFromQVServers) {
    return EngineCall(
        engine, LockMode::Shared, "VEX_Update",
        [&](oxa::TextFormatStream& s) {
            s << ", ";
            WriteSource(s, updateSource, updateFromQVServers);
        },
        [&](Engine& e) -> Outcome {
            // Catches here, ahead of the frame's own handler, so that the general VEX_E_FAILED can
            // be turned into VEX_E_UPDATE_FAILED. More specific codes, such as the one for missing
            // arguments, pass through unchanged.
            try {
                std::string source;
                // Null and "" both mean no source. That is allowed only with the flag set, and the
                // engine then gets an empty string.
                if (updateSource == nullptr || *updateSource == '\0') {
                    if (!updateFromQVServers) {
                        ThrowBadParameter("At least one argument of updateSource or updateFromQVServers must be set");
                    }
                } else {
                    source = updateSource;
                }
                const int32_t result = e.Update(source, updateFromQVServers != 0);
                if (result == 0) return VEX_S_OK;
                // The engine's 1 is a success without new data, kept apart from 0; any other value
                // is a failure.
                if (result == 1) return VEX_S_NOTHING_TO_UPDATE;
                return VEX_E_UPDATE_FAILED;
            } catch (const std::exception&) {
                const int32_t code = qv_sdk::ToApiResultCode(e.TraceCurrentException("VEX_Update: "));
                return code == VEX_E_FAILED ? VEX_E_UPDATE_FAILED : code;
            }
        });
}

// Checks the arguments and hands the schedule to the engine's AutoUpdate. A path is checked once,
// at this call; the check says nothing about the directory's state at later updates.
VEX_EXPORT_C VexResultCode VEX_AutoUpdate(VexEngineHandle engine, uint32_t updateInterval, const char* updateSource,
                                          uint8_t updateFromQVServers) {
    return EngineCall(
        engine, LockMode::Shared, "VEX_AutoUpdate",
        [&](oxa::TextFormatStream& s) {
            s << ", updateInterval=" << updateInterval << " sec, ";
            WriteSource(s, updateSource, updateFromQVServers);
        },
        [&](Engine& e) -> Outcome {
            // Milliseconds are 32-bit: a longer interval would wrap into a short period.
            if (updateInterval > kMaxAutoUpdateIntervalSeconds) {
                ThrowBadParameter("updateInterval must not exceed 4294967 seconds");
            }
            std::string source;
            bool flag = updateFromQVServers != 0;
            if (updateSource == nullptr || (*updateSource == '\0' && !flag)) {
                if (!flag) ThrowBadParameter("At least one argument of updateSource or updateFromQVServers must be set");
            } else {
                source = updateSource;
                boost::smatch match;
                if (boost::regex_match(source, match, UrlPattern())) {
                    TraceLine(e, 700, "API CALL: VEX_AutoUpdateUpdate source recognized as a " + match[1].str() + " url");
                } else {
                    TraceLine(e, 700, "API CALL: VEX_AutoUpdateUpdate source recognized as a filesystem path");
                    oxa::ToU16String(updateSource);
                    struct stat st{};
                    // lstat looks at a symbolic link itself, so a path naming a link to a
                    // directory fails the S_ISDIR test below. Both refusals write their own line
                    // and pass false, so no result line follows.
                    if (::lstat(updateSource, &st) != 0) {
                        TraceLine(e, 300, "VEX_AutoUpdate: directory not exists: " + source);
                        return {VEX_E_FILE_NOT_FOUND, false};
                    }
                    if (!S_ISDIR(st.st_mode)) {
                        TraceLine(e, 300, "VEX_AutoUpdate: is not directory: " + source);
                        return {VEX_E_BAD_PARAMETER, false};
                    }
                }
            }
            // Seconds become milliseconds, 3600 giving 3600000; the limit checked at the start
            // keeps this product from wrapping. An interval of 0 is passed on as 0.
            e.AutoUpdate(updateInterval * 1000u, source, flag);
            return VEX_S_OK;
        });
}
