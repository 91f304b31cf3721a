#pragma once

// Files that others read while they change are written whole under a temporary name, brought
// to the disk, and only then renamed over the old one.

#include <filesystem>
#include <string_view>

enum class SyncedWrite { written, cannotOpen, failed };

// Creates or truncates the file, writes the bytes and syncs them.
SyncedWrite WriteFileSynced(const std::filesystem::path& path, std::string_view bytes);
