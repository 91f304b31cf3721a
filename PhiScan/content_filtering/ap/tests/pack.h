#pragma once

// Containers for the tests, written by the packing script (an independent writer of the format).

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "testing/temp_dir.h"

namespace aptest {

inline std::string CommandOutput(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    return out;
}

// `entries` in table order; `options` are further switches of the script.
inline std::string Pack(const std::vector<std::pair<std::string, std::string>>& entries,
                        const std::string& options = std::string()) {
    vextest::TempDir dir;
    std::string command = "python3 '" ZPFPACK_SCRIPT "' -o '" + (dir / "out.zpf").string() + "' " + options;
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto file = dir.Write("entry" + std::to_string(i), entries[i].second);
        command += " '" + entries[i].first + "=" + file.string() + "'";
    }
    CommandOutput(command);
    return vextest::ReadFile(dir / "out.zpf");
}

}  // namespace aptest
