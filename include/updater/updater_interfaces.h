#pragma once

// What the SDK's bases updater and the updater modules say to each other through the service
// registry: the records handed to a task factory, the tasks, the result visitor, the event
// broadcaster and the services the SDK publishes for the modules. Only framework types cross.

#include <cstdint>

#include "oxa/rtl/object.h"
#include "oxa/rtl/string.h"
#include "oxa/rtl/vector.h"
#include "oxa/serialization/storage.h"
#include "oxa/system/updater_variable.h"

namespace updater {

// Classes of the facade module, the metadata module and the SDK.
inline constexpr oxa::clsid_t kFacadeObjectClass = 0x3660914D;
inline constexpr oxa::clsid_t kFacadeSecondClass = 0x5C0A7F53;
inline constexpr oxa::clsid_t kTargetFilterClass = 0xDCB2D247;
inline constexpr oxa::clsid_t kFacadeFactoryClass = 0x40F21BAC;
inline constexpr oxa::clsid_t kTaskFactoryClass = 0x5F91964E;
inline constexpr oxa::clsid_t kMetaObjectClass = 0xF28A03B7;
inline constexpr oxa::clsid_t kPersistentStorageClass = 0x101EC398;
inline constexpr oxa::clsid_t kStubServiceClass = 0xBA5A538B;
inline constexpr oxa::clsid_t kBroadcasterClass = 0x3D240801;
// Withdrawn at teardown; the facade's entry may not know it.
inline constexpr oxa::clsid_t kReleaseDateClass = 0xEA658366;

inline constexpr oxa::iid_t kFacadeObjectInterface = 0x68AB8367;
inline constexpr oxa::iid_t kFacadeSecondInterface = 0xBC1B15F8;
inline constexpr oxa::iid_t kMetaObjectInterface = 0xA53230CB;

// Answers of the modules (besides framework codes).
namespace code {
inline constexpr oxa::result_t ComponentRejected = oxa::result::Code(0x20420001);
inline constexpr oxa::result_t NotAllUpdated = oxa::result::Code(0x20420002);
inline constexpr oxa::result_t DeniedByPolicy = oxa::result::Code(0xA0420001);
inline constexpr oxa::result_t NoSourceFile = oxa::result::Code(0xA0420002);
inline constexpr oxa::result_t RollbackInvalid = oxa::result::Code(0xA0420003);
inline constexpr oxa::result_t NetworkError = oxa::result::Code(0xA0420004);
inline constexpr oxa::result_t NameResolveError = oxa::result::Code(0xA0420005);
inline constexpr oxa::result_t ProxyError = oxa::result::Code(0xA0420006);
inline constexpr oxa::result_t UrlsExhausted = oxa::result::Code(0xA0420008);
inline constexpr oxa::result_t ProxyAuthError = oxa::result::Code(0xA0420009);
}  // namespace code

// Kind 2: the vendor's servers (no location); kind 3: a folder or an address the caller gave.
struct SourceEntry {
    int32_t kind = 2;
    oxa::u16string_t location;
    oxa::u16string_t second_text;
    bool enabled = false;
};

struct UpdaterSettings {
    oxa::vector_t<SourceEntry> sources;
    int32_t second_value = 0;
    oxa::u16string_t base_folder{u"%BaseFolder%"};
    oxa::u16string_t data_folder{u"%DataFolder%"};
    oxa::u16string_t temporary_folder{u"%DataFolder%/temp/"};
    oxa::u16string_t backup_folder;
    oxa::u16string_t seventh_text;
    oxa::u16string_t index_file{u"index/u0607g.xml"};
    oxa::u16string_t configuration_file{u"bases/upd/updcfg.xml"};
    oxa::u16string_t tenth_text;
    int32_t eleventh_value = 0;
    oxa::u16string_t twelfth_text;

    UpdaterSettings() { sources.push_back(SourceEntry{}); }
};

struct TaskSettings {
    oxa::u16string_t filter;
    bool flags[5] = {false, true, true, true, true};
};

struct ReleaseDateTaskSettings : TaskSettings {
    int32_t trailing = 0;
};

struct UpdateTaskSettings : TaskSettings {
    oxa::vector_t<oxa::u16string_t> texts;
    bool trailing = false;
};

struct StatusRecord {
    int32_t status = 0;
};

struct DwcConfigUpdate {
    oxa::vector_t<oxa::UpdaterVariable> files;
    oxa::u16string_t component;
};

// The visitor a task receives is the object face (interface 0x06DDFF04); it answers these two.
inline constexpr oxa::iid_t kVisitorBaseInterface = 0x06DDFF04;

struct IReleaseDateVisitor : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x1B705F80;
    using base_interface = oxa::IObject;
    // 100-ns ticks since 1601-01-01 UTC.
    virtual oxa::result_t VisitReleaseDate(const int64_t* ticks) = 0;
    virtual oxa::result_t OnStatus(const StatusRecord* status) = 0;

protected:
    ~IReleaseDateVisitor() = default;
};

