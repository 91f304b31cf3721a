#pragma once

#include <cstddef>
#include <cstdint>

#include "DIdavo/DynamicContext.h"
#include "DIdavo/VEXAllocator.h"
#include "filter_calls.h"
#include "mpool.h"

class MimeEntity;
class ContentFilterCalls;
namespace Features {
class IHtmlFeatures;
class IDataUrlFeatures;
class IPdfFeatures;
}  // namespace Features
namespace mime {
class Attachment;
}

// Prepared-view bits of an entity; PrepareEntity takes the same values.
enum : uint32_t {
    CE_PREP_PARSE = 0x1,
    CE_PREP_HEADERS = 0x2,
    CE_PREP_MARK = 0x4,
    CE_PREP_FILTER_VIEWS = 0x8,
    CE_PREP_BODY_TEXT = 0x40,
    CE_PREP_FILTERED = 0x80,
    CE_PREP_FILTER_TEXTS = 0x100,
    CE_PREP_KEPT_BODY = 0x200,
    CE_PREP_FILTER_BODY = 0x400,
    CE_PREP_SUBJECT = 0x800,
    CE_PREP_VISIBLE_TEXT = 0x1000,
};

// Property bits of an entity.
enum : uint32_t {
    CE_PROP_HEADER_8BIT = 8,
    CE_PROP_BODY_8BIT = 16,
    CE_PROP_BODY_AS_KOI8R = 32,
    CE_PROP_UUENCODED = 64,
    CE_PROP_PREAMBLE = 128,
    CE_PROP_EPILOGUE = 256,
};

// Content-kind bits: the content mask, an entity's content kind and its extension kind.
enum : int32_t {
    CE_KIND_PLAIN = 1,
    CE_KIND_HTML = 4,
    CE_KIND_RTF = 8,
    CE_KIND_WORD = 32,
    CE_KIND_PDF = 64,
    CE_KIND_ENRICHED = 128,
    CE_KIND_SPREADSHEET = 256,
    CE_KIND_PRESENTATION = 512,
    CE_KIND_SIGNED = 1024,
    CE_KIND_ARCHIVE = 2048,
};

// A text entity whose body was split into uuencoded blocks and the text around them.
constexpr int32_t kTypeUuSplit = 10;

#pragma pack(push, 1)
// One URL range as the term filter reads it.
struct UrlRangeRecord {
    uint32_t kind;  // always 9
    uint64_t start;
    uint64_t length;
};
#pragma pack(pop)
static_assert(sizeof(UrlRangeRecord) == 20);

class IContentEntity {
public:
    virtual ~IContentEntity() = default;
    virtual const char* GetHeadersText(uint64_t* length) const = 0;
    virtual const char* GetBody(uint64_t* length) const = 0;
    virtual const char* GetFilterBody(uint64_t* length) const = 0;
    virtual const char* GetKeptFilterBody(uint64_t* length) const = 0;
    virtual uint32_t GetPreparedFlags() const = 0;
    virtual uint32_t GetPropertyFlags() const = 0;
    virtual const int32_t* GetTypeCode() const = 0;
    virtual const int32_t* GetSubtypeCode() const = 0;
    virtual const char* GetSubject(uint64_t* length) const = 0;
    virtual const UrlRangeRecord* GetSubjectUrlRanges(uint64_t* count) const = 0;
    virtual const UrlRangeRecord* GetBodyUrlRanges(uint64_t* count) const = 0;
    virtual const char* GetUrl(uint64_t index, uint64_t* length) const = 0;
    virtual const char* GetBodyText(uint64_t* length) const = 0;
    virtual const char* GetPlainBody(uint64_t* length) const = 0;
    virtual MimeEntity* GetMimeEntity() const = 0;
    virtual void* GetFilterResult() const = 0;
    virtual void* GetWorkList() const = 0;
    virtual void* GetFoundTerms() const = 0;
    virtual void* GetFoundTermItems() const = 0;
    virtual void* GetResultSet() const = 0;
    virtual int32_t GetExtensionKind() const = 0;
    virtual int32_t GetContentKind() const = 0;
};

// One node of the content tree: a MIME part or a piece of text cut out of one, with the views
// that preparation computes. Views live in the entity's pool until the entity goes.
class ContentEntity : public IContentEntity {
public:
    struct View {
        const char* data = nullptr;
        uint64_t length = 0;
    };
    enum ViewId {
        kHeaders, kBodyText, kSubject, kSubject2, kFileName, kFilterBody, kKeptBody, kVisibleText, kStoredBody,
        kViewCount
    };

