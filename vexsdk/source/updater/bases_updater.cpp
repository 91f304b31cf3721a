/*
 * Updates and rolls back the bases and reads their release date by way of two loaded updater
 * modules. The constructor fills the shared service registry with storage, a serializer and the
 * modules' own objects, then reads the target filter. Each operation makes a new task factory,
 * gives it sources and folders, creates a task for a component filter and runs it, with a visitor
 * that collects the outcome except for rollback. Update runs the self-update before the bases.
 * Shutdown takes the modules' objects out of the registry before the modules are let go.
 */
#include "updater/bases_updater.h"

#include <ctime>

#include "common/service_maker.h"
#include "engine.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/serialization/sdk_class_table.h"
#include "oxa/serialization/serializer_services.h"
#include "oxa/system/datetime.h"
#include "updater/database_updater.h"
#include "updater/dwc_config.h"
#include "updater/event_broadcaster.h"
#include "updater/persistent_storage.h"
#include "updater/update_record.h"
#include "updater/updater_interfaces.h"
#include "updater/updater_text.h"
#include "updater_environment.h"

namespace vexsdk {
namespace {

using namespace ::updater;
using namespace updater_impl;

constexpr oxa::clsid_t kTextTreeStorageFactoryClass = 0x0D08A85C;
constexpr oxa::iid_t kTextTreeStorageFactoryInterface = 0x2D52630A;
constexpr oxa::iid_t kStorageSerializerInterface = 0x7CC64BFF;
// Becomes the componentid value of a filter; ';' separates the names, as ':' already separates the
// filter's pairs.
constexpr char kUpdateComponents[] = "Updater;VEXSDK6;VEX5;ZPF;DWC";

// No module serves a class-description registry, so the serializer the modules use gets the
// descriptions of the updater's records from here.
UpdaterRecordProvider record_provider;

[[noreturn]] void ThrowCode(oxa::result_t rc, int line) { throw oxa::CheckResultFailedException(__FILE__, line, rc); }
void Check(oxa::result_t rc, int line) {
    if (oxa::Failed(rc)) ThrowCode(rc, line);
}

template <typename T>
oxa::RefPtr<T> GetOrThrow(oxa::IServiceLocator* locator, int line) {
    oxa::RefPtr<T> service;
    const oxa::result_t rc = oxa::GetService(locator, service);
    if (oxa::Failed(rc) || !service) throw oxa::GetInterfaceException(T::iid, __FILE__, line, rc);
    return service;
}

// The reference is held by keep, so the returned pointer is valid only while keep holds it.
oxa::ITracer* TracerOf(oxa::IServiceLocator* locator, oxa::RefPtr<oxa::ITracer>& keep) {
    if (oxa::Failed(oxa::GetService(locator, keep)) || !keep) {
        throw oxa::RuntimeError(__FILE__, __LINE__, u"GetTracer error: can't get interface");
    }
    return keep.get();
}

class BasesUpdater final : public Updater {
public:
    BasesUpdater(oxa::IServiceLocator* locator, const PlatformDescription& platform, std::string bases_dir,
                 Engine& engine)
        : locator_(locator),
          os_(platform.os),
          arch_(platform.arch),
          sysarch_(platform.sysarch),
          bases_dir_(std::move(bases_dir)),
          facade_(std::make_unique<ServiceMaker>(locator)),
          meta_(std::make_unique<ServiceMaker>(locator)),
          engine_(engine) {
        // Fetched once here: the release date and an update may run on two threads at once.
        TracerOf(locator, tracer_);
        // Both go into the registry before the modules are loaded. RegisterModuleServices comes
        // after the loading because it needs the modules' entry points.
        RegisterStorageServices();
        RegisterSdkService();
        facade_->LoadModule("updater_facade");
        meta_->LoadModule("updater_meta");
        try {
            // LoadTargetFilter asks the registry for the provider that RegisterModuleServices puts
            // there, so the order is fixed.
            RegisterModuleServices();
            LoadTargetFilter();
        } catch (...) {
            // The modules' objects must leave the registry before their libraries are closed.
            try {
                // A destructor does not run for an object whose constructor throws, so this is
                // called by hand. What it throws is swallowed, so that the first exception is the
                // one passed on.
                Shutdown();
            } catch (...) {
            }
            throw;
        }
    }

    ~BasesUpdater() override {
        try {
            Shutdown();
        } catch (...) {
            // An exception must not leave the destructor, so it is traced and ends here.
            oxa::TraceCurrentException(tracer_.get(), oxa::trace_level::Error, "updater shutdown failed: ");
        }
    }

