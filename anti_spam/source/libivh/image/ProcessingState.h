#pragma once

// The state of one data creation, shared by the processing and the grey decoders.

#include <gif_lib.h>

#include <cstdint>

#include "GifRecords.h"
#include "IVHConfig.h"
#include "IVHData.h"
#include "WorkBuffers.h"

class IImageContainer;

struct IVHDataInternal {
    IVHWorkBuffers* buffers;
    bool owns_buffers;
    IVHConfig* config;
    bool owns_config;
    IVHData* data;  // never freed by the state
    const uint8_t* bytes;
    uint64_t length;
    IImageContainer* container;  // not owned
    int32_t thresholds[5];
    uint32_t histogram[256];
    // GIF decoding: the open file means further frames may follow.
    GifFileType* gif;
    gifrecords::MemorySource gif_source;
    uint8_t gif_packed;
    uint8_t gif_transparent_index;
    int32_t gif_delay;
    int32_t gif_total_delay;
    int32_t gif_last_end_time;
    int32_t gif_frames_after_first;
    int32_t gif_frames_at_last_accept;
    bool gif_frame_accepted;  // the gate accepted some frame
    bool gif_first_decoded;
    int32_t saved_left, saved_right, saved_top, saved_bottom;
    uint32_t qr_extractions;
};
