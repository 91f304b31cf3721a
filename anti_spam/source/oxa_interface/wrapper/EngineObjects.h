#pragma once

// The two objects the loader creates directly: the engine, which opens bases into database
// objects, and the base compiler. Both set up the process-wide engine state in Init.

#include "DIdavo/VEXAllocator.h"
#include "EngineState.h"
#include "ObjectBases.h"
#include "WrapperInterfaces.h"

namespace vex_engine {

// Init and SetLogLevel, the same on both objects.
class EngineStateOwner : public ObjectRoot, public CParentHolder, public CGlobalsInitializer {
public:
    explicit EngineStateOwner(oxa::IServiceLocator* locator);

protected:
    method_result_t InitGlobals(const char16_t* service_dir);
    static method_result_t ApplyLogLevel(uint32_t level);

    VEXAllocator record_;

private:
    EngineStateUser state_;
};

class CVEXEngine : public vex_engine590::IVEXEngine, public EngineStateOwner {
public:
    using Interfaces =
        oxa::Interfaces<vex_engine590::IVEXEngine, vex_engine554::IGlobalsInitializer, IParentHolder>;

    explicit CVEXEngine(oxa::IServiceLocator* locator) : EngineStateOwner(locator) {}
    virtual ~CVEXEngine() = default;

    method_result_t Init(const char16_t* service_dir) override { return InitGlobals(service_dir); }
    method_result_t GetDBFileInfo(const char16_t* base_path, uint64_t* release_time) override;
    method_result_t SetLogLevel(uint32_t level) override { return ApplyLogLevel(level); }
    method_result_t LoadDataBaseEx(oxa::IAllocator* allocator, const DataBaseLoadPaths* paths,
                                   IVEXDataBase** out) override;
    method_result_t LoadDataBaseEx(oxa::IAllocator* allocator, const DataBaseLoadPaths* paths,
                                   vex_engine531::IVEXDataBase** out) override;
    method_result_t LoadDataBaseEx(oxa::IAllocator* allocator, const DataBaseLoadPaths* paths,
                                   vex_engine550::IVEXDataBase** out) override;
    method_result_t LoadDataBaseEx(oxa::IAllocator* allocator, const DataBaseLoadPaths* paths,
                                   vex_engine580::IVEXDataBase** out) override;
    method_result_t LoadDataBaseEx(oxa::IAllocator* allocator, const DataBaseLoadPaths* paths,
                                   vex_engine590::IVEXDataBase** out) override;

private:
    method_result_t LoadAs(oxa::iid_t iid, oxa::IAllocator* allocator, const DataBaseLoadPaths* paths,
                           void** out);
};

class CVEXEngineCompiler : public IVEXEngineCompiler, public EngineStateOwner {
public:
    using Interfaces = oxa::Interfaces<IVEXEngineCompiler, vex_engine554::IGlobalsInitializer, IParentHolder>;

    explicit CVEXEngineCompiler(oxa::IServiceLocator* locator) : EngineStateOwner(locator) {}
    virtual ~CVEXEngineCompiler() = default;

    method_result_t Init(const char16_t* service_dir) override { return InitGlobals(service_dir); }
    method_result_t CompileDataBase(const CompileCallbacks* callbacks, const CompilePaths* paths,
                                    const CompileFlags* flags) override;
    method_result_t SetLogLevel(uint32_t level) override { return ApplyLogLevel(level); }
};

// The five words the compilation carries into the engine.
struct CompileEnvironment {
    VEXAllocator* allocator;
    struct CallbackRecord* callbacks;
    void* reserved[2];
    oxa::IServiceLocator* host;
};

struct CallbackRecord {
    int (*relay)(void* object, const void* records, uint32_t count);
    oxa::IObject* object;
};

// Hands each record of a notification to the object's slot 3: 1 without an object, 33 when the
// object refuses a record, else 0.
int CompileNotificationRelay(void* object, const void* records, uint32_t count);

}  // namespace vex_engine
