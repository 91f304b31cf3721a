// A stand-in libssl: its exports jump to the real library's functions, which it opens privately
// so that nothing it leaves out can be found through it.
#include <dlfcn.h>

#include <cstdlib>

#include "stub_entry_tables.h"

extern "C" __attribute__((visibility("hidden"))) void netweave_ssl_trap(const char*) { std::abort(); }

namespace {

__attribute__((constructor)) void BindRealLibrary() {
    void* real = dlopen(VEX_REAL_LIBSSL, RTLD_NOW | RTLD_LOCAL);
    if (!real) std::abort();
    for (std::size_t i = 0; i < netweave::ssl_tables::kStubCount; ++i) {
        if (void* address = dlsym(real, netweave_stub_names[i])) netweave_stub_slots[i] = address;
    }
}

}  // namespace

#ifdef VEX_STUB_INIT_FAILS
extern "C" __attribute__((visibility("default"))) int SSL_library_init() { return 0; }
#endif
