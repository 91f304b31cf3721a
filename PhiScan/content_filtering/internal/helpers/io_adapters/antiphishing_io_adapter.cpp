/*
 * Lets the ap library read a host IIO object through its own file interface. The adapter takes the
 * size once at construction and keeps its own position, which seeks set and reads advance. Bounds
 * and host results are checked at each step, and a violation throws with the line of the failed
 * check. It is read-only: the opening, writing and truncating calls throw.
 */
#include "internal/helpers/io_adapters/antiphishing_io_adapter.h"

#include <stdexcept>

#include "oxa/rtl/exceptions.h"

namespace cf::adapters {

namespace {

// The exceptions name this file as the module's sources have it, wherever the build tree lies.
constexpr char kSource[] = "PhiScan/content_filtering/internal/helpers/io_adapters/antiphishing_io_adapter";

void Check(bool holds, int line) {
    if (!holds) throw oxa::CheckFailedException(kSource, line);
}

void CheckResult(oxa::result_t code, int line) {
    // Only negative codes are failures; positive ones pass as success.
    if (code < 0) throw oxa::CheckResultFailedException(kSource, line, code);
}

}  // namespace

AntiphishingIOAdapter::AntiphishingIOAdapter(oxa::IIO* io) : io_(io) {
    Check(io != nullptr, __LINE__);
    CheckResult(io_->GetSize(&size_), __LINE__);
    // Starts at 1 so that a host which reports success without setting the position fails the
    // check below.
    uint64_t at = 1;
    CheckResult(io_->Seek(0, 0, &at), __LINE__);
    Check(at == 0, __LINE__);
}

int64_t AntiphishingIOAdapter::file_seek(int64_t offset) {
    // The end itself is refused: with 10 bytes, 9 is the last valid offset, and an empty object
    // accepts none.
    Check(offset >= 0 && static_cast<uint64_t>(offset) < size_, __LINE__);
    uint64_t at = 0;
    CheckResult(io_->Seek(0, static_cast<uint64_t>(offset), &at), __LINE__);
    position_ = at;
    return static_cast<int64_t>(at);
}

int64_t AntiphishingIOAdapter::file_read(void* buffer, uint64_t n) {
    Check(buffer != nullptr, __LINE__);
    // Testing n against the size first keeps the subtraction from wrapping. At position 8 of 10, a
    // read of 2 passes and a read of 3 throws instead of coming back short.
    Check(n <= size_ && position_ <= size_ - n, __LINE__);
    // The host takes a 32-bit count; a larger request is refused rather than cut.
    Check(n <= UINT32_MAX, __LINE__);
    uint64_t at = 0;
    // Clones share the host object and move its position, so each read first returns to this
    // adapter's own.
    CheckResult(io_->Seek(0, position_, &at), __LINE__);
    int32_t read = 0;
    CheckResult(io_->Read(buffer, static_cast<uint32_t>(n), &read), __LINE__);
    // The host's count is checked before it moves the position, which could otherwise pass the
    // end.
    Check(read >= 0 && static_cast<uint64_t>(read) <= n, __LINE__);
    position_ += static_cast<uint64_t>(read);
    return read;
}

void AntiphishingIOAdapter::open_for_reading(const std::string&) {
    throw std::runtime_error("AntiphishingIOAdapter::open_for_reading must not be called");
}

int64_t AntiphishingIOAdapter::file_write(const void*, uint64_t) {
    throw std::runtime_error("AntiphishingIOAdapter::file_write must not be called");
}

void AntiphishingIOAdapter::file_truncate(uint64_t) {
    throw std::runtime_error("AntiphishingIOAdapter::file_truncate must not be called");
}

std::shared_ptr<ap::FileIO> AntiphishingIOAdapter::file_clone() {
    // The new adapter's constructor moves the shared host object to 0; this one is unaffected
    // because its reads seek first.
    return std::make_shared<AntiphishingIOAdapter>(io_.get());
}

}  // namespace cf::adapters
