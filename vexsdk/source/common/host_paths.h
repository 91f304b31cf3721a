#pragma once

// Where the running program lies, and the one rule by which the SDK makes a configured path
// absolute against it.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

#include "oxa/rtl/result.h"
#include "oxa/rtl/string.h"

namespace vexsdk {

// readlink of "/proc/self/exe": the bytes written, or -1 with errno set.
using ProgramLinkReader = std::function<ssize_t(char* buffer, size_t size)>;

// Replaces the reader for the life of the object, so that tests can place the program anywhere.
class ScopedProgramLinkReader {
public:
    explicit ScopedProgramLinkReader(ProgramLinkReader reader);
    ~ScopedProgramLinkReader();
    ScopedProgramLinkReader(const ScopedProgramLinkReader&) = delete;
    ScopedProgramLinkReader& operator=(const ScopedProgramLinkReader&) = delete;

private:
    ProgramLinkReader previous_;
};

// The directory of the program's file ("/" for one in the root). A failed read gives the mapped
// errno, a link that fills the whole 4096-byte buffer UnspecifiedError; `out` is then untouched.
oxa::result_t GetProgramDirectory(std::string& out);

// Components walked from the end: empty ones and "." go, each ".." removes the next one to its
// left, and those that find nothing stay at the front. A leading '/' stays.
std::string NormalizePath(const std::string& path);

// An absolute path unchanged; otherwise joined to the program directory (left out when it cannot
// be read) and normalised. An empty path gives the program directory itself.
std::string MakeAbsolutePath(const std::string& path);
oxa::u16string_t MakeAbsolutePath16(const oxa::u16string_t& path);

// `name` below `directory`, normalised.
oxa::u16string_t JoinLogPath(const oxa::u16string_t& directory, const oxa::u16string_t& name);

}  // namespace vexsdk
