/*
 * Reads one process's trace file, such as vex_42.log for pid 42, and strips four leading tab-ended
 * fields from each line: time, any text, VEXSDK, any text. Lines without that prefix stay whole,
 * and a file that cannot be opened gives no lines.
 */
#include "testing/trace/trace_log.h"

#include <fstream>
#include <regex>

namespace vextest::trace {

std::optional<std::string> StripTracePrefix(const std::string& line) {
    static const std::regex prefix(R"(^\d{4}-\d\d-\d\d-\d\d:\d\d:\d\d\t[^\t]*\tVEXSDK\t[^\t]*\t)");
    std::smatch match;
    if (!std::regex_search(line, match, prefix)) return std::nullopt;
    return line.substr(match.length(0));
}

std::vector<std::string> ReadTraceLog(const std::filesystem::path& directory, pid_t pid) {
    std::ifstream file(directory / ("vex_" + std::to_string(pid) + ".log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(StripTracePrefix(line).value_or(line));
    return lines;
}

}  // namespace vextest::trace
