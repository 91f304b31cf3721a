// The two exports of libupdater_facade: the facade's objects, its target filter provider and the
// task factories that update, roll back and date the bases.
#include <string>

#include "bases_install.h"
#include "facade_config.h"
#include "oxa/rtl/conversion.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/factory.h"
#include "oxa/rtl/object_impl.h"
#include "oxa/rtl/trace.h"
#include "oxa/serialization/storage_serializer.h"
#include "oxa/system/datetime.h"
#include "update_source.h"
#include "updater/update_record.h"
#include "updater/plain_object.h"
#include "updater/updater_interfaces.h"
#include "vex_export.h"

namespace ufacade {
namespace {

using namespace ::updater;

std::string Narrow(const oxa::u16string_t& text) {
    std::string out;
    oxa::Utf16ToUtf8Converter::Convert(text.begin(), text.end(), out);
    return out;
}

// Best effort: without a locator or a tracer the message is dropped and the caller carries on, so
// tracing cannot change the result of a task.
void Trace(oxa::IServiceLocator* locator, int32_t level, const std::string& text) {
    oxa::RefPtr<oxa::ITracer> tracer;
    if (!locator || oxa::Failed(oxa::GetService(locator, tracer)) || !tracer) return;
    oxa::TraceRecord record(tracer.get(), level);
    // The 16 is the length of the prefix "updater_facade: ", colon and space included; a changed
    // prefix needs a new number here.
    if (record.active()) oxa::TextFormatStream(record).WriteText(("updater_facade: " + text).c_str(), text.size() + 16);
}

// Reads the target from the configuration once, when the object is created; a later change of the
// configuration shows only in a new object.
class TargetFilter : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public ITargetFilterProvider {
public:
    using Interfaces = oxa::Interfaces<ITargetFilterProvider>;
    explicit TargetFilter(oxa::IServiceLocator* locator) : target_(LoadConfig(locator).target) {}
    virtual ~TargetFilter() = default;

