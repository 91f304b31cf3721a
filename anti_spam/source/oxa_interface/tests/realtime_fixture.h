#pragma once

// The stand-in real-time library opened for good, its record reset for each test, and bases whose
// plug-in information names it as library 9.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fake_realtime/control.h"
#include "plugins_fixture.h"
#include "testing/paths.h"

namespace wrappertest {

inline constexpr uint32_t kRealtimeConfigSection = 0x5f0001;
inline constexpr uint32_t kRealtimeStampSection = 0x5f0000;

// The library's record, shared with every binding of it in this process.
inline FakeRealtimeControl& Realtime() {
    static FakeRealtimeControl* control = [] {
        const std::string path = std::string(VEX_TEST_MODULE_DIR) + "/fake_realtime.so";
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NODELETE);
        EXPECT_NE(handle, nullptr) << dlerror();
        auto block = handle != nullptr
                         ? reinterpret_cast<FakeRealtimeControlFunction>(dlsym(handle, "FakeRealtimeControlBlock"))
                         : nullptr;
        static FakeRealtimeControl none;
        return block != nullptr ? block() : &none;
    }();
    return *control;
}

inline void ResetRealtime() {
    memset(&Realtime(), 0, sizeof(FakeRealtimeControl));
}

inline std::string RealtimeInformation() {
    dwc::VexPluginsInformation info(vex_default_allocator());
    AddLibrary(info, {9, "fake_realtime.sqz", "fake_realtime.so"});
    AddWorkingDir(info, VEX_TEST_MODULE_DIR);
    return Encode(info);
}

}  // namespace wrappertest
