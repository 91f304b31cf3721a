/*
 * Keeps a record of plugin libraries, encoded in one section of an fstorage file, and turns it
 * into an array of library paths indexed by library id. Saving encodes the record before it
 * touches the file. Preparing decodes the file, checks every id and name in a first pass, and
 * allocates and fills the array in a second. Single libraries can also be parsed into a
 * DllLibraryRecord, which demands every field, while preparing tolerates missing versions and
 * names. Errors leave as VEXErrorException, and the storage handle is closed on every path.
 */
#include "PluginsInformation.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>

#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "dwc/encoding.h"
#include "fstorage.h"

namespace {

using Items = dwc::SequenceOF<dwc::VexDllInfoItem>;

// Runs whenever a Storage goes out of scope, so fstorage_close is also called on a storage whose
// connect failed.
struct StorageCloser {
    void operator()(fstorage* storage) const {
        fstorage_close(storage);
        fstorage_destroy(storage);
    }
};
using Storage = std::unique_ptr<fstorage, StorageCloser>;

Storage CreateStorage(const VEXAllocator* allocator, const char* name) {
    Storage storage(fstorage_create(allocator));
    if (storage == nullptr) {
        vex_log_error("%hs. Can't create fstorage", name);
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
    return storage;
}

// The id the entry of a library takes: that of its last p_libraryId item; -1 without one.
int32_t LastLibraryId(const Items& items) {
    // The last id wins, as in the fill loop of PreparePluginsInformationForContext. With ids 3 and
    // 7 in one element both arrive at 7, so the id that was checked is the one used as index.
    int32_t id = -1;
    for (const dwc::VexDllInfoItem& item : items) {
        if (const dwc::VexDllInfoId* library = item.Get_p_libraryId()) {
            id = library->Selector();
        }
    }
    return id;
}

// Picks the same name that the fill loop would use, for the error message; null when there is
// none.
const dwc::OctetString* LastUnsqueezeName(const Items& items) {
    const dwc::OctetString* name = nullptr;
    for (const dwc::VexDllInfoItem& item : items) {
        if (const dwc::OctetString* text = item.Get_p_unsqueezeName()) {
            name = text;
        }
    }
    return name;
}

// Squeezed names are checked as well, although only the unsqueezed one becomes part of a path
// here.
bool NamesArePlain(const Items& items) {
    for (const dwc::VexDllInfoItem& item : items) {
        for (const dwc::OctetString* name : {item.Get_p_squeezeName(), item.Get_p_unsqueezeName()}) {
            if (name != nullptr && !IsPlainLibraryName(name->Data(), name->Length())) {
                return false;
            }
        }
    }
    return true;
}

// Slots that were never filled hold a null path from VEXCalloc and are handed to VEXFree as they
// are.
void FreeLocations(const VEXAllocator* allocator, PluginLocation* locations, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        VEXFree(allocator, locations[i].path);
    }
    VEXFree(allocator, locations);
}

}  // namespace

