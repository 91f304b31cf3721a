#pragma once

// Files of the wrapper's own (the quarantine's messages and envelopes) reached through the
// directory-relative calls, by paths of any length: a path longer than the system's limit is
// walked one 4096-byte window at a time. Every failure is a framework result code; nothing throws.

#include <cstdint>

#include "oxa/rtl/result.h"
#include "oxa/rtl/string.h"

namespace vex_engine {

class LongPath {
public:
    LongPath() = default;
    LongPath(const LongPath&) = delete;
    LongPath& operator=(const LongPath&) = delete;
    ~LongPath() { Close(); }

    // Prepares (dir, name) for `path`, a zero-terminated UTF-8 text. On failure the handle may
    // still hold the last directory it opened; Close releases it.
    oxa::result_t Open(const char* path) noexcept;
    void Close() noexcept;

    int32_t dir() const noexcept { return dir_; }
    const char* name() const noexcept { return buffer_ != nullptr ? buffer_ : text_; }

private:
    const char* text_ = nullptr;
    char* buffer_ = nullptr;
    int32_t dir_ = -1;
};

// `descriptor` is replaced (the old one closed) only when the new file opened.
oxa::result_t OpenFileAt(int32_t& descriptor, const char* path, int flags, unsigned mode) noexcept;
oxa::result_t RemoveFile(const char16_t* path) noexcept;
// `size` is written only on success; anything but a regular file gives FileNotFound.
oxa::result_t GetRegularFileSize(const char16_t* path, uint64_t& size) noexcept;
// 1 not a regular file (a symbolic link is looked at itself), 0 a regular file, else the failure.
int32_t IsNotRegularFile(const oxa::u16string_t& path) noexcept;

}  // namespace vex_engine
