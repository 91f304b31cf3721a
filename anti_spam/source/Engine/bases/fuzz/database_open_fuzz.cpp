// Database::Open over a base whose sections come from the input: records {u8 kind, u8 length,
// bytes}. Rule chunks are spelled from a token alphabet (table constructors only), so a chunk can
// shape the options and zone tables every way but cannot loop.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "BuiltinParts.h"
#include "DIdavo/DynamicContext.h"
#include "Database.h"
#include "fstorage.h"

namespace {

// Each entry is a single Lua token: table syntax, the global and field names the database looks
// for, or a plain value. 1e309 is beyond the range of a double and reads as infinity, and
// 0x7fffffff is the largest signed 32-bit integer, so both probe the numeric conversions.
const char* const kTokens[] = {"{", "}", "=", ",", " ", "OptionsDefault", "RBLS", "key", "id", "default",
                               "min", "max", "default_str", "list_type", "zone", "weight", "1", "2", "3",
                               "2.9", "-2.9", "'a.example'", "'x'", "true", "nil", "1e309", "0x7fffffff"};
constexpr size_t kTokenCount = sizeof kTokens / sizeof kTokens[0];

// Turns every input byte into one token, taken modulo the 27 entries of the table. The bytes 5, 2,
// 0, 1 give "OptionsDefault = { } ". The space after each token keeps neighbours apart, since "1"
// followed by "2" would otherwise read as 12.
std::string Chunk(const uint8_t* bytes, size_t n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        text += kTokens[bytes[i] % kTokenCount];
        text += ' ';
    }
    return text;
}

const uint32_t kReputationIds[] = {0x900000, 0x900001, 0x900010, 0x900011};

// Built on the first call and kept for the life of the process, because the fuzzer calls the entry
// point many times and every run can share one context. Logging is turned down before the context
// is created.
dynamic_context_t* Context() {
    static dynamic_context_t* context = [] {
        vex_set_log_level(VEX_LOG_QUIET);
        dynamic_context_t* c = CreateDynamicContext(vex_default_allocator());
        c->log_level = VEX_LOG_QUIET;
        IVHLibraryInitCallback(c, vex_default_allocator(), nullptr, 0);
        return c;
    }();
    return context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::map<uint32_t, std::string> sections;
    uint32_t chunks = 0;
    // A record needs its two header bytes, so a single byte left at the end is ignored.
    for (size_t i = 0; i + 2 <= size;) {
        const uint8_t kind = data[i];
        // The declared length is cut to what is left: with 5 bytes of input and a length byte of
        // 200, the first record gets 3 bytes.
        const size_t n = data[i + 1] < size - i - 2 ? data[i + 1] : size - i - 2;
        const uint8_t* bytes = data + i + 2;
        std::string raw(reinterpret_cast<const char*>(bytes), n);
        switch (kind % 6) {
            case 0: sections[kSectionVersionInfo] = raw; break;
            case 1: sections[kSectionBaseInfo] = raw; break;
            case 2: sections[0x15e0000] = raw; break;
            // Rule chunks rotate over four consecutive section ids, so a fifth chunk replaces the
            // first. Elsewhere too, a later record for the same section wins, because the map
            // holds one value per id.
            case 3: sections[0x15e0010 + chunks++ % 4] = Chunk(bytes, n); break;
            // The first byte picks one of the four lists and is dropped from the data. An empty
            // record writes an empty first list.
            case 4: sections[kReputationIds[(n > 0 ? bytes[0] : 0) % 4]] = n > 0 ? raw.substr(1) : raw; break;
            default: sections[0x800000] = Chunk(bytes, n); break;
        }
        i += 2 + n;
    }

    // mkstemp only reserves a unique name here; its descriptor is closed because the storage opens
    // the path itself.
    char path[] = "/tmp/vex-database-fuzz-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return 0;
    close(fd);
    const VEXAllocator* allocator = vex_default_allocator();
    fstorage* writer = fstorage_create(allocator);
    if (fstorage_connect(writer, path, O_RDWR | O_CREAT | O_TRUNC, 0644, FSTORAGE_MODE_WRITE, nullptr) == 0) {
        for (const auto& [id, bytes] : sections) {
            fstorage_section* section = fstorage_get_section(writer, id);
            if (section != nullptr) fstorage_section_set_data(section, bytes.data(), bytes.size());
        }
        fstorage_close(writer);
    }
    fstorage_destroy(writer);

    // A second storage reads the file back, so the database sees what was written to disk and not
    // the writer's memory.
    fstorage* storage = fstorage_create(allocator);
    if (fstorage_connect_shared(storage, path, nullptr) == 0) {
        // The database is scoped inside this block so that it is destroyed before the storage it
        // was opened on.
        Database database(Context(), allocator);
        dwc::VersionInfoWithBuild version;
        // Read before Open, so the version code runs even for bases that Open refuses.
        database.ReadVersion(&version);
        if (database.Open(storage) == 0) {
            // The answers are not checked: a crash or a sanitizer report is what this run looks
            // for.
            int32_t count = 0, weight = 0;
            const char* zone = nullptr;
            DatabaseOptionList options{};
            database.GetFilterOptions(&options);
            database.GetDNSBLCount(&count);
            database.GetDNSBL(0, &zone, &weight);
            database.GetSURBL(1, &zone, &weight);
            database.GetTimestamp();
            database.CheckReputation("10.0.0.1", 0);
            database.CheckReputation("a.example", 1);
        }
        database.Close();
    }
    fstorage_destroy(storage);
    unlink(path);
    return 0;
}
