/*
 * Builds test bases by running the Python writer as a child process and serves bytes back from
 * memory. WriteBases passes the JSON on standard input and gathers the files from a temporary
 * folder, WriteBase wraps a single layout into a list for it, and Fold reads one line of hex from
 * a pipe. A failed child ends in std::runtime_error.
 */
#include "testing/urlmasks/ufdb.h"

#include <stdio.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "testing/temp_dir.h"

namespace vextest::urlmasks {

std::vector<std::string> WriteBases(const std::string& json_list) {
    TempDir dir;
    const auto layout = dir.Write("layouts.json", json_list);
    const std::string command =
        "python3 '" VEX_UFDB_WRITER "' '" + dir.path().string() + "' < '" + layout.string() + "'";
    const int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("ufdb.py failed on " + json_list);
    }
    std::vector<std::string> files;
    // The writer's files are numbered from 0, and the first missing number ends the list: with
    // 0.ufdb and 1.ufdb present, the loop stops at i = 2.
    for (size_t i = 0;; ++i) {
        const auto path = dir / (std::to_string(i) + ".ufdb");
        if (!std::filesystem::exists(path)) break;
        files.push_back(ReadFile(path));
    }
    return files;
}

std::string WriteBase(const std::string& json_layout) {
    auto files = WriteBases("[" + json_layout + "]");
    if (files.size() != 1) throw std::runtime_error("ufdb.py wrote no file");
    return files[0];
}

uint64_t Fold(const std::string& text) {
    const std::string command = "python3 '" VEX_UFDB_WRITER "' --fold '" + text + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("ufdb.py could not start");
    char line[64] = {};
    const bool read = fgets(line, sizeof line, pipe) != nullptr;
    const int status = pclose(pipe);
    if (!read || status != 0) throw std::runtime_error("ufdb.py failed to fold " + text);
    return std::strtoull(line, nullptr, 16);
}

int64_t MemoryStream::Read(void* buffer, uint32_t count) {
    // Only the start offset counts: with 10 bytes and fail_from 4, a read of 8 at offset 0 gives
    // 8, and the next one, at 8, gives -1.
    if (position_ >= fail_from_) return -1;
    if (position_ >= bytes_.size()) return 0;
    const uint64_t n = std::min<uint64_t>(count, bytes_.size() - position_);
    std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    return static_cast<int64_t>(n);
}

}  // namespace vextest::urlmasks
