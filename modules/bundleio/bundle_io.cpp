/*
 * Turns packed files, named by path or given as streams, into read-only memory streams. The stream
 * entry points read the whole input into a buffer, try to unpack it into a second one and then
 * differ in what they do with input that is not packed; the path entry point leaves reading to
 * OpenPackedFileStdio. Whichever buffer wins is swapped into a new BundleMemoryIo, so the content
 * is not copied again. Failures travel as negative codes, and exceptions are turned into codes
 * before they can leave an entry point.
 */
#include "bundle_io.h"

#include <algorithm>
#include <cstring>

#include "oxa/rtl/conversion.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/factory.h"
#include "oxa/rtl/string.h"
#include "squeeze_codec.h"
#include "unpack.h"

namespace bundleio {

namespace {

constexpr oxa::result_t kUnspecified = oxa::result::Code(0x8000004b);
constexpr oxa::result_t kInvalidArgument = oxa::result::Code(0x80000046);
constexpr oxa::result_t kOutOfMemory = oxa::result::Code(0x80000041);
constexpr oxa::result_t kNotSupported = oxa::result::Code(0x80000042);
constexpr oxa::result_t kUnexpected = oxa::result::Code(0x80000040);

}  // namespace

// The size asked for is that of the whole stream, so the input should stand at its start: a
// 100-byte memory stream standing at 10 delivers 90 bytes, and the mismatch gives kUnspecified.
oxa::result_t ReadWhole(oxa::IIO* input, ByteBuffer& bytes) {
    uint64_t size = 0;
    oxa::result_t rc = input->GetSize(&size);
    if (rc < 0) return rc;
    // Read takes a 32-bit count, and a larger size would be cut silently by the cast below.
    if (size > UINT32_MAX) return kUnspecified;
    if (!bytes.Resize(static_cast<size_t>(size))) return kOutOfMemory;
    int32_t read = 0;
    rc = input->Read(bytes.data(), static_cast<uint32_t>(size), &read);
    if (rc < 0) return rc;
    if (static_cast<uint32_t>(read) != size) return kUnspecified;
    return rc;
}

namespace {

// The whole input in `bytes`, then unpacked into `file` when it is a packed file: a failed read or
// no memory is the code returned, else 0 and whether it unpacked.
oxa::result_t ReadAndUnpack(oxa::IIO* input, ByteBuffer& bytes, ByteBuffer& file, oxa::ITracer* tracer,
                            bool* unpacked) {
    const oxa::result_t rc = ReadWhole(input, bytes);
    if (rc < 0) return rc;
    // A rejected file is no error here: the result is 0 with `unpacked` false, and `bytes` still
    // holds the input, so openFromIo can fall back to it while unpackIo refuses.
    const UnpackResult result = UnpackSqueezedFile(bytes, file, tracer);
    if (result == UnpackResult::kNoMemory) return kOutOfMemory;
    *unpacked = result == UnpackResult::kUnpacked;
    return oxa::result::NoError;
}

}  // namespace

oxa::result_t BundleMemoryIo::Create(oxa::IServiceLocator* locator, ByteBuffer& bytes, oxa::IIO** out) {
    oxa::RefPtr<oxa::IAllocator> allocator;
    const oxa::result_t rc = oxa::GetService(locator, allocator);
    if (rc < 0) return rc;
    // A lookup can succeed and still yield no allocator, hence the second check.
    if (!allocator) return kUnexpected;
    oxa::Object<BundleMemoryIo, oxa::LocatorObjectFactory>* object = nullptr;
    try {
        // The constructor swaps the bytes in, so after success the caller's buffer is empty.
        object = oxa::NewLocatorObject<BundleMemoryIo>(allocator.get(), locator, bytes);
    } catch (...) {
        return oxa::FrameworkExceptionPolicy::TraceCurrentExceptionVia(locator, oxa::kConstructionFailedPrefix);
    }
    *out = object;
    return oxa::result::NoError;
}

// Gives what is left when less than `size` remains. With 10 bytes and the position at 8, a request
// for 5 copies 2 and returns 0; the next one reads 0 bytes and returns kUnspecified, which is how
// the end shows.
oxa::result_t BundleMemoryIo::Read(void* buffer, uint32_t size, int32_t* read) {
    // Seek refuses targets past the end and Read stops there, so this subtraction cannot wrap.
    const size_t left = bytes_.size() - position_;
    if (left == 0 || size == 0) {
        *read = 0;
        return kUnspecified;
    }
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(size, left));
    std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    *read = static_cast<int32_t>(n);
    return oxa::result::NoError;
}

oxa::result_t BundleMemoryIo::Write(const void*, uint32_t, int32_t*) { return kNotSupported; }