    // Takes effect with the next task factory; the flag starts as true.
    void SetBackupFlag(bool on) override { use_backup_folder_ = on; }

    // Gives 0 when the bases task ended with NoError and 1 for another success code; a failed
    // bases update throws. A self-update whose component was rejected throws before the bases
    // update starts, while another failing self-update run is traced and passed over. The backup
    // folder is read once, so both stages use the same one.
    int32_t Update(const std::string& source, bool from_vendor_servers) override {
        const std::string backup = engine_.backup_folder();
        SelfUpdate(source, backup, from_vendor_servers);
        return UpdateBases(source, backup, from_vendor_servers);
    }

    oxa::result_t Rollback() override {
        // No task is created while the engine's backup is off; the engine is asked here, not
        // use_backup_folder_.
        if (!engine_.backup_on()) return oxa::result::False;
        try {
            return RollbackFrom(engine_.backup_folder());
        } catch (...) {
            // Callers get a result code where Update would throw.
            return oxa::TraceCurrentException(tracer_.get(), oxa::trace_level::Error, "rollback failed: ");
        }
    }

    int64_t ReadReleaseDate() override {
        // An empty source together with true leaves the vendor server entry as the only one.
        auto factory = CreateTaskFactory<IReleaseDateTaskFactory>("", "", true);
        ReleaseDateTaskSettings settings;
        settings.filter = Filter(kUpdateComponents);
        oxa::RefPtr<IUpdaterTask> task;
        Check(factory->CreateTask(&settings, task.Out()), __LINE__);
        auto visitor = CreateDatabaseUpdater(locator_.get());
        Check(task->Update(visitor->base_face()), __LINE__);
        const int64_t raw = visitor->release_date();
        // Checked before the calendar conversion, which cannot represent such a date.
        if (raw < 0) throw oxa::CheckFailedException(__FILE__, __LINE__, u"database update date is invalid");
        // Still in ticks; the trace below divides by kTicksPerSecond to get seconds.
        const int64_t posix = oxa::datetime::ToPosixTime(raw);
        const std::tm day = oxa::datetime::ToBrokenDownTime(posix);
        // Two digits and the closing zero. tm_mon counts from 0, so March is 2 and prints as "03".
        // The day is not padded, so the fifth of March 2024 is traced as "2024:03:5".
        char month[3];
        std::snprintf(month, sizeof month, "%02d", day.tm_mon + 1);
        TraceLine(tracer_.get(), 700,
                  "Updater reports bases update date: " + std::to_string(day.tm_year + 1900) + ":" + month + ":" +
                      std::to_string(day.tm_mday) +
                      "; unixtime: " + std::to_string(posix / oxa::datetime::kTicksPerSecond));
        // The class is removed from the registry and from the module's factories once the date is
        // read. If something above throws, Shutdown does both instead.
        ServiceMaker(locator_.get()).Unregister(kReleaseDateClass);
        facade_->UnregisterFactory(facade_->entry(), kReleaseDateClass);
        return raw;
    }

    void Init() override {
        ServiceMaker maker(locator_.get());
        // The old entry goes first, because PublishBroadcaster registers under the same class id.
        maker.Unregister(kBroadcasterClass);
        events_.Reset();
        PublishBroadcaster();
    }

    void Shutdown() override {
        if (shut_down_) return;
        // Set before the work, so a second call does nothing, even after one that threw. The
        // destructor can therefore follow an explicit Shutdown.
        shut_down_ = true;
        ServiceMaker maker(locator_.get());
        // Objects that came from the modules leave the registry first, and the makers that hold
        // the modules are reset at the very end. With the modules closed earlier, the registry
        // would hold objects whose code is gone.
        for (oxa::clsid_t clsid : {kMetaObjectClass, kTargetFilterClass, kFacadeSecondClass, kFacadeObjectClass,
                                   kReleaseDateClass}) {
            maker.Unregister(clsid);
        }
        // Unregistering a factory needs the module's entry point, so both the maker and its entry
        // are tested.
        if (facade_ && facade_->entry()) facade_->UnregisterFactory(facade_->entry(), kReleaseDateClass);
        maker.Unregister(kTextTreeStorageFactoryClass);
        maker.Unregister(kPersistentStorageClass);
        if (facade_ && facade_->entry()) facade_->UnregisterFactory(facade_->entry(), kFacadeFactoryClass);
        events_.Reset();
        // Let go in the reverse order of loading.
        meta_.reset();
        facade_.reset();
    }

private:
    void RegisterStorageServices() {
        // This maker is local to the method; Shutdown later removes the two entries with another
        // one.
        ServiceMaker own(locator_.get());
        oxa::RefPtr<oxa::IObject> factory;
        own.Create(oxa::GetSdkObjectFactory, kTextTreeStorageFactoryClass, kTextTreeStorageFactoryInterface,
                   factory.OutVoid());
        const oxa::iid_t factory_ids[] = {kTextTreeStorageFactoryInterface};
        // The ids are passed as a begin and an end pointer into the array.
        own.Register({factory_ids, factory_ids + 1}, kTextTreeStorageFactoryClass, factory.get());

        // The storage path is derived from bases_dir_, so the bases directory decides which stored
        // state is used.
        auto storage = CreatePersistentStorage(locator_.get(), PersistentStoragePath(bases_dir_));
        const oxa::iid_t storage_ids[] = {IPersistentStorage::iid};
        own.Register({storage_ids, storage_ids + 1}, kPersistentStorageClass, storage.get());
    }

