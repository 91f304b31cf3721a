// A library with the engine libraries' exports, for the loader's tests. Its InitLibrary registers
// one interface object; the object's destructor and the library's unloading each stamp the order
// they ran in into the record the host hands over in the context's host data.

#include <new>

#include "DIdavo/VEXError.h"
#include "plugin/PluginInterface.h"
#include "plugin_fixture.h"
#include "vex_export.h"

namespace {

FixtureRecord* g_record = nullptr;

class FixtureInterface : public PluginInterface {
public:
    FixtureInterface(const VEXAllocator* allocator, dynamic_context_t* context) : PluginInterface(allocator, context) {}
    ~FixtureInterface() override {
        auto* record = static_cast<FixtureRecord*>(GetContext()->host_data);
        if (record != nullptr) record->destroyed = ++record->sequence;
    }
    uint32_t Major() override { return 6; }
    uint32_t Minor() override { return 1; }
    uint32_t CrFix() override { return 1; }
    uint32_t Build() override { return 27; }
    const char* Text() override { return "6.1.1.27"; }
};

PluginInterface* Create(const VEXAllocator* allocator, dynamic_context_t* context) {
    void* memory = VEXMalloc(allocator, sizeof(FixtureInterface));
    if (memory == nullptr) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    return new (memory) FixtureInterface(allocator, context);
}

__attribute__((destructor)) void Unloaded() {
    if (g_record != nullptr) g_record->unloaded = ++g_record->sequence;
}

}  // namespace

VEX_EXPORT_C int LibraryId() { return 8; }
VEX_EXPORT_C int LoaderVersionMajor() { return 6; }
VEX_EXPORT_C int LoaderVersionMinor() { return 1; }
#ifndef FIXTURE_WITHOUT_CRFIX
VEX_EXPORT_C int LoaderVersionCrFix() { return 1; }
#endif

VEX_EXPORT_C int InitLibrary(dynamic_context_t* context, const VEXAllocator* allocator, PluginLocation*, uint32_t) {
    if (!init_library_globals(context, allocator)) return 0;
    g_record = static_cast<FixtureRecord*>(context->host_data);
    if (g_record != nullptr) ++g_record->inits;
    if (context_get_library_slot(context, 8) == nullptr) return 0;
    try {
        return context_register_interface(context, kFixtureInterfaceId, 8, Create);
    } catch (...) {
        return 0;
    }
}
