/*
 * Feeds the owner's remaining bytes through the HTML tokenizer as UTF-8. Parse uses the bytes in
 * place or converts them first, ParseText cuts out byte-order marks, and DelegateParse sends the
 * tokenizer's events to the visible-text and tags readers, with syntax errors going to a separate
 * handler. The owner carries the shared state: code page, result, output text and read position.
 * Parse therefore reports the owner's result and not a value returned by the inner steps.
 */
#include "HtmlExtractor.h"

#include <cstring>

#include "DIdavo/EString.h"
#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "HtmlReader.h"
#include "HtmlTokenizer.h"
#include "VisibleTextReader.h"
#include "html_limits.h"
#include "transcode_interface.h"

namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
constexpr uint32_t kUtf8 = 22;
// The same bit that OptionsFrom sets for TE_OPT_REPLACEMENT.
constexpr uint32_t kReplacementOption = 0x8;

}  // namespace

int16_t CodeFromConversionStatus(int32_t error) {
    switch (error) {
        case 0: return TE_OK;
        case 2: return TE_NO_MEMORY;
        case 3: return TE_NULL_EXTRACTOR;
        default: return TE_FAILED;
    }
}

// Bit 0x1 is set whatever the owner asks for, and the constructor sets it again for callers that
// pass their own word.
uint32_t TE_HTML::OptionsFrom(uint32_t o) {
    return 0x1 | ((o & TE_OPT_HTML_1) != 0 ? 0x2 : 0) | ((o & TE_OPT_HTML_2) != 0 ? 0x4 : 0) |
           ((o & TE_OPT_REPLACEMENT) != 0 ? 0x8 : 0);
}

TE_HTML::TE_HTML(const VEXAllocator* allocator, TExtractor* owner, Features::IHtmlFeaturesWriter* writer,
                 uint32_t html_options)
    : TExtractorProc(allocator, owner), html_options_(html_options | 0x1), writer_(writer) {
    const uint32_t cp = owner != nullptr ? owner->GetCodePage() : 0;
    // Without an owner, or with an owner whose code page is 0, conversion starts from page 4.
    code_page_ = static_cast<uint16_t>(cp != 0 ? cp : 4);
    transcode_interface* codepage = owner != nullptr ? owner->GetCodepageInterface() : nullptr;
    // The library binds the interface before any extractor exists; without one (a bare test
    // extractor) names still decode and only conversions are impossible.
    if (codepage != nullptr) decoder_.Init(codepage, allocator);
}

bool TE_HTML::Detect() { return zel::VisibleTextReader::Detect(owner_) != 0; }

int16_t TE_HTML::Parse() {
    if (owner_ == nullptr || !owner_->HasBuffer()) return TE_NO_OWNER;
    if (owner_->GetResult() == TE_END_OF_DOCUMENT || owner_->GetResult() == TE_STOP) return owner_->GetResult();
    const size_t remaining = owner_->GetRemaining();
    if (remaining == 0) return TE_OK;
    const uint8_t* position = owner_->Position();
    // UTF-8 needs no conversion unless replacement is wanted; then it still goes through the
    // converter, which is where the substitution text is supplied.
    if (owner_->GetCodePage() == kUtf8 && (html_options_ & kReplacementOption) == 0) {
        ParseText(position, position + remaining);
        return owner_->GetResult();
    }
    transcode_interface* codepage = owner_->GetCodepageInterface();
    if (codepage == nullptr) {
        vex_log_error("TE_HTML::Parse() error during charset conversion occured");
        owner_->SetResult(TE_FAILED);
        return owner_->GetResult();
    }
    transcode_request_t request;
    codepage->ConverterInit(&request);
    size_t written = 0;
    request.allocator = allocator_;
    request.to_id = kUtf8;
    request.from_id = code_page_;
    if (owner_->DetectWanted()) request.flags |= TRANSCODE_DETECT;
    // U+FFFD, the replacement character, in UTF-8.
    if ((html_options_ & kReplacementOption) != 0) request.substitution = "\xEF\xBF\xBD";
    request.input = reinterpret_cast<const char*>(position);
    request.input_length = remaining;
    request.written_out = &written;
    request.context = owner_->GetContext();
    codepage->Convert(&request);
    // From here the output buffer has to be freed on both the normal and the exception path, and
    // always through allocator_, which was given to the request.
    char* output = request.output;
    try {
        if (request.error == 0) {
            // Must come before ParseText, because DelegateParse hands the owner's code page to the
            // visible-text reader.
            owner_->SetCodePage(kUtf8);
            // A null output becomes an empty range, so an empty document still passes through the
            // readers and the final delivery.
            const auto* out = reinterpret_cast<const uint8_t*>(output != nullptr ? output : "");
            ParseText(out, out + (output != nullptr ? written : 0));
        } else if (request.error == TRANSCODE_ERROR_NOT_DETECTED) {
            vex_log_warning("TE_HTML::Parse() charset wasn't detected");
        } else {
            vex_log_error("TE_HTML::Parse() error during charset conversion occured");
            owner_->SetResult(CodeFromConversionStatus(request.error));
        }
    } catch (...) {
        // ParseText swallows VEXErrorException from its parsing steps, but other types such as
        // std::bad_alloc can get here. The buffers are released before the exception travels on.
        codepage->ReleaseOffsets(&request);
        if (output != nullptr) VEXFree(allocator_, output);
        throw;
    }
    codepage->ReleaseOffsets(&request);
    if (output != nullptr) VEXFree(allocator_, output);
    return owner_->GetResult();
}

