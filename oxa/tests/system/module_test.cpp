#include "oxa/system/module_holder.h"
#include "oxa/system/module_path.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "testing/paths.h"

namespace {

const std::string kProbe = vextest::ModulePath("oxa_system_probe").string();

bool ProbeIsLoaded() {
    void* handle = dlopen(kProbe.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

// A root object owned by the test; it counts what the holder does to it.
class FakeRoot : public oxa::IServiceShutdown {
public:
    explicit FakeRoot(bool supports_shutdown) : supports_shutdown_(supports_shutdown) {}

    uint32_t AddRef() override { return ++references; }
    uint32_t Release() override { return --references; }
    oxa::result_t QueryInterface(oxa::iid_t id, void** out) override {
        if (id == 0 || (id == oxa::IServiceShutdown::iid && supports_shutdown_)) {
            *out = static_cast<oxa::IServiceShutdown*>(this);
            AddRef();
            return 0;
        }
        *out = nullptr;
        return oxa::result::InterfaceNotSupported;
    }
    oxa::result_t Shutdown() override {
        ++shutdowns;
        return 0;
    }

    uint32_t references = 1;  // the one the holder owns
    int shutdowns = 0;

private:
    bool supports_shutdown_;
};

TEST(ModuleHolderTest, ShutsTheRootDownReleasesItAndClosesTheLibrary) {
    for (bool supports_shutdown : {true, false}) {
        ASSERT_FALSE(ProbeIsLoaded());
        FakeRoot root(supports_shutdown);
        {
            oxa::ModuleHolder holder(dlopen(kProbe.c_str(), RTLD_NOW), &root);
            ASSERT_NE(holder.library, nullptr) << dlerror();
            ASSERT_TRUE(ProbeIsLoaded());
        }
        EXPECT_EQ(root.shutdowns, supports_shutdown ? 1 : 0);
        EXPECT_EQ(root.references, 0u);
        EXPECT_FALSE(ProbeIsLoaded());
    }
    oxa::ModuleHolder empty;  // nothing held, nothing done
}

TEST(GetModulePathTest, NamesTheFileHoldingAnAddress) {
    void* handle = dlopen(kProbe.c_str(), RTLD_NOW);
    ASSERT_NE(handle, nullptr) << dlerror();
    void* probe = dlsym(handle, "oxa_system_probe");
    ASSERT_NE(probe, nullptr);

    std::string path;
    EXPECT_EQ(oxa::GetModulePath(probe, path), 0);
    EXPECT_TRUE(std::filesystem::equivalent(path, kProbe)) << path;
    dlclose(handle);

    // An address that belongs to no loaded file.
    path = "unchanged";
    int on_stack = 0;
    EXPECT_EQ(static_cast<uint32_t>(oxa::GetModulePath(&on_stack, path)), 0x80010100u);
    EXPECT_EQ(path, "unchanged");
}

}  // namespace
