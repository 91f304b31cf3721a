/*
 * Brings the plug-in libraries and the base file of a compilation into place so that a failure
 * leaves the old ones usable. CompareDllVersion reduces an update's records to the libraries that
 * are missing, unreadable or of another version. CopyChangedLibraries takes that list, has
 * LibraryReplacement keep each installed file, and unpacks the new one. The LibraryReplacement
 * object must outlive the rest of the compilation, because its destructor undoes the copies unless
 * Commit ran first. ReplaceBase is independent of that bookkeeping and switches the base with a
 * single rename.
 */
#include "BaseCompile.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "DIdavo/VEXError.h"
#include "DIdavo/file_utils.h"
#include "DIdavo/squeeze.h"
#include "DIdavo/vex_log.h"
#include "PluginsInformation.h"
#include "plugin/PluginLoader.h"

namespace {

using Items = dwc::SequenceOF<dwc::VexDllInfoItem>;

// ReplaceBase puts this name in the base's own folder. A compilation that already wrote its output
// there skips the copy and is only synced and renamed.
constexpr char kTemporaryBaseName[] = "vexdb.fs.tmp";
constexpr char kBackupSuffix[] = ".vexbak";

// The deleter carries the allocator, so a joined path goes back to the one that produced it, also
// when an exception unwinds the caller.
struct PathFree {
    const VEXAllocator* allocator;
    void operator()(char* path) const { VEXFree(allocator, path); }
};
using OwnedPath = std::unique_ptr<char, PathFree>;

OwnedPath Join(const VEXAllocator* allocator, const char* directory, const TEString<char>& name) {
    return OwnedPath(JoinLibraryPath(allocator, directory, name.Data(), name.Length()), PathFree{allocator});
}

// ParseDllInfoItems already refuses names that leave the folder; an empty one would name the
// folder itself.
void ParseLibrary(const VEXAllocator* allocator, const Items& items, DllLibraryRecord* library) {
    ParseDllInfoItems(allocator, items, library);
    // Both names are needed: the squeezed one is the source in the update folder, the unsqueezed
    // one the target in the library folder.
    if (library->squeezed_name.Length() == 0 || library->unsqueezed_name.Length() == 0) {
        vex_log_error("Incorrect data in dll info array");
        throw VEXErrorException(VEX_ERROR_INVALID_DATA);
    }
}

// Either slash counts as a separator. The length test comes first because an empty text has no
// last character to read.
bool EndsWithSeparator(const char* text) {
    const size_t n = strlen(text);
    return n > 0 && (text[n - 1] == '/' || text[n - 1] == '\\');
}

}  // namespace

// Entries remain only when neither Commit nor RollBack has run, which is the case when an
// exception leaves the compilation. Restoring here means no caller needs its own cleanup path.
LibraryReplacement::~LibraryReplacement() {
    if (!entries_.empty()) {
        RollBack();
    }
}

void LibraryReplacement::Keep(const char* target) {
    static const char kName[] = "LibraryReplacement";
    for (const Entry& entry : entries_) {
        // A library listed twice keeps its first backup, the file from before the compilation.
        if (entry.target == target) {
            return;
        }
    }
    struct stat status;
    // A target that is not there is recorded with an empty backup, which tells RollBack to delete
    // the file instead of renaming something over it.
    if (lstat(target, &status) != 0) {
        entries_.push_back({target, {}});
        return;
    }
    // The backup stands beside the library, so /lib/a.so is kept as /lib/a.so.vexbak and the
    // rename in RollBack stays within one folder.
    std::string backup = std::string(target) + kBackupSuffix;
    // link refuses a name that already exists, so a backup left by an interrupted run has to go
    // first. The result is ignored because usually there is nothing to remove.
    unlink(backup.c_str());
    // A second name for the same file: the library stays in place until its replacement is renamed
    // over it.
    if (link(target, backup.c_str()) != 0 && copy_file_by_path(vex_get_allocator(), target, backup.c_str()) != 0) {
        // errno is saved before logging, since later library calls may overwrite it.
        const int error = errno;
        vex_log_error("%hs. Can't keep library (%s) as (%s). Error:%hs(%d)", kName, target, backup.c_str(),
                      strerror(error), error);
        throw VEXErrorException(VEX_ERROR_WRITE);
    }
    // Recorded only once the backup exists. If the step above throws, RollBack knows nothing of
    // this target and leaves the untouched library alone.
    entries_.push_back({target, std::move(backup)});
}

void LibraryReplacement::RollBack() {
    static const char kName[] = "LibraryReplacement";
    for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
        // For a library that was new, ENOENT counts as restored: the compilation may have failed
        // after Keep but before the file was unpacked. For the others, rename puts the old file
        // back over the new one in one step.
        const bool restored = entry->backup.empty()
                                  ? unlink(entry->target.c_str()) == 0 || errno == ENOENT
                                  : rename(entry->backup.c_str(), entry->target.c_str()) == 0;
        // A library that was not replaced yet is still the backup's file, and renaming a file onto
        // itself leaves both names.
        if (restored && !entry->backup.empty()) {
            unlink(entry->backup.c_str());
        }
        if (!restored) {
            const int error = errno;
            vex_log_error("%hs. Can't restore library (%s). Error:%hs(%d)", kName, entry->target.c_str(),
                          strerror(error), error);
        } else {
            vex_log_info("%hs. Library (%s) restored", kName, entry->target.c_str());
        }
    }
    // Clearing the list keeps the destructor from running the restoration again. The backup of a
    // library that could not be restored stays on disk.
    entries_.clear();
}