// Tells whether a name stays a single component inside its directory. A null or empty name passes,
// as it adds nothing to a path. "." and ".." are refused, while "..x" passes because only the
// exact forms are special.
bool IsPlainLibraryName(const char* name, int64_t length) {
    if (name == nullptr || length <= 0) {
        return true;
    }
    if ((length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.')) {
        return false;
    }
    for (int64_t i = 0; i < length; ++i) {
        // Both slashes count as separators, as in JoinLibraryPath. A zero byte is refused because
        // the path is later used as a C string and would end there.
        if (name[i] == '/' || name[i] == '\\' || name[i] == '\0') {
            return false;
        }
    }
    return true;
}

// Returns a new zero-terminated string that the caller frees with VEXFree. "/opt/p" and "lib.so"
// give "/opt/p/lib.so", and "/opt/p/" gives the same without a second slash. An empty directory
// gives just the name, and a missing name leaves the directory with its slash.
char* JoinLibraryPath(const VEXAllocator* allocator, const char* directory, const char* name,
                      int64_t name_length) {
    TEString<char> path(allocator);
    const size_t n = directory != nullptr ? strlen(directory) : 0;
    if (n > 0) {
        path.AppendOrThrow(directory, static_cast<int64_t>(n));
        if (directory[n - 1] != '/' && directory[n - 1] != '\\') {
            path.AppendOrThrow("/", 1);
        }
    }
    if (name != nullptr && name_length > 0) {
        path.AppendOrThrow(name, name_length);
    }
    // The result is a plain block of its own because the TEString releases its buffer on return;
    // one extra byte holds the terminator.
    char* copy = static_cast<char*>(VEXMalloc(allocator, static_cast<size_t>(path.Length()) + 1));
    if (copy == nullptr) {
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
    if (path.Length() > 0) {
        memcpy(copy, path.Data(), static_cast<size_t>(path.Length()));
    }
    copy[path.Length()] = '\0';
    return copy;
}

void ReadPluginsInformationFromFStorage(const VEXAllocator* allocator, const char* path,
                                        dwc::VexPluginsInformation* record) {
    static const char kName[] = "ReadPluginsInformationFromFStorage";
    vex_log_debug("%hs. Starting to read information from %s", kName, path);
    Storage storage = CreateStorage(allocator, kName);
    if (fstorage_connect(storage.get(), path, O_RDONLY, 0777, FSTORAGE_MODE_READ, nullptr) != 0) {
        vex_log_error("%hs. Can't open fstorage %s", kName, path);
        throw VEXErrorException(VEX_ERROR_READ);
    }
    fstorage_section* section = fstorage_find_section(storage.get(), kPluginsInformationSection);
    if (section == nullptr) {
        vex_log_error("%hs. No section with id %u in file %s", kName, kPluginsInformationSection, path);
        throw VEXErrorException(VEX_ERROR_BASE_READ);
    }
    // The section's bytes are fetched and decoded while the storage is still open.
    const auto* bytes = static_cast<const uint8_t*>(fstorage_section_get_data(section));
    const int64_t size = static_cast<int64_t>(fstorage_section_get_size(section));
    // The status starts as a failure, so a section that reports a size but has no data ends in the
    // decode error below.
    dwc::CodecResult result{1, 0};
    if (bytes != nullptr || size == 0) {
        // An empty section may have a null data pointer; the decoder then gets a valid address
        // with size 0 and decides itself whether that is acceptable.
        static const uint8_t kNothing = 0;
        result = record->Decode(bytes != nullptr ? bytes : &kNothing, size);
    }
    if (result.status != 0) {
        vex_log_error("%hs.DWC decode error. Error code:%d", kName, result.status);
        throw VEXErrorException(VEX_ERROR_BASE_READ);
    }
}

void SavePluginsInformationToFStorage(const VEXAllocator* allocator, const char* path,
                                      const dwc::VexPluginsInformation& record) {
    static const char kName[] = "SavePluginsInformationToFStorage";
    vex_log_debug("%hs. Writing dll information into fstorage: %s", kName, path);
    // Encoding comes first, so a record that cannot be encoded leaves the file as it was.
    TEString<char> encoded(allocator);
    // If the sink throws, the status keeps this -1 and the failure is reported by the same check
    // as an encoder error.
    dwc::CodecResult result{-1, 0};
    try {
        result = record.Encode(dwc::AppendToEStringSink, &encoded);
    } catch (const VEXErrorException&) {
    }
    if (result.status != 0) {
        vex_log_error("%hs.DWC encode error. Error code:%d", kName, result.status);
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
    Storage storage = CreateStorage(allocator, kName);
    struct stat info;
    // The connect below opens with O_RDWR and no O_CREAT, so a missing file is created empty here.
    // The stat guard matters because "w+b" would truncate an existing file.
    if (stat(path, &info) != 0) {
        FILE* file = fopen(path, "w+b");
        if (file == nullptr) {
            // Saved at once, because later calls may change errno.
            const int error = errno;
            vex_log_error("Failed open file (filename=%s) Error:%hs (errno=%d)", path, strerror(error),
                          error);
            throw VEXErrorException(VEX_ERROR_WRITE);
        }
        fclose(file);
    }
    if (fstorage_connect(storage.get(), path, O_RDWR, 0640, FSTORAGE_MODE_WRITE, nullptr) != 0) {
        vex_log_error("%hs. Can't connect to fstorage %s. %hs", kName, path,
                      fstorage_strerror(storage.get()));
        throw VEXErrorException(VEX_ERROR_READ);
    }
    fstorage_section* section = fstorage_get_section(storage.get(), kPluginsInformationSection);
    if (section == nullptr) {
        vex_log_error("%hs. Can't get section(%u). %hs", kName, kPluginsInformationSection,
                      fstorage_strerror(storage.get()));
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
    if (fstorage_section_set_data(section, encoded.Data(), static_cast<size_t>(encoded.Length())) != 0) {
        vex_log_error("%hs. Can't copy data. %hs", kName, fstorage_strerror(storage.get()));
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
    if (fstorage_append(storage.get()) != 0) {
        vex_log_error("%hs. Can't append data. %hs", kName, fstorage_strerror(storage.get()));
        throw VEXErrorException(VEX_ERROR_WRITE);
    }
}

// On success the caller owns the array and each path in it, all from the given allocator. The
// count is the highest library id plus one, not the number of libraries: ids 2 and 5 give six
// entries, with 0, 1, 3 and 4 zeroed. If the file cannot be read the outputs are not touched;
// after a later error they are null and 0.
void PreparePluginsInformationForContext(const VEXAllocator* allocator, const char* path,
                                         const char* working_dir, PluginLocation** locations,
                                         uint32_t* count) {
    static const char kName[] = "PreparePluginsInformationForContext";
    dwc::VexPluginsInformation record(allocator);
    ReadPluginsInformationFromFStorage(allocator, path, &record);
    *count = 0;
    *locations = nullptr;

    // Every id and name is checked before anything is allocated: an entry goes to the index of
    // its id, and its path is looked up inside the working directory.
    uint32_t entries = 0;
    const dwc::OctetString* stored_dir = nullptr;
    for (const dwc::VexDllInfoFull& element : record) {
        // When several elements carry a working directory, the last one is used.
        if (const dwc::OctetString* dir = element.Get_p_workingDir()) {
            stored_dir = dir;
        }
        const Items* items = element.Get_p_dllInfo();
        // An element without library items, such as one that only holds the working directory, is
        // skipped in both passes.
        if (items == nullptr) {
            continue;
        }
        dwc::VexDllInfoItem probe(allocator);
        const int32_t id = LastLibraryId(*items);
        // The lookup serves only as a presence test and the probe's content is not used. The id
        // test limits the index, and with it the size of the array.
        if (!GetDllInfoItem(*items, &probe, dwc::VexDllInfoItem::kLibraryId) ||
            !dwc::VexDllInfoId::IsLibraryId(id)) {
            vex_log_error("%hs. No library id item in dll info. Data corrupted", kName);
            throw VEXErrorException(VEX_ERROR_SHARED_LOADER);
        }
        // Refuses the whole file for one bad name, so no path is ever built from it.
        if (!NamesArePlain(*items)) {
            const dwc::OctetString* name = LastUnsqueezeName(*items);
            vex_log_error("%hs. Library name leaves the working directory: %s", kName,
                          name != nullptr ? name->Text() : "");
            throw VEXErrorException(VEX_ERROR_INVALID_DATA);
        }
        // Keeps the largest id + 1 seen so far, so each checked id is a valid index.
        entries = entries > static_cast<uint32_t>(id) + 1 ? entries : static_cast<uint32_t>(id) + 1;
    }

    TEString<char> directory(allocator);
    // The caller's directory takes precedence over the stored one; having neither is an error.
    if (working_dir != nullptr) {
        if (directory.Assign(working_dir, -1) != VEX_OK) {
            throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        }
    } else if (stored_dir != nullptr) {
        if (directory.Assign(stored_dir->Data(), stored_dir->Length()) != VEX_OK) {
            vex_log_error("%hs. Unicode conversion failed code %x", kName, 0x80000041u);
            throw VEXErrorException(VEX_ERROR_INVALID_ARGUMENT);
        }
    } else {
        throw VEXErrorException(VEX_ERROR_INVALID_DATA);
    }

    // Zeroed memory marks the unused ids and lets the cleanup run at any point of the fill loop.
    // Null is accepted when there are no entries, since nothing is then written.
    auto* array = static_cast<PluginLocation*>(VEXCalloc(allocator, entries * sizeof(PluginLocation)));
    if (array == nullptr && entries > 0) {
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
    try {
        for (const dwc::VexDllInfoFull& element : record) {
            const Items* items = element.Get_p_dllInfo();
            if (items == nullptr) {
                continue;
            }
            // Version parts that the items do not give stay 0.
            PluginLocation entry{};
            const dwc::OctetString* name = nullptr;
            for (const dwc::VexDllInfoItem& item : *items) {
                if (const dwc::VexDllInfoId* id = item.Get_p_libraryId()) {
                    entry.library_id = static_cast<uint32_t>(id->Selector());
                } else if (const uint32_t* major = item.Get_p_loaderMajorVersion()) {
                    entry.major = *major;
                } else if (const uint32_t* minor = item.Get_p_loaderMinorVersion()) {
                    entry.minor = *minor;
                } else if (const uint32_t* crfix = item.Get_p_loaderCrFixVersion()) {
                    entry.crfix = *crfix;
                } else if (const dwc::OctetString* text = item.Get_p_unsqueezeName()) {
                    name = text;
                }
            }
            // A library without an unsqueezed name still gets its slot, with a null path.
            if (name != nullptr) {
                // Nothing between this and the store into the slot may throw, because
                // FreeLocations only reaches paths that are already in the array.
                entry.path = JoinLibraryPath(allocator, directory.Data(), name->Data(), name->Length());
            }
            // When two elements share an id the later one replaces the earlier as a whole, and the
            // earlier path is freed first so that it does not leak.
            PluginLocation& slot = array[entry.library_id];
            VEXFree(allocator, slot.path);
            slot = entry;
        }
    } catch (...) {
        FreeLocations(allocator, array, entries);
        throw;
    }
    *locations = array;
    *count = entries;
}

void ReplaceWorkingDirInDllInfo(const VEXAllocator* allocator, dwc::VexPluginsInformation* record,
                                const char* directory) {
    dwc::OctetString text(allocator);
    // The text is converted before the record is touched, so a directory that cannot be converted
    // leaves the record unchanged.
    if (text.Assign(directory, -1) != VEX_OK) {
        vex_log_error("%hs: can't convert to utf-8 - invalid unicode characters",
                      "ReplaceWorkingDirInDllInfo");
        throw VEXErrorException(VEX_ERROR_INVALID_ARGUMENT);
    }
    // The first element that holds a working directory is overwritten in place; a new element is
    // appended only when there is none.
    for (dwc::VexDllInfoFull& element : *record) {
        if (dwc::OctetString* dir = element.Get_p_workingDir()) {
            dir->AssignOrThrow(text);
            return;
        }
    }
    dwc::VexDllInfoFull& element = record->EmplaceBack(allocator);
    // The alternative has to be selected first, since Get_p_workingDir gives null for any other.
    element.Select(dwc::VexDllInfoFull::kWorkingDir);
    element.Get_p_workingDir()->AssignOrThrow(text);
}

// Fills the caller's record while it walks the items and checks it only at the end, so after an
// exception the record may be partly filled and must not be used.
void ParseDllInfoItems(const VEXAllocator* allocator, const Items& items, DllLibraryRecord* library) {
    library->library_id = -1;
    library->has_squeezed_name = library->has_unsqueezed_name = false;
    // UINT32_MAX marks a version part as not seen, so a stored part with that very value is
    // treated as missing too.
    library->major = library->minor = library->crfix = library->build = UINT32_MAX;
    bool names_plain = true;
    for (const dwc::VexDllInfoItem& item : items) {
        if (const dwc::VexDllInfoId* id = item.Get_p_libraryId()) {
            library->library_id = id->Selector();
        } else if (const uint32_t* major = item.Get_p_loaderMajorVersion()) {
            library->major = *major;
        } else if (const uint32_t* minor = item.Get_p_loaderMinorVersion()) {
            library->minor = *minor;
        } else if (const uint32_t* crfix = item.Get_p_loaderCrFixVersion()) {
            library->crfix = *crfix;
        } else if (const uint32_t* build = item.Get_p_loaderBuildVersion()) {
            library->build = *build;
        } else {
            const dwc::OctetString* unsqueezed = item.Get_p_unsqueezeName();
            // Either name kind takes the same path below; an item that is neither is ignored.
            const dwc::OctetString* text = unsqueezed != nullptr ? unsqueezed : item.Get_p_squeezeName();
            if (text == nullptr) {
                continue;
            }
            // The verdict is collected over all items, so a bad name is still refused when a later
            // item overwrites it with a good one.
            names_plain = names_plain && IsPlainLibraryName(text->Data(), text->Length());
            TEString<char>& name = unsqueezed != nullptr ? library->unsqueezed_name : library->squeezed_name;
            // A null data pointer is replaced by an empty text, so an empty name counts as
            // present.
            if (name.Assign(text->Data() != nullptr ? text->Data() : "", text->Length()) != VEX_OK) {
                throw VEXErrorException(VEX_ERROR_NO_MEMORY);
            }
            (unsqueezed != nullptr ? library->has_unsqueezed_name : library->has_squeezed_name) = true;
        }
    }
    // All seven fields are required, including the build number and squeezed name that
    // PreparePluginsInformationForContext does without.
    const bool complete = library->library_id != -1 && library->major != UINT32_MAX &&
                          library->minor != UINT32_MAX && library->crfix != UINT32_MAX &&
                          library->build != UINT32_MAX && library->has_unsqueezed_name &&
                          library->has_squeezed_name;
    if (!complete || !names_plain) {
        vex_log_error("Incorrect data in dll info array");
        throw VEXErrorException(VEX_ERROR_INVALID_DATA);
    }
}

// Copies the first item of the wanted alternative, where LastLibraryId takes the last. Without a
// match it returns false and leaves the output untouched.
bool GetDllInfoItem(const Items& items, dwc::VexDllInfoItem* item, int32_t alternative) {
    for (const dwc::VexDllInfoItem& candidate : items) {
        if (candidate.Selector() != alternative) {
            continue;
        }
        // Selecting first gives the output the same alternative as the candidate, so the typed
        // getters below refer to a value that exists.
        item->Select(alternative);
        if (const dwc::VexDllInfoId* id = candidate.Get_p_libraryId()) {
            // The library id is itself a choice whose selector is the id, so copying the selector
            // is enough.
            item->Get_p_libraryId()->Select(id->Selector());
        } else if (const dwc::OctetString* name = candidate.ValueAs<dwc::OctetString>()) {
            item->ValueAs<dwc::OctetString>()->AssignOrThrow(*name);
        } else if (const uint32_t* number = candidate.ValueAs<uint32_t>()) {
            *item->ValueAs<uint32_t>() = *number;
        }
        return true;
    }
    return false;
}
