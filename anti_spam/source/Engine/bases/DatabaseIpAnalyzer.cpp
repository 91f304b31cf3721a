// The sender-IP statistics file "ipanalyzer.fs" beside the bases: read at base open, merged with
// the counts of every finished session and written back at close, under an exclusive flock.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "Database.h"
#include "IpAnalyzer.h"

namespace {

constexpr const char kIpAnalyzerFile[] = "ipanalyzer.fs";
// O_EXCL makes the plain file take an exclusive flock once open.
constexpr int kLockFlag = O_EXCL;

// An existing regular file that we may read and write: a failed connect then means its content
// is no container.
bool ExistsWritable(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, R_OK | W_OK) == 0;
}

}  // namespace

// Builds the full file name into path and returns false only when a string operation fails. With
// no directory set, the result is the bare file name, relative to the working directory.
bool Database::IpAnalyzerPath(TEString<char>& path) const {
    const char* directory = dynamic_context_ != nullptr ? dynamic_context_->base_path : nullptr;
    if (directory != nullptr && directory[0] != '\0') {
        size_t n = strlen(directory);
        // A host that loads a base by its file keeps the file's path here: the file lies beside it.
        struct stat st;
        if (stat(directory, &st) == 0 && S_ISREG(st.st_mode)) {
            // Cuts the path back to its directory part: "/var/bases/main.db" gives n = 10 and
            // "/var/bases", "/main.db" gives n = 1 and "/", and "main.db" gives n = 0, so the name
            // stays relative.
            const char* slash = strrchr(directory, '/');
            n = slash == nullptr ? 0 : slash == directory ? 1 : static_cast<size_t>(slash - directory);
        }
        if (path.Assign(directory, static_cast<int64_t>(n)) != VEX_OK) return false;
        // The test of n comes first because an empty directory part has no last character to look
        // at. A separator is added only where the directory does not end in one already.
        if (n > 0 && directory[n - 1] != '/' && directory[n - 1] != '\\' && path.Append("/", 1) != VEX_OK)
            return false;
    }
    return path.Append(kIpAnalyzerFile, -1) == VEX_OK;
}

void Database::CloseIpAnalyzerStorage() {
    // Does nothing when no storage is open, so callers need not track whether an earlier step
    // closed it.
    if (ip_storage_ == nullptr) return;
    fstorage_close(ip_storage_);
    fstorage_destroy(ip_storage_);
    ip_storage_ = nullptr;
}

// Leaves ip_storage_ connected on VEX_OK and null on every other return code, so a caller has
// nothing to clean up after a failure. A nonzero lock asks for the exclusive flock, which then
// lasts as long as the storage stays open.
int Database::OpenIpAnalyzerDB(const char* path, int lock) {
    if (ip_storage_ != nullptr) {
        fstorage_destroy(ip_storage_);
        ip_storage_ = nullptr;
    }
    ip_storage_ = fstorage_create(allocator_);
    if (ip_storage_ == nullptr) return VEX_ERROR_NO_MEMORY;
    const int exclusive = lock != 0 ? kLockFlag : 0;
    // Opens without O_CREAT, so a missing file fails here as well as a damaged one. ExistsWritable
    // then tells the two apart, and only a file that exists is renamed.
    if (fstorage_connect(ip_storage_, path, O_RDWR | exclusive, 0666, FSTORAGE_MODE_WRITE, nullptr) == 0) return VEX_OK;
    // A damaged file must not stop every base open: it goes aside and a fresh one starts.
    if (ExistsWritable(path)) {
        TEString<char> aside(allocator_);
        if (aside.Assign(path, -1) != VEX_OK || aside.Append(".damaged", -1) != VEX_OK) {
            throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        }
        // rename replaces an earlier ".damaged" file, so just the latest damaged copy is kept. A
        // failed rename is not fatal: the connect below truncates whatever is still at the path.
        if (rename(path, aside.Data()) == 0) {
            vex_log_error("%hs: %s is not a valid statistics file; renamed to %s", "OpenIpAnalyzerDB", path,
                          aside.Data());
        }
    }
    if (fstorage_connect(ip_storage_, path, O_RDWR | O_CREAT | O_TRUNC | exclusive, 0666, FSTORAGE_MODE_WRITE,
                         nullptr) == 0) {
        return VEX_OK;
    }
    // The error code and text are read from the storage handle, so this has to come before the
    // destroy.
    vex_log_error("%hs error while connecting to fstorage. File path %s, error code:%d, error text:%hs",
                  "OpenIpAnalyzerDB", path, fstorage_get_last_error(ip_storage_), fstorage_strerror(ip_storage_));
    fstorage_destroy(ip_storage_);
    ip_storage_ = nullptr;
    return VEX_ERROR_BASE_READ;
}

