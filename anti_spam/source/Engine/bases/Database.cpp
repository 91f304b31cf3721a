/*
 * Opens a compiled base and answers questions about its version, timestamp and reputation lists.
 * OpenExternal connects the shared storage, insists on an exact version match and passes the
 * storage to Open, which loads the sections, the image-signature base, the rule chunks, the
 * options and the lists in that order; the IP statistics follow. Chunks are pointers into the
 * sections of storage_, so they must not be used once that storage is released. Close takes the
 * pieces down again, and the destructor calls it before freeing what the object itself allocated.
 */
#include "Database.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <exception>
#include <new>

#include "BuiltinParts.h"
#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "DIdavo/VexMemory.h"
#include "EngineVersion.h"
#include "ReputationLists.h"

namespace {

// Folds the negative results of the shared connect into engine codes, several to one: -6 and -11
// both give VEX_ERROR_BASE_READ, while a value not listed gives VEX_ERROR_UNSPECIFIED.
int SharedOpenError(int e) {
    switch (e) {
        case -11:
        case -10:
        case -6:
        case -3:
        case -2:
            return VEX_ERROR_BASE_READ;
        case -9:
            return VEX_ERROR_WRITE;
        case -8:
            return VEX_ERROR_READ;
        case -7:
        case -5:
            return VEX_ERROR_OPEN;
        case -4:
            return VEX_ERROR_NO_MEMORY;
        case -1:
            return VEX_ERROR_INVALID_ARGUMENT;
        default:
            return VEX_ERROR_UNSPECIFIED;
    }
}

// Takes the pointer by reference to null it, so a second release of the same member does nothing.
void ReleaseStorage(fstorage*& storage) {
    if (storage == nullptr) return;
    fstorage_destroy(storage);
    storage = nullptr;
}

}  // namespace

template <class T>
void SharedHolder<T>::Release() {
    if (block_ == nullptr) return;
    // The last reference destroys the object and then the block, both through the allocator
    // recorded in the block.
    if (--block_->count == 0) {
        vex::Delete(block_->allocator, block_->object);
        VEXFree(block_->allocator, block_);
    }
    block_ = nullptr;
}