    oxa::result_t GetTargetFilter(oxa::u16string_t* out) override {
        // Converted into a local first, so a failed conversion leaves the caller's string
        // untouched.
        oxa::u16string_t text;
        const oxa::result_t rc = oxa::Utf8ToUtf16Converter::AppendTo(target_.data(), target_.data() + target_.size(), text);
        if (oxa::Failed(rc)) return rc;
        *out = text;
        return oxa::result::NoError;
    }

private:
    std::string target_;
};

constexpr char kLastUpdateNode[] = "last_update";

void ReleaseErrors(oxa::IStorageSerializationError* error) {
    if (error) error->Release();
}

// The last installed update, kept in the SDK's persistent storage through its serializer.
void SaveLastUpdate(oxa::IServiceLocator* locator, const UpdateRecord& record) {
    oxa::RefPtr<IPersistentStorage> storage;
    oxa::RefPtr<oxa::IStorageSerializerEx> serializer;
    if (oxa::Failed(oxa::GetService(locator, storage)) || oxa::Failed(oxa::GetService(locator, serializer))) return;
    // Clears the previous record so that the new one is written into a fresh node. The result is
    // ignored, as there is no node to delete before the first update.
    storage->DeleteNode(kLastUpdateNode);
    oxa::RefPtr<oxa::IStorage> node;
    if (oxa::Failed(storage->CreateNode(kLastUpdateNode, node.Out()))) return;
    const oxa::ObjectRef ref{&record, &update_record_class};
    oxa::IStorageSerializationError* error = nullptr;
    const oxa::result_t rc = serializer->Serialize(&ref, node.get(), 0, &error);
    ReleaseErrors(error);
    // Only a completely serialized record is flushed to the storage.
    if (oxa::Succeeded(rc)) storage->Flush();
}

// Read back by the stored type id, which only the serializer's description provider knows.
bool LoadLastUpdate(oxa::IServiceLocator* locator, UpdateRecord& out) {
    oxa::RefPtr<IPersistentStorage> storage;
    oxa::RefPtr<oxa::IStorageSerializerEx> serializer;
    if (oxa::Failed(oxa::GetService(locator, storage)) || oxa::Failed(oxa::GetService(locator, serializer))) return false;
    oxa::RefPtr<oxa::IStorage> node;
    if (oxa::Failed(storage->OpenNode(kLastUpdateNode, node.Out()))) return false;
    oxa::OwnedObjectRef ref{nullptr, nullptr, nullptr};
    oxa::IStorageSerializationError* error = nullptr;
    const oxa::result_t rc = serializer->Deserialize(&ref, node.get(), 0, &error);
    ReleaseErrors(error);
    // The class id is checked before the cast below: the stored type id decides what Deserialize
    // creates, and static_cast would not notice another type.
    const bool found = oxa::Succeeded(rc) && ref.object && ref.cls && ref.cls->id == kUpdateRecordType;
    if (found) out = *static_cast<const UpdateRecord*>(ref.object);
    // Runs even when the object is of another type or rc reports a failure, so whatever was
    // created is given back. The copy into out has to be made before this point.
    if (ref.object && ref.cls) {
        ref.cls->operations->Destroy(ref.object);
        if (ref.allocator) ref.allocator->Free(ref.object);
    }
    // Comes last, since Free above still needs the allocator.
    if (ref.allocator) ref.allocator->Release();
    return found;
}

oxa::u16string_t Widen(const std::string& text) {
    oxa::u16string_t out;
    oxa::Utf8ToUtf16Converter::AppendTo(text.data(), text.data() + text.size(), out);
    return out;
}

// Selects what Task::Update does; one Task class serves all four task factories.
enum class TaskKind { SelfUpdate, Update, Rollback, ReleaseDate };

// What a task keeps of the settings the SDK handed over (it destroys its copy at once).
struct TaskSettingsCopy {
    std::vector<std::pair<int32_t, std::string>> sources;  // enabled sources: kind, location
    BasesFolders folders;
    std::string index_file;
};

// A single run of one kind of work. It owns its copy of the settings, so later calls of
// SetSettings on the factory do not reach a task that already exists.
class Task : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public IUpdaterTask {
public:
    using Interfaces = oxa::Interfaces<IUpdaterTask>;
    Task(oxa::IServiceLocator* locator, TaskKind kind, TaskSettingsCopy settings)
        : locator_(locator), kind_(kind), settings_(std::move(settings)) {}
    virtual ~Task() = default;

    // Dispatches on the kind and lets no exception cross the interface: a SourceError is traced
    // and becomes its own code, anything else is mapped by CurrentExceptionToResultCode.
    oxa::result_t Update(oxa::IObject* visitor) override {
        try {
            switch (kind_) {
                // Self-update does no work of its own: it reports status 1 and succeeds.
                case TaskKind::SelfUpdate: return Report(visitor, 1, oxa::result::NoError);
                case TaskKind::Update: return RunUpdate(visitor);
                case TaskKind::Rollback: return RollBack(settings_.folders);
                case TaskKind::ReleaseDate: return VisitDate(visitor);
            }
        } catch (const SourceError& e) {
            Trace(locator_.get(), oxa::trace_level::Error, e.text);
            return e.code;
        } catch (...) {
            return oxa::CurrentExceptionToResultCode();
        }
        // Reached only when kind_ holds a value outside the enumeration.
        return oxa::result::Unexpected;
    }

private:
    // Tells the visitor the status if it offers a status sink, and hands answer back unchanged so
    // that callers can report and return in one statement.
    static oxa::result_t Report(oxa::IObject* visitor, int32_t status, oxa::result_t answer) {
        oxa::RefPtr<IUpdateStatusSink> sink;
        if (visitor && oxa::Succeeded(oxa::Query(visitor, sink)) && sink) {
            const StatusRecord record{status};
            sink->OnStatus(&record);
        }
        return answer;
    }

