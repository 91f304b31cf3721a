// Replaces one section of a valid linguistic base (English, Russian) with the input and opens
// everything that reads it: word sets, character sets, the word dictionary and the processor in
// every open type. The input is also taken whole as a word-set image.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "CharSet.h"
#include "DIdavo/vex_log.h"
#include "LingModules.h"
#include "LingProc.h"
#include "fstorage.h"
#include "pat_tree.h"

namespace {

// The first input byte, modulo the 21 entries, picks the section to replace: byte 22 picks
// 0x15a0011. Reordering the list changes what an already collected input does.
const uint32_t kSections[] = {
    0x15a0000, 0x15a0011, 0x15a0012, 0x15a0013, 0x15a0120, 0x15a0121, 0x15a0126, 0x15a0130, 0x15a0133,
    0x15a0210, 0x15a0220, 0x15a0221, 0x15a0222, 0x15a0226, 0x15a0230, 0x15a0231, 0x15a0232, 0x15a0233,
    0x15a0310, 0x15a0330, 0x15a0331,
};

// Saves a small English and Russian base to a temporary file and returns the file's bytes. If the
// storage cannot be connected the file stays empty, and so does the image, which the caller checks
// for.
std::vector<uint8_t> BuildBase() {
    char path[] = "/tmp/ling_fuzz_base_XXXXXX";
    const int fd = mkstemp(path);
    close(fd);
    std::vector<uint8_t> image;
    fstorage* fs = fstorage_create(vex_default_allocator());
    if (fstorage_connect(fs, path, O_RDWR | O_CREAT | O_TRUNC, 0644, FSTORAGE_MODE_WRITE, nullptr) == 0) {
        CLingProc proc(vex_default_allocator(), nullptr);
        LingProcConfig config{};
        config.mode = 2;
        if (proc.Create(&config, 1033, 1049, 0) == 0) {
            uint32_t id;
            proc.LemmatizeWord(&id, 1, "words", 5, -1);
            // The second word is Russian in windows-1251, so both language dictionaries are
            // offered something to store.
            proc.LemmatizeWord(&id, 1, "\xF1\xEB\xEE\xE2\xE0", 5, -1);
            proc.Save(fs, false, false);
        }
    }
    fstorage_destroy(fs);
    if (FILE* f = std::fopen(path, "rb")) {
        int c;
        while ((c = std::fgetc(f)) != EOF) {
            image.push_back(static_cast<uint8_t>(c));
        }
        std::fclose(f);
    }
    unlink(path);
    return image;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vex_set_log_callback(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built on the first run and shared by later ones, since creating a processor for every input
    // would be slow.
    static const std::vector<uint8_t> base = BuildBase();
    if (size > 0) {
        if (__pat_tree* set = pat_tree_create_ro(vex_default_allocator(), data, size)) {
            pat_tree_append(set, "new");
            pts_find_id(set, 1);
            pat_tree_free(set);
        }
    }
    if (size == 0 || base.empty()) {
        return 0;
    }
    // A copy for each run: changes made through the storage cannot reach base, so one input does
    // not affect the next.
    std::vector<uint8_t> image(base);
    fstorage* fs = fstorage_create(vex_default_allocator());
    if (fstorage_connect_memory(fs, image.data(), image.size(), 0, 0, FSTORAGE_MODE_WRITE, nullptr) != 0) {
        fstorage_destroy(fs);
        return 0;
    }
    const uint32_t section = kSections[data[0] % (sizeof kSections / sizeof kSections[0])];
    fstorage_section_set_data(fstorage_get_section(fs, section), data + 1, size - 1);

    CCharSetFS english(vex_default_allocator(), nullptr);
    english.Open(fs, 0x15a0220);
    english.OpenCopy(fs, 0x15a0220);
    // The dictionary gets a built-in character set, so a damaged character-set section does not
    // keep the dictionary's own sections from being read.
    CCharSetFS built(vex_default_allocator(), nullptr);
    built.BuildBuiltIn(1033, true, false);
    CCharSet* cell = &built;
    void* dictionary = kWordDictionaryOps.create(vex_default_allocator());
    if (kWordDictionaryOps.open_in_place(&dictionary, &cell, fs, 0x15a0230) == 0) {
        uint32_t id = 0;
        kWordDictionaryOps.lemmatize(dictionary, &id, 1, "words", 5, 0);
        char text[64];
        kWordDictionaryOps.lemma_text(dictionary, id, text, sizeof text);
    }
    kWordDictionaryOps.destroy(&dictionary);
    for (const int type : {LP_OPEN_READ_ONLY, LP_OPEN_WRITE, LP_OPEN_CHECK}) {
        CLingProc proc(vex_default_allocator(), nullptr);
        // The base holds two languages, so asking for all of them with -1 can fail where naming
        // the two succeeds. The second call is made only after the first has failed.
        if (proc.Open(type, fs, -1) == 0 || proc.Open(type, fs, 1033, 1049, 0) == 0) {
            uint32_t ids[4];
            const int n = proc.LemmatizeWord(ids, 4, "words", 5, -1);
            char text[64];
            if (n > 0) {
                proc.GetLemmaText(ids[0], text, sizeof text);
            }
        }
    }
    fstorage_destroy(fs);
    return 0;
}