// Origins 0, 1 and 2 count from the start, the position and the end. A refused target leaves the
// position as it was.
oxa::result_t BundleMemoryIo::Seek(int32_t origin, uint64_t offset, uint64_t* position) {
    uint32_t base;
    switch (origin) {
        case 0: base = 0; break;
        case 1: base = position_; break;
        case 2: base = static_cast<uint32_t>(bytes_.size()); break;
        // An unknown origin moves nothing and succeeds, reporting the current position.
        default: base = position_; offset = 0; break;
    }
    // Unsigned wrap-around makes negative offsets work: from position 10, an offset of -4 arrives
    // as 0xFFFFFFFC in its low 32 bits and gives 6. From position 2 the same offset gives
    // 4294967294, which the size check refuses in a smaller stream.
    const uint32_t target = base + static_cast<uint32_t>(offset);
    // A target equal to the size is allowed; the next Read then reports the end.
    if (target > bytes_.size()) return kUnspecified;
    position_ = target;
    if (position != nullptr) *position = target;
    return oxa::result::NoError;
}

oxa::result_t BundleMemoryIo::Tell(uint64_t* position) {
    *position = position_;
    return oxa::result::NoError;
}

oxa::result_t BundleMemoryIo::GetSize(uint64_t* size) {
    *size = bytes_.size();
    return oxa::result::NoError;
}

oxa::result_t BundleMemoryIo::SetSize(uint64_t) { return kNotSupported; }

oxa::result_t BundleMemoryIo::Flush() { return kNotSupported; }

oxa::result_t BundleFileIo::openByName(const char16_t* name, uint32_t mode, uint32_t, oxa::IIO** out) {
    if (out == nullptr) return kInvalidArgument;
    if (mode != oxa::file_access::Read) return kUnexpected;
    // A null name becomes an empty range, so it is refused like an empty name instead of being
    // dereferenced.
    const char16_t* end = name;
    if (name != nullptr) {
        while (*end != 0) ++end;
    }
    oxa::string_t path;
    try {
        if (oxa::Utf16ToLocaleConverter::Convert(name, end, path) != oxa::result::NoError) return kInvalidArgument;
    } catch (...) {
        return oxa::ExceptionToResultCode();
    }
    if (path.size() == 0) return kInvalidArgument;
    ByteBuffer file;
    switch (OpenPackedFileStdio(path.c_str(), file, GetTracer())) {
        case UnpackResult::kUnpacked: break;
        case UnpackResult::kNoMemory: return kOutOfMemory;
        case UnpackResult::kRejected: return kUnspecified;
    }
    // An empty unpacked file counts as a failure here and in openFromIo, while unpackIo hands out
    // an empty stream.
    if (file.empty()) return kUnspecified;
    return BundleMemoryIo::Create(GetServiceLocator(), file, out);
}

oxa::result_t BundleFileIo::openByName2(const char16_t* name, uint32_t mode, uint32_t reserved, oxa::IIO** out) {
    return openByName(name, mode, reserved, out);
}

oxa::result_t BundleFileIo::openFromIo(oxa::IIO* input, oxa::IIO** out) {
    if (input == nullptr || out == nullptr) return kInvalidArgument;
    ByteBuffer bytes;
    ByteBuffer file;
    bool unpacked = false;
    const oxa::result_t rc = ReadAndUnpack(input, bytes, file, GetTracer(), &unpacked);
    if (rc < 0) return rc;
    if (unpacked) {
        if (file.empty()) return kUnspecified;
        return BundleMemoryIo::Create(GetServiceLocator(), file, out);
    }
    if (bytes.empty()) return kUnspecified;
    // Readers take any result that is not negative as success, so a damaged packed file must not
    // reach them as if it were the plain file.
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), squeeze::kMagic, 4) == 0) {
        TraceText(GetTracer(), oxa::trace_level::Error, "bndio\tInput IO is corrupted");
        return kUnspecified;
    }
    // Success is turned into 1 so that the caller can tell plain bytes from unpacked ones; a
    // failed creation keeps its own code.
    const oxa::result_t created = BundleMemoryIo::Create(GetServiceLocator(), bytes, out);
    return created < 0 ? created : oxa::result::Code(1);
}

// This one body overrides unpackIo of both interfaces, so callers of either get the same answers.
// Input that is not packed is refused, with no fallback to the plain bytes.
oxa::result_t BundleFileIo::unpackIo(oxa::IIO* input, oxa::IIO** out) {
    if (input == nullptr || out == nullptr) return kInvalidArgument;
    ByteBuffer bytes;
    ByteBuffer file;
    bool unpacked = false;
    const oxa::result_t rc = ReadAndUnpack(input, bytes, file, GetTracer(), &unpacked);
    if (rc < 0) return rc;
    if (!unpacked) return kUnspecified;
    return BundleMemoryIo::Create(GetServiceLocator(), file, out);
}

oxa::result_t GetBundleIoFactory(oxa::IServiceLocator* locator, oxa::IObjectFactory** factory) {
    return oxa::HandOutFactory<oxa::GenericObjectFactory<BundleFileIo>>(locator, factory);
}

}  // namespace bundleio