    // Tries the locations in order until one yields a verified index, then installs from that one.
    // Only opening a source and reading its index lead on to the next location; an exception from
    // InstallUpdate leaves the loop and ends the task.
    oxa::result_t RunUpdate(oxa::IObject* visitor) {
        const FacadeConfig config = LoadConfig(locator_.get());
        std::vector<std::string> locations;
        // Kind 3 brings its own location, kind 2 stands for all servers of the configuration, and
        // other kinds are skipped. Sources of kind 2 and then 3 with "/srv/b", and configured
        // servers A and B, give A, B, "/srv/b".
        for (const auto& [kind, location] : settings_.sources) {
            if (kind == 3) {
                locations.push_back(location);
            } else if (kind == 2) {
                locations.insert(locations.end(), config.servers.begin(), config.servers.end());
            }
        }
        if (locations.empty()) throw SourceError{code::UrlsExhausted, "no update source is configured"};
        // Holds the most recent failure, which becomes the task's result if no location works out.
        SourceError last{code::UrlsExhausted, ""};
        for (const std::string& location : locations) {
            std::unique_ptr<UpdateSource> source;
            std::vector<IndexEntry> index;
            std::string index_digest;
            try {
                source = OpenSource(location, config, locator_.get());
                index = ReadVerifiedIndex(*source, settings_.index_file, config, &index_digest);
            } catch (const SourceError& e) {
                Trace(locator_.get(), oxa::trace_level::Error, RedactedLocation(location) + ": " + e.text);
                last = e;
                continue;
            }
            // The previous record is only traced; whether it can be loaded has no influence on the
            // installation.
            UpdateRecord previous;
            if (LoadLastUpdate(locator_.get(), previous)) {
                Trace(locator_.get(), 700, "previous update from " + Narrow(previous.source));
            }
            const int32_t installed = InstallUpdate(*source, index, settings_.folders);
            Trace(locator_.get(), 700,
                  RedactedLocation(location) + (installed == 0 ? ": new bases installed" : ": nothing to update"));
            // InstallUpdate answers 0 when new bases were put in place. Other values mean nothing
            // changed, so the stored record keeps describing the last real update.
            if (installed == 0) {
                UpdateRecord record;
                // The record outlives the process, so the location goes in without its user and
                // password.
                record.source = Widen(RedactedLocation(location));
                record.index_sha256 = Widen(index_digest);
                record.installed_at = static_cast<uint64_t>(oxa::datetime::Now() / oxa::datetime::kTicksPerSecond);
                SaveLastUpdate(locator_.get(), record);
            }
            // The visitor gets the number itself, while the caller sees NoError for new bases and
            // False for nothing to update.
            return Report(visitor, installed, installed == 0 ? oxa::result::NoError : oxa::result::False);
        }
        // Reached only after every location failed to open or to give a verified index.
        throw last;
    }

    // Without a visitor, a readable release date or the right interface the visit is skipped, and
    // the task still succeeds.
    oxa::result_t VisitDate(oxa::IObject* visitor) {
        int64_t ticks = 0;
        oxa::RefPtr<IReleaseDateVisitor> dates;
        if (visitor && ReadReleaseTicks(settings_.folders.core, ticks) && oxa::Succeeded(oxa::Query(visitor, dates)) &&
            dates) {
            return dates->VisitReleaseDate(&ticks);
        }
        return oxa::result::NoError;
    }

