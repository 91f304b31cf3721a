#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "DIdavo/DynamicContext.h"
#include "DIdavo/EString.h"
#include "Features.h"
#include "StdAllocator.h"
#include "content_entity.h"
#include "filter_calls.h"
#include "mime_parser.h"

class TExtractor;
class transcode_interface;

struct MarkupRecord;

// URL ranges (start, end) in start order, one per start: the first range with a start is kept.
using UrlRangeMap = std::vector<std::pair<uint64_t, uint64_t>>;
// Adds the ranges that the token records open and close; an open range at the end is dropped.
// 0, or 3 without memory.
int CollectUrlRanges(const MarkupRecord* records, UrlRangeMap& ranges);

// put_data's answer when input has already ended.
constexpr int kInputEnded = 40;

// Turns one message into a lazily built tree of content entities and computes, on demand, the
// texts that the filtration and the rules read. Belongs to one check on one thread.
class ContentInterpreter {
public:
    // filter may be null: then no accumulator is kept and filter runs fail.
    ContentInterpreter(const VEXAllocator* allocator, const dynamic_context_t* context, void* check_options,
                       ContentFilterCalls* filter = nullptr);
    virtual ~ContentInterpreter();
    ContentInterpreter(const ContentInterpreter&) = delete;
    ContentInterpreter& operator=(const ContentInterpreter&) = delete;

    virtual int put_data(const char* data, size_t length, bool final);
    virtual ContentEntity* GetRootEntity();
    virtual ContentEntity* NextEntity(ContentEntity* entity);
    virtual int PrepareEntity(ContentEntity* entity, uint32_t bits);
    virtual bool IsEntityWanted(ContentEntity* entity);
    virtual uint64_t GetMessageSize();
    virtual uint64_t GetBodySize();
    virtual uint64_t GetBodyTextSize();
    virtual uint64_t GetUrlsCount();
    virtual uint64_t GetUrlsCountWithoutDups();
    virtual void UrlsIteratorStart(bool without_dups);
    virtual void SetUrlsCollected(bool collected);
    virtual const char* GetNextUrl(uint64_t* length);
    virtual int ResetUnfilteredEntities();
    virtual ContentEntity* GetMainTextEntity();
    virtual ContentEntity* GetPreferredTextEntity();
    virtual void* GetResultAccumulator();
    virtual void FinishResults();
    virtual int32_t GetEntityCodePage(ContentEntity* entity, bool own_table);
    virtual int FilterEntity(ContentEntity* entity);
    virtual int PrepareFilterTexts(ContentEntity* entity);
    virtual int PrepareSubjectAndFileName(ContentEntity* entity);
    virtual int parse_cf_body_from_content_entity(ContentEntity* entity);
    virtual int PrepareKeptFilterBody(ContentEntity* entity);
    virtual int PrepareVisibleText(ContentEntity* entity);

    MimeParser* GetMimeParser() { return &parser_; }
    void SetContentMask(uint32_t mask) {
        if (mask != content_mask_ && ++wanted_generation_ == 0) wanted_generation_ = 1;
        content_mask_ = mask;
    }
    void ResetForOptions(void* options);
    ContentEntity* create_content_entity(MimeEntity* mime);
    ContentEntity* create_content_entity(const char* text, uint64_t length, int32_t type, int32_t subtype);
    int parse_data_urls(ContentEntity* entity, Features::IHtmlFeatures* features);

    // The interpreter's own table of charset names; 0 for an unknown one.
    static int32_t OwnCodePageId(const char* name, size_t length);

private:
    using RangeMap = UrlRangeMap;

    ContentEntity* Wrap(MimeEntity* mime);
    int ParseStep(ContentEntity* entity);
    int HeaderStep(ContentEntity* entity);
    int BodyTextStep(ContentEntity* entity);
    int SplitUuencoded(ContentEntity* entity);
    int AddTextChild(ContentEntity* entity, ContentEntity*& previous, const char* text, uint64_t length,
                     uint32_t property);
    int CollectUrls();
    void DestroyTree(ContentEntity* entity);
    bool Wanted(ContentEntity* entity);
    // After the entity's type changed: its kept answer, and those below it, are stale.
    void ForgetWanted(ContentEntity* entity);

    int AddRangeUrls(ContentEntity* entity, const char* text, const RangeMap& ranges);
    int StoreRangeRecords(ContentEntity* entity, const RangeMap& ranges, bool body);
    int DecodeHeaderWords(const char* value, int32_t length, DecWordsIterator* words, TEString<char>& out);
    int ConvertPiece(const char* text, size_t length, const char* charset, TEString<char>& out);
    int StoreFileName(ContentEntity* entity, const char* value, int32_t length, DecWordsIterator* words);

    const VEXAllocator* allocator_;
    const dynamic_context_t* context_;
    transcode_interface* codepage_ = nullptr;
    ContentFilterCalls* filter_;
    MimeParser parser_;
    ContentEntity* root_ = nullptr;
    ContentEntity* main_text_ = nullptr;
    bool main_text_known_ = false;
    uint32_t content_mask_ = 0xffffffffu;
    // The wanted answers kept on the entities hold for this generation of the content mask.
    uint32_t wanted_generation_ = 1;
    std::vector<ContentEntity*> wanted_chain_;
    void* options_;
    void* accumulator_ = nullptr;
    AllocatedObject<Features::IFormatFeaturesFactory> features_factory_;
    std::unordered_map<const MimeEntity*, ContentEntity*> wrapped_;
    uint64_t fed_ = 0;

    // The URL table: every URL in walk order, and the indices of first occurrences.
    std::vector<const char*> urls_;
    std::vector<uint64_t> url_lengths_;
    std::vector<uint32_t> first_urls_;
    std::unordered_set<std::string_view> seen_urls_;
    bool urls_collected_ = false;
    uint64_t url_position_ = 0;
    bool urls_without_dups_ = false;
};
