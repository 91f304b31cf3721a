/*
 * Finds the running program's directory and resolves relative paths against it, purely as text:
 * apart from reading the program link, no step follows links or checks that a result exists.
 * GetProgramDirectory reads through one replaceable process-wide reader, MakeAbsolutePath joins
 * its result with the given path, and NormalizePath removes surplus components. The reader has no
 * lock, so it may be swapped only while no other thread uses it.
 */
#include "common/host_paths.h"

#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "oem/helpers/qv_sdk/utils.h"
#include "oxa/rtl/conversion.h"

namespace vexsdk {
namespace {

constexpr size_t kLinkBufferSize = 4096;

ProgramLinkReader& LinkReader() {
    static ProgramLinkReader reader;
    return reader;
}

std::string Join(const std::string& directory, const std::string& name) {
    std::string joined = directory;
    if (!name.empty()) {
        if (!joined.empty() && joined.back() != '/') joined += '/';
        joined += name;
    }
    return joined;
}

}  // namespace

// Nested scopes have to end in reverse order of creation, since each one puts back the reader it
// found.
ScopedProgramLinkReader::ScopedProgramLinkReader(ProgramLinkReader reader)
    : previous_(std::exchange(LinkReader(), std::move(reader))) {}

ScopedProgramLinkReader::~ScopedProgramLinkReader() { LinkReader() = std::move(previous_); }

oxa::result_t GetProgramDirectory(std::string& out) {
    char buffer[kLinkBufferSize];
    const ProgramLinkReader& reader = LinkReader();
    const ssize_t length =
        reader ? reader(buffer, sizeof buffer) : ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length < 0) return oxa::ErrnoToPlatformResult(errno);
    // A link that fills the buffer may have been cut.
    if (static_cast<size_t>(length) >= sizeof buffer) return oxa::result::UnspecifiedError;
    // readlink adds no terminator, so the length it returned bounds the string.
    const std::string path(buffer, static_cast<size_t>(length));
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        out.clear();
    } else {
        out = slash == 0 ? std::string("/") : path.substr(0, slash);
    }
    return oxa::result::NoError;
}

// For "a/../../b/./c" the walk keeps c and b, counts two "..", and lets a cancel one of them; the
// result is "../b/c".
std::string NormalizePath(const std::string& path) {
    const bool rooted = !path.empty() && path.front() == '/';
    std::vector<std::string> kept;  // from the last component to the first
    size_t pending = 0;
    size_t end = path.size();
    while (end > 0) {
        const size_t slash = path.rfind('/', end - 1);
        const size_t begin = slash == std::string::npos ? 0 : slash + 1;
        const std::string component = path.substr(begin, end - begin);
        if (component == "..") {
            ++pending;
        } else if (!component.empty() && component != ".") {
            if (pending > 0) {
                --pending;
            } else {
                kept.push_back(component);
            }
        }
        if (slash == std::string::npos) break;
        end = slash;
    }
    std::string normalized = rooted ? "/" : "";
    bool first = true;
    for (; pending > 0; --pending) {
        normalized += first ? ".." : "/..";
        first = false;
    }
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        // After a lone root slash first is still true, so "/a" does not become "//a".
        if (!first) normalized += '/';
        normalized += *it;
        first = false;
    }
    return normalized;
}

// With the program at /opt/app/bin/tool, "../etc/x.conf" becomes "/opt/app/etc/x.conf". If the
// directory cannot be read, the path is still normalised but stays relative.
std::string MakeAbsolutePath(const std::string& path) {
    if (!path.empty() && path.front() == '/') return path;
    std::string directory;
    if (oxa::Failed(GetProgramDirectory(directory))) directory.clear();
    return NormalizePath(Join(directory, path));
}

oxa::u16string_t MakeAbsolutePath16(const oxa::u16string_t& path) {
    return oxa::StdStringToU16String(MakeAbsolutePath(qv_sdk::U16StringToStdString(path)));
}

oxa::u16string_t JoinLogPath(const oxa::u16string_t& directory, const oxa::u16string_t& name) {
    return oxa::StdStringToU16String(
        NormalizePath(Join(qv_sdk::U16StringToStdString(directory), qv_sdk::U16StringToStdString(name))));
}

}  // namespace vexsdk