template <class T>
void SharedHolder<T>::Assign(T* object) {
    // A block without an object is filled in place, so the first index after construction needs no
    // allocation.
    if (block_ != nullptr && block_->object == nullptr) {
        block_->object = object;
        return;
    }
    auto* block = static_cast<Block*>(VEXMalloc(allocator_, sizeof(Block)));
    if (block == nullptr) {
        // Ownership passes on entry, even when the call fails, so a caller must not delete the
        // object after Assign throws. The old block is still untouched at this point and the
        // holder keeps its previous index.
        vex::Delete(allocator_, object);
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
    *block = Block{allocator_, 1, object};
    Release();
    block_ = block;
}

Database::Database(dynamic_context_t* context, const VEXAllocator* allocator)
    : AbstractInterfaceImpl(allocator, context),
      allocator_(allocator),
      dynamic_context_(context),
      chunks_(allocator),
      dnsbl_(allocator),
      surbl_(allocator),
      local_base_(allocator, context),
      pending_(allocator),
      timestamp_text_(allocator),
      white_addresses_(allocator),
      black_addresses_(allocator),
      white_names_(allocator),
      black_names_(allocator) {
    CreateMutexOrThrow(pending_mutex_, allocator);
    CreateMutexOrThrow(load_mutex_, allocator);
    // The holders start empty and take their first index in place.
    white_addresses_.Assign(nullptr);
    black_addresses_.Assign(nullptr);
    white_names_.Assign(nullptr);
    black_names_.Assign(nullptr);
}

Database::~Database() {
    // Close has to precede the freeing of pending_, because queued session counts are merged when
    // the statistics are closed.
    Close();
    FreeZones(dnsbl_);
    FreeZones(surbl_);
    FreeOptions();
    // The pending buffers belong to the database, which is why the const is cast away to free
    // them. The chunk entries point into storage sections and are merely dropped.
    for (int64_t i = 0; i < pending_.size(); ++i) VEXFree(allocator_, const_cast<void*>(pending_[i].data));
    pending_.Resize(0);
    chunks_.Resize(0);
}

void Database::FreeZones(ZoneList& list) {
    for (int64_t i = 0; i < list.zones.size(); ++i) VEXFree(allocator_, list.zones[i].zone);
    list.zones.Resize(0);
}

void Database::FreeOptions() {
    if (options_ == nullptr) return;
    // The strings of each entry go first, since the array that holds their pointers is freed right
    // after.
    for (uint32_t i = 0; i < options_->count; ++i) {
        VEXFree(allocator_, options_->entries[i].key);
        VEXFree(allocator_, options_->entries[i].default_text);
    }
    VEXFree(allocator_, options_->entries);
    VEXFree(allocator_, options_);
    options_ = nullptr;
}

int Database::OpenExternal(const char* path, const dwc::VersionInfoWithBuild& engine_version) {
    ReleaseStorage(storage_);
    storage_ = fstorage_create(allocator_);
    if (storage_ == nullptr) return VEX_ERROR_NO_MEMORY;
    int e = fstorage_connect_shared(storage_, path, nullptr);
    if (e < 0) {
        ReleaseStorage(storage_);
        return SharedOpenError(e);
    }
    dwc::VersionInfoWithBuild base_version;
    int rc = ReadVersion(&base_version);
    if (rc != VEX_OK) {
        vex_log_error("Can't get compiler version from base");
        return rc;
    }
    if (base_version.VersionMajor != engine_version.VersionMajor ||
        base_version.VersionMinor != engine_version.VersionMinor ||
        base_version.VersionCrFix != engine_version.VersionCrFix ||
        base_version.VersionBuild != engine_version.VersionBuild) {
        vex_log_error("Incompatible versions: database compiler version:%u.%u.%u.%u, current engine version: %u.%u.%u.%u",
                      base_version.VersionMajor, base_version.VersionMinor, base_version.VersionCrFix,
                      base_version.VersionBuild, engine_version.VersionMajor, engine_version.VersionMinor,
                      engine_version.VersionCrFix, engine_version.VersionBuild);
        return VEX_ERROR_INVALID_DATA;
    }
    // Passing storage_ itself makes Open skip its clone step.
    rc = Open(storage_);
    if (rc != VEX_OK) return rc;
    return LoadIpAnalyzerData();
}

int Database::ReadVersion(dwc::VersionInfoWithBuild* version) { return ReadEngineVersionFromBase(storage_, version); }

// The chunk list of a base: chunk 0 .. count - 1, then the DaroD chunk.
static int ReadRuleScriptSections(fstorage* storage, wobl::array<DataBuffer>& chunks) {
    // The index is optional, but once it is present every chunk it counts must exist. With a count
    // of 3, the sections kSectionRuleChunk + 0 to + 2 fill entries 0 to 2, and a DaroD chunk
    // becomes entry 3.
    fstorage_section* index = fstorage_find_section(storage, kSectionRuleIndex);
    if (index != nullptr) {
        const auto* data = static_cast<const uint8_t*>(fstorage_section_get_data(index));
        if (data == nullptr || fstorage_section_get_size(index) < 8) return VEX_ERROR_BASE_READ;
        uint32_t count;
        // The count sits in bytes 4 to 7, hence the minimum size of 8; memcpy reads it without
        // relying on the alignment of the section data.
        memcpy(&count, data + 4, 4);
        // No more chunks have ids below the index's own next range.
        if (count > 0xffff - 0x10) return VEX_ERROR_BASE_READ;
        if (chunks.Resize(count) != VEX_OK) return VEX_ERROR_NO_MEMORY;
        for (uint32_t i = 0; i < count; ++i) {
            fstorage_section* chunk = fstorage_find_section(storage, kSectionRuleChunk + i);
            if (chunk == nullptr) return VEX_ERROR_BASE_READ;
            chunks[i] = DataBuffer{fstorage_section_get_data(chunk), static_cast<size_t>(fstorage_section_get_size(chunk))};
        }
    }
    fstorage_section* rules = fstorage_find_section(storage, kSectionDaroDChunk);
    if (rules != nullptr) {
        DataBuffer entry{fstorage_section_get_data(rules), static_cast<size_t>(fstorage_section_get_size(rules))};
        if (chunks.Append(&entry, 1) != VEX_OK) return VEX_ERROR_NO_MEMORY;
    }
    return VEX_OK;
}

int Database::Open(fstorage* storage) {
    if (storage == nullptr) return VEX_ERROR_INVALID_ARGUMENT;
    // A foreign storage is cloned, so the caller keeps its own and the database owns what it later
    // destroys.
    if (storage != storage_) {
        ReleaseStorage(storage_);
        storage_ = fstorage_clone(storage);
        if (storage_ == nullptr) {
            // The clone is null here, so the error has to be read from the source storage.
            vex_log_error("%hs, error during fstorage clone:%d(%hs)", "Open", fstorage_get_last_error(storage),
                          fstorage_strerror(storage));
            return VEX_ERROR_BASE_READ;
        }
    }
    if (fstorage_load_sections(storage_) != 0) {
        vex_log_error("%hs, load sections error:%d(%hs)", "Open", fstorage_get_last_error(storage_),
                      fstorage_strerror(storage_));
        return VEX_ERROR_BASE_READ;
    }

    // The old image base must go back through the interface that created it, so this happens
    // before the interface is looked up again.
    if (ivh_interface_ != nullptr && ivh_base_ != nullptr) ivh_interface_->DestroyBase(ivh_base_);
    ivh_base_ = nullptr;
    ivh_interface_ = static_cast<IVHLibraryInterface*>(context_find_interface(dynamic_context_, kImageSignatureInterfaceId));
    // The lookup finds nothing unless the image-signature part was registered in this context; the
    // base is then refused.
    if (ivh_interface_ == nullptr) return VEX_ERROR_SHARED_LOADER;
    ivh_base_ = ivh_interface_->CreateBase(storage_, allocator_, 1);
    // Both a null base and a failed load are reported as VEX_ERROR_NO_MEMORY. After a failed load,
    // ivh_base_ stays set for Close or the next Open to destroy.
    if (ivh_base_ == nullptr || ivh_base_->Load(0, 1) != 0) return VEX_ERROR_NO_MEMORY;

    chunks_.Resize(0);
    first_chunk_ = DataBuffer{nullptr, 0};
    int rc = ReadRuleScriptSections(storage_, chunks_);
    if (rc != VEX_OK) return rc;
    if (chunks_.size() > 0) first_chunk_ = chunks_[0];

    // The value is not kept; the call is a check, so a base whose info section is missing or has
    // an unreadable date does not open.
    uint64_t timestamp = 0;
    rc = GetDBInfo(&timestamp);
    if (rc != VEX_OK) return rc;

    // A base without rule chunks is accepted and simply brings no options.
    if (first_chunk_.data != nullptr && first_chunk_.size != 0) {
        rc = LoadOptionsFromLuaBuffer(first_chunk_.data, first_chunk_.size);
        if (rc != VEX_OK) return rc;
    }
    return AttachReputationLists();
}

int Database::AttachReputationLists() {
    struct List {
        uint32_t id;
        bool addresses;
    } lists[] = {{kSectionWhiteAddresses, true},
                 {kSectionBlackAddresses, true},
                 {kSectionWhiteNames, false},
                 {kSectionBlackNames, false}};
    for (const List& list : lists) {
        fstorage_section* section = fstorage_find_section(storage_, list.id);
        // Each list is optional. A holder that was not filled yields a null index, which
        // CheckReputation treats as not listed.
        if (section == nullptr) continue;
        const void* data = fstorage_section_get_data(section);
        const size_t size = static_cast<size_t>(fstorage_section_get_size(section));
        try {
            if (list.addresses) {
                auto* index = vex::NewOrThrow<IPListIndex>(allocator_);
                // Until Attach succeeds, the index is owned here and must be deleted on failure.
                // Assign stays outside this inner try because it destroys the index itself when it
                // throws, and a second delete would follow.
                try {
                    index->Attach(data, size);
                } catch (...) {
                    vex::Delete(allocator_, index);
                    throw;
                }
                (list.id == kSectionWhiteAddresses ? white_addresses_ : black_addresses_).Assign(index);
            } else {
                auto* index = vex::NewOrThrow<StringListIndex>(allocator_);
                try {
                    index->Attach(data, size);
                } catch (...) {
                    vex::Delete(allocator_, index);
                    throw;
                }
                (list.id == kSectionWhiteNames ? white_names_ : black_names_).Assign(index);
            }
        } catch (const std::exception& e) {
            vex_log_error("%hs: %hs", "Open", e.what());
            return VEX_ERROR_BASE_READ;
        }
    }
    return VEX_OK;
}

int Database::Close() {
    // The indexes and the image base were set up over data of storage_, so they are taken down
    // before the storage is.
    black_names_.Release();
    white_names_.Release();
    black_addresses_.Release();
    white_addresses_.Release();
    if (ivh_interface_ != nullptr && ivh_base_ != nullptr) ivh_interface_->DestroyBase(ivh_base_);
    ivh_base_ = nullptr;
    ivh_interface_ = nullptr;
    if (storage_ != nullptr) {
        fstorage_close(storage_);
        ReleaseStorage(storage_);
    }
    local_base_.Close();
    CloseIpAnalyzerDb();
    return VEX_OK;
}

// Reads the info section as words separated by spaces, counted from 0: word 6 is the date, word 7
// the time and word 9 the timestamp in seconds. The number wins when it is usable; otherwise the
// time is built from the date. A malformed date or time fails the call before word 9 is reached.
int Database::GetDBInfo(uint64_t* timestamp) {
    if (timestamp == nullptr) return VEX_ERROR_INVALID_ARGUMENT;
    fstorage_section* section = storage_ != nullptr ? fstorage_find_section(storage_, kSectionBaseInfo) : nullptr;
    if (section == nullptr) return VEX_ERROR_BASE_READ;
    const size_t size = static_cast<size_t>(fstorage_section_get_size(section));
    if (size < 4) return VEX_ERROR_INVALID_DATA;
    const void* data = fstorage_section_get_data(section);
    if (data == nullptr) return VEX_ERROR_BASE_READ;
    // strtok_r writes into its input and needs a terminating zero, so it works on a copy with one
    // extra byte.
    auto* text = static_cast<char*>(VEXMalloc(allocator_, size + 1));
    if (text == nullptr) return VEX_ERROR_NO_MEMORY;
    memcpy(text, data, size);
    text[size] = '\0';
    *timestamp = 0;

    int day = 0, month = 0, year = 0, hours = 0, minutes = 0, seconds = 0;
    int rc = VEX_OK;
    int index = 0;
    char* save = nullptr;
    // Runs of spaces count as one separator, so index numbers the non-empty words.
    for (char* token = strtok_r(text, " ", &save); token != nullptr; token = strtok_r(nullptr, " ", &save), ++index) {
        if (index == 6) {
            if (sscanf(token, "%2d.%2d.%2d", &day, &month, &year) < 3) {
                vex_log_error("Error parsing date from db string. String to parse: %hs", token);
                rc = VEX_ERROR_INVALID_DATA;
                break;
            }
        } else if (index == 7) {
            if (sscanf(token, "%2d:%2d:%2d", &hours, &minutes, &seconds) < 3) {
                vex_log_error("Error parsing time from db string. String to parse: %hs", token);
                rc = VEX_ERROR_INVALID_DATA;
                break;
            }
        } else if (index == 9) {
            unsigned long long value = strtoull(token, nullptr, 10);
            // Text that is not a number parses as 0 and lands outside this range too. That is
            // logged without failing the call, because the date below can still supply the value.
            if (value >= 1 && value <= 2147483647ull) {
                *timestamp = value;
            } else {
                vex_log_error("Overflow error parsing timestamp from db string. String to parse: %hs", token);
            }
        }
    }
    if (rc == VEX_OK && *timestamp == 0) {
        struct tm when {};
        // The fields of tm count years from 1900 and months from 0: the date 05.03.21 gives
        // tm_year 121, tm_mon 2 and tm_mday 5.
        when.tm_year = (year < 100 ? 2000 + year : year) - 1900;
        when.tm_mon = month - 1;
        when.tm_mday = day;
        when.tm_hour = hours;
        when.tm_min = minutes;
        when.tm_sec = seconds;
        // With -1, mktime works out itself whether daylight saving applies; it reads the fields as
        // local time.
        when.tm_isdst = -1;
        *timestamp = static_cast<uint64_t>(mktime(&when));
    }
    VEXFree(allocator_, text);
    return rc;
}

const char* Database::GetTimestamp() {
    // The lock covers both the test and the fill, so two sessions cannot build the text at once. A
    // failure leaves the text empty and the next call tries again.
    ScopedMutexLock lock(load_mutex_);
    if (timestamp_text_.Length() == 0) {
        uint64_t timestamp = 0;
        int rc = GetDBInfo(&timestamp);
        if (rc != VEX_OK) {
            vex_log_error("%hs error code %d", "GetTimestamp", rc);
            return nullptr;
        }
        // The largest 64-bit value has 20 digits, so 32 bytes hold it with its terminator.
        char digits[32];
        int n = snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(timestamp));
        timestamp_text_.Assign(digits, n);
    }
    return timestamp_text_.Data() != nullptr ? timestamp_text_.Data() : "";
}

