#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "DIdavo/vex_log.h"

namespace vextest {

// Makes itself the engine log's sink at the given level for its lifetime, and restores the
// previous sink and level afterwards. One capture at a time; lines may come from any thread.
class LogCapture {
public:
    struct Line {
        int level;
        std::string text;
        int length;  // as the sink received it
    };

    explicit LogCapture(int level = VEX_LOG_FLOOD);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const;
    std::vector<std::string> texts() const;
    // True when some line's text contains the fragment.
    bool Contains(std::string_view fragment) const;
    void Clear();

    // The sink itself, for code that wants to install it by hand while a capture lives.
    static void Sink(int level, const char* text, int length);

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
    int previous_level_;
    VEXLogCallback previous_sink_;
};

}  // namespace vextest