// From here the new libraries stay. A backup that cannot be deleted is not treated as an error,
// and the emptied list turns the destructor into a no-op.
void LibraryReplacement::Commit() {
    for (const Entry& entry : entries_) {
        if (!entry.backup.empty()) {
            unlink(entry.backup.c_str());
        }
    }
    entries_.clear();
}

void CompareDllVersion(const VEXAllocator* allocator, const dwc::VexPluginsInformation& update,
                       const char* library_dir, dwc::VexPluginsInformation* to_copy) {
    static const char kName[] = "CompareDllVersion";
    // The output holds this comparison alone, whatever the caller left in it.
    to_copy->Clear();
    for (const dwc::VexDllInfoFull& element : update) {
        const Items* items = element.Get_p_dllInfo();
        if (items == nullptr) {
            continue;
        }
        DllLibraryRecord library(allocator);
        ParseLibrary(allocator, *items, &library);
        const OwnedPath path = Join(allocator, library_dir, library.unsqueezed_name);
        vex_log_info("%hs. Checking plugin %s", kName, path.get());
        struct stat status;
        if (stat(path.get(), &status) != 0) {
            vex_log_info("No library: %s. It will be copied during database compilation", path.get());
            to_copy->EmplaceBack(element);
            continue;
        }
        vex_log_debug("%hs. Loading library: %s", kName, path.get());
        // RTLD_NOW resolves the library's functions at once, so one with unresolved symbols fails
        // here and is scheduled for replacement. Loading also runs the library's initializers in
        // this process.
        void* handle = dlopen(path.get(), RTLD_NOW);
        if (handle == nullptr) {
            vex_log_error("Error loading library %s : %hs", path.get(), dlerror());
            vex_log_warning("%hs. Error loading libary: %s. It will be copied during database compilation", kName,
                            path.get());
            to_copy->EmplaceBack(element);
            continue;
        }
        // The exports that were not read show as 0.
        LibraryVersionInfo version{};
        const int missing = read_library_version_exports(handle, &version);
        // The version numbers are already held in the local structure, so the library can be
        // released before they are compared.
        dlclose(handle);
        if (missing != 0) {
            vex_log_error("Qdrlist description doesn't corresponds to dll: %d,%d,%d,%d\n",
                          static_cast<int>(version.library_id), static_cast<int>(version.major),
                          static_cast<int>(version.minor), static_cast<int>(version.crfix));
            to_copy->EmplaceBack(element);
        } else if (static_cast<int32_t>(version.library_id) != library.library_id || version.major != library.major ||
                   version.minor != library.minor || version.crfix != library.crfix) {
            to_copy->EmplaceBack(element);
        } else {
            vex_log_info("Library %s is identical to update. It won't be copied during database compilation",
                         library.unsqueezed_name.Data());
        }
    }
}

// Expects the list from CompareDllVersion. When a record in the middle throws, the libraries
// already handled stay listed in the replacement, and its owner decides their fate by RollBack or
// destruction.
void CopyChangedLibraries(const VEXAllocator* allocator, const dwc::VexPluginsInformation& to_copy,
                          const char* update_dir, const char* library_dir, LibraryReplacement* replacement) {
    vex_sqz::VEXSqueezeTracer tracer;
    for (const dwc::VexDllInfoFull& element : to_copy) {
        const Items* items = element.Get_p_dllInfo();
        if (items == nullptr) {
            continue;
        }
        DllLibraryRecord library(allocator);
        ParseLibrary(allocator, *items, &library);
        const OwnedPath squeezed = Join(allocator, update_dir, library.squeezed_name);
        const OwnedPath target = Join(allocator, library_dir, library.unsqueezed_name);
        // Must come before the unpacking, while the old file still has its name. The backup may be
        // a hard link to the same file, so a new library written into the existing file instead of
        // renamed over it would change the backup as well.
        replacement->Keep(target.get());
        vex_sqz::unsqueeze_via_remove_rename(allocator, squeezed.get(), library_dir, library.unsqueezed_name.Data(),
                                             &tracer);
    }
}

// One listed library is enough: a list with 16 alone gives false, while 16 together with 9 gives
// true. Elements without library items are passed over.
bool NeedsLantrelRestart(const dwc::VexPluginsInformation& to_copy) {
    for (const dwc::VexDllInfoFull& element : to_copy) {
        const Items* items = element.Get_p_dllInfo();
        if (items == nullptr) {
            continue;
        }
        for (const dwc::VexDllInfoItem& item : *items) {
            if (const dwc::VexDllInfoId* id = item.Get_p_libraryId()) {
                switch (id->Selector()) {
                    case 1:
                    case 2:
                    case 4:
                    case 8:
                    case 9:
                        return true;
                    default:
                        break;
                }
            }
        }
    }
    return false;
}