struct IUpdateStatusSink : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x997745FA;
    using base_interface = oxa::IObject;
    virtual oxa::result_t OnStatus(const StatusRecord* status) = 0;

protected:
    ~IUpdateStatusSink() = default;
};

struct IUpdaterTask : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x2A6C1E07;
    using base_interface = oxa::IObject;
    // `visitor` may be null.
    virtual oxa::result_t Update(oxa::IObject* visitor) = 0;

protected:
    ~IUpdaterTask() = default;
};

struct IUpdaterSettingsSink : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x636B5B94;
    using base_interface = oxa::IObject;
    // The factory copies what it keeps.
    virtual oxa::result_t SetSettings(const UpdaterSettings* settings) = 0;

protected:
    ~IUpdaterSettingsSink() = default;
};

struct ISelfUpdateTaskFactory : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x0AAFA3BF;
    using base_interface = oxa::IObject;
    virtual oxa::result_t CreateTask(const TaskSettings* settings, IUpdaterTask** out) = 0;

protected:
    ~ISelfUpdateTaskFactory() = default;
};

struct IUpdateTaskFactory : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x18BCCD13;
    using base_interface = oxa::IObject;
    virtual oxa::result_t CreateTask(const UpdateTaskSettings* settings, IUpdaterTask** out) = 0;

protected:
    ~IUpdateTaskFactory() = default;
};

struct IRollbackTaskFactory : oxa::IObject {
    static constexpr oxa::iid_t iid = 0xAF0D0DAA;
    using base_interface = oxa::IObject;
    virtual oxa::result_t CreateRollback(const UpdateTaskSettings* settings, IUpdaterTask** out) = 0;

protected:
    ~IRollbackTaskFactory() = default;
};

struct IReleaseDateTaskFactory : oxa::IObject {
    static constexpr oxa::iid_t iid = 0xEA658366;
    using base_interface = oxa::IObject;
    virtual oxa::result_t CreateTask(const ReleaseDateTaskSettings* settings, IUpdaterTask** out) = 0;

protected:
    ~IReleaseDateTaskFactory() = default;
};

struct ITargetFilterProvider : oxa::IObject {
    static constexpr oxa::iid_t iid = 0xBE40287A;
    using base_interface = oxa::IObject;
    virtual oxa::result_t GetTargetFilter(oxa::u16string_t* out) = 0;

protected:
    ~ITargetFilterProvider() = default;
};

struct IUpdaterEvents : oxa::IObject {
    static constexpr oxa::iid_t iid = 0xBA5FAFC2;
    using base_interface = oxa::IObject;
    virtual oxa::result_t OnEvent(const void* argument) = 0;
    // The argument is a DwcConfigUpdate.
    virtual oxa::result_t OnFilesChanged(const void* argument) = 0;
    // The argument is the component's name (u16string_t).
    virtual oxa::result_t OnComponentUpdated(const void* argument) = 0;

protected:
    ~IUpdaterEvents() = default;
};

struct IUpdaterEventSource : oxa::IObject {
    static constexpr oxa::iid_t iid = 0xF0B820EC;
    using base_interface = oxa::IObject;
    virtual oxa::result_t Advise(IUpdaterEvents* subscriber) = 0;
    virtual oxa::result_t Unadvise(IUpdaterEvents* subscriber) = 0;

protected:
    ~IUpdaterEventSource() = default;
};

// The SDK's environment: expands the one "%Name%" variable of a text.
struct IUpdaterEnvironment : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x6dd4bcbb;
    using base_interface = oxa::IObject;

    // 0 and `out` replaced; 0x80000043 when the text holds no one variable; 0x8000004c when the
    // variable has no value. `out` is untouched unless the result is 0.
    virtual oxa::result_t Expand(const char16_t* text, oxa::u16string_t* out) = 0;

protected:
    ~IUpdaterEnvironment() = default;
};

// The storage the SDK keeps for the modules in the bases directory: the framework storage's
// thirteen operations under an id of its own.
struct IPersistentStorage : oxa::IStorage {
    static constexpr oxa::iid_t iid = 0x0EECD30A;
    using base_interface = oxa::IObject;

protected:
    ~IPersistentStorage() = default;
};

struct IUpdaterStubService : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x40AA486A;
    using base_interface = oxa::IObject;
    virtual oxa::result_t First(const void* argument) = 0;
    virtual oxa::result_t Second(const void* argument) = 0;
    virtual oxa::result_t Third(const void* argument) = 0;

protected:
    ~IUpdaterStubService() = default;
};

}  // namespace updater
