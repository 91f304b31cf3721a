#pragma once

// File-name helpers: joining a name to a directory path and matching names against masks.

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "oxa/rtl/result.h"
#include "oxa/rtl/string.h"

namespace oxa {

// Flag bits of MatchesMask; they only matter for masks with a directory portion.
enum MaskFlags : uint32_t {
    MaskDirectoryPrefix = 1,  // the name's directory may continue below the matched portion
    MaskWholeDirectory = 2,   // a mask that does not end in "/" names a directory as a whole
};

// Whether `name` matches `mask`. "*" is any run of characters within one path component, "?" one
// character; other mask bytes compare with the UTF-16 units as signed values, so only ASCII ever
// matches, case-sensitively. An empty name never matches; "*" and "*.*" match every non-empty
// final component. The text after the last "/" of each is matched as the file portion. A mask's
// directory portion that starts with "/" must match the name's directory from its start, any other
// one a run of whole components; unless MaskDirectoryPrefix is set the name's directory ends right
// after it. An empty file portion (a mask ending in "/") matches any final component.
bool MatchesMask(std::u16string_view name, std::string_view mask, uint32_t flags);
inline bool MatchesMask(const u16string_t& name, const char* mask, uint32_t flags) {
    return MatchesMask(std::u16string_view(name.data(), name.size()), mask, flags);
}

// Where a directory walk stands: its current entry and the directory path, ending in "/".
struct DirectoryPosition {
    const struct dirent* entry = nullptr;
    string_t path;
};

// The st_mode of the current entry, not following a final symbolic link; 0 when lstat fails (the
// entry vanished meanwhile, say). A regular file has (mode & 0xF000) == 0x8000.
uint32_t EntryType(const DirectoryPosition& position);

// The status of `path` (UTF-16, handed to the system as UTF-8), not following a final symbolic
// link: 0, or the errno of lstat through ErrnoToPlatformResult (0x80010102 for a missing file).
result_t PathLstat(const u16string_t& path, struct stat& status);

// Appends `name` (at most `max_length` characters, fewer when a terminator comes first) to `path`,
// with a "/" first when `path` is not empty and does not end in one. An empty name changes nothing.
void AppendPathName(std::string& path, const char* name, size_t max_length);

template <size_t N>
void AppendPathName(std::string& path, const char (&name)[N]) {
    static_assert(N > 0);
    AppendPathName(path, name, N - 1);
}

}  // namespace oxa