    // Throws VEXErrorException(3) when the pool cannot be made.
    ContentEntity(const VEXAllocator* allocator, const dynamic_context_t* context, ContentFilterCalls* filter);
    ~ContentEntity() override;
    ContentEntity(const ContentEntity&) = delete;
    ContentEntity& operator=(const ContentEntity&) = delete;

    const char* GetHeadersText(uint64_t* length) const override { return Out(kHeaders, length); }
    const char* GetBody(uint64_t* length) const override;
    const char* GetFilterBody(uint64_t* length) const override { return Out(kFilterBody, length); }
    const char* GetKeptFilterBody(uint64_t* length) const override { return Out(kKeptBody, length); }
    uint32_t GetPreparedFlags() const override { return prepared_; }
    uint32_t GetPropertyFlags() const override { return properties_; }
    const int32_t* GetTypeCode() const override { return &type_; }
    const int32_t* GetSubtypeCode() const override { return &subtype_; }
    const char* GetSubject(uint64_t* length) const override { return Out(kSubject, length); }
    const UrlRangeRecord* GetSubjectUrlRanges(uint64_t* count) const override;
    const UrlRangeRecord* GetBodyUrlRanges(uint64_t* count) const override;
    const char* GetUrl(uint64_t index, uint64_t* length) const override;
    const char* GetBodyText(uint64_t* length) const override { return Out(kBodyText, length); }
    const char* GetPlainBody(uint64_t* length) const override;
    MimeEntity* GetMimeEntity() const override { return mime_; }
    void* GetFilterResult() const override { return filter_result_; }
    void* GetWorkList() const override { return work_list_; }
    void* GetFoundTerms() const override { return found_terms_; }
    // The found-terms list begins with its item array.
    void* GetFoundTermItems() const override { return found_terms_ ? *static_cast<void**>(found_terms_) : nullptr; }
    void* GetResultSet() const override { return result_set_; }
    int32_t GetExtensionKind() const override { return extension_kind_; }
    int32_t GetContentKind() const override { return content_kind_; }

    void SetPreparedFlags(uint32_t bits) { prepared_ |= bits; }
    void ClearPreparedFlags(uint32_t bits) { prepared_ &= ~bits; }
    void SetPropertyFlags(uint32_t bits) { properties_ |= bits; }
    void SetTypeCode(int32_t type) { type_ = type; }
    void SetSubtypeCode(int32_t subtype) { subtype_ = subtype; }
    void SetExtensionKind(int32_t kind) { extension_kind_ = kind; }
    void SetContentKind(int32_t kind) { content_kind_ = kind; }

    const View& GetView(ViewId id) const { return views_[id]; }
    // Points the view at bytes that outlive it (the MIME entity's, or another view's).
    void SetView(ViewId id, const char* data, uint64_t length) { views_[id] = {data, length}; }
    // Keeps a pool copy: length + 1 bytes ending in NUL, or length bytes when the last byte is NUL
    // already. 0, or 3 with the view left null.
    int CopyView(ViewId id, const char* data, uint64_t length);
    // The bytes such a copy takes; 0 when length + 1 would overflow.
    static uint64_t CopySize(const char* data, uint64_t length) {
        if (length > 0 && data[length - 1] == '\0') return length;
        return length == UINT64_MAX ? 0 : length + 1;
    }
    int SetStoredBody(const char* data, uint64_t length, int32_t code_page);

    const char* GetFileName(uint64_t* length) const { return Out(kFileName, length); }
    const char* GetSubjectUtf8(uint64_t* length) const { return Out(kSubject2, length); }
    const char* GetVisibleText(uint64_t* length) const { return Out(kVisibleText, length); }
    const char* const* GetUrls() const { return urls_; }
    const uint64_t* GetUrlLengths() const { return url_lengths_; }
    uint64_t GetUrlCount() const { return url_count_; }
    void SetUrls(const char** urls, uint64_t* lengths, uint64_t count) {
        urls_ = urls;
        url_lengths_ = lengths;
        url_count_ = count;
    }
    void SetSubjectUrlRanges(const UrlRangeRecord* ranges, uint64_t count) {
        subject_ranges_ = ranges;
        subject_range_count_ = count;
    }
    void SetBodyUrlRanges(const UrlRangeRecord* ranges, uint64_t count) {
        body_ranges_ = ranges;
        body_range_count_ = count;
    }

