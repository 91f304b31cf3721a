#pragma once

// The packed-file reader and the memory stream it hands out.

#include "IBundleIo.h"
#include "byte_buffer.h"
#include "oxa/rtl/service_strategy.h"

namespace bundleio {

class BundleFileIo : public IBundleIo, public IBundleUnpacker, public oxa::ObjectRootEx<oxa::FullServiceStrategy> {
public:
    using Interfaces = oxa::Interfaces<IBundleIo, IBundleUnpacker>;

    explicit BundleFileIo(oxa::IServiceLocator* locator) : ObjectRootEx(locator) {}

    oxa::result_t openByName(const char16_t* name, uint32_t mode, uint32_t reserved, oxa::IIO** out) override;
    oxa::result_t openByName2(const char16_t* name, uint32_t mode, uint32_t reserved, oxa::IIO** out) override;
    oxa::result_t openFromIo(oxa::IIO* input, oxa::IIO** out) override;
    oxa::result_t unpackIo(oxa::IIO* input, oxa::IIO** out) override;
};

// An IIO over bytes it owns; it never changes them. One thread at a time.
class BundleMemoryIo : public oxa::IIO, public oxa::ObjectRootEx<oxa::FullServiceStrategy> {
public:
    using Interfaces = oxa::Interfaces<oxa::IIO>;

    // Takes `bytes` over without copying.
    BundleMemoryIo(oxa::IServiceLocator* locator, ByteBuffer& bytes) : ObjectRootEx(locator) { bytes_.Swap(bytes); }

    // A new stream over `bytes` (left empty) with services from `locator`; `out` is written only on success.
    static oxa::result_t Create(oxa::IServiceLocator* locator, ByteBuffer& bytes, oxa::IIO** out);

    oxa::result_t Read(void* buffer, uint32_t size, int32_t* read) override;
    oxa::result_t Write(const void* data, uint32_t size, int32_t* written) override;
    oxa::result_t Seek(int32_t origin, uint64_t offset, uint64_t* position) override;
    oxa::result_t Tell(uint64_t* position) override;
    oxa::result_t GetSize(uint64_t* size) override;
    oxa::result_t SetSize(uint64_t size) override;
    oxa::result_t Flush() override;

private:
    ByteBuffer bytes_;
    uint32_t position_ = 0;
};

// Reads `input` from where it stands, all of it in one Read.
oxa::result_t ReadWhole(oxa::IIO* input, ByteBuffer& bytes);

// A new factory of BundleFileIo for every call.
oxa::result_t GetBundleIoFactory(oxa::IServiceLocator* locator, oxa::IObjectFactory** factory);

}  // namespace bundleio
