#pragma once

#include <filesystem>
#include <string_view>

// The macros come from vex_add_gtest, per test executable.
namespace vextest {

// A fixture in the calling component's tests/data folder.
inline std::filesystem::path FixturePath(std::string_view relative) {
    return std::filesystem::path(VEX_TEST_DATA_DIR) / relative;
}

// A module built with vex_add_test_module.
inline std::filesystem::path ModulePath(std::string_view target) {
    return std::filesystem::path(VEX_TEST_MODULE_DIR) / (std::string(target) + ".so");
}

// A shipped file in the dist folder of the configuration under test.
inline std::filesystem::path DistPath(std::string_view name) {
    return std::filesystem::path(VEX_DIST_DIR) / name;
}

}  // namespace vextest
