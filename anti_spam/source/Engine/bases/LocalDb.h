#pragma once

// Stand-in of the local shingle base embedded in every database, until the real base lands: it
// records what the engine asks of it (open, close, the three limits) and stores no messages.

#include <stdint.h>

#include <string>

#include "DIdavo/DynamicContext.h"
#include "DIdavo/VEXError.h"

namespace vex_engine::local_db {

class LocalDb {
public:
    LocalDb(const VEXAllocator* allocator, dynamic_context_t* context) : allocator_(allocator), context_(context) {}

    int Open(const char* path) {
        if (path == nullptr) return VEX_ERROR_INVALID_ARGUMENT;
        path_ = path;
        open_ = true;
        return VEX_OK;
    }
    void Close() {
        if (open_) ++closes_;
        open_ = false;
    }
    void SetMaxMimes(uint64_t count) { count_limit_ = count; }
    void SetMaxAge(uint64_t seconds) { max_age_us_ = seconds * 1000000; }
    void SetMatchThreshold(int32_t percentage) { match_percentage_ = percentage; }
    // Sets the id to all ones; a stand-in computes no shingles, so nothing is stored.
    int AddMime(const void* data, uint32_t size, uint64_t* id) {
        if (id != nullptr) *id = UINT64_MAX;
        if (data == nullptr || size == 0) return VEX_ERROR_INVALID_ARGUMENT;
        return VEX_OK;
    }
    int RemoveMime(uint64_t) { return VEX_OK; }

    bool is_open() const { return open_; }
    int closes() const { return closes_; }
    const std::string& path() const { return path_; }
    uint64_t count_limit() const { return count_limit_; }
    uint64_t max_age_us() const { return max_age_us_; }
    int32_t match_percentage() const { return match_percentage_; }

private:
    [[maybe_unused]] const VEXAllocator* allocator_;
    [[maybe_unused]] dynamic_context_t* context_;
    std::string path_;
    bool open_ = false;
    int closes_ = 0;
    uint64_t count_limit_ = 0;
    uint64_t max_age_us_ = 0;
    int32_t match_percentage_ = 100;
};

}  // namespace vex_engine::local_db
