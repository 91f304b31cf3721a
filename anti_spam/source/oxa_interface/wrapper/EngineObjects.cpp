/*
 * Implements the engine and compiler objects: initialising the shared engine state, opening bases
 * and compiling new ones. Both objects inherit InitGlobals, which picks the allocator, log and
 * tracer and registers the object with the state. The LoadDataBaseEx overloads meet in LoadAs,
 * which builds a database object, loads it and queries it for the requested version.
 * CompileDataBase packs the host's callbacks into a temporary environment, whose notifications
 * come back through CompileNotificationRelay. Paths arrive as UTF-16 and are converted to UTF-8
 * before the library sees them.
 */
#include "EngineObjects.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "DataBase.h"
#include "EngineBinding.h"
#include "EngineRecords.h"
#include "MethodResult.h"
#include "OxaBridges.h"
#include "Utf16Conversion.h"
#include "VEXEngineCalls.h"


// The engine reads the environment as its call context: the two must agree word for word.
static_assert(sizeof(vex_engine::CompileEnvironment) == sizeof(DataBaseCompileParameters));
static_assert(offsetof(vex_engine::CompileEnvironment, allocator) == offsetof(DataBaseCompileParameters, allocator));
static_assert(offsetof(vex_engine::CompileEnvironment, callbacks) == offsetof(DataBaseCompileParameters, callbacks));
// The same word has different names on the two sides. With equal sizes and these three offsets
// fixed, `reserved` can only cover the words in between.
static_assert(offsetof(vex_engine::CompileEnvironment, host) == offsetof(DataBaseCompileParameters, environment));