bool Database::CheckReputation(const char* text, int32_t type) {
    try {
        // Bad arguments are thrown to the handler below, so a calling script sees false, the same
        // answer as for an unlisted text, and the log holds the difference.
        if (text == nullptr) throw std::invalid_argument("invalid address");
        if (type != REPUTATION_WHITE && type != REPUTATION_BLACK) throw std::invalid_argument("invalid type");
        const bool white = type == REPUTATION_WHITE;
        // Addresses are asked first, names only when they do not match. Type 1 looks in
        // black_addresses_ and then in black_names_.
        IPListIndex* addresses = (white ? white_addresses_ : black_addresses_).get();
        if (addresses != nullptr && addresses->Contains(text)) return true;
        StringListIndex* names = (white ? white_names_ : black_names_).get();
        return names != nullptr && names->Contains(text);
    } catch (const std::exception& e) {
        vex_log_error("%hs: %hs", "CheckReputation", e.what());
        return false;
    }
}

int Database::OpenLocalBase(const char* path) { return local_base_.Open(path); }

const void* Database::GetIpAnalyzerData(size_t* size) {
    // The size pointer may be null. The buffer remains the database's, and the result is null with
    // size 0 while no statistics are loaded.
    if (size != nullptr) *size = ip_file_data_.size;
    return ip_file_data_.data;
}