    oxa::RefPtr<oxa::IServiceLocator> locator_;
    TaskKind kind_;
    TaskSettingsCopy settings_;
};

// Serves all four factory interfaces and the settings sink from one object, so that settings given
// once reach each kind of task. SetSettings comes before the Create calls: an update task made
// earlier has no sources and fails with UrlsExhausted.
class TaskFactory : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                    public ISelfUpdateTaskFactory,
                    public IUpdateTaskFactory,
                    public IRollbackTaskFactory,
                    public IReleaseDateTaskFactory,
                    public IUpdaterSettingsSink {
public:
    using Interfaces = oxa::Interfaces<IUpdaterSettingsSink, ISelfUpdateTaskFactory, IUpdateTaskFactory,
                                       IRollbackTaskFactory, IReleaseDateTaskFactory>;
    explicit TaskFactory(oxa::IServiceLocator* locator) : locator_(locator) {}
    virtual ~TaskFactory() = default;

    // Builds a complete copy and swaps it in at the end, so a refused or failed call leaves the
    // earlier settings in force.
    oxa::result_t SetSettings(const UpdaterSettings* settings) override {
        if (!settings) return oxa::result::InvalidArgument;
        try {
            TaskSettingsCopy copy;
            for (const SourceEntry& source : settings->sources) {
                if (source.enabled) copy.sources.emplace_back(source.kind, Narrow(source.location));
            }
            copy.folders.core = Narrow(settings->base_folder);
            copy.folders.data = Narrow(settings->data_folder);
            copy.folders.backup = Narrow(settings->backup_folder);
            copy.folders.staging = SelfUpdateFolder(locator_.get());
            // Without a self-update folder, staging goes next to the bases: "/b/bases" gives
            // "/b/bases.staging".
            if (copy.folders.staging.empty()) copy.folders.staging = copy.folders.core + ".staging";
            copy.index_file = Narrow(settings->index_file);
            if (!IsSafeIndexName(copy.index_file)) return oxa::result::InvalidArgument;
            settings_ = std::move(copy);
            return oxa::result::NoError;
        } catch (...) {
            return oxa::CurrentExceptionToResultCode();
        }
    }

    // The settings argument is ignored here and in the other Create methods; its type only selects
    // the overload, and the task works from what SetSettings stored.
    oxa::result_t CreateTask(const TaskSettings*, IUpdaterTask** out) override {
        return Make(TaskKind::SelfUpdate, out);
    }
    oxa::result_t CreateTask(const UpdateTaskSettings*, IUpdaterTask** out) override {
        return Make(TaskKind::Update, out);
    }
    // Takes the same settings type as the update task, so it needs a name of its own instead of an
    // overload.
    oxa::result_t CreateRollback(const UpdateTaskSettings*, IUpdaterTask** out) override {
        return Make(TaskKind::Rollback, out);
    }
    oxa::result_t CreateTask(const ReleaseDateTaskSettings*, IUpdaterTask** out) override {
        return Make(TaskKind::ReleaseDate, out);
    }

private:
    // The index name is joined to a source's location: it must stay below it.
    static bool IsSafeIndexName(const std::string& name) {
        // The prefix lets the index path rules apply to a bare name: "u.xml" becomes "core/u.xml"
        // and passes, while "../u.xml", "/u.xml" and an empty name are refused for a ".." or empty
        // component.
        return IsInstallablePath("core/" + name);
    }

    // Copying the settings or allocating may throw; the caller then gets a null pointer together
    // with the error code.
    oxa::result_t Make(TaskKind kind, IUpdaterTask** out) {
        try {
            *out = new oxa::Object<Task>(locator_.get(), kind, settings_);
            return oxa::result::NoError;
        } catch (...) {
            *out = nullptr;
            return oxa::CurrentExceptionToResultCode();
        }
    }

    oxa::RefPtr<oxa::IServiceLocator> locator_;
    TaskSettingsCopy settings_;
};

// Maps each class id to the function that hands out its factory; oxaGetObjectFactory looks classes
// up here, so a new class has to be added to be reachable.
const oxa::ClassEntry kClasses[] = {
    {kFacadeObjectClass, HandOutHeapFactory<PlainObject<kFacadeObjectInterface>>},
    {kFacadeSecondClass, HandOutHeapFactory<PlainObject<kFacadeSecondInterface>>},
    {kFacadeFactoryClass, HandOutHeapFactory<PlainObject<0x40F21BAC>>},
    {kTargetFilterClass, HandOutHeapFactory<TargetFilter>},
    {kTaskFactoryClass, HandOutHeapFactory<TaskFactory>},
};

}  // namespace
}  // namespace ufacade

VEX_EXPORT_C uint32_t oxaGetObjectFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                          oxa::IObjectFactory** out) {
    return oxa::GetObjectFactoryFromTable(ufacade::kClasses, locator, clsid, out);
}

VEX_EXPORT_C uint32_t oxaCanUnloadModule() { return oxa::CanUnloadModule(); }
