// The scripted updater facade: see testing/scripted_facade.h.
#include <cstdio>
#include <string>

#include "oxa/rtl/conversion.h"
#include "oxa/rtl/factory.h"
#include "oxa/rtl/object_impl.h"
#include "testing/scripted_facade.h"
#include "updater/plain_object.h"
#include "updater/updater_interfaces.h"
#include "vex_export.h"

namespace vextest::scripted_facade {
namespace {

using namespace ::updater;

// Shared by the objects below and the exported accessor, and built on first use. It does no
// locking; callers take the mutex around their use of the fields.
State& TheState() {
    static State state;
    return state;
}

// Converts to UTF-8 in a string that the record owns, so it stays readable after the caller's
// settings are gone.
std::string Narrow(const oxa::u16string_t& text) {
    std::string out;
    oxa::Utf16ToUtf8Converter::Convert(text.begin(), text.end(), out);
    return out;
}

// Takes the mutex itself, so it must not be called while the caller holds it: the mutex is not
// recursive and the thread would block on itself.
void Record(const std::string& call) {
    std::lock_guard lock(TheState().mutex);
    TheState().calls.push_back(call);
}

class TargetFilter : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public ITargetFilterProvider {
public:
    using Interfaces = oxa::Interfaces<ITargetFilterProvider>;
    explicit TargetFilter(oxa::IServiceLocator*) {}
    virtual ~TargetFilter() = default;
    oxa::result_t GetTargetFilter(oxa::u16string_t* out) override {
        std::lock_guard lock(TheState().mutex);
        // The converter appends, so the text is built in an empty local and then assigned.
        // Whatever the caller's string held before is replaced, and an empty target gives an empty
        // filter.
        oxa::u16string_t text;
        oxa::Utf8ToUtf16Converter::AppendTo(TheState().target.data(), TheState().target.data() + TheState().target.size(), text);
        *out = text;
        return 0;
    }
};

// A task is only its kind string. The kind is fixed at creation, and Update uses it to pick the
// scripted answer when the task runs, so a script changed between the two still takes effect.
class Task : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public IUpdaterTask {
public:
    using Interfaces = oxa::Interfaces<IUpdaterTask>;
    explicit Task(std::string kind) : kind_(std::move(kind)) {}
    virtual ~Task() = default;