    void RegisterSdkService() {
        ServiceMaker own(locator_.get());
        oxa::RefPtr<oxa::IStorageSerializerService> service;
        own.Create(oxa::GetSdkObjectFactory, oxa::kStorageSerializerServiceClassId, oxa::IStorageSerializerService::iid,
                   service.OutVoid());
        oxa::RefPtr<oxa::IStorageSerializerEx> serializer;
        // record_provider is a namespace-level object, so its address outlasts this call and the
        // updater itself; the 1 is the number of providers passed.
        Check(service->CreateStorageSerializer(&record_provider, 1, serializer.Out()), __LINE__);
        const oxa::iid_t ids[] = {kStorageSerializerInterface};
        // Registered under the class id of the service, but the object behind it is the serializer
        // that was created with record_provider.
        own.Register({ids, ids + 1}, oxa::kStorageSerializerServiceClassId, serializer.get());
    }

    void RegisterModuleServices() {
        const auto facade = facade_->entry();
        RegisterService(*facade_, facade, kFacadeObjectClass, kFacadeObjectInterface);
        RegisterService(*facade_, facade, kFacadeSecondClass, kFacadeSecondInterface);
        RegisterService(*facade_, facade, kTargetFilterClass, ITargetFilterProvider::iid);
        // Here the module's factory is registered, not an object; Shutdown undoes it with
        // UnregisterFactory.
        facade_->RegisterFactory(facade, kFacadeFactoryClass);
        RegisterService(*meta_, meta_->entry(), kMetaObjectClass, kMetaObjectInterface);

        ServiceMaker own(locator_.get());
        // The stub and the broadcaster are made by functions of this program and not through a
        // module's entry point.
        auto stub = CreateUpdaterStubService(locator_.get());
        const oxa::iid_t stub_ids[] = {IUpdaterStubService::iid};
        own.Register({stub_ids, stub_ids + 1}, kStubServiceClass, stub.get());
        PublishBroadcaster();
    }

    // Creates one object through the module's entry and publishes it under the same class id with
    // a single interface. The local reference ends with the call, so afterwards the object is
    // reached through the registry.
    static void RegisterService(ServiceMaker& maker, ServiceMaker::ModuleEntry entry, oxa::clsid_t clsid,
                                oxa::iid_t id) {
        oxa::RefPtr<oxa::IObject> object;
        maker.Create(entry, clsid, id, object.OutVoid());
        const oxa::iid_t ids[] = {id};
        maker.Register({ids, ids + 1}, clsid, object.get());
    }

    // The broadcaster is kept in events_ and offered under two interfaces. A missing registry
    // throws, but a refused registration does not.
    void PublishBroadcaster() {
        oxa::RefPtr<oxa::IObject> broadcaster;
        Check(CreateUpdaterEventBroadcaster(locator_.get(), broadcaster.Out()), __LINE__);
        Check(oxa::Query(broadcaster.get(), events_), __LINE__);
        auto registry = GetOrThrow<oxa::IServiceRegistry>(locator_.get(), __LINE__);
        const oxa::iid_t ids[] = {IUpdaterEvents::iid, IUpdaterEventSource::iid};
        // Without the registration the updater works on, with no subscribers.
        const oxa::InterfaceIdList list{ids, ids + 2};
        (void)registry->RegisterService(kBroadcasterClass, &list, events_.get());
    }

