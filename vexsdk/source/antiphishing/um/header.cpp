/*
 * Decodes the raw header by picking fields at fixed offsets; it checks nothing, so callers must
 * validate the values before using them.
 */
#include "um/header.h"


namespace um::db {

namespace {

// Built byte by byte, so neither alignment nor host byte order matters.
uint32_t U32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }

Section Counted(const uint8_t* p) { return {U32(p), U32(p + 4), U32(p + 8)}; }
// The file stores no count here, so the entry takes 8 bytes, not 12; a size of 20 gives 2.
Section Hashes(const uint8_t* p) { return {U32(p), U32(p + 4), U32(p + 4) / 8}; }

}  // namespace

Header Header::Decode(const uint8_t* b) {
    Header h;
    h.magic = U32(b);
    h.version = U32(b + 4);
    h.categories = Counted(b + 8);
    h.words = Counted(b + 20);
    h.word_hashes = Hashes(b + 32);
    h.black_urls = Counted(b + 40);
    h.black_url_hashes = Hashes(b + 52);
    h.white_urls = Counted(b + 60);
    h.white_url_hashes = Hashes(b + 72);
    h.category_links = Counted(b + 80);
    return h;
}

}  // namespace um::db
