#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vextest::trace {

// The text of a file-format trace line after the formatter's prefix (date and time, thread,
// "VEXSDK", level, each followed by a tab), or nothing for a line without that prefix.
std::optional<std::string> StripTracePrefix(const std::string& line);

// The lines of <directory>/vex_<pid>.log, prefixes stripped (a line without one is kept whole);
// none when the file is missing.
std::vector<std::string> ReadTraceLog(const std::filesystem::path& directory, pid_t pid = ::getpid());

}  // namespace vextest::trace
