#pragma once

// The plug-in information of a base (fstorage section 0x300001) and of an update's plug-in list:
// reading it from a base, writing it into one, and turning it into the location array that
// InitLibrary binds the engine libraries by. Every operation but GetDllInfoItem and
// IsPlainLibraryName reports a failure by throwing VEXErrorException after one log line.

#include <cstdint>

#include "BaseLayout.h"
#include "DIdavo/DynamicContext.h"
#include "DIdavo/EString.h"
#include "DIdavo/VEXAllocator.h"
#include "cloud_records/VexDllInfo.h"

inline constexpr uint32_t kPluginsInformationSection = kSectionPluginsInformation;

// What the wrapper module's own version exports answer.
inline constexpr uint32_t kWrapperLibraryId = 5;
inline constexpr uint32_t kWrapperVersionMajor = 6;
inline constexpr uint32_t kWrapperVersionMinor = 1;
inline constexpr uint32_t kWrapperVersionCrFix = 1;

// One library's items as the strict parser leaves them; a field of all ones is absent.
struct DllLibraryRecord {
    explicit DllLibraryRecord(const VEXAllocator* allocator)
        : squeezed_name(allocator), unsqueezed_name(allocator) {}

    int32_t library_id = -1;
    bool has_squeezed_name = false;
    bool has_unsqueezed_name = false;
    TEString<char> squeezed_name;
    TEString<char> unsqueezed_name;
    uint32_t major = UINT32_MAX;
    uint32_t minor = UINT32_MAX;
    uint32_t crfix = UINT32_MAX;
    uint32_t build = UINT32_MAX;
};

// A base or an update names its libraries' files, and they are looked up inside one folder: a
// name may not leave it. False for a name holding "/", "\" or a NUL byte, and for "." and "..";
// an empty name is allowed.
bool IsPlainLibraryName(const char* name, int64_t length);

void ReadPluginsInformationFromFStorage(const VEXAllocator* allocator, const char* path,
                                        dwc::VexPluginsInformation* record);
void SavePluginsInformationToFStorage(const VEXAllocator* allocator, const char* path,
                                      const dwc::VexPluginsInformation& record);
// The array and count are stored only on success; a null working directory takes the stored one.
void PreparePluginsInformationForContext(const VEXAllocator* allocator, const char* path,
                                         const char* working_dir, PluginLocation** locations,
                                         uint32_t* count);
void ReplaceWorkingDirInDllInfo(const VEXAllocator* allocator, dwc::VexPluginsInformation* record,
                                const char* directory);
void ParseDllInfoItems(const VEXAllocator* allocator, const dwc::SequenceOF<dwc::VexDllInfoItem>& items,
                       DllLibraryRecord* library);
// Copies the first item of the alternative into `item`; false when there is none.
bool GetDllInfoItem(const dwc::SequenceOF<dwc::VexDllInfoItem>& items, dwc::VexDllInfoItem* item,
                    int32_t alternative);

// The directory joined with the name ("/" between them unless the directory is empty or ends
// with "/" or "\"), allocated with the allocator; throws VEXErrorException (3) without memory.
char* JoinLibraryPath(const VEXAllocator* allocator, const char* directory, const char* name,
                      int64_t name_length);

// The plug-in information of an update: the first file of its squeezed "qdrlist_nix.set.keb",
// decoded whole. 0, or 3 when the list cannot be unsqueezed, holds no file or does not decode
// (the unsqueezing's own messages go to the log at error level).
int ReadPluginsInformationFromUpdate(const VEXAllocator* allocator, const char* update_dir,
                                     dwc::VexPluginsInformation* record);
