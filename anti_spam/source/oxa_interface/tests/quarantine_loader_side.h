#pragma once

#include <cstdint>
#include <string>

#include "oxa/rtl/object.h"

namespace quarantinetest {

// A loader object of the first interface, over the test's allocator and locator.
class LoaderSide {
public:
    LoaderSide(oxa::IAllocator* allocator, oxa::IServiceLocator* locator);
    ~LoaderSide();
    uint32_t Create(const std::u16string& base, oxa::IObject** out);
    uint32_t Destroy(oxa::IObject* object);

private:
    void* loader_;
};

}  // namespace quarantinetest
