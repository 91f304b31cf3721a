#pragma once

// The checksum-service records the rules read and write: the hash sets and answers of a query,
// and the shingles built from a message.

#include <cstddef>
#include <cstdint>

class ContentEntity;

constexpr size_t MAX_HASHES = 100;
constexpr size_t MAX_HASHES_SETS = 10;
constexpr size_t MAX_QUERIES = 8;
constexpr int FL_CLUST_MANUAL = 1;
constexpr int FL_CLUST_EXP_HASHES = 2;
constexpr int CL_STAT_NOT_DEFINED = 0;
constexpr int CL_STAT_NOT_SPAM = 1;
constexpr int CL_STAT_SPAM = 2;
constexpr int CL_STAT_PROBABLE_SPAM = 3;
constexpr int CL_STAT_SHINGLES = 4;
constexpr int CL_STAT_CLEAN = 5;
constexpr int NORMAL_CHUNKS = 1;
constexpr int SHORT_CHUNKS = 2;

struct hashes_hdr_t {
    uint8_t nh;
    uint8_t flags;
    uint16_t nh_real;
    uint32_t ncopies;
};

struct hashes_set_t {
    uint32_t hashes[MAX_HASHES];
    hashes_hdr_t hh;
    uint16_t sh_ver;
};

struct hashes_res_t {
    uint32_t clid;
    uint32_t dist;
    uint32_t flags;
    uint32_t clnum;
    uint16_t nips[3];
    uint8_t status;
    uint8_t _rsv8;
    uint32_t _rsv32;
};

struct query_res_t {
    hashes_res_t hres[MAX_HASHES_SETS];
    hashes_set_t hset[MAX_HASHES_SETS];
    int32_t status;
    uint16_t sh_ver;
};

struct chunk_ref {
    int32_t s_pos;
    int32_t e_pos;
    int32_t opos;
    int32_t olen;
    chunk_ref* next;
};

struct shingle {
    uint32_t hv;
    chunk_ref* chunk;
};

struct normalized_text {
    char* ntxt;
    int32_t size_alloc;
    int32_t len;
    char* utxt;
    int32_t ulen;
    chunk_ref* chunks_pool;
    int32_t chunks_alloc;
    int32_t chunks_used;
};

struct shingles {
    shingle* sarr;
    int32_t num_alloc;
    int32_t num;
    int32_t num_max;
    int32_t type;
    uint16_t version;
    normalized_text nt;
    uint32_t flags;
    uint32_t cks;
};

// The service's response to one shingles record.
struct PQMResponse {
    const char* text;
    size_t length;
};

struct PQM2_shingles {
    shingles sh;   // long shingles
    shingles shs;  // short shingles
    size_t request_query_num;
    size_t request_hash_num;
    bool visible;
    // Not seen by the rules.
    ContentEntity* entity;  // the part the shingles were made of; the interpreter's
    const PQMResponse* response;
    bool in_use;
};

struct ShinglesArr {
    PQM2_shingles* mPqm2Shingles;
    size_t mShinglesCount;
};