namespace vex_engine {

namespace {

// The sink of a compilation's notifications: slot 3 takes one record.
struct ICompileNotification : oxa::IObject {
    // Has to remain the first virtual function declared here, because the host's object is called
    // by slot position and not by name. A negative result refuses the record.
    virtual oxa::result_t Notify(const void* record) = 0;

protected:
    // Protected, so code here cannot delete the host's object through this type.
    ~ICompileNotification() = default;
};

}  // namespace

// The sink is the host's object, of a type this module does not know.
__attribute__((no_sanitize("vptr"))) int CompileNotificationRelay(void* object, const void* records,
                                                                  uint32_t count) {
    // Tested before the loop, so a missing object is an error even when `count` is 0.
    if (object == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    // The pointer was stored as an IObject pointer in CallbackRecord, so it must return to that
    // type first; going straight from void* to the derived type would skip that step.
    auto* sink = static_cast<ICompileNotification*>(static_cast<oxa::IObject*>(object));
    const auto* list = static_cast<const void* const*>(records);
    for (uint32_t i = 0; i < count; ++i) {
        // Delivery stops at the first refusal. With three records and the second refused, the
        // third is not sent and the result is 33.
        if (sink->Notify(list[i]) < 0)
            return 33;
    }
    return VEX_OK;
}

EngineStateOwner::EngineStateOwner(oxa::IServiceLocator* locator)
    : ObjectRoot(locator), record_(MakeOxaAllocatorRecord(GetAllocator())) {}

// Called by Init of both objects. Exceptions are caught here and reported as kNoMemory, whatever
// their type.
method_result_t EngineStateOwner::InitGlobals(const char16_t* service_dir) {
    if (service_dir == nullptr)
        return kInvalidArgument;
    try {
        EngineGlobalsRecord own{&record_, OxaTraceWrite, GetTracer()};
        // Globals supplied by the host replace the object's own record as a whole: allocator, log
        // and tracer are not mixed between the two.
        const EngineGlobalsRecord& chosen = globals != nullptr ? *globals : own;
        // Set before the conversion and the creation, so the tracer is already in place if either
        // of them fails.
        SetProcessTracer(chosen.tracer);
        std::string dir;
        const oxa::result_t converted = ConvertUtf16ToUtf8(service_dir, dir);
        if (converted != 0)
            return static_cast<method_result_t>(converted);
        // The last argument lets the state recognise this object's framework allocator. It takes a
        // reference only when the chosen record's `user` is that same allocator and this is the
        // first user; a different allocator in the host's globals gets none.
        return EngineResult(state_.Create(chosen.allocator, reinterpret_cast<VEXLogCallback>(chosen.log),
                                          dir.c_str(), GetAllocator()));
    } catch (const std::exception& e) {
        TraceOperationException("InitGlobals", e.what());
        return kNoMemory;
    } catch (...) {
        TraceError("Exception in (%s)", "InitGlobals");
        return kNoMemory;
    }
}

// The level goes to a global setter and not into this object, so a change made through one object
// is not limited to it.
method_result_t EngineStateOwner::ApplyLogLevel(uint32_t level) {
    ::SetLogLevel(static_cast<int>(level));
    return kOk;
}

// Works from the path alone, without creating a database object. The caller's value is written
// only on a zero code.
method_result_t CVEXEngine::GetDBFileInfo(const char16_t* base_path, uint64_t* release_time) {
    if (base_path == nullptr || release_time == nullptr)
        return kInvalidArgument;
    return Boundary("GetDBFileInfo", [&] {
        std::string path;
        const oxa::result_t converted = ConvertUtf16ToUtf8(base_path, path);
        if (converted != 0)
            return static_cast<method_result_t>(converted);
        uint64_t value = 0;
        const int rc = VEXGetDBFileInfo(path.c_str(), &value);
        if (rc == 0)
            *release_time = value;
        return EngineResult(rc);
    });
}

// Common path of the LoadDataBaseEx overloads. The database starts with one creation reference,
// which each exit after a successful creation has to release.
method_result_t CVEXEngine::LoadAs(oxa::iid_t iid, oxa::IAllocator* allocator, const DataBaseLoadPaths* paths,
                                   void** out) {
    if (out == nullptr || paths == nullptr || paths->base_path == nullptr)
        return kInvalidArgument;
    // Declared outside the try block so that the handler can release it when a string conversion
    // or the load throws.
    oxa::Object<CVEXDataBase, oxa::LocatorObjectFactory>* database = nullptr;
    try {
        const oxa::result_t created = NewObject<CVEXDataBase>(GetServiceLocator(), &database);
        if (created < 0)
            return static_cast<method_result_t>(created);
        std::string base_path;
        std::string library_dir;
        oxa::result_t converted = ConvertUtf16ToUtf8(paths->base_path, base_path);
        if (converted == 0)
            converted = ConvertUtf16ToUtf8(paths->library_dir, library_dir);
        // Any nonzero conversion result ends the load, whereas creation above fails only on
        // negative values.
        if (converted != 0) {
            database->Release();
            return static_cast<method_result_t>(converted);
        }
        // An empty library directory is passed as null. The cast names the interface base through
        // which the engine becomes an IObject; the database keeps that reference so the engine
        // outlives the open base.
        const method_result_t loaded =
            database->Load(allocator, base_path.c_str(), library_dir.empty() ? nullptr : library_dir.c_str(),
                           static_cast<vex_engine590::IVEXEngine*>(this));
        if (Failed(loaded)) {
            database->Release();
            return loaded;
        }
    } catch (const std::exception& e) {
        if (database != nullptr)
            database->Release();
        TraceOperationException("LoadDataBaseEx", e.what());
        return kNoMemory;
    }
    // If the database lacks the requested interface, the release below drops the creation
    // reference and the query's error is returned.
    const oxa::result_t queried = database->QueryInterface(iid, out);
    database->Release();
    return static_cast<method_result_t>(queried);
}

// Each overload must pair the iid with the type of its own `out`: LoadAs writes through void**, so
// the compiler would not notice a mismatch.
method_result_t CVEXEngine::LoadDataBaseEx(oxa::IAllocator* allocator, const DataBaseLoadPaths* paths,
                                           IVEXDataBase** out) {
    return LoadAs(IVEXDataBase::iid, allocator, paths, reinterpret_cast<void**>(out));
}
method_result_t CVEXEngine::LoadDataBaseEx(oxa::IAllocator* allocator, const DataBaseLoadPaths* paths,
                                           vex_engine531::IVEXDataBase** out) {
    return LoadAs(vex_engine531::IVEXDataBase::iid, allocator, paths, reinterpret_cast<void**>(out));
}
method_result_t CVEXEngine::LoadDataBaseEx(oxa::IAllocator* allocator, const DataBaseLoadPaths* paths,
                                           vex_engine550::IVEXDataBase** out) {
    return LoadAs(vex_engine550::IVEXDataBase::iid, allocator, paths, reinterpret_cast<void**>(out));
}
method_result_t CVEXEngine::LoadDataBaseEx(oxa::IAllocator* allocator, const DataBaseLoadPaths* paths,
                                           vex_engine580::IVEXDataBase** out) {
    return LoadAs(vex_engine580::IVEXDataBase::iid, allocator, paths, reinterpret_cast<void**>(out));
}
method_result_t CVEXEngine::LoadDataBaseEx(oxa::IAllocator* allocator, const DataBaseLoadPaths* paths,
                                           vex_engine590::IVEXDataBase** out) {
    return LoadAs(vex_engine590::IVEXDataBase::iid, allocator, paths, reinterpret_cast<void**>(out));
}

namespace {

// Everything one compilation allocates, freed through the compiler's allocator on every path.
class EnvironmentHolder {
public:
    explicit EnvironmentHolder(oxa::IAllocator* allocator) : allocator_(allocator) {}
    // The two inner blocks go first, because their addresses are read from the environment. The
    // null checks cover a compilation that stopped after only some of the allocations.
    ~EnvironmentHolder() {
        if (environment == nullptr)
            return;
        if (environment->allocator != nullptr)
            allocator_->Free(environment->allocator);
        if (environment->callbacks != nullptr)
            allocator_->Free(environment->callbacks);
        allocator_->Free(environment);
    }
    // A copy would free the same blocks twice.
    EnvironmentHolder(const EnvironmentHolder&) = delete;
    EnvironmentHolder& operator=(const EnvironmentHolder&) = delete;

    // Returns null when the allocation fails. Zeroing is required, since the destructor and the
    // library both read fields that may not have been set. No constructor or destructor runs, so
    // `T` has to be a plain struct.
    template <typename T>
    T* New() {
        void* block = OXAMalloc(allocator_, sizeof(T));
        if (block != nullptr)
            memset(block, 0, sizeof(T));
        return static_cast<T*>(block);
    }

    CompileEnvironment* environment = nullptr;

private:
    oxa::IAllocator* allocator_;
};

}  // namespace

method_result_t CVEXEngineCompiler::CompileDataBase(const CompileCallbacks* callbacks,
                                                    const CompilePaths* paths, const CompileFlags* flags) {
    if (paths == nullptr || flags == nullptr)
        return kInvalidArgument;
    // Lives outside the lambda, so the blocks are freed after Boundary returns, on early returns
    // as well as on success.
    EnvironmentHolder holder(GetAllocator());
    return Boundary("CompileDataBase", [&] {
        holder.environment = holder.New<CompileEnvironment>();
        CompileEnvironment* environment = holder.environment;
        if (environment == nullptr)
            return kNoMemory;
        // Stored without taking a reference; the environment lasts only for this call.
        environment->host = GetServiceLocator();
        // The caller's allocator is described to the library by this record, while the record
        // itself is allocated from the compiler's own allocator. Without one the field stays null.
        if (callbacks != nullptr && callbacks->allocator != nullptr) {
            environment->allocator = holder.New<VEXAllocator>();
            if (environment->allocator == nullptr)
                return kNoMemory;
            *environment->allocator = MakeOxaAllocatorRecord(callbacks->allocator);
        }
        // The relay and its object are set together. Without a notification object the field stays
        // null, so the relay is not registered at all.
        if (callbacks != nullptr && callbacks->notification != nullptr) {
            environment->callbacks = holder.New<CallbackRecord>();
            if (environment->callbacks == nullptr)
                return kNoMemory;
            *environment->callbacks = CallbackRecord{CompileNotificationRelay, callbacks->notification};
        }
        std::string update, rules, working, base, library;
        // Converts the five paths in turn and stops at the first failure, before the library is
        // called.
        for (auto [text, target] :
             {std::pair{paths->update_dir, &update}, std::pair{paths->rules_dir, &rules},
              std::pair{paths->working_dir, &working}, std::pair{paths->base_path, &base},
              std::pair{paths->library_dir, &library}}) {
            const oxa::result_t converted = ConvertUtf16ToUtf8(text, *target);
            if (converted != 0)
                return static_cast<method_result_t>(converted);
        }
        const uint32_t pair[2] = {flags->flag1, flags->flag2};
        // `rules` and `library` become null when empty; the other three are passed as strings even
        // when empty.
        const int rc = VEXDataBaseCompile(environment, update.c_str(),
                                          rules.empty() ? nullptr : rules.c_str(), working.c_str(),
                                          base.c_str(), library.empty() ? nullptr : library.c_str(), pair);
        // A compiler error keeps its own result code so that the caller can tell it from the codes
        // EngineResult produces.
        return rc == VEX_ERROR_DB_COMPILER ? kCompilerFailed : EngineResult(rc);
    });
}

}  // namespace vex_engine