    // Read once during construction; later filters use the stored value, so a change in the
    // provider is not seen.
    void LoadTargetFilter() {
        auto provider = GetOrThrow<ITargetFilterProvider>(locator_.get(), __LINE__);
        Check(provider->GetTargetFilter(&target_), __LINE__);
        TraceLine(tracer_.get(), 800, "Loaded target filter value: '" + ToUtf8(target_) + "'");
    }

    // Joins key=value pairs with ':' in a fixed order, for example
    // "arch=a:sysarch=b:os=c:componentid=RLOD:app=VEXSDK ...:target=t". The values are put in
    // unescaped.
    oxa::u16string_t Filter(const char* components) const {
        const std::pair<const char*, std::string> pairs[] = {
            {"arch", ToUtf8(arch_)},  {"sysarch", ToUtf8(sysarch_)},    {"os", ToUtf8(os_)},
            {"componentid", components}, {"app", "VEXSDK " + SdkVersionText()}, {"target", ToUtf8(target_)}};
        std::string text;
        for (const auto& [key, value] : pairs) {
            if (!text.empty()) text += ':';
            text += key;
            text += '=';
            text += value;
        }
        return ToU16(text);
    }

    // Makes a factory of the wanted kind, already configured, so that the caller can go straight
    // to creating a task. The explicit source comes first in the list and the vendor server entry
    // second: "/mnt/u" with from_vendor_servers gives two entries, an empty source without it
    // gives none.
    template <typename Factory>
    oxa::RefPtr<Factory> CreateTaskFactory(const std::string& source, const std::string& backup,
                                           bool from_vendor_servers) {
        oxa::RefPtr<Factory> factory;
        facade_->Create(facade_->entry(), kTaskFactoryClass, Factory::iid, factory.OutVoid());
        // The settings go in through a second interface of the same factory object; a factory
        // without it cannot be used and throws.
        oxa::RefPtr<IUpdaterSettingsSink> sink;
        if (oxa::Failed(oxa::Query(factory.get(), sink)) || !sink) {
            throw oxa::BadQueryInterfaceException(IUpdaterSettingsSink::iid, __FILE__, __LINE__);
        }
        UpdaterSettings settings;
        settings.sources = oxa::vector_t<SourceEntry>();
        if (!source.empty()) {
            SourceEntry entry;
            entry.kind = 3;
            entry.location = ToU16(source);
            entry.enabled = true;
            settings.sources.push_back(entry);
        }
        if (from_vendor_servers) {
            SourceEntry entry;
            // Kind and location stay at their defaults, which is what sets this entry apart from
            // an explicit source.
            entry.enabled = true;
            settings.sources.push_back(entry);
        }
        // Left at its default when the flag is off, whatever folder the caller passed.
        if (use_backup_folder_) settings.backup_folder = ToU16(backup);
        settings.second_value = 1;
        settings.base_folder = ToU16(JoinUpdaterPath(bases_dir_, "core"));
        settings.data_folder = ToU16(JoinUpdaterPath(bases_dir_, "data"));
        settings.index_file = oxa::u16string_t(u"index/u1313g.xml");
        settings.configuration_file = oxa::u16string_t(u"updates/upd/updcfg.xml");
        // Done before the factory is returned, so a caller cannot create a task from an
        // unconfigured one.
        Check(sink->SetSettings(&settings), __LINE__);
        return factory;
    }

    // Failing to build the factory or the task throws; the result of the run itself is judged
    // below and mostly tolerated.
    void SelfUpdate(const std::string& source, const std::string& backup, bool from_vendor_servers) {
        TraceLine(tracer_.get(), 700, "Starting self-update");
        auto factory = CreateTaskFactory<ISelfUpdateTaskFactory>(source, backup, from_vendor_servers);
        TaskSettings settings;
        settings.filter = Filter("RLOD");
        oxa::RefPtr<IUpdaterTask> task;
        Check(factory->CreateTask(&settings, task.Out()), __LINE__);
        auto visitor = CreateDatabaseUpdater(locator_.get());
        const oxa::result_t r = task->Update(visitor->base_face());
        TraceLine(tracer_.get(), 700, "Self-update completed: " + TraceResultCode(r));
        // Tested before the general failure check, because this one result stops the whole update.
        // It is thrown as BasesCorrupted.
        if (r == code::ComponentRejected) {
            throw oxa::ResultCodeException(__FILE__, __LINE__, oxa::result::BasesCorrupted) << "Self-update failed";
        }
        if (oxa::Failed(r)) {
            TraceLine(tracer_.get(), oxa::trace_level::Error, "Self-update failed: " + TraceResultCode(r) + "; ignoring");
        }
    }

