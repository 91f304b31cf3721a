// Opens a terms base whose sections were patched, then enumerates and matches with it.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "CategoryCatalogue.h"
#include "DIdavo/vex_log.h"
#include "FltTermsBaseRO.h"
#include "FltTermsBaseWR.h"
#include "FltTermsMatcher.h"
#include "fstorage.h"
#include "section_patches.h"
#include "testing/lemmatiser/test_lemmatiser.h"

namespace {

// Saves a small terms base and a category catalogue into one storage file, once, and keeps their
// sections as bytes. A run patches a copy of them, writes it to a new storage, opens the terms
// base, lists its terms and matches a fixed mail text against it with the catalogue attached. The
// lemmatiser is a single static object, so the word defined while building is still known when the
// text is matched. Patches address sections by index into this list, so one input can damage both
// the terms and the catalogue.
const std::vector<uint32_t> kIds = {0x1400020, 0x1400021, 0x1400022, 0x1400023, 0x1400024, 0x1400025,
                                    0x1400010, 0x1400011};

vextest::TestLemmatiser* Lemmatiser() {
    static vextest::TestLemmatiser lemmatiser;
    return &lemmatiser;
}

fuzzpatch::Sections Build() {
    const VEXAllocator* a = vex_default_allocator();
    char path[] = "/tmp/terms_fuzz_XXXXXX";
    const int fd = mkstemp(path);
    close(fd);
    fuzzpatch::Sections out;
    {
        fstorage* fs = fstorage_create(a);
        fstorage_connect(fs, path, O_RDWR | O_CREAT | O_TRUNC, 0644, 2, nullptr);
        FltTermsBaseWR wr(a);
        wr.Init(nullptr, Lemmatiser());
        // Gives "saw" two lemmas before the terms are added, so that "saw it" has an ambiguous
        // word both as a term and in the subject matched later.
        Lemmatiser()->Define("saw", {0x3003FFF0, 0x4003FFF0});
        const char* texts[] = {"cheap pills", "pills", "pills", "casino bonus", "Casino Bonus", "saw it", "a b c d"};
        uint16_t category = 1;
        for (const char* t : texts) {
            const TermAttributes attributes{category, static_cast<uint16_t>(category == 2 ? 0x1F31 : 0x0F30), 1033, 0, 9};
            wr.Add(&attributes, t);
            // Categories alternate 1, 2, 1 and so on, which files "pills" under 2 and then under
            // 1: one text with two categories.
            category = static_cast<uint16_t>(category % 2 + 1);
        }
        TermsBaseSaveOptions options{0, 0, 0, 0, 0};
        wr.PrepareSave(fs, &options);
        CategoryCatalogue* c = cf_catalogue_create(a, nullptr);
        CategoryInfo info{};
        info.name = "spam";
        CatalogueCategory* root = cf_catalogue_add_root(c, &info);
        info.name = "ads";
        info.flags = CATEGORY_SWALLOW;
        cf_category_add_child(root, &info);
        cf_catalogue_save(c, fs);
        cf_catalogue_free(c);
        // The storage is closed while wr still exists, since the block ends after it; the file is
        // then reopened for reading to collect what was written.
        fstorage_close(fs);
        fstorage_destroy(fs);
    }
    fstorage* fs = fstorage_create(a);
    fstorage_connect(fs, path, O_RDONLY, 0644, 1, nullptr);
    for (uint32_t id : kIds) {
        fstorage_section* s = fstorage_find_section(fs, id);
        if (s != nullptr && fstorage_section_load(s) == 0) {
            const auto* d = static_cast<const uint8_t*>(fstorage_section_get_data(s));
            out[id].assign(d, d + fstorage_section_get_size(s));
        }
    }
    fstorage_close(fs);
    fstorage_destroy(fs);
    unlink(path);
    return out;
}

int Ignore(const TermAttributes*, const char*, void*) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vex_set_log_callback(nullptr);
    vex_set_log_level(VEX_LOG_QUIET);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzzpatch::Sections valid = Build();
    const VEXAllocator* a = vex_default_allocator();
    fuzzpatch::Sections sections = valid;
    // The whole input is patches, with no selector byte. Bytes 06 02 00 01 FF write FF at offset 2
    // of section index 6, which is 0x1400010, if that section has at least two bytes.
    fuzzpatch::Apply(sections, kIds, data, size);

    fstorage* fs = fstorage_create(a);
    // A fresh storage file holds the patched sections.
    char path[] = "/tmp/terms_fuzz_XXXXXX";
    const int fd = mkstemp(path);
    close(fd);
    fstorage_connect(fs, path, O_RDWR | O_CREAT | O_TRUNC, 0644, 2, nullptr);
    for (const auto& [id, bytes] : sections) {
        fstorage_section_set_data(fstorage_get_section(fs, id), bytes.data(), bytes.size());
    }
    FltTermsBaseRO ro(a);
    if (ro.Open(Lemmatiser(), fs) == 0) {
        ro.EnumTerms(Ignore, nullptr, false, true);
        CategoryCatalogue* catalogue = cf_catalogue_open(a, fs, 1);
        FltTermsMatcher matcher(a);
        matcher.catalogue = catalogue;
        LingTextInput input(a, 4096);
        const char subject[] = "Cheap pills saw it";
        const char body[] = "pills, casino bonus a b c d CASINO BONUS pills";
        input.LoadTexts(subject, sizeof subject - 1, body, sizeof body - 1, 1);
        LingResult text(a);
        Lemmatiser()->SetLanguages(1033, 1049);
        // Matching needs a lemmatised text and also state 1, which is checked apart from the
        // result of Open.
        if (Lemmatiser()->Process(input, &text, 0) == 0 && ro.state == 1) {
            ro.Match(&matcher, &text);
            // Zeroed, so entries that were not filled keep a null text and the loop below passes
            // over them; a filled text is freed with the allocator stored beside it.
            FoundTerm found[4] = {};
            matcher.GetFoundTerms(nullptr, found, 4);
            for (FoundTerm& f : found) {
                if (f.text != nullptr) {
                    VEXFree(f.allocator, f.text);
                }
            }
        }
        // The matcher points at the catalogue, so it is reset before the catalogue is freed.
        matcher.Reset();
        cf_catalogue_free(catalogue);
    } else {
        // A base that does not open still leaves the catalogue to be parsed, so patches to its
        // sections take effect either way.
        cf_catalogue_free(cf_catalogue_open(a, fs, 1));
    }
    fstorage_destroy(fs);
    unlink(path);
    return 0;
}