// Replaces *buffer with a copy of the stored section. The buffer must be empty or hold a block of
// allocator_, because the old block is freed here. When a section is found the storage stays open
// and locked on return: LoadIpAnalyzerData closes it at once, while CloseIpAnalyzerDb keeps it for
// the write. A failure to build the path is thrown, other failures come back as codes.
int Database::ReadIpAnalyzerFile(DataBuffer* buffer) {
    TEString<char> path(allocator_);
    if (!IpAnalyzerPath(path)) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    int rc = OpenIpAnalyzerDB(path.Data(), 1);
    if (rc != VEX_OK) return rc;
    fstorage_section* section = fstorage_get_section(ip_storage_, kSectionIpAnalyzer);
    if (section == nullptr) {
        vex_log_info("Empty section in ip analyzer storage");
        CloseIpAnalyzerStorage();
        return VEX_OK;
    }
    const void* data = fstorage_section_get_data(section);
    const size_t size = static_cast<size_t>(fstorage_section_get_size(section));
    // A section without content leaves the buffer as the caller passed it.
    if (data != nullptr && size > 0) {
        VEXFree(allocator_, const_cast<void*>(buffer->data));
        *buffer = DataBuffer{nullptr, 0};
        // The bytes are copied because the buffer has to outlive the storage. The buffer was reset
        // before this allocation, so on failure the callers, which free it, do not meet the old
        // block again.
        void* copy = VEXMalloc(allocator_, size);
        if (copy == nullptr) return VEX_ERROR_NO_MEMORY;
        memcpy(copy, data, size);
        *buffer = DataBuffer{copy, size};
    }
    return VEX_OK;
}

// Queues the pointer and size, not the bytes. After VEX_OK the block belongs to the queue and
// MergeIpAnalyzerData frees it; after a failure it is still the caller's to free.
int Database::AppendPending(const DataBuffer& buffer) {
    ScopedMutexLock lock(pending_mutex_);
    return pending_.Append(&buffer, 1);
}

int Database::LoadIpAnalyzerData() {
    int rc = ReadIpAnalyzerFile(&ip_file_data_);
    if (rc != VEX_OK) {
        VEXFree(allocator_, const_cast<void*>(ip_file_data_.data));
        ip_file_data_ = DataBuffer{nullptr, 0};
        return rc;
    }
    // Gives up the flock between load and close, so others may rewrite the file meanwhile. That is
    // why CloseIpAnalyzerDb reads it again before merging. From the append below on, ip_file_data_
    // and the queue entry point to the same block.
    CloseIpAnalyzerStorage();
    // Queued even when empty, so the close merges and drops a section that holds nothing.
    if (AppendPending(ip_file_data_) != VEX_OK) {
        VEXFree(allocator_, const_cast<void*>(ip_file_data_.data));
        ip_file_data_ = DataBuffer{nullptr, 0};
        return VEX_ERROR_NO_MEMORY;
    }
    return VEX_OK;
}

int Database::AddSessionIpStatistics(IpAnalyzer::IIpAnalyzer* analyzer) {
    const size_t size = analyzer->GetSerializedSize();
    auto* block = static_cast<uint32_t*>(VEXMalloc(allocator_, size));
    if (block == nullptr) return VEX_ERROR_NO_MEMORY;
    analyzer->Serialize(block);
    if (AppendPending(DataBuffer{block, size}) != VEX_OK) {
        VEXFree(allocator_, block);
        return VEX_ERROR_NO_MEMORY;
    }
    return VEX_OK;
}

