// A stand-in of the engine loader module: its loader hands out compiler, engine, database and
// real-time objects that record their calls, answer what the test scripted and trace through the
// locator the loader was created with.

#include <atomic>
#include <string>

#include "antispam_engine/loader_view.h"
#include "oxa/rtl/factory.h"
#include "oxa/rtl/trace.h"
#include "testing/fake_loader.h"
#include "vex_export.h"

namespace {

using vex_engine::method_result_t;
using vextest::fake_loader::kOk;
using vextest::fake_loader::State;

State& Script() {
    static State state;
    return state;
}

void Record(const std::string& call) {
    std::lock_guard lock(Script().mutex);
    Script().calls.push_back(call);
}

template <typename T>
T Answer(T State::*field) {
    std::lock_guard lock(Script().mutex);
    return Script().*field;
}

std::string Narrow(const char16_t* text) {
    std::string out;
    for (; text != nullptr && *text; ++text)
        out += static_cast<char>(*text);
    return out;
}

void Trace(oxa::IServiceLocator* locator, const std::string& text) {
    oxa::RefPtr<oxa::ITracer> tracer;
    if (locator == nullptr || locator->GetInterface(oxa::ITracer::iid, 0, tracer.OutVoid()) < 0 || !tracer)
        return;
    oxa::TraceRecord record(tracer.get(), 700);
    if (record.active())
        oxa::TextFormatStream(record).WriteText(text.data(), text.size());
}

// Reference counting and the live count of every fake object; answers its own ids and 0. No
// virtual destructor: the slots after the interface's own belong to the derived fake.
template <typename Derived, typename I, oxa::iid_t... Ids>
class Counted : public I {
public:
    Counted() { ++Script().live_objects; }
    ~Counted() { --Script().live_objects; }
    uint32_t AddRef() override { return ++references_; }
    uint32_t Release() override {
        const uint32_t left = --references_;
        if (left == 0)
            delete static_cast<Derived*>(this);
        return left;
    }
    oxa::result_t QueryInterface(oxa::iid_t id, void** out) override {
        if (id != 0 && ((id != Ids) && ...))
            return oxa::result::InterfaceNotSupported;
        *out = static_cast<I*>(this);
        AddRef();
        return oxa::result::NoError;
    }

private:
    std::atomic<uint32_t> references_{0};
};

template <typename T>
T* Hand(T* object) {
    object->AddRef();
    return object;
}

template <oxa::iid_t Id>
using HolderOf = vex_engine::loader::IVexObjectHolder<vex_engine::WrapperInterface<Id>>;

// Hands out the wrapper-typed object as the loader does: the pointer, not an object of the
// placeholder type.
template <oxa::iid_t Id>
class Holder final : public Counted<Holder<Id>, HolderOf<Id>, 0x413c5333> {
public:
    explicit Holder(oxa::IObject* held) : held_(held) {}
    vex_engine::WrapperInterface<Id>* GetObject() override { return AccessObject(); }
    vex_engine::WrapperInterface<Id>* AccessObject() override {
        return reinterpret_cast<vex_engine::WrapperInterface<Id>*>(held_.get());
    }

private:
    oxa::RefPtr<oxa::IObject> held_;
};

class Database final
    : public Counted<Database, vex_engine::vex_engine550::IVEXDataBase, 0xc96f951b, 0x21c93f22, 0x9e3c0aa6> {
public:
    Database() { ++Script().live_contexts; }
    ~Database() { --Script().live_contexts; }
    method_result_t CreateSessionEx(const vex_engine::SessionInitRecord*,
                                    vex_engine::IVEXSession**) override {
        return 0xA0000001;
    }
    method_result_t GetSURBL(int32_t, oxa::string_t*, int32_t*) override { return 0xA0000001; }
    method_result_t GetSURBLCount(int32_t*) override { return 0xA0000001; }
    method_result_t GetDNSBLCount(int32_t*) override { return 0xA0000001; }
    method_result_t GetDNSBL(int32_t, oxa::string_t*, int32_t*) override { return 0xA0000001; }
    method_result_t GetFilterOptions(oxa::vector_t<vex_engine::FilterOption>*) override { return 0xA0000001; }
    method_result_t GetDBInfo(uint64_t* timestamp) override {
        *timestamp = 1400000000;
        return kOk;
    }
    method_result_t CreateEMailList(oxa::IAllocator*, vex_engine::ISimpleVEXList**) override {
        return 0xA0000001;
    }
    method_result_t CreateIPList(oxa::IAllocator*, vex_engine::ISimpleVEXList**) override {
        return 0xA0000001;
    }
    method_result_t CreateDNSBLList(oxa::IAllocator*, vex_engine::IWeightBasedVEXList**) override {
        return 0xA0000001;
    }
    method_result_t CreatePhraseList(oxa::IAllocator*, vex_engine::IWeightBasedVEXList**) override {
        return 0xA0000001;
    }
    method_result_t GetPluginsVersion(oxa::string_t*) override { return 0xA0000001; }
    method_result_t GetVersion(vex_engine::EngineVersionInfo* version) override {
        version->major = 1;
        version->minor = 2;
        version->crfix = 3;
        version->text = "fake";
        return kOk;
    }
    method_result_t GetLocalBase(const char16_t*, oxa::IObject**) override { return 0xA0000001; }
    method_result_t CreateSessionEx(const vex_engine::SessionInitRecord*,
                                    vex_engine::vex_engine531::IVEXSession**) override {
        return 0xA0000001;
    }
    method_result_t CreateSessionEx(const vex_engine::SessionInitRecord*,
                                    vex_engine::vex_engine550::IVEXSession**) override {
        return 0xA0000001;
    }
};

class Engine final
    : public Counted<Engine, vex_engine::vex_engine550::IVEXEngine, 0xedfdef0b, 0x9205c099, 0xa945532b> {
public:
    explicit Engine(oxa::IServiceLocator* locator) : locator_(locator) {}
    method_result_t Init(const char16_t* service_dir) override {
        Record("Engine.Init " + Narrow(service_dir));
        return kOk;
    }
    method_result_t LoadDataBaseEx(oxa::IAllocator*, const vex_engine::DataBaseLoadPaths*,
                                   vex_engine::IVEXDataBase**) override {
        return 0xA0000001;
    }
    method_result_t GetDBFileInfo(const char16_t*, uint64_t*) override { return 0xA0000001; }
    method_result_t SetLogLevel(uint32_t level) override {
        Record("Engine.SetLogLevel " + std::to_string(level));
        return kOk;
    }
    method_result_t LoadDataBaseEx(oxa::IAllocator*, const vex_engine::DataBaseLoadPaths*,
                                   vex_engine::vex_engine531::IVEXDataBase**) override {
        return 0xA0000001;
    }
    method_result_t LoadDataBaseEx(oxa::IAllocator*, const vex_engine::DataBaseLoadPaths* paths,
                                   vex_engine::vex_engine550::IVEXDataBase** out) override {
        Record("LoadDataBaseEx " + Narrow(paths->base_path));
        Trace(locator_.get(), "fake engine: loading base");
        const uint32_t rc = Answer(&State::load_result);
        if (rc & 0x80000000u)
            return rc;
        *out = Hand(new Database);
        return kOk;
    }

private:
    oxa::RefPtr<oxa::IServiceLocator> locator_;
};

class Compiler final : public Counted<Compiler, vex_engine::IVEXEngineCompiler, 0xc96adda8> {
public:
    explicit Compiler(oxa::IServiceLocator* locator) : locator_(locator) {}
    method_result_t Init(const char16_t* service_dir) override {
        Record("Compiler.Init " + Narrow(service_dir));
        return kOk;
    }
    method_result_t CompileDataBase(const vex_engine::CompileCallbacks* callbacks,
                                    const vex_engine::CompilePaths* p,
                                    const vex_engine::CompileFlags* flags) override {
        Record(std::string("CompileDataBase ") + (callbacks ? "callbacks " : "") + Narrow(p->update_dir) +
               "|" + Narrow(p->rules_dir) + "|" + Narrow(p->working_dir) + "|" + Narrow(p->base_path) + "|" +
               Narrow(p->library_dir) + " " + std::to_string(flags->flag1) + "," +
               std::to_string(flags->flag2));
        Trace(locator_.get(), "fake compiler: compiling");
        return Answer(&State::compile_result);
    }
    method_result_t SetLogLevel(uint32_t level) override {
        Record("Compiler.SetLogLevel " + std::to_string(level));
        return kOk;
    }

private:
    oxa::RefPtr<oxa::IServiceLocator> locator_;
};

class Lantrel final
    : public Counted<Lantrel, vex_engine::vex_engine554::IVEXLantrel, 0x96cea61b, 0x6d5d54f9> {
public:
    method_result_t Start(const vex_engine::LantrelStartParams& params,
                          const vex_engine::LantrelHostServices*) override {
        Record("Lantrel.Start " + Narrow(params.base_path.c_str()));
        return Answer(&State::lantrel_start_result);
    }
    method_result_t Stop() override {
        Record("Lantrel.Stop");
        return kOk;
    }
    method_result_t NeedRestart(uint8_t* answer) override {
        Record("Lantrel.NeedRestart");
        *answer = Answer(&State::need_restart);
        return Answer(&State::need_restart_result);
    }
    method_result_t SetLogLevel(uint32_t level) override {
        Record("Lantrel.SetLogLevel " + std::to_string(level));
        return kOk;
    }
};

using vex_engine::loader::BaseLocation;
using vex_engine::loader::UpdateLocation;

class Loader final : public Counted<Loader, vex_engine::loader::IVexLoaderV2, 0xffb5ac15> {
public:
    explicit Loader(oxa::IServiceLocator* locator) : locator_(locator) {}
    oxa::result_t SetTraceLevel(int32_t) override { return kOk; }
    oxa::result_t CreateEngineObjectHolder(const BaseLocation&, HolderOf<0xedfdef0b>**) override {
        return Refused();
    }
    oxa::result_t CreateVexEngineObjectHolderEx(const UpdateLocation& update,
                                                HolderOf<0xc96adda8>** out) override {
        Record("CreateVexEngineObjectHolderEx " + Narrow(update.updDir) + "|" + Narrow(update.tempDir));
        *out = Hand(new Holder<0xc96adda8>(oxa::RefPtr<oxa::IObject>(new Compiler(locator_.get())).get()));
        return kOk;
    }
    oxa::result_t CreateQuarantineObjectHolder(const BaseLocation&, HolderOf<0x6b4f6566>**) override {
        return Refused();
    }
    oxa::result_t CreateLantrelObjectHolder(const BaseLocation&, HolderOf<0x96cea61b>**) override {
        return Refused();
    }
    oxa::result_t CreateEngine531ObjectHolder(const BaseLocation&, HolderOf<0x9205c099>**) override {
        return Refused();
    }
    oxa::result_t CreateEngine550ObjectHolder(const BaseLocation& base, HolderOf<0xa945532b>** out) override {
        Record("CreateEngineHolder531 " + Narrow(base.basePath));
        const uint32_t rc = Answer(&State::engine_holder_result);
        if (rc & 0x80000000u)
            return static_cast<oxa::result_t>(rc);
        *out = Hand(new Holder<0xa945532b>(oxa::RefPtr<oxa::IObject>(new Engine(locator_.get())).get()));
        return kOk;
    }
    oxa::result_t CreateLantrel554ObjectHolder(const BaseLocation& base,
                                               HolderOf<0x6d5d54f9>** out) override {
        Record("CreateLantrelHolder554 " + Narrow(base.basePath));
        *out = Hand(new Holder<0x6d5d54f9>(oxa::RefPtr<oxa::IObject>(new Lantrel).get()));
        return kOk;
    }

private:
    static oxa::result_t Refused() { return static_cast<oxa::result_t>(0xA0000001); }
    oxa::RefPtr<oxa::IServiceLocator> locator_;
};

class LoaderFactory final : public Counted<LoaderFactory, oxa::IObjectFactory, oxa::IObjectFactory::iid> {
public:
    oxa::result_t CreateInstance(oxa::IServiceLocator* locator, oxa::iid_t id, void** out) override {
        if (id != 0xffb5ac15)
            return oxa::result::InterfaceNotSupported;
        *out = Hand(new Loader(locator));
        return oxa::result::NoError;
    }
};

}  // namespace

VEX_EXPORT_C uint32_t oxaGetObjectFactory(oxa::IServiceLocator*, oxa::clsid_t clsid,
                                          oxa::IObjectFactory** out) {
    *out = nullptr;
    if (clsid != 0x15824474)
        return 0x80000043;
    *out = Hand(new LoaderFactory);
    return 0;
}

VEX_EXPORT_C State* VexFakeLoaderState() {
    return &Script();
}
