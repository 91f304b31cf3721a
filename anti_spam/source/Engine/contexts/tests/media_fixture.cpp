/*
 * Builds the test context and opens in-memory bases; a context or base that can't be made throws,
 * so a test doesn't go on with half a fixture.
 */
#include "media_fixture.h"

#include <new>
#include <stdexcept>

#include "testing/engine/engine_version.h"

namespace mediatest {

namespace {

// Placement new puts the library in memory from the allocator it is given, so a counting allocator
// sees it.
PluginInterface* CreateFakeCF(const VEXAllocator* allocator, dynamic_context_t* context) {
    void* memory = VEXMalloc(allocator, sizeof(FakeCFLibrary));
    if (memory == nullptr) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    return new (memory) FakeCFLibrary(allocator, context);
}

PluginInterface* CreateEngine(const VEXAllocator* allocator, dynamic_context_t* context) {
    void* memory = VEXMalloc(allocator, sizeof(vextest::EngineVersionStandIn));
    if (memory == nullptr) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    return new (memory) vextest::EngineVersionStandIn(allocator, context);
}

}  // namespace

MediaContext::MediaContext(bool with_cf, bool with_ivh) {
    context_ = CreateDynamicContext(alloc_.get());
    if (context_ == nullptr) throw std::runtime_error("no context");
    context_->log_level = VEX_LOG_FLOOD;
    context_->log_callback = vextest::LogCapture::Sink;
    if (with_cf) {
        context_register_interface(context_, kFiltrationInterfaceId, kFiltrationLibraryId, CreateFakeCF);
        // The cast relies on CreateFakeCF being the factory registered for this interface.
        cf_ = static_cast<FakeCFLibrary*>(context_find_interface(context_, kFiltrationInterfaceId));
    }
    if (with_ivh) ivh_ = ivhtest::RegisterFakeIVHLibrary(context_);
    context_register_interface(context_, kEngineInterfaceId, kEngineLibraryId, CreateEngine);
}

// The storage is given the address of image_, since the parameter has been moved from by then; the
// bytes must stay put and unchanged until the destructor closes the storage.
MemoryBase::MemoryBase(const VEXAllocator* allocator, std::string image) : image_(std::move(image)) {
    storage_ = fstorage_create(allocator);
    if (storage_ == nullptr || fstorage_connect_memory_shared(storage_, image_.data(), image_.size(), nullptr) != 0)
        throw std::runtime_error("base does not open");
}

MemoryBase::~MemoryBase() {
    fstorage_close(storage_);
    fstorage_destroy(storage_);
}

}  // namespace mediatest
