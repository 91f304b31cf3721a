#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "oxa/rtl/factory.h"
#include "testing/module.h"

namespace vextest {

// An oxa module of the dist folder opened as the SDK opens it, with its two entry points.
class OxaModule {
public:
    explicit OxaModule(const std::string& path)
        : module_(path, RTLD_NOW),
          get_factory_(module_.Get<::oxa::GetObjectFactoryFunction>("oxaGetObjectFactory")),
          can_unload_(module_.Get<::oxa::CanUnloadModuleFunction>("oxaCanUnloadModule")) {}

    // An object of the class through interface I, made by the module's factory; a failed step
    // fails the calling test.
    template <class I>
    ::oxa::RefPtr<I> Create(::oxa::IServiceLocator* locator, ::oxa::clsid_t class_id) {
        ::oxa::RefPtr<::oxa::IObjectFactory> factory;
        ::oxa::RefPtr<I> object;
        EXPECT_EQ(get_factory_(locator, class_id, factory.Out()), 0u);
        if (factory) EXPECT_EQ(factory->CreateInstance(locator, I::iid, object.OutVoid()), 0);
        return object;
    }

    Module module_;
    ::oxa::GetObjectFactoryFunction get_factory_;
    ::oxa::CanUnloadModuleFunction can_unload_;
};

}  // namespace vextest
