#pragma once

// How a text reaches the linguistic processor: a sample kept as text is cut into subject and
// body, and subject and body are loaded with their spans into the processor's input.

#include <cstdint>

#include "DIdavo/VEXAllocator.h"
#include "wobl/array.h"

struct TextSpan {
    uint16_t id;
    uint64_t start;
    uint64_t length;
};

// Spans are relative to the part.
struct TextPart {
    const char* text;
    uint64_t length;
    const TextSpan* spans;
    uint64_t spanCount;
};

struct SampleParts {
    const char* subject;
    uint64_t subjectLength;
    const char* body;
    uint64_t bodyLength;
};

enum : uint16_t { TEXT_SPAN_BODY = 1, TEXT_SPAN_SUBJECT = 2, TEXT_SPAN_URL = 9 };

// Null for a type other than 0 (text/x-outlook-plain) and 5 (text/plain).
SampleParts* split_sample_text(const char* text, int type, SampleParts* parts);

// The processor's input: the text of all parts in one store and the spans over it. The
// languages are a request to the processor (0: its own choice).
class LingTextInput {
public:
    static constexpr uint64_t kBlock = 4096;

    LingTextInput(const VEXAllocator* allocator, uint64_t maximum);
    ~LingTextInput();
    LingTextInput(const LingTextInput&) = delete;
    LingTextInput& operator=(const LingTextInput&) = delete;

    void Clear();
    // 0, or 1 when memory runs out.
    int AppendText(const char* text, uint64_t length, int subjectFlag);
    int AddSpan(const TextSpan& span);
    // Empties the input and loads one text as body; length below 0: up to the NUL.
    int SetText(const char* text, int64_t length, int subjectFlag);

    // 0, or 1 on the first failing append; what was loaded so far stays.
    int LoadParts(const TextPart* subject, const TextPart* body, int subjectFlag);
    int LoadTexts(const char* subject, uint64_t subjectLength, const char* body, uint64_t bodyLength,
                  int subjectFlag);

    const char* text() const { return text_ != nullptr ? text_ : ""; }
    uint64_t length() const { return length_; }
    const TextSpan* spans() const { return spans_.data(); }
    uint64_t spanCount() const { return static_cast<uint64_t>(spans_.size()); }
    uint64_t maximum() const { return maximum_; }
    const VEXAllocator* allocator() const { return allocator_; }

    uint32_t primaryLanguage = 0;
    uint32_t secondaryLanguage = 0;

private:
    const VEXAllocator* allocator_;
    uint64_t maximum_;
    char* text_ = nullptr;
    uint64_t length_ = 0;
    uint64_t capacity_ = 0;
    wobl::array<TextSpan> spans_;
};

struct dynamic_context_t;

// Code-page services of the document import over the context's code-page interface.
int cf_codepage_id(const dynamic_context_t* context, const char* name);
// Null when the conversion failed or produced nothing: a text cut by a failure half-way would
// otherwise be stored as if it were whole.
char* cf_convert_text(const VEXAllocator* allocator, const dynamic_context_t* context, const char* text,
                      int fromId, int toId);
char* cf_text_to_utf8(const VEXAllocator* allocator, const dynamic_context_t* context, const char* text,
                      const char* fromName, int* outFlag);
