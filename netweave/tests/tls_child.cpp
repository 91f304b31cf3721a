// Loads a copy of libnetweave and creates its TLS factory once, for tests that watch a fresh
// process (the dynamic loader's own trace). Prints the creation's result code.
#include <dlfcn.h>

#include <cstdio>

#include "netweave/module_classes.h"
#include "netweave/secure_transport.h"
#include "oxa/rtl/factory.h"
#include "testing/netweave/host.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!module) return 3;
    auto get_factory = reinterpret_cast<oxa::GetObjectFactoryFunction>(dlsym(module, "oxaGetObjectFactory"));
    vextest::netweave::Host host;
    oxa::IObjectFactory* factory = nullptr;
    if (!get_factory || get_factory(&host.locator, netweave::classes::SecureLogicFactory, &factory) != 0) return 4;
    void* logic = nullptr;
    const oxa::result_t rc = factory->CreateInstance(&host.locator, netweave::ISecureLogicFactory::iid, &logic);
    std::printf("%08x\n", static_cast<unsigned>(rc));
    if (logic) static_cast<netweave::ISecureLogicFactory*>(logic)->Release();
    factory->Release();
    return 0;
}
