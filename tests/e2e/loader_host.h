#pragma once

// The SDK's side of the loader module: a host of a counting allocator and a recording tracer, and
// the module opened by bare name (the dist folder is on LD_LIBRARY_PATH) with its two entries.

#include <dlfcn.h>

#include "oxa/rtl/factory.h"
#include "testing/oxa/counting_allocator.h"
#include "testing/oxa/recording_tracer.h"
#include "testing/oxa/test_locator.h"

struct LoaderModuleHost {
    static constexpr char kLoaderName[] = "libvex-loader-5-7-0.x.so";

    LoaderModuleHost() {
        locator.Provide(oxa::IAllocator::iid, &allocator);
        locator.Provide(oxa::ITracer::iid, &tracer);
        module = dlopen(kLoaderName, RTLD_NOW);
        if (module != nullptr) {
            get_factory = reinterpret_cast<oxa::GetObjectFactoryFunction>(dlsym(module, "oxaGetObjectFactory"));
            can_unload = reinterpret_cast<oxa::CanUnloadModuleFunction>(dlsym(module, "oxaCanUnloadModule"));
        }
    }

    // A new loader object of the class, through its interface I; null when the module refuses.
    template <typename I>
    I* NewLoader(oxa::clsid_t clsid) {
        oxa::IObjectFactory* factory = nullptr;
        if (get_factory == nullptr || get_factory(&locator, clsid, &factory) != 0) return nullptr;
        void* out = nullptr;
        const oxa::result_t rc = factory->CreateInstance(&locator, I::iid, &out);
        factory->Release();
        return rc == 0 ? static_cast<I*>(out) : nullptr;
    }

    vextest::oxa::CountingAllocator allocator;
    vextest::oxa::RecordingTracer tracer;
    vextest::oxa::TestServiceLocator locator;
    void* module = nullptr;
    oxa::GetObjectFactoryFunction get_factory = nullptr;
    oxa::CanUnloadModuleFunction can_unload = nullptr;
};
