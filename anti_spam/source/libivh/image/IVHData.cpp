/*
 * Runs one image, given as bytes or as a container, through ProcessImage and hands the caller the
 * result object. Both IVHDataCreate overloads check their arguments, build a temporary state,
 * attach the input and let Run process it and free that state. Buffers and config passed in stay
 * the caller's, while missing ones are created and freed here. The caller releases the result with
 * IVHDataDestroy.
 */
#include "IVHData.h"

#include <cstring>

#include "DIdavo/vex_log.h"
#include "GreyDecoders.h"
#include "ImageProcessing.h"

namespace {

// Leaves state->data alone, since Run returns that object. The owns flags keep borrowed buffers
// and config alive for the caller's next image.
void DestroyDataState(const VEXAllocator* allocator, IVHDataInternal* state) {
    if (state == nullptr)
        return;
    CloseGifState(allocator, state);
    if (state->owns_buffers)
        DestroyWorkBuffers(allocator, state->buffers);
    if (state->owns_config)
        DestroyConfig(allocator, state->config);
    VEXFree(allocator, state);
}

IVHDataInternal* CreateDataState(const VEXAllocator* allocator, IVHWorkBuffers* buffers, IVHConfig* config,
                                 int* code) {
    auto* data = static_cast<IVHData*>(VEXCalloc(allocator, sizeof(IVHData)));
    // Zeroed memory matters: a null gif makes the first GIF call open the file, and unset owns
    // flags mean borrowed.
    auto* state = static_cast<IVHDataInternal*>(VEXCalloc(allocator, sizeof(IVHDataInternal)));
    if (state != nullptr) {
        state->data = data;
        state->buffers = buffers;
        state->config = config;
        if (buffers == nullptr) {
            state->buffers = CreateWorkBuffers(allocator);
            state->owns_buffers = true;
        }
        if (config == nullptr) {
            state->config = CreateConfig(allocator);
            state->owns_config = true;
        }
    }
    // The allocations share this one check. data is freed separately because DestroyDataState
    // doesn't touch it.
    if (data == nullptr || state == nullptr || state->buffers == nullptr || state->config == nullptr) {
        DestroyDataState(allocator, state);
        if (data != nullptr)
            VEXFree(allocator, data);
        *code = kIVHNoMemory;
        return nullptr;
    }
    return state;
}

IVHData* Run(const VEXAllocator* allocator, IVHDataInternal* state, int* code) {
    *code = ProcessImage(allocator, state);
    // Taken out before the state is freed. It is returned on a failing code too, so the caller
    // must still destroy it.
    IVHData* data = state->data;
    DestroyDataState(allocator, state);
    return data;
}

}  // namespace

IVHData* IVHDataCreate(const VEXAllocator* allocator, const uint8_t* bytes, uint64_t length, IVHWorkBuffers* buffers,
                       IVHConfig* config, int* code) {
    if (code == nullptr)
        return nullptr;
    if (allocator == nullptr || bytes == nullptr || length == 0) {
        *code = kIVHInvalidArgument;
        return nullptr;
    }
    IVHDataInternal* state = CreateDataState(allocator, buffers, config, code);
    if (state == nullptr)
        return nullptr;
    state->bytes = bytes;
    state->length = length;
    return Run(allocator, state, code);
}

IVHData* IVHDataCreate(const VEXAllocator* allocator, IImageContainer* container, IVHWorkBuffers* buffers,
                       IVHConfig* config, int* code) {
    if (code == nullptr)
        return nullptr;
    if (allocator == nullptr || container == nullptr) {
        *code = kIVHInvalidArgument;
        return nullptr;
    }
    IVHDataInternal* state = CreateDataState(allocator, buffers, config, code);
    if (state == nullptr)
        return nullptr;
    state->container = container;
    return Run(allocator, state, code);
}

void IVHDataDestroy(const VEXAllocator* allocator, IVHData* data) {
    if (allocator == nullptr || data == nullptr)
        return;
    // The blocks go before the array that points to them. count must be 0 while entries is null.
    for (uint32_t i = 0; i < data->count; ++i)
        if (data->entries[i].data != nullptr)
            VEXFree(allocator, data->entries[i].data);
    if (data->entries != nullptr)
        VEXFree(allocator, data->entries);
    VEXFree(allocator, data);
}

bool IsSupportedFormat(const uint8_t* bytes, uint64_t length) {
    // Ten bytes cover the longest test, the tag at offsets 6 to 9.
    if (bytes == nullptr || length < 10)
        return false;
    if (std::memcmp(bytes, "GIF87a", 6) == 0 || std::memcmp(bytes, "GIF89a", 6) == 0)
        return true;
    if (bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF &&
        (std::memcmp(bytes + 6, "JFIF", 4) == 0 || std::memcmp(bytes + 6, "Exif", 4) == 0))
        return true;
    if (bytes[0] == 0x89 && bytes[1] == 'P' && bytes[2] == 'N' && bytes[3] == 'G')
        return true;
    vex_log_info("Format is not supported. No IVH signatures will be created.");
    return false;
}
