#pragma once

// The checksum clients' configuration: short texts of key and value lines, from the bases or from
// a file. PqmConfig is the parsed first-generation configuration; Pqm2Config reads the second
// generation's pairs. Input is the bases' text and is bounded line by line: a physical line holds
// at most kPqmLineRoom characters, a logical line as much, a value one more.

#include <stddef.h>
#include <stdint.h>

#include "DIdavo/VEXAllocator.h"

constexpr int kPqmMaxServerRecords = 14;
// One record fewer than the table has room for is ever stored.
constexpr int kPqmMaxStoredServers = 13;
constexpr size_t kPqmLineRoom = 1022;
constexpr size_t kPqmValueRoom = 1023;
constexpr size_t kPqmPathRoom = 256;
constexpr int kPqm2MaxPairs = 128;

struct PqmServerConfig {
    char name[128];
    uint16_t port;  // host order
    uint8_t version;
};

struct PqmConfig {
    explicit PqmConfig(const VEXAllocator* allocator);

    // False with the first error in `error`; a parse succeeds exactly when `error` stays empty.
    bool Parse(const char* text, size_t length);
    // "failed to open file: <path>, err=<errno>" when the file cannot be opened.
    bool ParseFile(const char* path);
    // One PqmServers value; every bad token sets its message, the last one stays.
    bool ParseServers(const char* value);
    bool Validate();

    uint32_t sender_id = 0;
    char password[32] = {};
    int32_t rtt_update = 0;
    uint8_t thoroughness = 0;
    int32_t server_count = 0;
    PqmServerConfig servers[kPqmMaxServerRecords] = {};
    char error[128] = {};
    const VEXAllocator* allocator;

private:
    template <class Source>
    bool ReadAll(Source& source);
    bool Take(const char* key, const char* value);
};

struct Pqm2Pair {
    char* key;
    char* value;  // null when the line has none
};

struct Pqm2Config {
    // 0 with at most kPqm2MaxPairs pairs in *pairs (from the allocator; free with FreePairs), or -2
    // when there is no pair (or no file) and -1 when memory runs out; *pairs is null then.
    static int ReadPairs(const VEXAllocator* allocator, const char* path, Pqm2Pair** pairs, int* count);
    static int ReadPairs(const VEXAllocator* allocator, const char* text, size_t length, Pqm2Pair** pairs, int* count);
    static void FreePairs(const VEXAllocator* allocator, Pqm2Pair* pairs, int count);
    // Writes the second-generation state file: servers written, or -3 (open), -4 (lock), -5 (map),
    // -1 (size).
    static int Parse(const Pqm2Pair* pairs, int count, const char* path);
};
