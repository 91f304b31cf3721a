#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "encoded_word_decoder.h"
#include "mime_buffer.h"
#include "mime_entity.h"
#include "mime_issue_list.h"
#include "mime_limits.h"
#include "mime_sys.h"

struct DelimiterEntry {
    int32_t kind;    // 1 empty line, 2 part delimiter, 3 close delimiter
    char* text;      // none for kind 1
    int32_t length;
    int32_t flags;   // bit 0: begins a line, bit 1: a line terminator follows
    DelimiterEntry* older;
    DelimiterEntry* newer;
    // Lookup by text: the next entry of the same bucket and the older entry of the same text.
    DelimiterEntry* bucket_next;
    DelimiterEntry* shadowed;
    uint32_t hash;
};

// The byte layer: finds line terminators, empty lines and delimiter lines in a stream of chunks
// of any size and hands everything else on as data.
class MimeStreamReader {
public:
    MimeStreamReader(const VEXAllocator* allocator, int32_t size_limit_kib);
    virtual ~MimeStreamReader();
    MimeStreamReader(const MimeStreamReader&) = delete;
    MimeStreamReader& operator=(const MimeStreamReader&) = delete;

    // What Put answers.
    static constexpr int kPutFailed = 0;  // the issue list says why
    static constexpr int kPutAccepted = 1;
    static constexpr int kPutInputEnded = 2;  // it had ended before: by a final chunk or the size limit

    virtual int Put(const char* bytes, size_t length, bool final);

    virtual bool OnBodyData(const char* bytes, size_t length) { return true; }
    virtual bool OnEntityEnd(DelimiterEntry* entry) { return true; }
    virtual bool OnBoundaryLine(DelimiterEntry* entry) { return true; }
    virtual bool OnCloseBoundary(DelimiterEntry* entry) { return true; }
    virtual bool OnEndOfInput() { return true; }

    const MimeIssueList& Issues() const { return issues_; }
    int32_t Total() const { return total_ > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total_); }
    int32_t ReaderState() const { return reader_state_; }
    bool InputEnded() const { return input_ended_ != 0; }

protected:
    void PushEntry(int32_t kind, const char* text, int32_t length, int32_t flags);
    // Removes the newest entry.
    void PopEntry();
    DelimiterEntry* Top() const { return top_; }
    // What follows counts as not received, as past the size limit.
    void EndInput() { input_ended_ = 1; }

    const VEXAllocator* allocator_;
    MimeIssueList issues_;
    int32_t reader_state_ = 1;

private:
    enum Result { NO_MATCH, MATCH, UNDECIDED };
    Result Match(const char* seq, size_t avail, bool may_wait, DelimiterEntry** entry, size_t* match_length) const;
    DelimiterEntry* Lookup(const char* text, size_t length) const;
    bool Dispatch(DelimiterEntry* entry);
    void GrowBuckets();

    DelimiterEntry* top_ = nullptr;
    DelimiterEntry* current_ = nullptr;
    int32_t held_ = 0;
    int32_t at_line_start_ = 0;
    char inline_prebuf_[256];
    char* prebuf_ = inline_prebuf_;
    int32_t prebuf_capacity_ = 256;
    int32_t size_limit_;
    int64_t total_ = 0;
    int32_t input_ended_ = 0;
    int32_t max_text_ = 0;
    int32_t delimiters_ = 0;
    DelimiterEntry** buckets_ = nullptr;
    uint32_t bucket_count_ = 0;
};

// Collects the fields of one header block as its bytes arrive.
class HeaderBlockCollector {
public:
    HeaderBlockCollector(const VEXAllocator* allocator, MimeIssueList& issues);
    ~HeaderBlockCollector();
    void Feed(const char* bytes, size_t length, MimeEntity& entity);
    void Reset();
    // Stores the pending field and interprets the fields of the entity.
    void ProcessHeaderFields(MimeEntity& entity);

private:
    void StartName(unsigned char c);
    void Store(MimeEntity& entity, bool with_value);
    const char* NameText() const { return name_.data ? name_.data : ""; }
    const char* ValueText() const { return value_.data ? value_.data : ""; }

    const VEXAllocator* allocator_;
    MimeIssueList& issues_;
    MimeBuffer name_;
    MimeBuffer value_;
    // The block's fields reach the entity only when the block is complete.
    HeaderFieldList fields_;
    bool name_complete_ = false;
    int state_ = 0;
    EncodedWordDecoder decoder_;
};

// The structural layer: builds the entity tree as the bytes pass.
class MimeParser : public MimeStreamReader {
public:
    explicit MimeParser(const VEXAllocator* allocator);
    ~MimeParser() override;

    bool OnBodyData(const char* bytes, size_t length) override;
    bool OnEntityEnd(DelimiterEntry* entry) override;
    bool OnBoundaryLine(DelimiterEntry* entry) override;
    bool OnCloseBoundary(DelimiterEntry* entry) override;
    bool OnEndOfInput() override;

    virtual MimeEntity* GetRootEntity();
    virtual int CountEntities(int type, int disposition) const;
    virtual int CountIssues(char level) const { return issues_.Count(level); }
    virtual void Dump(FILE* file);
    virtual void DumpIssues(FILE* file) const { issues_.Write(file); }

    static constexpr int kMaxEntities = kMaxMimeEntities;

private:
    MimeEntity* NewEntity();
    // False once the entity limit is reached; the rest of the input is then ignored.
    bool MayAddEntity();
    void DestroyEntity(MimeEntity* entity);
    bool BeginEntity();
    void PushBoundary(const char* boundary, int32_t length);

    uint32_t state_ = 0;
    MimeEntity* root_ = nullptr;
    MimeEntity* current_ = nullptr;
    int entities_ = 0;
    bool entity_limit_reached_ = false;
    HeaderBlockCollector collector_;
};
