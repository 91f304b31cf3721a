/*
 * Puts plain or enriched text into the owner's output, converting the code page and marking links
 * when the options ask for it. Parse takes a bounded piece of the content and passes it, directly
 * or through ConvertAndSet, to the virtual SetText. TE_ENRICHED overrides just that step, so its
 * commands are removed after conversion and before links are searched. The link offsets therefore
 * fit the final text, and they are recorded before delivery.
 */
#include "TextExtractors.h"

#include <cstring>

#include "DIdavo/vex_log.h"
#include "format_limits.h"
#include "pcommon/convert.h"
#include "transcode_interface.h"

namespace {

constexpr const char kReplacement[] = "\xEF\xBF\xBD";

// The word must be given in lower case, since only the text is folded, and only for ASCII letters.
bool EqualsNoCase(const char* text, size_t n, const char* word) {
    const size_t m = std::strlen(word);
    if (n != m) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != word[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

TE_TXT::TE_TXT(const VEXAllocator* allocator, TExtractor* owner, uint32_t options)
    : TExtractorProc(allocator, owner), options_(options), splitter_(allocator) {
    splitter_.Init(allocator, 0);
}

TE_TXT::~TE_TXT() = default;

void TE_TXT::SetText(const char* text, int64_t length) {
    if (owner_->Output().Assign(text, length) != VEX_OK) {
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
}

int TE_TXT::AddMarkupOpen(uint16_t kind, uint64_t offset, uint16_t value) {
    return owner_->AddMarkup(kind, offset, value);
}

int TE_TXT::AddMarkupClose(uint16_t kind, uint64_t offset, uint16_t value) {
    // A closing record has the kind of its opening one with the closing bit added.
    return owner_->AddMarkup(static_cast<uint16_t>(kind | kMarkupClosing), offset, value);
}

// Falls back to the unconverted input when there is no converter or the conversion fails, so the
// text still reaches the output.
void TE_TXT::ConvertAndSet(const char* input, size_t n) {
    const uint32_t options = owner_->GetOptions();
    transcode_interface* codepage = FindCodepageInterface(owner_->GetContext());
    if (codepage == nullptr) {
        SetText(input, static_cast<int64_t>(n));
        return;
    }
    // A code page of 0 means that none is set, and windows-1251 is assumed.
    const uint32_t from = owner_->GetCodePage() != 0 ? owner_->GetCodePage() : CP_WINDOWS_1251;
    const uint32_t to = (options & TE_OPT_UTF8_OUTPUT) != 0 ? CP_UTF8 : CP_WINDOWS_1251;
    size_t written = 0;
    transcode_request_t request{};
    codepage->ConverterInit(&request);
    request.allocator = allocator_;
    request.from_id = static_cast<int32_t>(from);
    if (owner_->DetectWanted()) {
        request.flags |= TRANSCODE_DETECT;
    }
    if ((options & TE_OPT_REPLACEMENT) != 0) {
        request.substitution = kReplacement;
    }
    request.to_id = static_cast<int32_t>(to);
    request.input = input;
    request.input_length = n;
    request.written_out = &written;
    request.context = owner_->GetContext();
    codepage->Convert(&request);
    if (request.error == TRANSCODE_OK && request.output != nullptr) {
        if (from == CP_KOI8_R && to == CP_WINDOWS_1251) {
            // Box-drawing bytes that the tables leave unmapped get the look-alikes readers expect.
            const size_t m = written < n ? written : n;
            // Both code pages use one byte a character, so one index serves input and output. The
            // shorter length keeps it inside both.
            for (size_t i = 0; i < m; ++i) {
                if (static_cast<uint8_t>(input[i]) == 0x81) {
                    request.output[i] = static_cast<char>(0xA6);
                } else if (static_cast<uint8_t>(input[i]) == 0x85) {
                    request.output[i] = '-';
                }
            }
        }
        // SetText throws when memory runs out, and the converter's buffer and offsets must be
        // given back on that path as well.
        try {
            SetText(request.output, static_cast<int64_t>(written));
        } catch (...) {
            VEXFree(allocator_, request.output);
            codepage->ReleaseOffsets(&request);
            throw;
        }
        VEXFree(allocator_, request.output);
        codepage->ReleaseOffsets(&request);
        return;
    }
    // A failed request is cleaned up like a successful one before the raw input is used.
    VEXFree(allocator_, request.output);
    codepage->ReleaseOffsets(&request);
    SetText(input, static_cast<int64_t>(n));
}

int16_t TE_TXT::Parse() {
    if (owner_ == nullptr || !owner_->HasBuffer()) {
        return TE_NO_OWNER;
    }
    const size_t remaining = owner_->GetRemaining();
    if (remaining == 0) {
        return 0;
    }
    // At most kMaxPlainTextStep bytes become text; the rest of the buffer is consumed along with
    // them at the end.
    const size_t n = remaining < kMaxPlainTextStep ? remaining : kMaxPlainTextStep;
    const char* input = reinterpret_cast<const char*>(owner_->Position());
    const uint32_t options = owner_->GetOptions();
    // Substituting bad characters is the converter's work, so the replacement option alone also
    // leads there.
    if ((options & (TE_OPT_CONVERT | TE_OPT_REPLACEMENT)) != 0) {
        ConvertAndSet(input, n);
    } else {
        SetText(input, static_cast<int64_t>(n));
    }
    if ((options & TE_OPT_ONE_STEP) != 0) {
        // Links are sought in the output and not in the input, because conversion or enriched
        // commands may have shifted the positions.
        const ExtractorText& text = owner_->Output();
        splitter_.Split(text.Data() != nullptr ? text.Data() : "", static_cast<size_t>(text.Length()));
        const wobl::array<SplitResult>& results = splitter_.Results();
        for (int64_t i = 0; i < results.size(); ++i) {
            const SplitResult& r = results.data()[i];
            AddMarkupOpen(kMarkupLink, static_cast<uint32_t>(r.start), 0);
            AddMarkupClose(kMarkupLink, static_cast<uint32_t>(r.end), 0);
        }
    }
    DeliverText();
    owner_->Consume(owner_->BufferEnd());
    splitter_.Results().Clear();
    return owner_->GetResult();
}

// Works in one pass with three counters: nofill and param hold nesting depths, breaks the line
// ends met in a row. A single line end becomes a blank, and a run of k becomes k - 1 line ends:
// "a", two line ends, "b" gives "a", one line end, "b". A single line end that closes the text
// adds nothing.
void TE_ENRICHED::SetText(const char* text, int64_t length) {
    if (text == nullptr) {
        TE_TXT::SetText(nullptr, 0);
        return;
    }
    // A negative length stands for a zero-terminated text.
    if (length < 0) {
        length = static_cast<int64_t>(std::strlen(text));
    }
    const size_t n = static_cast<size_t>(length);
    ExtractorText out(allocator_);
    int nofill = 0;
    int param = 0;
    int breaks = 0;
    size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (c == '<') {
            // A command resets breaks below, so the blank owed for a single line end is written
            // first.
            if (breaks == 1) {
                out.AppendByte(' ');
            }
            if (i + 1 == n) {
                break;
            }
            // A doubled bracket is the escape for a literal one and is not a command.
            if (text[i + 1] == '<') {
                if (param <= 0) {
                    out.AppendByte('<');
                }
                i += 2;
                breaks = 0;
                continue;
            }
            const char* close = static_cast<const char*>(std::memchr(text + i + 1, '>', n - i - 1));
            // Without a closing bracket the rest of the text is left out.
            if (close == nullptr) {
                break;
            }
            const char* command = text + i + 1;
            const size_t m = static_cast<size_t>(close - command);
            if (EqualsNoCase(command, m, "nofill")) {
                ++nofill;
            } else if (EqualsNoCase(command, m, "/nofill")) {
                --nofill;
            } else if (EqualsNoCase(command, m, "param")) {
                ++param;
            } else if (EqualsNoCase(command, m, "/param")) {
                --param;
            }
            i = static_cast<size_t>(close - text) + 1;
            breaks = 0;
            continue;
        }
        // Text between param and its end is an argument of a command, not content.
        if (param > 0) {
            ++i;
            continue;
        }
        // Inside nofill this branch is passed by, and both bytes are copied as they stand.
        if (c == '\r' && i + 1 < n && text[i + 1] == '\n' && nofill <= 0) {
            ++breaks;
            if (breaks >= 2) {
                out.AppendByte('\r');
                out.AppendByte('\n');
            }
            i += 2;
            continue;
        }
        if (breaks == 1) {
            out.AppendByte(' ');
        }
        out.AppendByte(c);
        breaks = 0;
        ++i;
    }
    // The call names the base class because a plain SetText would come back here. An empty result
    // is passed as "", as a null text would also free the output buffer.
    TE_TXT::SetText(out.Data() != nullptr ? out.Data() : "", out.Length());
}