// Merges by the larger count per address, not by sum. The file's data can therefore come in
// several times, as ip_file_data_, as its queue entry and as the fresh read at close, without
// being counted twice: 7 in the file and 9 from a session give 9, not 16.
int Database::MergeIpAnalyzerData() {
    IpAnalyzer::IpAnalyzer merged(allocator_);
    ScopedMutexLock lock(pending_mutex_);
    int rc = VEX_OK;
    try {
        if (ip_file_data_.data != nullptr && ip_file_data_.size != 0) {
            merged.Deserialize(static_cast<const uint32_t*>(ip_file_data_.data), ip_file_data_.size);
        }
    } catch (const VEXErrorException& e) {
        rc = e.code;
    }
    // Runs to the end even after an error has stopped the merging, because this loop also frees
    // the queued blocks.
    for (int64_t i = 0; i < pending_.size(); ++i) {
        const DataBuffer& entry = pending_[i];
        if (entry.data == nullptr || entry.size == 0) continue;
        if (rc == VEX_OK) {
            try {
                merged.Update(static_cast<const uint32_t*>(entry.data), entry.size);
            } catch (const VEXErrorException& e) {
                // A malformed buffer is dropped; the rest still count.
                if (e.code != VEX_ERROR_INVALID_DATA) rc = e.code;
            }
        }
        VEXFree(allocator_, const_cast<void*>(entry.data));
    }
    // Only reset, not freed: its block was also a queue entry and went with the loop above.
    ip_file_data_ = DataBuffer{nullptr, 0};
    pending_.Resize(0);
    if (rc != VEX_OK) return rc;

    // Needs the storage that ReadIpAnalyzerFile left open; the merged map is written through that
    // same locked handle.
    fstorage_section* section = ip_storage_ != nullptr ? fstorage_get_section(ip_storage_, kSectionIpAnalyzer) : nullptr;
    if (section == nullptr) {
        vex_log_error("No ip analyzer section");
        return VEX_ERROR_BASE_READ;
    }
    if (!merged.HasData()) {
        fstorage_remove_section(ip_storage_, kSectionIpAnalyzer);
        return VEX_OK;
    }
    const size_t size = merged.GetSerializedSize();
    auto* block = static_cast<uint32_t*>(VEXMalloc(allocator_, size));
    if (block == nullptr) return VEX_ERROR_NO_MEMORY;
    merged.Serialize(block);
    int set = fstorage_section_set_data(section, block, size);
    VEXFree(allocator_, block);
    if (set < 0) {
        vex_log_error("%hs fstorage operation error. error code:%d, error text:%hs", "MergeIpAnalyzerData",
                      fstorage_get_last_error(ip_storage_), fstorage_strerror(ip_storage_));
        return VEX_ERROR_BASE_WRITE;
    }
    return VEX_OK;
}

// Reads the file again under the lock, queues that content beside the session blocks, merges and
// writes, then closes. The lock is held from the read to the final close, so another process that
// takes it cannot change the file in between.
int Database::CloseIpAnalyzerDb() {
    {
        // The braces end this lock before AppendPending and MergeIpAnalyzerData take the same
        // mutex themselves.
        ScopedMutexLock lock(pending_mutex_);
        if (ip_storage_ == nullptr && pending_.size() == 0) return VEX_OK;
    }
    DataBuffer local{nullptr, 0};
    int rc;
    try {
        // A path that cannot be built arrives as an exception and is turned into a code here, so
        // both kinds of failure share the cleanup below.
        rc = ReadIpAnalyzerFile(&local);
    } catch (const VEXErrorException& e) {
        rc = e.code;
    }
    if (rc != VEX_OK) {
        VEXFree(allocator_, const_cast<void*>(local.data));
        return rc;
    }
    if (local.data != nullptr && AppendPending(local) != VEX_OK) {
        VEXFree(allocator_, const_cast<void*>(local.data));
        return VEX_ERROR_NO_MEMORY;
    }
    rc = MergeIpAnalyzerData();
    if (rc != VEX_OK) {
        vex_log_error("%hs", "CloseIpAnalyzerDb");
        return rc;
    }
    CloseIpAnalyzerStorage();
    return VEX_OK;
}
