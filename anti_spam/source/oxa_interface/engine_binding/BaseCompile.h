#pragma once

// The steps of a base compilation around the engine's own compile: which libraries of the library
// folder an update changes, bringing them in (and taking them back out when the compilation
// fails), the working folder, and the base put in place by a rename. Each step reports a failure
// by throwing VEXErrorException after its log line.

#include <cstdint>
#include <string>
#include <vector>

#include "DIdavo/VEXAllocator.h"
#include "cloud_records/VexDllInfo.h"

// The libraries a compilation replaced in the library folder. A library file in place is kept
// under a backup name beside it until the compilation ends: a failed compilation puts every
// replaced file back and removes the ones that were new, so the folder keeps matching the plug-in
// information of the current base; a successful one drops the backups.
class LibraryReplacement {
public:
    LibraryReplacement() = default;
    ~LibraryReplacement();
    LibraryReplacement(const LibraryReplacement&) = delete;
    LibraryReplacement& operator=(const LibraryReplacement&) = delete;

    // Called before the library at `target` is replaced; throws 5 when the backup cannot be made.
    void Keep(const char* target);
    // Undoes every replacement, the last first; a step that fails is logged and the rest go on.
    void RollBack();
    void Commit();
    bool empty() const { return entries_.empty(); }

private:
    struct Entry {
        std::string target;
        std::string backup;  // empty when the library did not exist before
    };

    std::vector<Entry> entries_;
};

void CompareDllVersion(const VEXAllocator* allocator, const dwc::VexPluginsInformation& update,
                       const char* library_dir, dwc::VexPluginsInformation* to_copy);
void CopyChangedLibraries(const VEXAllocator* allocator, const dwc::VexPluginsInformation& to_copy,
                          const char* update_dir, const char* library_dir, LibraryReplacement* replacement);
bool NeedsLantrelRestart(const dwc::VexPluginsInformation& to_copy);
void RenewTempDirectory(const VEXAllocator* allocator, const char* working_dir, bool* created);
void ReplaceBase(const VEXAllocator* allocator, const char* compiled_path, const char* base_path);
