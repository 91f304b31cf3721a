#pragma once

// The SDK's small free helpers: process and platform facts, whole-file reading, hexadecimal text,
// the character-type locale and the single-file unsqueeze of the data files beside the bases.
// Files and squeezed images come from disk and may be damaged or forged: every length they
// record is checked before it sizes anything.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "oxa/rtl/string.h"

namespace qv_sdk {

pid_t GetProcessId();
// Whether signal 0 reaches the process; one that exists but may not be signalled counts as gone.
bool IsProcessAlive(pid_t pid);

// UTF-8; an unpaired surrogate throws oxa::CheckResultFailedException (0x80000046).
std::string U16StringToStdString(const oxa::u16string_t& text);

struct PlatformInfo {
    PlatformInfo();

    const oxa::u16string_t& os;
    const oxa::u16string_t& arch;
    const oxa::u16string_t& sysarch;
};

// The read(2) of ReadFile, replaceable so that short reads can be shown.
using FileReader = std::function<ssize_t(int fd, void* buffer, size_t count)>;

inline constexpr uint64_t kMaxReadFileSize = 0xFFFFFFFFu;

// Appends nothing for an empty file. Failures throw: opening as oxa::CheckResultFailedException
// with "error opening file: '<path>'", a file above kMaxReadFileSize as oxa::CheckFailedException
// "file '<path>' is too large", status and read failures with the mapped error number, and an end
// of file before the size the file had when opened with the code of EIO.
void ReadFile(const oxa::u16string_t& path, std::vector<char>& out, const FileReader& reader = {});
std::string ReadFileToString(const oxa::u16string_t& path);

std::string ToHexString(const std::vector<char>& bytes);
std::string ToHexString(const unsigned char* bytes, size_t size);
// "0x" and lower-case hex digits without leading zeros.
std::string FormatInt(uint32_t value);

// Moves LC_CTYPE off the bare "C" locale to the environment's; the C library's name for it (or
// null). Changes process-wide state.
const char* GetCTypeLocale();

// The data of the one file entry of a squeezed image, as a range inside `out` (which is replaced).
// Version and checksum are not looked at; every other fault throws oxa::CheckFailedException.
std::pair<const char*, const char*> Unsqueeze(const void* image, size_t size, std::vector<char>& out);

}  // namespace qv_sdk
