#pragma once

// The database stream the host hands over, as the checking library's random-access file. Each
// adapter keeps its own position and sets the host's before every read, since the host stream has
// one position for all its users. Host failures become framework exceptions; writing is refused.

#include <cstdint>
#include <memory>
#include <string>

#include "ap/readable.h"
#include "oxa/rtl/object.h"
#include "oxa/system/file_io.h"

namespace cf::adapters {

class AntiphishingIOAdapter : public ap::FileIO {
public:
    // A null stream throws oxa::CheckFailedException, a failing host oxa::CheckResultFailedException.
    explicit AntiphishingIOAdapter(oxa::IIO* io);

    // Offsets in [0, size): seeking to the end itself is refused.
    int64_t file_seek(int64_t offset) override;
    uint64_t file_size() override { return size_; }
    // All n bytes or an exception: a read that would cross the end is refused as a whole.
    int64_t file_read(void* buffer, uint64_t n) override;
    void open_for_reading(const std::string& path) override;
    int64_t file_write(const void* buffer, uint64_t n) override;
    int64_t file_tell() override { return static_cast<int64_t>(position_); }
    void file_truncate(uint64_t size) override;
    std::shared_ptr<ap::FileIO> file_clone() override;

private:
    oxa::RefPtr<oxa::IIO> io_;
    uint64_t size_ = 0;
    uint64_t position_ = 0;
};

}  // namespace cf::adapters
