#pragma once

// The sample texts of a filter database by 16-bit sample id: a fixed 16-bucket chained table,
// stored little-endian in section 0x1400060.

#include <stddef.h>
#include <stdint.h>

#include "DIdavo/VEXAllocator.h"
#include "BaseLayout.h"

struct fstorage;

struct SampleEntry;

struct SamplesDatabase {
    SampleEntry** buckets;  // null until the first insert
    uint64_t bucket_count;  // 16, fixed
    uint64_t count;
    const VEXAllocator* allocator;
};

struct SampleEntry {
    uint16_t id;
    const char* text;
    uint64_t bucket;
    SampleEntry* next;
    SamplesDatabase* table;
    bool owns_text;  // an allocator copy; texts of an opened table live in the section data
};

SamplesDatabase* samples_db_create(const VEXAllocator* allocator);
// 0, 1 bad arguments, 3 no memory.
int samples_db_add(SamplesDatabase* samples, uint16_t id, const char* text, size_t length);
// 0, 1 null table or out pointer, 2 absent.
int samples_db_lookup(const SamplesDatabase* samples, uint16_t id, const char** text);
// 0, 1 bad arguments, 9 storage not open or section unavailable, 3 no memory.
int samples_db_save_fs(const SamplesDatabase* samples, fstorage* storage);
// Null unless the section exists, loads, has version 1 and every entry lies inside it.
SamplesDatabase* samples_db_open_fs(const VEXAllocator* allocator, fstorage* storage);
int samples_db_close(SamplesDatabase* samples);
