// A small valid filter database whose filtration sections were patched, opened from memory and
// run over a message: every count and offset of a damaged base must be refused at opening or
// kept inside its section by the run.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "ContentDigests.h"
#include "ContentFilter.h"
#include "DIdavo/vex_log.h"
#include "fstorage.h"
#include "../../fuzz/section_patches.h"
#include "testing/filterbase/filter_base_builder.h"

namespace {

// Sections taken from the valid base and offered for patching. An id the built base lacks is
// skipped when the originals are read, so the list may name more sections than the small base has.
const std::vector<uint32_t> kIds = {0x1400030, 0x1400060, 0x1400010, 0x1400011, 0x1400020, 0x1400021,
                                    0x1400022, 0x1400023, 0x1400024, 0x1400025, 0x1400000, 0x1400001,
                                    0x1400002, 0x1400004, 0x1400005};

// Gives an empty string when the file can't be opened.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Built once per process: the paths of the valid base and of the work file, and the unpatched
// section bytes that each input starts from and is compared with.
struct Setup {
    vextest::CodepageContext codepages;
    FilterDbOwner owner = codepages.Owner();
    std::string base;
    std::string work;
    fuzzpatch::Sections sections;

    Setup() {
        vex_set_log_level(0);
        // mkdtemp writes the final name into its argument, so this must be a writable array and
        // not a literal.
        char dir[] = "/tmp/filter_db_fuzz_XXXXXX";
        const std::string root = mkdtemp(dir);
        base = root + "/base.fs";
        work = root + "/work.fs";
        vextest::FilterBaseLayout layout;
        layout.categories = {{"spam"}, {"spam/pills"}, {"phish", 40, 80}};
        layout.terms = {{"spam/pills", "cheap pills", 0x0F30, 100}, {"phish", "bank account", 0x1F30, 1},
                      {"spam", "offer", 0x2F30, 20}};
        layout.samples = {{"phish", "Account", "please confirm your bank account details at once or it closes"}};
        layout.config.sigdb.minWords = 3;
        vextest::BuildFilterBase(base, layout, owner);
        fstorage* fs = fstorage_create(vex_default_allocator());
        fstorage_connect(fs, base.c_str(), O_RDONLY, 0, FSTORAGE_MODE_READ, nullptr);
        for (uint32_t id : kIds) {
            fstorage_section* s = fstorage_find_section(fs, id);
            if (s != nullptr && fstorage_section_load(s) == 0) {
                const auto* d = static_cast<const uint8_t*>(fstorage_section_get_data(s));
                // The bytes are copied out because the storage that holds them is destroyed below.
                sections[id].assign(d, d + fstorage_section_get_size(s));
            }
        }
        fstorage_destroy(fs);
    }
};

// Runs once with no result, so that one is allocated, then again into that same result with mode
// 1, so that adding to existing items is covered as well as creating them.
void Run(ContentFilter* filter) {
    static const std::string subject = "Offer", body = "cheap pills and your bank account details confirm at once";
    const TextPart s{subject.data(), subject.size(), nullptr, 0};
    const TextPart b{body.data(), body.size(), nullptr, 0};
    ContentFilterResult* result = filter_process(filter, &s, &b, nullptr, 0);
    filter_process(filter, &s, &b, result, 1);
    filter_result_free(result);
    ContentDigest records[2];
    NormalizeText(filter, subject.data(), subject.size(), body.data(), body.size(), 6, records, 2);
}

}  // namespace

// Each input is a full round: restore the work file, write the changed sections, read the file
// back, then open the image both as a bare database and as a filter.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup* setup = new Setup;
    // Patches go to a copy, so one input's damage doesn't carry over to the next.
    fuzzpatch::Sections patched = setup->sections;
    fuzzpatch::Apply(patched, kIds, data, size);
    {
        // The temporary stream is flushed and closed at the end of this statement, before the
        // storage opens the same file.
        std::ofstream(setup->work, std::ios::binary | std::ios::trunc) << ReadFile(setup->base);
        fstorage* fs = fstorage_create(vex_default_allocator());
        if (fstorage_connect(fs, setup->work.c_str(), O_RDWR, 0644, FSTORAGE_MODE_WRITE, nullptr) == 0) {
            for (const auto& [id, bytes] : patched) {
                // Only sections that differ are written; the others keep the bytes the builder
                // stored.
                if (bytes != setup->sections[id])
                    fstorage_section_set_data(fstorage_get_section(fs, id), bytes.data(), bytes.size());
            }
            fstorage_close(fs);
        }
        fstorage_destroy(fs);
    }
    // Declared ahead of the storage and the filter, which work from its bytes, so it outlives
    // both.
    const std::string image = ReadFile(setup->work);
    const VEXAllocator* a = vex_default_allocator();
    filterdb_close(filterdb_open_memory(a, &setup->owner, image.data(), image.size()));
    fstorage* fs = fstorage_create(a);
    if (fstorage_connect_memory_shared(fs, image.data(), image.size(), nullptr) == 0) {
        if (ContentFilter* filter = filter_open_fs(a, &setup->owner, fs)) {
            Run(filter);
            // The filter goes first: it doesn't own the storage it was opened over, which is
            // destroyed below on either path.
            filter_close(filter);
        }
    }
    fstorage_destroy(fs);
    return 0;
}
