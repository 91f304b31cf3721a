#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace wrappertest {

// Writes the plug-in information of the dist folder's engine and code-page libraries into a base.
inline void GivePluginInformation(const std::filesystem::path& base) {
    const std::string dist = VEX_DIST_DIR;
    const std::string command = std::string(VEX_PLUGIN_INFO_TOOL) + " --working-dir " + dist + " --base " +
                                base.string() + " " + dist + "/engine-6-1-1-27 " + dist +
                                "/transcode-6-1-1-27";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace wrappertest
