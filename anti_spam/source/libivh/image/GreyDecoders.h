#pragma once

// Decoding of image bytes into the grey buffer of the work buffers, at most 1500 x 1500 pixels,
// each format with its own reduction rule; GIF images one frame per call.

#include <cstdint>

#include "DIdavo/VEXAllocator.h"
#include "ProcessingState.h"

enum : int { kImageFormatOther = 0, kImageFormatPng = 1, kImageFormatJpeg = 2, kImageFormatGif = 3 };
// Decoder results besides 0 (full size) and negative failures.
enum : int { kDecodedReduced = 111, kTooLarge = 112, kTooSmall = 113 };
// UnpackImage's statuses.
enum : int {
    kStatusFailed = 1,
    kStatusJpeg = 2,
    kStatusPng = 3,
    kStatusGifFrame = 4,
    kStatusGifSkipped = 6,
    kStatusGifEnd = 8,
    kStatusUnknown = 10
};

int DetectImageFormat(const uint8_t* bytes, uint64_t length);

int DecodeJpegToGrey(const VEXAllocator* allocator, IVHDataInternal* state);
int DecodePngToGrey(const VEXAllocator* allocator, IVHDataInternal* state);
int DecodeGifFrameToGrey(const VEXAllocator* allocator, IVHDataInternal* state);
// 0 process, 1 skip, 2 no further frame.
int GifFrameGate(IVHDataInternal* state);

int UnpackImage(const VEXAllocator* allocator, IVHDataInternal* state, int* status);
void CloseGifState(const VEXAllocator* allocator, IVHDataInternal* state);
