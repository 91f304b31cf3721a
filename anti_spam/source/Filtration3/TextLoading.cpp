/*
 * Prepares text for the linguistic processor in three separate steps that callers combine. One
 * cuts a stored sample into subject and body without copying it. LingTextInput then copies the
 * parts into one growing, NUL-terminated store, with spans whose offsets count from the start of
 * that store. The conversion functions at the end borrow a code-page interface from the context
 * and return newly allocated strings.
 */
#include "TextLoading.h"

#include <algorithm>
#include <cstring>

#include "DIdavo/DynamicContext.h"
#include "transcode_interface.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The name isn't NUL-terminated, so the lengths are compared first; this also keeps a prefix such
// as "Sub" from matching. Case matters: "subject" is not a known header.
bool IsKnownHeader(const char* name, size_t n) {
    static const char* const kNames[] = {"From", "Sent", "To", "Subject", "CC", "MsgID", "Categories", "CatTitles"};
    for (const char* known : kNames) {
        if (std::strlen(known) == n && std::memcmp(known, name, n) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

// The results point into text, so they live as long as it does and need their lengths. For type 0
// the known header lines at the top are skipped: "From: a\nSubject: Hi\n\nText" gives the subject
// "Hi" and the body "\nText", since the empty line has no colon and already belongs to the body.
SampleParts* split_sample_text(const char* text, int type, SampleParts* parts) {
    if (parts == nullptr || text == nullptr || (type != 0 && type != 5)) {
        return nullptr;
    }
    const size_t total = std::strlen(text);
    parts->subject = text;
    parts->subjectLength = 0;
    if (type == 5) {
        parts->body = text;
        parts->bodyLength = total;
        return parts;
    }
    const char* const end = text + total;
    const char* line = text;
    while (line < end) {
        const char* eol = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
        const char* lineEnd = eol != nullptr ? eol : end;
        const char* colon = static_cast<const char*>(std::memchr(line, ':', static_cast<size_t>(lineEnd - line)));
        if (colon == nullptr) {
            break;
        }
        const char* nameStart = line;
        while (nameStart < colon && (*nameStart == ' ' || *nameStart == '\t' || *nameStart == '\r')) {
            ++nameStart;
        }
        const char* nameEnd = colon;
        while (nameEnd > nameStart && (nameEnd[-1] == ' ' || nameEnd[-1] == '\t' || nameEnd[-1] == '\r')) {
            --nameEnd;
        }
        if (!IsKnownHeader(nameStart, static_cast<size_t>(nameEnd - nameStart))) {
            break;
        }
        // The length alone identifies it, as no other name in kNames has seven letters; adding
        // another such name would break this test. If the header is repeated, the last one counts.
        if (nameEnd - nameStart == 7) {  // "Subject", the only header whose value is kept
            const char* v = colon + 1;
            const char* ve = lineEnd;
            while (v < ve && IsBlank(*v)) {
                ++v;
            }
            while (ve > v && IsBlank(ve[-1])) {
                --ve;
            }
            parts->subject = v;
            parts->subjectLength = static_cast<uint64_t>(ve - v);
        }
        // A last header line without a newline moves line to end, which leaves an empty body.
        line = eol != nullptr ? eol + 1 : end;
    }
    parts->body = line;
    parts->bodyLength = static_cast<uint64_t>(end - line);
    return parts;
}

LingTextInput::LingTextInput(const VEXAllocator* allocator, uint64_t maximum)
    : allocator_(allocator), maximum_(maximum), spans_(allocator) {}

LingTextInput::~LingTextInput() { VEXFree(allocator_, text_); }

// Keeps the store and its capacity for the next text; only the length, spans and languages are
// reset.
void LingTextInput::Clear() {
    length_ = 0;
    if (text_ != nullptr) {
        text_[0] = 0;
    }
    spans_.Clear();
    primaryLanguage = 0;
    secondaryLanguage = 0;
}

int LingTextInput::AppendText(const char* text, uint64_t length, int) {
    // The extra byte is for the terminator. The size is rounded up to whole blocks: 5000 bytes in
    // an empty input need 5001, which becomes 8192.
    if (length_ + length + 1 > capacity_) {
        const uint64_t needed = (length_ + length + 1 + kBlock - 1) / kBlock * kBlock;
        char* grown = static_cast<char*>(VEXRealloc(allocator_, text_, needed));
        if (grown == nullptr) {
            return 1;
        }
        // Replaced only after a successful grow, so on failure the text, length and capacity still
        // agree.
        text_ = grown;
        capacity_ = needed;
    }
    std::memcpy(text_ + length_, text, length);
    length_ += length;
    text_[length_] = 0;
    return 0;
}

int LingTextInput::AddSpan(const TextSpan& span) { return spans_.Append(&span, 1) == 0 ? 0 : 1; }

// Adds no span and doesn't apply maximum_, which limits LoadParts only.
int LingTextInput::SetText(const char* text, int64_t length, int subjectFlag) {
    Clear();
    const uint64_t n = length < 0 ? std::strlen(text) : static_cast<uint64_t>(length);
    return AppendText(text, n, subjectFlag);
}

// The subject is loaded first and the body takes what is left of maximum_: with a maximum of 1000,
// a subject of 300 and a body of 900, the body is cut to 700. A part that is null or empty adds
// neither text nor spans.
int LingTextInput::LoadParts(const TextPart* subject, const TextPart* body, int subjectFlag) {
    Clear();
    uint64_t n = 0;
    if (subject != nullptr && subject->text != nullptr && subject->length != 0) {
        n = std::min(subject->length, maximum_);
        if (AppendText(subject->text, n, subjectFlag) != 0 || AddSpan({TEXT_SPAN_SUBJECT, 0, n}) != 0) {
            return 1;
        }
        for (uint64_t i = 0; i < subject->spanCount; ++i) {
            if (AddSpan(subject->spans[i]) != 0) {
                return 1;
            }
        }
    }
    if (body != nullptr && body->text != nullptr && body->length != 0) {
        const uint64_t m = std::min(body->length, maximum_ - n);
        if (AppendText(body->text, m, 1) != 0 || AddSpan({TEXT_SPAN_BODY, n, m}) != 0) {
            return 1;
        }
        for (uint64_t i = 0; i < body->spanCount; ++i) {
            TextSpan span = body->spans[i];
            // The part's spans count from its own start, but the body begins after the n subject
            // bytes: with n = 300, a span at 10 moves to 310.
            span.start += n;
            if (AddSpan(span) != 0) {
                return 1;
            }
        }
    }
    // At equal starts the longer span comes first, so an enclosing span precedes those nested in
    // it; the subject span {2, 0, 300} sorts before a URL span {9, 0, 20}. The id settles the
    // remaining ties, because std::sort doesn't keep the order of equal elements.
    std::sort(spans_.data(), spans_.data() + spans_.size(), [](const TextSpan& a, const TextSpan& b) {
        if (a.start != b.start) {
            return a.start < b.start;
        }
        if (a.length != b.length) {
            return a.length > b.length;
        }
        return a.id < b.id;
    });
    return 0;
}

int LingTextInput::LoadTexts(const char* subject, uint64_t subjectLength, const char* body, uint64_t bodyLength,
                             int subjectFlag) {
    const TextPart s{subject, subjectLength, nullptr, 0};
    const TextPart b{body, bodyLength, nullptr, 0};
    return LoadParts(&s, &b, subjectFlag);
}

namespace {

transcode_interface* Codepages(const dynamic_context_t* context) {
    return context == nullptr
               ? nullptr
               : reinterpret_cast<transcode_interface*>(context_find_interface(context, TRANSCODE_INTERFACE_ID));
}

char* RunConversion(const VEXAllocator* allocator, const dynamic_context_t* context, const char* text,
                    const char* fromName, int fromId, int toId) {
    transcode_interface* codepages = Codepages(context);
    if (codepages == nullptr || text == nullptr) {
        return nullptr;
    }
    transcode_request_t request;
    // The request is uninitialised until this call, so the fields are set after it.
    codepages->ConverterInit(&request);
    request.input = text;
    // The input is measured up to its first zero byte, so text that contains zero bytes is
    // converted only that far.
    request.input_length = std::strlen(text);
    request.allocator = allocator;
    request.from_name = fromName;
    request.from_id = fromId;
    request.to_id = toId;
    request.context = context;
    codepages->Convert(&request);
    char* output = request.output;
    // Runs before the error check so that both outcomes release the offsets; the output pointer is
    // taken out first.
    codepages->ReleaseOffsets(&request);
    if (request.error != 0) {
        VEXFree(allocator, output);
        return nullptr;
    }
    return output;
}

}  // namespace

// Gives 0 when the context is null or has no code-page interface.
int cf_codepage_id(const dynamic_context_t* context, const char* name) {
    transcode_interface* codepages = Codepages(context);
    return codepages != nullptr ? codepages->CodepageId(name) : 0;
}

char* cf_convert_text(const VEXAllocator* allocator, const dynamic_context_t* context, const char* text, int fromId,
                      int toId) {
    return RunConversion(allocator, context, text, nullptr, fromId, toId);
}

char* cf_text_to_utf8(const VEXAllocator* allocator, const dynamic_context_t* context, const char* text,
                      const char* fromName, int* outFlag) {
    if (outFlag != nullptr) {
        *outFlag = 0;
    }
    // 22 is also the target id below, so text already in that code page is only duplicated. Either
    // way the caller receives a string of its own from the allocator.
    if (cf_codepage_id(context, fromName) == 22) {
        return VEXStrdup(allocator, text);
    }
    return RunConversion(allocator, context, text, fromName, 0, 22);
}