// Text without a mark is parsed where it lies. Otherwise the pieces between marks are joined in a
// copy, and one error is reported however many marks there are. For mark, "a", mark, "b" (8 bytes)
// the loop appends nothing, then "a"; the tail "b" follows after it, giving "ab".
void TE_HTML::ParseText(const uint8_t* begin, const uint8_t* end) {
    zel::ErrorsReader errors(writer_, allocator_);
    const size_t n = static_cast<size_t>(end - begin);
    const void* mark = n >= 3 ? memmem(begin, n, kByteOrderMark, 3) : nullptr;
    if (mark == nullptr) {
        DelegateParse(begin, end, errors);
        return;
    }
    try {
        errors.OnError(zel::kErrorByteOrderMark);
        TEString<char> copy(allocator_);
        if (!copy.Reserve(static_cast<int64_t>(n) + 1)) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        const uint8_t* from = begin;
        while (mark != nullptr) {
            const auto* at = static_cast<const uint8_t*>(mark);
            copy.AppendOrThrow(reinterpret_cast<const char*>(from), at - from);
            from = at + 3;
            mark = end - from >= 3 ? memmem(from, static_cast<size_t>(end - from), kByteOrderMark, 3) : nullptr;
        }
        copy.AppendOrThrow(reinterpret_cast<const char*>(from), end - from);
        const auto* text = reinterpret_cast<const uint8_t*>(copy.Data() != nullptr ? copy.Data() : "");
        DelegateParse(text, text + copy.Length(), errors);
    } catch (const VEXErrorException& e) {
        vex_log_error("%hs: VEXErrorException: %hs", "DelegateParse", e.what());
    }
}

// The composite holds plain pointers to readers on this stack frame, so they are declared before
// it and outlive it. The visible-text reader was added first and sees each event before the tags
// reader.
void TE_HTML::DelegateParse(const uint8_t* begin, const uint8_t* end, zel::ErrorsReader& errors) {
    try {
        owner_->ResetOutput(0);
        zel::VisibleTextReader visible(allocator_, owner_, owner_->GetCodePage(), writer_, &errors, html_options_);
        zel::TagsReader tags(writer_);
        zel::CompositeReader composite(allocator_);
        composite.AddReader(&visible);
        composite.AddReader(&tags);
        zel::HtmlTokenizer tokenizer(allocator_, &decoder_);
        // Bytes past kMaxHtmlText are not tokenized.
        const uint8_t* stop = static_cast<size_t>(end - begin) > kMaxHtmlText ? begin + kMaxHtmlText : end;
        tokenizer.Tokenize(begin, stop, &composite, &errors);
        // Pending table text has to move on before the output is flushed, and both must be done
        // before the owner delivers the text.
        if (!visible.TableBufferEmpty()) visible.FlushTableBuffer();
        visible.FlushOutput();
        owner_->DeliverText();
        // Uses the owner's own buffer end, since begin and end may point into a converted or
        // mark-free copy. Input beyond the size limit is consumed too.
        owner_->Consume(owner_->BufferEnd());
    } catch (const VEXErrorException& e) {
        vex_log_error("%hs: VEXErrorException: %hs", "DelegateParse", e.what());
    }
}
