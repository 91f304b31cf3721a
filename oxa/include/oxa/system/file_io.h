#pragma once

// The framework's byte stream and its POSIX file object.

#include <cstdint>

#include "oxa/rtl/object.h"
#include "oxa/rtl/object_impl.h"
#include "oxa/rtl/string.h"

namespace oxa {

struct IIO : IObject {
    static constexpr iid_t iid = 10;
    using base_interface = IObject;

    virtual result_t Read(void* buffer, uint32_t size, int32_t* read) = 0;
    virtual result_t Write(const void* data, uint32_t size, int32_t* written) = 0;
    // Origin 0 the beginning, 1 the current position, 2 the end; `position` may be null.
    virtual result_t Seek(int32_t origin, uint64_t offset, uint64_t* position) = 0;
    virtual result_t Tell(uint64_t* position) = 0;
    virtual result_t GetSize(uint64_t* size) = 0;
    virtual result_t SetSize(uint64_t size) = 0;
    virtual result_t Flush() = 0;

protected:
    ~IIO() = default;
};

namespace file_access {
constexpr uint32_t Read = 1;
constexpr uint32_t Write = 2;
}  // namespace file_access

namespace file_mode {
constexpr uint32_t CreateAlways = 1;
constexpr uint32_t CreateNew = 2;
constexpr uint32_t OpenAlways = 3;
constexpr uint32_t OpenExisting = 4;
constexpr uint32_t TruncateExisting = 5;
}  // namespace file_mode

// Opens `path` (handed to the system as UTF-8) by access bits and mode; created files get 0660
// less the umask. *fd is -1 on failure, which is the errno through ErrnoToPlatformResult.
result_t OpenFileByMode(int32_t* fd, const u16string_t& path, uint32_t access, uint32_t mode,
                        uint32_t attributes = 0);

namespace detail {

// An IIO over one descriptor, which it closes with its last reference. Failing system calls
// answer their errno through ErrnoToPlatformResult; short reads and writes are not errors.
class FileIO : public ObjectRootEx<NoServiceStrategy>, public IIO {
public:
    using Interfaces = oxa::Interfaces<IIO>;
    FileIO() = default;
    ~FileIO();

    result_t Read(void* buffer, uint32_t size, int32_t* read) override;
    result_t Write(const void* data, uint32_t size, int32_t* written) override;
    result_t Seek(int32_t origin, uint64_t offset, uint64_t* position) override;
    result_t Tell(uint64_t* position) override;
    result_t GetSize(uint64_t* size) override;
    result_t SetSize(uint64_t size) override;
    result_t Flush() override;

    int32_t* descriptor() { return &fd_; }

private:
    int32_t fd_ = -1;
};

}  // namespace detail

// A new closed file object; the caller owns its one reference.
inline RefPtr<detail::FileIO> NewFileIO() {
    return RefPtr<detail::FileIO>::Adopt(new Object<detail::FileIO, SimpleObjectFactory>());
}

// A file object over `path` opened by OpenFileByMode, or the failure code.
result_t OpenFileIO(const u16string_t& path, uint32_t access, uint32_t mode, RefPtr<IIO>& out);

}  // namespace oxa
