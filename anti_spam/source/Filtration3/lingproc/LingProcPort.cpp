#include "LingProcPort.h"

#include <new>

#include "DIdavo/VEXError.h"
#include "DIdavo/VexMemory.h"
#include "FltCommon.h"
#include "LingProc.h"
#include "fstorage.h"
#include "BaseLayout.h"

namespace {

constexpr size_t kHeaderSize = 50;
// Mail repeats its words: a word seen before in the same text takes the lemmas found for it
// then, which lemmatising it again would give too.
constexpr uint64_t kWordCacheBytes = 32 * 1024;

// Every language a stored base holds, in slot order and ended by 0 (the neutral slot is not
// listed); false when the header cannot be read, which the processor then reports itself.
bool StoredLanguages(fstorage* storage, int (&lcids)[CLingProc::kMaxSlots + 1]) {
    for (int& l : lcids) l = 0;
    fstorage_section* header = fstorage_find_section(storage, kSectionLingHeader);
    if (header == nullptr || fstorage_section_load(header) != 0) return false;
    const auto* data = static_cast<const uint8_t*>(fstorage_section_get_data(header));
    const uint64_t size = fstorage_section_get_size(header);
    if (data == nullptr || size < kHeaderSize) return false;
    const uint16_t n = flt::LoadBe16(data + 48);
    if (n > CLingProc::kMaxSlots || size < kHeaderSize + 2u * n) return false;
    int k = 0;
    for (uint16_t i = 0; i < n; ++i) {
        const int lcid = flt::LoadBe16(data + kHeaderSize + 2 * i);
        if (lcid != 0) lcids[k++] = lcid;
    }
    return true;
}

class LingProcPort final : public LingPort {
public:
    LingProcPort(const VEXAllocator* allocator, const dynamic_context_t* context)
        : allocator_(allocator), processor_(allocator, context), buffers_(allocator),
          result_(allocator, 4096, 20480, 2048, 10240, kWordCacheBytes) {}

    uint32_t GetFlags() const override { return processor_.GetFlags(); }
    uint32_t SetFlags(uint32_t flags) override { return processor_.SetFlags(flags); }
    void SetMaxWords(uint64_t count) override { processor_.SetMaxWords(count); }

    int Create(uint32_t settingA, uint32_t settingB, bool utf8, bool cjk) override {
        LingProcConfig config{};
        config.mode = static_cast<int32_t>(settingA);
        config.charset_mode = static_cast<int32_t>(settingB);
        config.utf8 = utf8 ? 1 : 0;
        config.cjk_split = cjk ? 1 : 0;
        return processor_.Create(&config, -1);
    }

    // Opens exactly the languages the base holds: a compact save keeps only the used ones, and
    // asking for all five would refuse such a base.
    int Open(int mode, fstorage* storage) override {
        if (storage == nullptr) return CF_ERR_INVALID_ARG;
        int l[CLingProc::kMaxSlots + 1];
        if (!StoredLanguages(storage, l)) return processor_.Open(mode, storage, -1);
        return processor_.Open(mode, storage, l[0], l[1], l[2], l[3], l[4], l[5], 0);
    }
    int Save(fstorage* storage, bool compact, bool usedOnly) override {
        return processor_.Save(storage, compact, usedOnly);
    }
    void SetLanguagesUsed(bool used) override { processor_.SetLanguagesUsed(used ? 1 : 0); }
    void Close() override { processor_.Close(); }

    int Process(const LingTextInput& input, LingResult* result, uint32_t flags) override;

    int LemmaText(uint32_t id, char* buffer, size_t size) override {
        return processor_.GetLemmaText(id, buffer, size);
    }
    int LemmatizeWord(uint32_t* ids, size_t max, const char* text, size_t length) override {
        return processor_.LemmatizeWord(ids, max, text, length, -1);
    }
    int LookupWordIds(int kind, uint32_t* ids, size_t max, const char* text, size_t length) override {
        return processor_.LookupWordIds(kind, ids, max, text, length);
    }
    int LemmaDictionaryType(uint32_t id) override { return processor_.LemmaDictionaryType(id); }
    int DictionaryKindOf(uint32_t lcid) override { return processor_.DictionaryKindOf(static_cast<int>(lcid)); }

private:
    const VEXAllocator* allocator_;
    CLingProc processor_;
    // Kept between texts so that steady runs reuse their storage.
    LingProcBuffers buffers_;
    LingProcResult result_;
};

int LingProcPort::Process(const LingTextInput& input, LingResult* result, uint32_t flags) {
    result->Clear();
    buffers_.Clear();
    // Each part is a string of its own, so that no word runs from the subject into the body;
    // the spans become marks over the offsets of all strings taken as one.
    const char* text = input.text();
    uint64_t cut = 0;
    for (uint64_t s = 0; s < input.spanCount(); ++s) {
        const TextSpan& span = input.spans()[s];
        if (span.id != TEXT_SPAN_SUBJECT && span.id != TEXT_SPAN_BODY) continue;
        if (span.start > cut && span.start <= input.length()) {
            if (buffers_.AddString(text + cut, span.start - cut, false) != 0) return CF_ERR_NO_MEMORY;
            cut = span.start;
        }
    }
    if (cut < input.length() || input.length() == 0) {
        if (buffers_.AddString(text + cut, input.length() - cut, false) != 0) return CF_ERR_NO_MEMORY;
    }
    for (uint64_t s = 0; s < input.spanCount(); ++s) {
        const TextSpan& span = input.spans()[s];
        if (buffers_.AddMark(span.id, span.start, span.length) != 0) return CF_ERR_NO_MEMORY;
    }
    buffers_.language1 = static_cast<int32_t>(input.primaryLanguage);
    buffers_.language2 = static_cast<int32_t>(input.secondaryLanguage);
    if (const int rc = processor_.Process(&buffers_, &result_, flags); rc != 0) return rc;

    const uint64_t words = result_.WordCount();
    const uint64_t ids = result_.ids.Count();
    if (result->lemmas.Append(static_cast<const uint32_t*>(result_.ids.At(0)), static_cast<int64_t>(ids)) != 0)
        return CF_ERR_NO_MEMORY;
    for (uint64_t w = 0; w < words; ++w) {
        const LingProcWord& word = result_.Word(w);
        const LingWord out{word.first_lemma, word.lemma_count, word.flags};
        if (result->words.Append(&out, 1) != 0) return CF_ERR_NO_MEMORY;
    }
    for (int64_t m = 0; m < result_.mark_ranges.size(); ++m) {
        const LingProcMarkRange range = result_.mark_ranges.data()[m];
        const LingRegion region{static_cast<uint16_t>(range.mark_id), range.first_word, range.word_count};
        if (result->regions.Append(&region, 1) != 0) return CF_ERR_NO_MEMORY;
    }
    result->primaryLanguage = static_cast<uint32_t>(result_.language1);
    result->secondaryLanguage = static_cast<uint32_t>(result_.language2);
    return 0;
}

LingPort* MakePort(const VEXAllocator* allocator, const void* environment) {
    try {
        return vex::New<LingProcPort>(allocator, allocator, static_cast<const dynamic_context_t*>(environment));
    } catch (...) {
        return nullptr;
    }
}

void DestroyPort(const VEXAllocator* allocator, LingPort* port) {
    vex::Delete(allocator, port);
}

}  // namespace

LingEnvironment lingproc_environment(const dynamic_context_t* context) {
    return LingEnvironment{MakePort, DestroyPort, context};
}
