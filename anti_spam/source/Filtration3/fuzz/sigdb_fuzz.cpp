// Opens a signature database whose sections were patched, then searches it.

#include <fcntl.h>
#include <unistd.h>

#include "CFLingProc.h"
#include "DIdavo/vex_log.h"
#include "fstorage.h"
#include "section_patches.h"
#include "sigdb.h"
#include "testing/lemmatiser/test_lemmatiser.h"

namespace {

// Builds a small signature database once, saves it in plain and compact form, and keeps both as
// section bytes in memory. A run copies one of them, patches the copy, writes it to a fresh
// storage file, opens that as a database and searches it with a signature of a fixed text. The
// processor and that text are shared by the runs and outlive the database they were built with.
// The order of the ids below matters: a patch picks its section by index into this list.
const std::vector<uint32_t> kIds = {0x1400000, 0x1400001, 0x1400002, 0x1400003, 0x1400004, 0x1400005};

struct Setup {
    vextest::TestLemmatiser lemmatiser;
    LingEnvironment environment;
    CFLingProc* processor = nullptr;
    fuzzpatch::Sections full;
    fuzzpatch::Sections compact;
    LingResultHolder* text = nullptr;
};

// Copies the section bytes out before the storage goes, as the data pointer belongs to the
// section. A section that is absent or fails to load gets no entry; a patch naming it later starts
// from an empty one.
fuzzpatch::Sections Save(SignatureDatabase* db, int compact) {
    const VEXAllocator* a = vex_default_allocator();
    char path[] = "/tmp/sigdb_fuzz_XXXXXX";
    close(mkstemp(path));
    fstorage* fs = fstorage_create(a);
    fstorage_connect(fs, path, O_RDWR | O_CREAT | O_TRUNC, 0644, 2, nullptr);
    sigdb_save(db, fs, compact);
    fuzzpatch::Sections out;
    for (uint32_t id : kIds) {
        fstorage_section* s = fstorage_find_section(fs, id);
        if (s != nullptr && fstorage_section_load(s) == 0) {
            const auto* d = static_cast<const uint8_t*>(fstorage_section_get_data(s));
            out[id].assign(d, d + fstorage_section_get_size(s));
        }
    }
    fstorage_destroy(fs);
    unlink(path);
    return out;
}

Setup* Make() {
    auto* s = new Setup;
    s->environment = vextest::TestLemmatiser::Environment(&s->lemmatiser);
    CFLingProcConfig config;
    lp_init_default_config(&config);
    config.flags = 0;
    s->processor = lp_create(vex_default_allocator(), &s->environment, &config);
    SignatureDatabase* db = sigdb_create(vex_default_allocator(), nullptr, nullptr, s->processor);
    // The samples share words with the search text set further down, so an undamaged database
    // gives the search postings to merge. The third has a "< ? ? >" group, the pattern
    // WildcardCounter counts.
    const char* samples[] = {"alpha beta gamma delta epsilon zeta eta theta", "one two three 4 5 6 seven eight nine",
                             "alpha beta gamma delta < ? ? > iota kappa lambda"};
    for (int i = 0; i < 3; ++i) {
        LingResultHolder* h = lp_process_text(s->processor, samples[i], -1);
        SampleSignature* sig = sigdb_make_signature(db, h->result, 0);
        if (sig != nullptr) {
            sigdb_add_sample(db, sig, static_cast<uint64_t>(i + 1), nullptr, nullptr);
        }
        sigdb_free_signature(vex_default_allocator(), sig);
        lp_free_result(s->processor, h);
    }
    s->full = Save(db, 0);
    s->compact = Save(db, 1);
    sigdb_free(db);
    s->text = lp_process_text(s->processor, "alpha beta gamma delta epsilon zeta eta theta iota", -1);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vex_set_log_callback(nullptr);
    vex_set_log_level(VEX_LOG_QUIET);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup* setup = Make();
    if (size == 0) {
        return 0;
    }
    const VEXAllocator* a = vex_default_allocator();
    // Bit 0 of the first byte picks the form, the rest are patches. Bytes 01 82 05 00 00 take the
    // compact form and cut section index 2 at offset 5, if it is that long.
    fuzzpatch::Sections sections = (data[0] & 1) != 0 ? setup->compact : setup->full;
    fuzzpatch::Apply(sections, kIds, data + 1, size - 1);
    char path[] = "/tmp/sigdb_fuzz_XXXXXX";
    close(mkstemp(path));
    fstorage* fs = fstorage_create(a);
    fstorage_connect(fs, path, O_RDWR | O_CREAT | O_TRUNC, 0644, 2, nullptr);
    for (const auto& [id, bytes] : sections) {
        fstorage_section_set_data(fstorage_get_section(fs, id), bytes.data(), bytes.size());
    }
    if (SignatureDatabase* db = sigdb_open(a, nullptr, fs, 1, setup->processor)) {
        if (SampleSignature* sig = sigdb_make_signature(db, setup->text->result, 0)) {
            // A failed search returns null, which sample_match_list_free accepts.
            sample_match_list_free(sigdb_find_similar(db, sig, nullptr));
            sigdb_free_signature(a, sig);
        }
        sigdb_free(db);
    }
    fstorage_destroy(fs);
    unlink(path);
    return 0;
}
