#pragma once

#include <cstdint>
#include <string>

#include "oxa/system/file_io.h"
#include "testing/oxa/host_object.h"

namespace vextest::oxa {

// A read-write IIO over a byte string owned by the test. Reads take at most `chunk` bytes a call,
// so readers meet short reads; a write can be made to fail or come up short.
class MemoryIo : public HostObject<::oxa::IIO> {
public:
    explicit MemoryIo(std::string bytes = std::string()) : bytes_(std::move(bytes)) {}

    ::oxa::result_t Read(void* buffer, uint32_t size, int32_t* read) override;
    ::oxa::result_t Write(const void* data, uint32_t size, int32_t* written) override;
    ::oxa::result_t Seek(int32_t origin, uint64_t offset, uint64_t* position) override;
    ::oxa::result_t Tell(uint64_t* position) override;
    ::oxa::result_t GetSize(uint64_t* size) override;
    ::oxa::result_t SetSize(uint64_t size) override;
    ::oxa::result_t Flush() override;

    const std::string& bytes() const { return bytes_; }
    void set_chunk(uint32_t chunk) { chunk_ = chunk; }
    // The next writes fail with `code` (0: succeed); `short_by` takes bytes off every write.
    void FailWrites(::oxa::result_t code) { write_failure_ = code; }
    void ShortWrites(uint32_t short_by) { short_by_ = short_by; }
    void FailReads(::oxa::result_t code) { read_failure_ = code; }
    int flushes() const { return flushes_; }

private:
    std::string bytes_;
    uint64_t position_ = 0;
    uint32_t chunk_ = UINT32_MAX;
    uint32_t short_by_ = 0;
    ::oxa::result_t write_failure_ = 0;
    ::oxa::result_t read_failure_ = 0;
    int flushes_ = 0;
};

}  // namespace vextest::oxa
