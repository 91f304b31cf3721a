// The loader's side of the quarantine test, apart: the loader names the quarantine interface by
// its id alone, which the store's own header declares in full.

#include "VexLoader.h"
#include "quarantine_loader_side.h"

namespace quarantinetest {

LoaderSide::LoaderSide(oxa::IAllocator* allocator, oxa::IServiceLocator* locator)
    : loader_(oxa::NewLocatorObject<vex_engine::loader::CVexLoaderV1>(allocator, locator)) {}

LoaderSide::~LoaderSide() { static_cast<vex_engine::loader::CVexLoaderV1*>(loader_)->Release(); }

uint32_t LoaderSide::Create(const std::u16string& base, oxa::IObject** out) {
    return static_cast<vex_engine::loader::CVexLoaderV1*>(loader_)->CreateFromBase(
        {base.c_str(), nullptr}, vex_engine::kQuarantineClass, out);
}

uint32_t LoaderSide::Destroy(oxa::IObject* object) {
    return static_cast<vex_engine::loader::CVexLoaderV1*>(loader_)->DestroyQuarantine(object);
}

}  // namespace quarantinetest
