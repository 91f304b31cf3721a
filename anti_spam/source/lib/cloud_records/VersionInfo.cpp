/*
 * Stores the engine version in one section of a storage and reads it back; two helpers compare
 * versions and join paths. The writer works on a storage handed in by the caller and returns VEX
 * error codes. GetVEXEngineVersion connects to the base at a path itself, lets
 * ReadEngineVersionFromBase decode the section, and closes the base again; these two return small
 * numbers of their own, with 0 for success.
 */
#include "cloud_records/VersionInfo.h"

#include <cstring>
#include <memory>

#include "DIdavo/EString.h"
#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "dwc/encoding.h"
#include "BaseLayout.h"
#include "fstorage.h"

int SetVEXEngineVersion(const VEXAllocator* allocator, fstorage* storage, const dwc::Atom& version) {
    if (allocator == nullptr || storage == nullptr) {
        vex_log_error("%hs. Null pointer passed", "SetVEXEngineVersion");
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    fstorage_section* section = fstorage_get_section(storage, kSectionVersionInfo);
    if (section == nullptr) {
        vex_log_error("%hs: writing version information: fstorage_get_section failed. %hs(%d)", "SetVEXEngineVersion",
                      fstorage_strerror(storage), fstorage_get_last_error(storage));
        return VEX_ERROR_WRITE;
    }
    TEString<char> encoded(allocator);
    // The whole value is encoded in memory first, so a failed encode leaves the section's data
    // unwritten. Any encode failure is reported as a memory shortage.
    const dwc::CodecResult r = version.Encode(dwc::AppendToEStringSink, &encoded);
    if (r.status != 0) {
        vex_log_error("%hs.DWC encode error. Error code:%d", "SetVEXEngineVersion", r.status);
        return VEX_ERROR_NO_MEMORY;
    }
    if (fstorage_section_set_data(section, encoded.Data(), static_cast<size_t>(encoded.Length())) != 0) {
        vex_log_error("%hs: writing version information: fstorage_section_set_data failed. %hs(%d)",
                      "SetVEXEngineVersion", fstorage_strerror(storage), fstorage_get_last_error(storage));
        return VEX_ERROR_WRITE;
    }
    return VEX_OK;
}

// Every failure gives 1, even a missing section, which is logged only as information. The version
// pointer is not tested and must be valid.
int ReadEngineVersionFromBase(fstorage* storage, dwc::VersionInfoWithBuild* version) {
    if (storage == nullptr) {
        vex_log_error("%hs. Null pointer passed", "GetVEXEngineVersion");
        return 1;
    }
    fstorage_section* section = fstorage_find_section(storage, kSectionVersionInfo);
    if (section == nullptr) {
        vex_log_info("%hs. No version info section. %hs(%d)", "GetVEXEngineVersion", fstorage_strerror(storage),
                     fstorage_get_last_error(storage));
        return 1;
    }
    const auto* bytes = static_cast<const uint8_t*>(fstorage_section_get_data(section));
    const int64_t size = static_cast<int64_t>(fstorage_section_get_size(section));
    // Cleared before the data is looked at, so a section without data does not leave the caller's
    // old version in place; the earlier returns do leave it.
    version->Clear();
    if (bytes == nullptr || version->Decode(bytes, size).status != 0) {
        vex_log_error("%hs. Can't decode engine version", "GetVEXEngineVersion");
        return 1;
    }
    return 0;
}

int GetVEXEngineVersion(const VEXAllocator* allocator, const char* path, dwc::VersionInfoWithBuild* version) {
    if (allocator == nullptr || path == nullptr) {
        return 1;
    }
    std::unique_ptr<fstorage, void (*)(fstorage*)> storage(fstorage_create(allocator), [](fstorage* s) {
        if (s != nullptr) {
            fstorage_destroy(s);
        }
    });
    if (storage == nullptr) {
        return 3;
    }
    const uint32_t options = 0;
    if (fstorage_connect_shared(storage.get(), path, &options) != 0) {
        vex_log_error("%hs:can't connect to %s, error:%hs", "GetVEXEngineVersion", path,
                      fstorage_strerror(storage.get()));
        return 4;
    }
    const int result = ReadEngineVersionFromBase(storage.get(), version);
    // The decode is finished before the close. After a failed connect there is no close, only the
    // destroy in the deleter.
    fstorage_close(storage.get());
    return result;
}

bool VersionInfoEquals(const dwc::VersionInfoWithBuild& a, const dwc::VersionInfoWithBuild& b) {
    return a.VersionMajor == b.VersionMajor && a.VersionMinor == b.VersionMinor && a.VersionCrFix == b.VersionCrFix &&
           a.VersionBuild == b.VersionBuild;
}

// Gives 1 for a null argument, 2 for an empty directory, 3 when reserving fails, otherwise the
// code of the last append tried. "/var/db" and "a.dat" give "/var/db/a.dat"; a directory already
// ending in a slash or backslash gets no second separator. The output is emptied before the
// directory is read, so neither input may point into it.
int MakeFilePath(const char* file_name, const char* directory, TEString<char>& out) {
    if (file_name == nullptr || directory == nullptr) {
        return 1;
    }
    out.Assign(nullptr, 0);
    const size_t length = std::strlen(directory);
    if (length == 0) {
        return 2;
    }
    if (!out.Reserve(static_cast<int64_t>(length + std::strlen(file_name) + 2))) {
        return 3;
    }
    int code = out.Append(directory, static_cast<int64_t>(length));
    const char last = directory[length - 1];
    if (code == VEX_OK && last != '/' && last != '\\') {
        code = out.Append("/", 1);
    }
    if (code == VEX_OK) {
        code = out.Append(file_name, -1);
    }
    return code;
}