    oxa::result_t Update(oxa::IObject* visitor) override {
        // Logged before anything else, also for a run that will fail. An update task gives "run
        // update", or "run update without visitor" when the pointer is null.
        Record("run " + kind_ + (visitor ? "" : " without visitor"));
        TaskAnswer answer;
        std::optional<int64_t> date;
        {
            // The script is copied under the lock, and the visitor is called only after the lock
            // is released. A visitor that reads the state or runs another task would otherwise
            // block on the same mutex.
            std::lock_guard lock(TheState().mutex);
            // Release-date tasks take the final branch, which keeps the default answer: result 0
            // and no status. Any kind not named here lands there too, so a new kind needs a branch
            // of its own.
            if (kind_ == "self-update") answer = TheState().self_update;
            else if (kind_ == "update") answer = TheState().update;
            else if (kind_ == "rollback") answer = {TheState().rollback, std::nullopt};
            else date = TheState().release_date;
        }
        oxa::RefPtr<IUpdateStatusSink> sink;
        // A status goes out only if one is scripted and the visitor answers the sink interface.
        // The default self-update answer {0, 1} reports status 1 and then returns 0; a rollback
        // has no status. A scripted failure does not hold the status back.
        if (answer.status && visitor && oxa::Query(visitor, sink) == 0) {
            // The record lives on this stack frame, so the pointer given to the sink is good only
            // during the call. The same holds for the date below.
            const StatusRecord status{*answer.status};
            sink->OnStatus(&status);
        }
        oxa::RefPtr<IReleaseDateVisitor> dates;
        if (date && visitor && oxa::Query(visitor, dates) == 0) dates->VisitReleaseDate(&*date);
        return answer.result;
    }

private:
    std::string kind_;
};

class TaskFactory : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                    public ISelfUpdateTaskFactory,
                    public IUpdateTaskFactory,
                    public IRollbackTaskFactory,
                    public IReleaseDateTaskFactory,
                    public IUpdaterSettingsSink {
public:
    using Interfaces = oxa::Interfaces<IUpdaterSettingsSink, ISelfUpdateTaskFactory, IUpdateTaskFactory,
                                       IRollbackTaskFactory, IReleaseDateTaskFactory>;
    explicit TaskFactory(oxa::IServiceLocator*) {}
    virtual ~TaskFactory() = default;

    oxa::result_t SetSettings(const UpdaterSettings* settings) override {
        SettingsRecord record;
        // The texts are converted before the lock is taken, so the mutex is held only for the two
        // appends.
        for (const SourceEntry& s : settings->sources) record.sources.push_back({s.kind, Narrow(s.location), s.enabled});
        record.second_value = settings->second_value;
        record.base = Narrow(settings->base_folder);
        record.data = Narrow(settings->data_folder);
        record.temporary = Narrow(settings->temporary_folder);
        record.backup = Narrow(settings->backup_folder);
        record.index = Narrow(settings->index_file);
        record.configuration = Narrow(settings->configuration_file);
        // Both appends happen under one lock, so a reader holding the mutex finds as many
        // "settings" entries in calls as there are settings records.
        std::lock_guard lock(TheState().mutex);
        TheState().settings.push_back(record);
        TheState().calls.push_back("settings");
        return 0;
    }
    oxa::result_t CreateTask(const TaskSettings* settings, IUpdaterTask** out) override {
        return Make("self-update", *settings, out);
    }
    oxa::result_t CreateTask(const UpdateTaskSettings* settings, IUpdaterTask** out) override {
        return Make("update", *settings, out);
    }
    // Rollback takes the same settings type as an update, so it cannot be one more CreateTask
    // overload; the kind string is what tells the two apart later.
    oxa::result_t CreateRollback(const UpdateTaskSettings* settings, IUpdaterTask** out) override {
        return Make("rollback", *settings, out);
    }
    oxa::result_t CreateTask(const ReleaseDateTaskSettings* settings, IUpdaterTask** out) override {
        return Make("release-date", *settings, out);
    }

private:
    // Shared by the four creators. The kind must match the strings compared in Task::Update.
    // Settings arrive as plain TaskSettings, so only the filter and the flags are recorded.
    static oxa::result_t Make(const std::string& kind, const TaskSettings& settings, IUpdaterTask** out) {
        {
            // The three lists grow under one lock, so filters[i] and flags[i] describe the same
            // task. The calls list also holds other events, so its indexes do not line up with
            // them.
            std::lock_guard lock(TheState().mutex);
            TheState().calls.push_back("task " + kind);
            TheState().filters.push_back(Narrow(settings.filter));
            TheState().flags.push_back(std::vector<bool>(std::begin(settings.flags), std::end(settings.flags)));
        }
        *out = new oxa::Object<Task>(kind);
        return 0;
    }
};

oxa::result_t HandOutTaskFactory(oxa::IServiceLocator* locator, oxa::IObjectFactory** out) {
    // Recorded before the factory is made, so the request is logged even if handing it out fails.
    Record("task factory");
    return HandOutHeapFactory<TaskFactory>(locator, out);
}

// Maps class ids to the functions that hand out their factories. Only the task factory goes
// through a wrapper that records the request; the other entries leave no trace in calls.
const oxa::ClassEntry kClasses[] = {
    {kFacadeObjectClass, HandOutHeapFactory<PlainObject<kFacadeObjectInterface>>},
    {kFacadeSecondClass, HandOutHeapFactory<PlainObject<kFacadeSecondInterface>>},
    {kFacadeFactoryClass, HandOutHeapFactory<PlainObject<0x40F21BAC>>},
    {kTargetFilterClass, HandOutHeapFactory<TargetFilter>},
    {kTaskFactoryClass, HandOutTaskFactory},
};

}  // namespace
}  // namespace vextest::scripted_facade

// The pointer refers to a static inside this module, so it must not be used after the module is
// unloaded. Hold State::mutex while using the fields if calls may still be running.
VEX_EXPORT_C vextest::scripted_facade::State* VexScriptedFacadeState() { return &vextest::scripted_facade::TheState(); }

VEX_EXPORT_C uint32_t oxaGetObjectFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                          oxa::IObjectFactory** out) {
    return oxa::GetObjectFactoryFromTable(vextest::scripted_facade::kClasses, locator, clsid, out);
}

VEX_EXPORT_C uint32_t oxaCanUnloadModule() { return oxa::CanUnloadModule(); }
