#pragma once

// The result records of the code-page interface's text services (transcode_interface.h):
// normalised words and spoof-check jobs.
//
// How the library treats a conversion request's output:
// - An `output` handed in together with an `allocator` must come from that allocator: the run may
//   grow or replace it and leaves the buffer it ends with in `output`/`output_size`, the caller's
//   to free. Without an allocator nothing is written past `output_size`, terminator included; a
//   size of 0 is a full buffer.
// - In place (TRANSCODE_IN_PLACE, TRANSCODE_IN_PLACE_MOVABLE), `output`/`output_size` name the
//   input's own buffer and its capacity and are required (else error 1). The result never
//   overtakes input not yet read. When it outgrows that room, TRANSCODE_IN_PLACE ends with error
//   5; the movable form continues in a new buffer from the allocator and leaves the input buffer
//   to the caller.

#include <cstdint>

// One word of a normalised text.
struct norm_word_t {
    int32_t out_start;   // offset in norm_text_t::text
    int32_t out_end;     // just after the word
    int32_t src_start;   // byte offset in norm_text_t::normalized
    int32_t src_length;  // bytes to the next word's start; the last word's as segmented
    uint8_t reserved[8];
};

// The result of TextNormalize; every buffer comes from the call's allocator and is the caller's.
struct norm_text_t {
    char* text;  // words, each followed by one space, then a zero byte
    int32_t text_capacity;
    int32_t text_length;
    char* normalized;  // the whole normalised text, UTF-8
    int32_t normalized_length;
    norm_word_t* words;
    int32_t words_capacity;
    int32_t words_count;
};

// A spoof-check job, the caller's; its checker lives until SpoofJobRelease. One thread at a time.
struct vex_spoof_check_job_t {
    uint32_t checks;             // the Unicode security check bits; 0xFFFF all
    uint32_t restriction_level;  // 0x30000000 highly restrictive
    const char* text;
    int32_t length;  // -1: zero-terminated
    void* checker;
    int32_t status;  // the Unicode library's code of the last check; <= 0 success
    int32_t result;  // bits of the failed checks
};
