// A stand-in engine object wrapper for the loader's tests: one class behind the wrapper's four
// class ids, its globals field, its version exports and controls the tests call. Variants leave
// out setParentObject (TEST_WRAPPER_NO_PARENT), the globals initialiser (TEST_WRAPPER_NO_GLOBALS) or
// the older engine interface 0x9205c099 (TEST_WRAPPER_NO_531).
#include <atomic>

#include "oxa/rtl/factory.h"
#include "vex_export.h"

namespace {

struct IGlobalsInitializer : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x69b2e844;
    using base_interface = oxa::IObject;
};

template <oxa::iid_t Id>
struct IWrapper : oxa::IObject {
    static constexpr oxa::iid_t iid = Id;
    using base_interface = oxa::IObject;
};
using IEngine = IWrapper<0xedfdef0b>;
// The interfaces the loader's holders ask for besides the engine's.
using ICompiler = IWrapper<0xc96adda8>;
using IQuarantine = IWrapper<0x6b4f6566>;
using ILantrel = IWrapper<0x96cea61b>;
using IEngine531 = IWrapper<0x9205c099>;
using IEngine550 = IWrapper<0xa945532b>;
using ILantrel554 = IWrapper<0x6d5d54f9>;

class GlobalsInitializer : public IGlobalsInitializer {
public:
    void* globals = nullptr;
};

std::atomic<oxa::IObject*> g_last_parent{nullptr};
std::atomic<oxa::IObject*> g_last_object{nullptr};
std::atomic<uint32_t> g_last_class{0};
std::atomic<int> g_unload_answer{-1};
std::atomic<int> g_parent_calls{0};

class TestObject : public IEngine,
                   public GlobalsInitializer,
                   public ICompiler,
                   public IQuarantine,
                   public ILantrel,
                   public IEngine531,
                   public IEngine550,
                   public ILantrel554,
                   public oxa::ObjectRootEx<oxa::NoServiceStrategy> {
public:
#if defined(TEST_WRAPPER_NO_GLOBALS)
    using Interfaces = oxa::Interfaces<IEngine>;
#elif defined(TEST_WRAPPER_NO_531)
    using Interfaces =
        oxa::Interfaces<IEngine, IGlobalsInitializer, ICompiler, IQuarantine, ILantrel, IEngine550, ILantrel554>;
#else
    using Interfaces = oxa::Interfaces<IEngine, IGlobalsInitializer, ICompiler, IQuarantine, ILantrel, IEngine531,
                                       IEngine550, ILantrel554>;
#endif
    explicit TestObject(oxa::IServiceLocator* locator) : ObjectRootEx(locator) {}
};

using Factory = oxa::GenericObjectFactory<TestObject, oxa::SimpleObjectFactory>;

}  // namespace

VEX_EXPORT_C uint32_t oxaGetObjectFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid, oxa::IObjectFactory** out) {
    for (uint32_t known : {0xfadf7fc2u, 0xdbef1827u, 0x7461fe9fu, 0xb978bffdu}) {
        if (clsid == known) {
            g_last_class = clsid;
            return static_cast<uint32_t>(oxa::HandOutFactory<Factory>(locator, out));
        }
    }
    *out = nullptr;
    return static_cast<uint32_t>(oxa::result::NotImplemented);
}

#ifndef TEST_WRAPPER_NO_PARENT
// The parent is recorded, not counted, so that a test may end the loader while objects live.
VEX_EXPORT_C uint32_t setParentObject(oxa::IObject* object, oxa::IObject* parent) {
    ++g_parent_calls;
    g_last_object = object;
    g_last_parent = parent;
    return object != nullptr ? 0x20000000u : 0xA0000000u;
}
#endif

VEX_EXPORT_C uint32_t oxaCanUnloadModule() {
    const int answer = g_unload_answer.load();
    return answer >= 0 ? static_cast<uint32_t>(answer) : oxa::CanUnloadModule();
}

VEX_EXPORT_C int LibraryId() { return 5; }
VEX_EXPORT_C int LoaderVersionMajor() { return 6; }
VEX_EXPORT_C int LoaderVersionMinor() { return 1; }
VEX_EXPORT_C int LoaderVersionCrFix() { return 1; }

// Controls: a fixed answer of oxaCanUnloadModule (-1: the live-object count decides).
VEX_EXPORT_C void test_wrapper_set_unload_answer(int answer) { g_unload_answer = answer; }
VEX_EXPORT_C oxa::IObject* test_wrapper_last_parent() { return g_last_parent.load(); }
VEX_EXPORT_C uint32_t test_wrapper_last_class() { return g_last_class.load(); }
VEX_EXPORT_C int test_wrapper_parent_calls() { return g_parent_calls.load(); }
