#pragma once

// Installing, backing up and rolling back bases. The installed "core" and "data" folders are never
// changed in place: the new ones are built in a staging folder and exchanged whole, so a failure
// at any step leaves the installed bases as they were.

#include <cstdint>
#include <string>
#include <vector>

#include "facade_config.h"
#include "update_index.h"
#include "update_source.h"

namespace ufacade {

struct BasesFolders {
    std::string core;     // the installed "core"
    std::string data;     // the installed "data"
    std::string backup;   // empty: no backup is kept
    std::string staging;  // where staging folders are made
};

// The index of the source, checked: its signature when a key is configured (a plain http source
// needs one), then its entries. Throws SourceError.
std::vector<IndexEntry> ReadVerifiedIndex(UpdateSource& source, const std::string& index_name,
                                          const FacadeConfig& config, std::string* index_digest = nullptr);

// 0 when new bases were installed, 1 when every listed file equals the installed one. Throws
// SourceError; the installed bases are then untouched and the staging folder is gone.
int32_t InstallUpdate(UpdateSource& source, const std::vector<IndexEntry>& index, const BasesFolders& folders);

// Exchanges the backup with the installed bases; 0xA0420003 when there is no backup.
oxa::result_t RollBack(const BasesFolders& folders);

// The release time of the installed bases in 100-ns ticks since 1601; false without a date.
bool ReadReleaseTicks(const std::string& core, int64_t& ticks);

// Lower-case hex SHA-256.
std::string Sha256Hex(const std::string& bytes);

}  // namespace ufacade
