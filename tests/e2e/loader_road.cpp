/*
 * Opens the loader module, makes an engine object through it and takes everything down again, with
 * LoaderRoad carrying the handles from call to call. CreateEngine needs an OpenLoader that
 * succeeded, while CloseLoader skips null handles and so also fits after a failure.
 */
#include "loader_road.h"

#include <dlfcn.h>

#include "LoaderInterfaces.h"
#include "oxa/rtl/factory.h"

namespace {
using vex_engine::loader::IVexLoader;
}

std::string OpenLoader(const std::string& folder, oxa::IServiceLocator* locator, LoaderRoad* road) {
    // Stored in road at once, so CloseLoader can still close the module when a later step fails.
    road->module = dlopen((folder + "/libvex-loader-5-7-0.x.so").c_str(), RTLD_NOW);
    if (road->module == nullptr)
        return std::string("can't load the loader module: ") + dlerror();
    auto get_factory = reinterpret_cast<oxa::GetObjectFactoryFunction>(dlsym(road->module, "oxaGetObjectFactory"));
    if (get_factory == nullptr)
        return "no oxaGetObjectFactory in the loader module";
    oxa::IObjectFactory* factory = nullptr;
    if (get_factory(locator, vex_engine::loader::kLoaderV1Class, &factory) != 0 || factory == nullptr)
        return "no loader factory";
    void* out = nullptr;
    const oxa::result_t made = factory->CreateInstance(locator, IVexLoader::iid, &out);
    // Released before the result is tested, so both outcomes give the factory back.
    factory->Release();
    if (made != 0)
        return "can't create the loader: " + std::to_string(made);
    road->loader = static_cast<IVexLoader*>(out);
    return "";
}

oxa::result_t CreateEngine(LoaderRoad* road, const std::u16string& base) {
    return static_cast<IVexLoader*>(road->loader)->CreateEngine({base.c_str(), nullptr}, &road->engine);
}

// The order matters: the engine is destroyed through the loader, and the loader's code lives in
// the module. Clearing the handles makes a second call harmless.
void CloseLoader(LoaderRoad* road) {
    auto* loader = static_cast<IVexLoader*>(road->loader);
    if (loader != nullptr && road->engine != nullptr)
        loader->DestroyEngine(road->engine);
    road->engine = nullptr;
    if (loader != nullptr)
        loader->Release();
    road->loader = nullptr;
    if (road->module != nullptr)
        dlclose(road->module);
    road->module = nullptr;
}
