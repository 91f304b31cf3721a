/*
 * Joins the engine's library interface to the image library and supplies simple bases and MD5
 * compilers. Configuration, image data and work buffer calls are passed on, with untyped pointers
 * cast to the image library's types. A base wraps a storage it does not own, and updating it
 * appends the sections of other bases' storages to its own. A compiler gathers bytes in memory
 * until CompileTo appends them to its section. Bases and compilers carry the allocator they were
 * made with, and their destroy calls use it.
 */
#include "IVHLibrary.h"

#include <atomic>
#include <new>

#include "DIdavo/EString.h"
#include "DIdavo/VEXError.h"
#include "DIdavo/VexMemory.h"

// The built-in image-signature part: image data comes from the image library; its bases and MD5
// compilers keep the sections of an image-signature base as lists.

namespace {

// Shared by all bases in the process, hence atomic. Update flags are 0 to 255, so -1 cannot be
// mistaken for one.
std::atomic<int> g_last_update_flag{-1};

// The sections an image-signature base keeps.
constexpr uint32_t kImageSignatureSections[] = {0x5b0000, 0x5b0004, 0x5b0007, 0x5b0011, 0x5b0017, 0x5b0019,
                                                0x5b0020, 0x5b0030, 0x5b0031, 0x5b0032, 0x5b0033, 0x5b0034,
                                                0x5b0035, 0x5b0036, 0x5b0037, 0x5b0038};

}  // namespace

struct IVHLibraryInterface::MD5Compiler : IVHCompiler {
    MD5Compiler(const VEXAllocator* a, uint32_t id) : allocator(a), section(id), data(a) {}
    int InsertInformation(const IVHInformation& information, const char* text) override {
        // Null data is accepted only with size 0. The text argument is not used, and entries are
        // joined without separators.
        if (information.data == nullptr && information.size != 0)
            return -1;
        return data.Append(static_cast<const char*>(information.data), information.size) == VEX_OK ? 0 : -1;
    }
    bool HasData() const override { return data.Length() > 0; }
    int CompileTo(fstorage* storage) override {
        fstorage_section* target = fstorage_get_section(storage, section);
        if (target == nullptr)
            return VEX_ERROR_WRITE;
        // The gathered bytes are not cleared, so a second CompileTo on the same storage appends
        // them again.
        return fstorage_append_data(target, data.Data(), static_cast<size_t>(data.Length())) == 0
                   ? VEX_OK
                   : VEX_ERROR_WRITE;
    }

    const VEXAllocator* allocator;
    uint32_t section;
    TEString<char> data;
};

// Applies the updates in array order and stops with 1 at the first failure. Nothing is rolled
// back: if the second update has no storage, the first one's sections stay appended and the flag
// stays recorded.
int IVHLibraryInterface::Base::UpdateByDiffs(IVHBase* const* updates, uint32_t count, uint8_t flag) {
    g_last_update_flag = flag;
    for (uint32_t i = 0; i < count; ++i) {
        fstorage* source = updates[i] != nullptr ? updates[i]->GetStorage() : nullptr;
        if (source == nullptr)
            return 1;
        for (uint32_t id : kImageSignatureSections) {
            fstorage_section* s = fstorage_find_section(source, id);
            // An update may carry just some of the listed sections; an absent one is no error.
            if (s == nullptr)
                continue;
            const void* bytes = fstorage_section_get_data(s);
            fstorage_section* target = fstorage_get_section(storage, id);
            // A source section without bytes is passed over, but failing to get the target section
            // still ends the update.
            if (target == nullptr ||
                (bytes != nullptr && fstorage_append_data(target, bytes, fstorage_section_get_size(s)) != 0))
                return 1;
        }
    }
    return 0;
}

int IVHLibraryInterface::LastUpdateFlag() {
    return g_last_update_flag;
}

IVHCompiler* IVHLibraryInterface::CreateMD5Compiler(const VEXAllocator* allocator, uint32_t section) {
    if (allocator == nullptr)
        return nullptr;
    return vex::New<MD5Compiler>(allocator, allocator, section);
}

void IVHLibraryInterface::DestroyCompiler(IVHCompiler* compiler) {
    if (compiler == nullptr)
        return;
    // The cast is unchecked, so only compilers from CreateMD5Compiler may be passed here.
    auto* own = static_cast<MD5Compiler*>(compiler);
    vex::Delete(own->allocator, own);
}

void* IVHLibraryInterface::CreateLibrary(const VEXAllocator* allocator) {
    return allocator != nullptr ? CreateWorkBuffers(allocator) : nullptr;
}

void IVHLibraryInterface::DestroyLibrary(const VEXAllocator* allocator, void* library) {
    if (allocator != nullptr)
        DestroyWorkBuffers(allocator, static_cast<IVHWorkBuffers*>(library));
}

IVHConfig* IVHLibraryInterface::CreateConfig(const VEXAllocator* allocator) {
    // The leading :: is needed: without it the name would resolve to this method, which would call
    // itself without end.
    return ::CreateConfig(allocator);
}

void IVHLibraryInterface::DestroyConfig(const VEXAllocator* allocator, IVHConfig* config) {
    ::DestroyConfig(allocator, config);
}

int64_t IVHLibraryInterface::SerializeConfig(IVHConfig* config, void* block, uint64_t size, int direction) {
    return ::SerializeConfig(config, static_cast<uint8_t*>(block), static_cast<size_t>(size), direction);
}

IVHData* IVHLibraryInterface::CreateDataFromBuffer(const VEXAllocator* allocator, const uint8_t* bytes,
                                                   uint64_t length, void* data_argument, IVHConfig* config,
                                                   int* code) {
    // The data argument must be what CreateLibrary returned, since it is cast back to work buffers
    // unchecked.
    return IVHDataCreate(allocator, bytes, length, static_cast<IVHWorkBuffers*>(data_argument), config, code);
}

IVHData* IVHLibraryInterface::CreateDataFromContainer(const VEXAllocator* allocator, IImageContainer* container,
                                                      void* data_argument, IVHConfig* config, int* code) {
    return IVHDataCreate(allocator, container, static_cast<IVHWorkBuffers*>(data_argument), config, code);
}

void IVHLibraryInterface::DestroyData(const VEXAllocator* allocator, IVHData* data) {
    IVHDataDestroy(allocator, data);
}

int IVHLibraryInterface::IsImage(const uint8_t* bytes, uint64_t length) {
    return IsSupportedFormat(bytes, length) ? 1 : 0;
}

IVHBase* IVHLibraryInterface::CreateBase(fstorage* storage, const VEXAllocator* allocator, int mode) {
    if (storage == nullptr || allocator == nullptr)
        return nullptr;
    auto* base = vex::New<Base>(allocator);
    if (base == nullptr)
        return nullptr;
    // Base has no constructor to fill these fields, and DestroyBase relies on the allocator. The
    // storage is only borrowed, so it must outlive the base.
    base->allocator = allocator;
    base->storage = storage;
    return base;
}

void IVHLibraryInterface::DestroyBase(IVHBase* base) {
    if (base == nullptr)
        return;
    auto* own = static_cast<Base*>(base);
    vex::Delete(own->allocator, own);
}
