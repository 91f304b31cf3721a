/*
 * Runs a text through a linguistic processor made for this one call and joins the lemmas it finds
 * into one string, separated by spaces. The words are gathered in an Output, whose buffer passes
 * to the caller at the end. The input, the result and the flags guard sit in an inner block, so
 * they are gone before the processor they work with is closed.
 */
#include "TermNormalization.h"

#include <string.h>

#include <memory>

#include "CFLingProc.h"
#include "DIdavo/VEXError.h"
#include "FltCommon.h"
#include "TextLoading.h"
#include "filter_limits.h"
#include "terms/FltTermsBaseWR.h"

namespace {

constexpr size_t kLemmaRoom = 5120;

// The growing output; throws VEXErrorException(3) when it cannot grow.
class Output {
public:
    // If this throws, data_ is still null and no destructor runs for the unfinished object, so
    // nothing is left to free.
    explicit Output(const VEXAllocator* allocator) : allocator_(allocator) {
        data_ = static_cast<char*>(VEXMalloc(allocator, 64));
        if (data_ == nullptr) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        data_[0] = 0;
        capacity_ = 64;
    }
    ~Output() { VEXFree(allocator_, data_); }
    void Append(const char* text, size_t n) {
        // The 2 spare bytes leave room for the terminating zero. With 60 bytes held and 3 more to
        // add, 65 exceeds 64 and the buffer doubles to 128; a long text may double it several
        // times.
        while (length_ + n + 2 > capacity_) {
            // The old pointer stays in data_ until the growth has succeeded, so the destructor
            // still has it after a throw.
            char* grown = static_cast<char*>(VEXRealloc(allocator_, data_, capacity_ * 2));
            if (grown == nullptr) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
            data_ = grown;
            capacity_ *= 2;
        }
        memcpy(data_ + length_, text, n);
        length_ += n;
        data_[length_] = 0;
    }
    char* Release() {
        char* d = data_;
        data_ = nullptr;
        return d;
    }
    size_t length() const { return length_; }

private:
    const VEXAllocator* allocator_;
    char* data_ = nullptr;
    size_t length_ = 0;
    size_t capacity_ = 0;
};

// Only ids of the 0x1....... range whose low 16 bits are at most 255 can be skipped, by bit 0 of
// their table entry. 0x10000041 looks at entry 0x41, while 0x10000141 is kept without a look at
// the table.
bool Skipped(uint32_t id) {
    return id >= 0x10000000u && id <= 0x1FFFFFFFu && (id & 0xFFFF) <= 255 && (kTermsSkipTable[id & 0xFF] & 1) != 0;
}

void AppendLemma(LingPort* port, Output* out, uint32_t id, bool fold) {
    char text[kLemmaRoom];
    int n = port->LemmaText(fold ? flt::FoldLemma(id) : id, text, sizeof text);
    if (n > 0) out->Append(text, strnlen(text, sizeof text));
}

}  // namespace

int NormalizeTermText(const VEXAllocator* allocator, const LingEnvironment* environment, const char* text,
                      char** normal, size_t* length, int pairs, int fold, int utf8, uint32_t lcid, int extra) {
    if (normal != nullptr) *normal = nullptr;
    if (length != nullptr) *length = 0;
    if (normal == nullptr) return 1;
    try {
        Output out(allocator);
        CFLingProcConfig config;
        lp_init_default_config(&config);
        config.flags = utf8 ? (config.flags | 0x4000u) : (config.flags & ~0x4000u);
        std::unique_ptr<CFLingProc, void (*)(CFLingProc*)> owned(
            environment != nullptr ? lp_create(allocator, environment, &config) : nullptr, lp_close);
        CFLingProc* wrapper = owned.get();
        if (wrapper == nullptr || text == nullptr) {
            *normal = out.Release();
            return 1;
        }
        size_t n = strlen(text);
        // Angle brackets around the whole text are cut off and switch the skipping of words off:
        // "<abc>" is processed as the 3 bytes "abc". A bare "<>" has only 2 bytes and stays an
        // ordinary text.
        bool literal = n > 2 && text[0] == '<' && text[n - 1] == '>';
        if (literal) {
            ++text;
            n -= 2;
        }
        int rc = 0;
        {
            LingPort* port = wrapper->processor;
            LingTextInput input(allocator, kMaxLemmatisedText);
            LingResult result(allocator);
            if (input.LoadTexts("", 0, text, n, 1) != 0) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
            if (lcid == 1031 || lcid == 1033 || lcid == 1034 || lcid == 1036) {
                input.primaryLanguage = lcid;
            } else if (lcid == 1049) {
                input.primaryLanguage = 1049;
                input.secondaryLanguage = 1033;
            }
            LingFlagsGuard guard(port);
            uint32_t options = 0x3e00u | (utf8 ? 0x4000u : 0u) | (extra ? 0x10000u : 0u);
            port->SetFlags(options & ~0x100u);
            if (port->Process(input, &result, 0x80000000u) != 0) {
                rc = 1;
            } else {
                bool first = true;
                for (uint64_t w = 0; w < result.WordCount(); ++w) {
                    uint32_t id = result.GetLemma(w, 0);
                    if (!literal && Skipped(id)) continue;
                    // The space goes before a word, not after it, so skipped words leave no extra
                    // separators.
                    if (!first) out.Append(" ", 1);
                    first = false;
                    AppendLemma(port, &out, id, fold != 0);
                    // A word with exactly two lemmas is written as "first/second"; with three or
                    // more, only the first is used.
                    if (pairs && result.GetLemmaCount(w) == 2) {
                        out.Append("/", 1);
                        AppendLemma(port, &out, result.GetLemma(w, 1), fold != 0);
                    }
                }
            }
        }
        owned.reset();
        if (rc != 0) {
            *normal = out.Release();
            (*normal)[0] = 0;
            return 1;
        }
        if (length != nullptr) *length = out.length();
        *normal = out.Release();
        return 0;
    } catch (const VEXErrorException&) {
        // Both outputs still hold the null and 0 set at the start, so after this failure the
        // caller gets no text at all, not an empty one.
        return 1;
    }
}