// The created flag is cleared before the first check that can throw, so the caller can read it
// after a failure too. It turns true only when this call made the folder.
void RenewTempDirectory(const VEXAllocator* allocator, const char* working_dir, bool* created) {
    static const char kName[] = "RenewTempDirectory";
    *created = false;
    if (working_dir == nullptr || working_dir[0] == '\0') {
        throw VEXErrorException(VEX_ERROR_INVALID_DATA);
    }
    TEString<char> directory(allocator);
    // A missing separator is added, so /tmp/work becomes /tmp/work/ and a name can be appended
    // directly.
    if (directory.Assign(working_dir, -1) != VEX_OK ||
        (!EndsWithSeparator(working_dir) && directory.Append("/", 1) != VEX_OK)) {
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
    struct stat status;
    if (stat(directory.Data(), &status) != 0) {
        vex_log_debug("No directory %s. Trying to create", directory.Data());
        const int code = create_directory_recursive(allocator, directory.Data());
        if (code != VEX_OK) {
            vex_log_error("%hs: can't create directory (%s)", kName, directory.Data());
            throw VEXErrorException(code);
        }
        *created = true;
    }
    TEString<char> star(allocator);
    if (star.Assign(directory.Data(), directory.Length()) != VEX_OK || star.Append("*", 1) != VEX_OK) {
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
    if (lstat(star.Data(), &status) == 0 && unlink(star.Data()) != 0) {
        vex_log_error("%hs: can't delete file (%s)", kName, star.Data());
        throw VEXErrorException(VEX_ERROR_FILE_DELETE);
    }
}

// Up to the final rename the current base is untouched, so every earlier failure leaves it in use.
// On success the compiled file no longer exists under its own name.
void ReplaceBase(const VEXAllocator* allocator, const char* compiled_path, const char* base_path) {
    static const char kName[] = "ReplaceBase";
    // With equal paths the compilation wrote straight to the base and nothing is left to move. The
    // comparison is of text, not of files.
    if (strcmp(compiled_path, base_path) == 0) {
        return;
    }
    if (base_path[0] == '\0') {
        throw VEXErrorException(VEX_ERROR_INVALID_ARGUMENT);
    }
    TEString<char> staging(allocator);
    const char* slash = strrchr(base_path, '/');
    // The length includes the slash: for /data/main.db it is 6, giving /data/vexdb.fs.tmp. Without
    // a slash it is 0 and the staging file lies in the current directory, like the base. Sharing
    // the folder matters because rename cannot cross file systems.
    const int64_t folder_length = slash != nullptr ? slash - base_path + 1 : 0;
    if ((folder_length > 0 && staging.Assign(base_path, folder_length) != VEX_OK) ||
        staging.Append(kTemporaryBaseName, sizeof kTemporaryBaseName - 1) != VEX_OK) {
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
    if (strcmp(compiled_path, staging.Data()) == 0) {
        // Neither the engine's writes nor the plug-in information written after them are synced:
        // the file must be whole on disk before its name is the base's.
        const int descriptor = open(compiled_path, O_RDONLY | O_CLOEXEC);
        if (descriptor < 0 || fsync(descriptor) != 0) {
            // Saved before close, which may set errno itself. The descriptor is tested because
            // this branch also handles a failed open.
            const int error = errno;
            if (descriptor >= 0) {
                close(descriptor);
            }
            vex_log_error("%hs. fsync failed: error=%hs[%d], %s", kName, strerror(error), error, compiled_path);
            throw VEXErrorException(VEX_ERROR_WRITE);
        }
        close(descriptor);
    } else {
        // The copy goes through a synced file of its own before it takes the staging name.
        const int copied = copy_file_by_path(allocator, compiled_path, staging.Data());
        if (copied != VEX_OK) {
            const int error = errno;
            vex_log_error("%hs. copy_file failed: error=%hs[%d], %s->%s", kName, strerror(error), error,
                          compiled_path, staging.Data());
            throw VEXErrorException(copied);
        }
        // The source is removed only after the copy has succeeded. A failure here still stops
        // before the rename, so the old base stays in place.
        if (remove(compiled_path) != 0) {
            const int error = errno;
            vex_log_error("%hs. remove failed: error=%hs[%d], %s", kName, strerror(error), error, compiled_path);
            throw VEXErrorException(VEX_ERROR_WRITE);
        }
    }
    // rename replaces an existing base atomically: whoever opens the path gets either the old file
    // or the complete new one. This failure has its own code, apart from the earlier write errors.
    if (rename(staging.Data(), base_path) != 0) {
        const int error = errno;
        vex_log_error("%hs. rename failed: error=%hs[%d], %s->%s", kName, strerror(error), error, staging.Data(),
                      base_path);
        throw VEXErrorException(VEX_ERROR_BASE_WRITE);
    }
}
