#pragma once

// An engine over fresh folders, driven through the C interface, with the lines its trace file got.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/trace/trace_log.h"
#include "vexsdk.h"

namespace sdk_test {

class SdkTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (engine_ != 0) VEX_DestroyEngine(engine_);
    }

    void Create() { ASSERT_EQ(VEX_CreateEngine(&engine_, 1, work().c_str(), bases().c_str()), VEX_S_OK); }

    std::string work() const { return (temp_ / "work").string(); }
    std::string bases() const { return (temp_ / "bases").string(); }

    // The number of trace lines so far, to read only what follows.
    size_t Mark() const { return Log().size(); }
    std::vector<std::string> Log() const { return vextest::trace::ReadTraceLog(VEX_TRACE_DIR); }
    std::vector<std::string> Since(size_t mark) const {
        std::vector<std::string> lines = Log();
        lines.erase(lines.begin(), lines.begin() + static_cast<long>(std::min(mark, lines.size())));
        return lines;
    }

    // The level field ("ERR", "WRN", "INF", "DBG" or a number) of the first line after `mark` whose
    // text begins with `prefix`; empty when there is none.
    std::string LevelOf(const std::string& prefix, size_t mark = 0) const {
        std::ifstream file(std::string(VEX_TRACE_DIR) + "/vex_" + std::to_string(::getpid()) + ".log");
        size_t index = 0;
        for (std::string line; std::getline(file, line); ++index) {
            // date and time, thread, "VEXSDK", level, text: tab-separated.
            size_t tabs[4];
            size_t at = 0;
            bool whole = true;
            for (size_t& tab : tabs) {
                tab = line.find('\t', at);
                if (tab == std::string::npos) {
                    whole = false;
                    break;
                }
                at = tab + 1;
            }
            if (index < mark || !whole || line.compare(tabs[1] + 1, tabs[2] - tabs[1] - 1, "VEXSDK") != 0) continue;
            if (line.compare(tabs[3] + 1, prefix.size(), prefix) == 0) return line.substr(tabs[2] + 1, tabs[3] - tabs[2] - 1);
        }
        return {};
    }

    vextest::TempDir temp_;
    VexEngineHandle engine_ = 0;
};

// The dist folder's default update without its engine libraries, which would only make the
// copies of the updater's tests large.
inline void CopySmallDefaultCore(const std::filesystem::path& to) {
    std::filesystem::create_directories(to);
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(VEX_DIST_DIR) / "bases/core")) {
        if (entry.is_regular_file() && entry.file_size() < 1000000) {
            std::filesystem::copy_file(entry.path(), to / entry.path().filename());
        }
    }
}

inline bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

inline bool AnyStartsWith(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

inline bool AnyEndsWith(const std::vector<std::string>& lines, const std::string& suffix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.size() >= suffix.size() && l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0;
    });
}

inline bool AnyContains(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

}  // namespace sdk_test