    // The code-page id of the content-type charset, or the stored body's.
    int32_t GetCodePage() const;

    // Null without a file name or a decoded body; throws VEXErrorException(3) without memory.
    mime::Attachment* GetAttachment();
    Features::IHtmlFeatures* GetHtmlFeatures() const { return html_features_; }
    // The object lives in the pool and goes with it.
    void SetHtmlFeatures(Features::IHtmlFeatures* features) { html_features_ = features; }
    Features::IDataUrlFeatures* GetDataUrlFeatures() const { return data_url_features_; }
    void SetDataUrlFeatures(Features::IDataUrlFeatures* features, const VEXAllocator* allocator);
    Features::IPdfFeatures* GetPdfFeatures() const { return pdf_features_; }
    void SetPdfFeatures(Features::IPdfFeatures* features);

    void SetFilterResult(void* result);
    void SetWorkList(void* list);
    void SetFoundTerms(void* terms);
    void SetResultSet(void* set);

    ContentEntity* FirstChild() const { return first_child_; }
    ContentEntity* NextSibling() const { return next_sibling_; }
    ContentEntity* Parent() const { return parent_; }
    // Puts the chain first among the children.
    void AddChild(ContentEntity* chain);
    // Puts the node directly after this one.
    void AddSibling(ContentEntity* node);

    // Set once; a later attach is ignored.
    void AttachMimeEntity(MimeEntity* entity) {
        if (!mime_) mime_ = entity;
    }

    void* PoolAlloc(size_t length, const void* bytes = nullptr);
    const VEXAllocator* GetPoolAllocator() const { return &pool_allocator_; }
    const dynamic_context_t* GetContext() const { return context_; }
    ContentFilterCalls* GetFilterCalls() const { return filter_; }

    void SetExtensionKindFromName();
    void ApplyDefaultType();

    // The interpreter's wanted answer for this entity and its ancestors, valid while the
    // interpreter's generation equals the stored one (0: none kept).
    bool WantedKnown(uint32_t generation) const { return wanted_generation_ == generation; }
    bool KeptWanted() const { return wanted_; }
    void KeepWanted(uint32_t generation, bool wanted) {
        wanted_generation_ = generation;
        wanted_ = wanted;
    }
    void ForgetWanted() { wanted_generation_ = 0; }

private:
    const char* Out(ViewId id, uint64_t* length) const {
        if (length) *length = views_[id].length;
        return views_[id].data;
    }

    uint32_t properties_ = 0;
    uint32_t prepared_ = 0;
    int32_t type_ = 0;
    int32_t subtype_ = 0;
    View views_[kViewCount];
    int32_t stored_code_page_ = 0;
    const char** urls_ = nullptr;
    uint64_t* url_lengths_ = nullptr;
    uint64_t url_count_ = 0;
    const UrlRangeRecord* subject_ranges_ = nullptr;
    uint64_t subject_range_count_ = 0;
    const UrlRangeRecord* body_ranges_ = nullptr;
    uint64_t body_range_count_ = 0;
    int32_t extension_kind_ = 0;
    int32_t content_kind_ = -1;
    uint32_t wanted_generation_ = 0;
    bool wanted_ = false;
    mpool* pool_ = nullptr;
    ContentEntity* first_child_ = nullptr;
    ContentEntity* next_sibling_ = nullptr;
    ContentEntity* parent_ = nullptr;
    MimeEntity* mime_ = nullptr;
    void* filter_result_ = nullptr;
    void* work_list_ = nullptr;
    void* found_terms_ = nullptr;
    void* result_set_ = nullptr;
    VEXAllocator pool_allocator_{};
    const VEXAllocator* allocator_;
    const dynamic_context_t* context_;
    ContentFilterCalls* filter_;
    mime::Attachment* attachment_ = nullptr;
    Features::IHtmlFeatures* html_features_ = nullptr;
    Features::IDataUrlFeatures* data_url_features_ = nullptr;
    const VEXAllocator* data_url_allocator_ = nullptr;
    Features::IPdfFeatures* pdf_features_ = nullptr;
};

// The extension kind of a file name: the table value of the text after its last dot, 0 otherwise.
int32_t ExtensionKindOfName(const char* name, size_t length);
