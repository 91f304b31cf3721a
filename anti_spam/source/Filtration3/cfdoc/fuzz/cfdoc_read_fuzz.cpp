// Arbitrary bytes as a document held in memory, read into a fresh database that is never saved.

#include <cstddef>
#include <cstdint>

#include "CFDoc.h"
#include "FilterDatabase.h"
#include "fstorage.h"
#include "testing/engine/context_builder.h"
#include "testing/lemmatiser/test_lemmatiser.h"
#include "transcode_object.h"

// Codepages, builder and lemmatiser are static, so the first input builds them and later inputs
// share them, while owner, storage and database are made anew each time so that no input sees
// another's data.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TranscodeInterface codepages(vex_default_allocator(), nullptr);
    static vextest::ContextBuilder* builder = [] {
        auto* b = new vextest::ContextBuilder(vex_default_allocator());
        b->Interface(805020000,
                     reinterpret_cast<PluginInterface*>(static_cast<transcode_interface*>(&codepages)));
        return b;
    }();
    static vextest::TestLemmatiser lemmatiser;
    const FilterDbOwner owner{builder->get(), vextest::TestLemmatiser::Environment(&lemmatiser)};
    const VEXAllocator* allocator = vex_default_allocator();

    fstorage* storage = fstorage_create(allocator);
    FilterDatabaseConfig config;
    filterdb_config_default(&config);
    FilterDatabase* db = filterdb_create(allocator, &owner, &config, storage);
    if (db != nullptr) {
        CFDocReport report{};
        const CFDocBufferSource source{data, size, CFDOC_SOURCE_DOCUMENT, "fuzz"};
        // The low bit of the size picks keep_text, so a 10-byte input is read with 0 and an
        // 11-byte one with 1. The result is ignored because a refused document is an ordinary
        // outcome here.
        CFDocReadBuffer(db, &source, &report, size % 2);
        filterdb_close(db);
    }
    fstorage_destroy(storage);
    return 0;
}