    int32_t UpdateBases(const std::string& source, const std::string& backup, bool from_vendor_servers) {
        TraceLine(tracer_.get(), 700, "Starting update");
        auto factory = CreateTaskFactory<IUpdateTaskFactory>(source, backup, from_vendor_servers);
        UpdateTaskSettings settings;
        settings.filter = Filter(kUpdateComponents);
        oxa::RefPtr<IUpdaterTask> task;
        Check(factory->CreateTask(&settings, task.Out()), __LINE__);
        auto visitor = CreateDatabaseUpdater(locator_.get());
        const oxa::result_t t = task->Update(visitor->base_face());
        TraceLine(tracer_.get(), 700, "Update completed: " + TraceResultCode(t));
        if (oxa::Failed(t)) throw oxa::CheckResultFailedException(__FILE__, __LINE__, t) << "update task has failed";
        // The visitor keeps a result of its own, so a task that succeeded can still carry a failed
        // operation.
        if (oxa::Failed(visitor->result())) {
            throw oxa::CheckResultFailedException(__FILE__, __LINE__, visitor->result()) << "update operation failed";
        }
        // Passed on with its own code, where SelfUpdate turns it into BasesCorrupted.
        if (t == code::ComponentRejected) {
            throw oxa::ResultCodeException(__FILE__, __LINE__, code::ComponentRejected) << "Bases corrupted";
        }
        // Runs after the task's results were accepted. An answer other than NoError throws, even
        // if it is a success code.
        if (UpdateDWCConfig(locator_.get()) != oxa::result::NoError) {
            throw oxa::ResultCodeException(__FILE__, __LINE__, oxa::result::BasesCorrupted)
                << "failed to update DWC configs";
        }
        return t == oxa::result::NoError ? 0 : 1;
    }

    // Failures come back as codes, traced with the step that failed. The catch around the factory
    // gives a more precise text than the one in Rollback would.
    oxa::result_t RollbackFrom(const std::string& backup) {
        oxa::RefPtr<IRollbackTaskFactory> factory;
        UpdateTaskSettings settings;
        try {
            factory = CreateTaskFactory<IRollbackTaskFactory>("", backup, true);
            settings.filter = Filter(kUpdateComponents);
        } catch (...) {
            return oxa::TraceCurrentException(tracer_.get(), oxa::trace_level::Error,
                                              "failed to create rollback factory");
        }
        oxa::RefPtr<IUpdaterTask> task;
        oxa::result_t r = factory->CreateRollback(&settings, task.Out());
        if (oxa::Failed(r)) {
            TraceLine(tracer_.get(), oxa::trace_level::Error,
                      TraceFailedCall(__FILE__, __LINE__, "factory->CreateRollback(rollbackSettings, task.Ref())",
                                      "OXA_SUCCEEDED(_result)", r) +
                          ", failed to create rollback task");
            return r;
        }
        // No visitor is passed, so the returned code is the only outcome looked at.
        r = task->Update(nullptr);
        // Other success codes are folded into NoError, unlike in UpdateBases, where they give 1.
        if (oxa::Succeeded(r)) return oxa::result::NoError;
        TraceLine(tracer_.get(), oxa::trace_level::Error,
                  TraceFailedCall(__FILE__, __LINE__, "task->Update(__null)", "OXA_SUCCEEDED(_result)", r) +
                      ", failed to execute rollback task");
        return r;
    }

    oxa::RefPtr<oxa::IServiceLocator> locator_;
    oxa::RefPtr<oxa::ITracer> tracer_;
    oxa::u16string_t os_, arch_, sysarch_;
    std::string bases_dir_;
    std::unique_ptr<ServiceMaker> facade_;
    std::unique_ptr<ServiceMaker> meta_;
    oxa::u16string_t target_;
    bool use_backup_folder_ = true;
    Engine& engine_;
    // Empty between the reset in Init and the next PublishBroadcaster, and again after Shutdown.
    oxa::RefPtr<IUpdaterEvents> events_;
    bool shut_down_ = false;
};

}  // namespace

// Construction loads the modules and can throw. The engine is kept by reference and must outlive
// the returned updater.
std::unique_ptr<Updater> MakeBasesUpdater(oxa::IServiceLocator* locator, const PlatformDescription& platform,
                                          const std::string& bases_dir, Engine& engine) {
    return std::make_unique<BasesUpdater>(locator, platform, bases_dir, engine);
}

}  // namespace vexsdk
