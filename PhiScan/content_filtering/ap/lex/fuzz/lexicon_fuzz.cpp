// The lexicon loader over an arbitrary lexicon and types entry: the first two bytes (little-endian)
// give the length of the types entry that follows them, the rest is the lexicon entry.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ap/error.h"
#include "ap/lex/words_db.h"
#include "memory_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t types = std::min<size_t>(data[0] | (data[1] << 8), size - 2);
    auto fs = std::make_shared<aptest::MemoryEntries>();
    const char* bytes = reinterpret_cast<const char*>(data) + 2;
    if (types) fs->Put("lex_db_w.types", std::string(bytes, types));
    fs->Put("lex_db_w", std::string(bytes + types, size - 2 - types));
    try {
        lex::WordsDB<wchar_t> db;
        db.Load(fs, 0);
    } catch (const ap::Error&) {
    }
    return 0;
}
