/*
 * ProcessImage runs the other steps in order; BinarisedSignatures computes its own thresholds, but
 * needs MedianFilter to have run before it reads the filtered buffer.
 */
#pragma once

// The steps of one data creation, visible for their tests.

#include "ProcessingState.h"

int ProcessImage(const VEXAllocator* allocator, IVHDataInternal* state);
int ProcessQRCode(const VEXAllocator* allocator, IVHDataInternal* state);
// When a reduction takes place, the caller owns the *backup block and frees it with the same
// allocator.
int ReduceForSignatures(const VEXAllocator* allocator, IVHDataInternal* state, uint8_t** backup,
                        uint64_t* backup_size, uint32_t* width, uint32_t* height);
int ComputeThresholds(IVHDataInternal* state, const uint8_t* source, bool filtered);
int BinarisedSignatures(const VEXAllocator* allocator, IVHDataInternal* state, const uint8_t* source, bool filtered);
int MedianFilter(IVHDataInternal* state);
