#include "content_entity.h"

#include <cstring>
#include <new>
#include <strings.h>

#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "DIdavo/VexMemory.h"
#include "Features.h"
#include "StdAllocator.h"
#include "mime_entity.h"
#include "pcommon/convert.h"
#include "streams.h"

namespace {

constexpr const char* kSource = "content_interpreter/entity";

// The fixed log line of each view's failed copy.
constexpr int kCopyLine[ContentEntity::kViewCount] = {136, 317, 531, 160, 184, 208, 244, 262, 374};

struct Extension {
    const char* text;
    int32_t kind;
};
constexpr Extension kExtensions[] = {
    {"rtf", 8},    {"pdf", 64},   {"html", 4},   {"htm", 4},    {"shtml", 4}, {"phtml", 4},  {"xml", 4},
    {"sgml", 4},   {"txt", 1},    {"doc", 32},   {"ppt", 512},  {"p7m", 1024}, {"p7c", 1024}, {"p7s", 1024},
    {"zip", 2048}, {"arj", 2048}, {"rar", 2048}, {"tar", 2048}, {"bz2", 2048}, {"gz", 2048},  {"tgz", 2048},
};

// Content-Disposition names first, then Content-Type; null when neither has one.
const char* FileNameParam(MimeEntity* mime, int32_t* length) {
    const char* value = mime->GetContentDisposition()->GetParam(length, "filename", nullptr);
    if (!value) value = mime->GetContentDisposition()->GetParam(length, "name", nullptr);
    if (!value) value = mime->GetContentType()->GetParam(length, "filename", nullptr);
    if (!value) value = mime->GetContentType()->GetParam(length, "name", nullptr);
    return value;
}

}  // namespace

int32_t ExtensionKindOfName(const char* name, size_t length) {
    const char* dot = nullptr;
    for (size_t i = length; i > 0; --i) {
        if (name[i - 1] == '.') {
            dot = name + i - 1;
            break;
        }
    }
    if (!dot) return -1;
    const char* ext = dot + 1;
    const size_t n = static_cast<size_t>(name + length - ext);
    for (const Extension& e : kExtensions)
        if (std::strlen(e.text) == n && strncasecmp(e.text, ext, n) == 0) return e.kind;
    return 0;
}

ContentEntity::ContentEntity(const VEXAllocator* allocator, const dynamic_context_t* context,
                             ContentFilterCalls* filter)
    : allocator_(allocator), context_(context), filter_(filter) {
    pool_ = mpool_create(allocator, 4096, "ContentEntity::mpool");
    if (!pool_) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    mpool_make_allocator(pool_, &pool_allocator_);
}

ContentEntity::~ContentEntity() {
    if (filter_) {
        if (filter_result_) filter_->FreeResult(filter_result_);
        if (work_list_) filter_->FreeWorkList(work_list_);
        if (result_set_) filter_->FreeResultSet(result_set_);
        if (found_terms_) filter_->FreeFoundTerms(found_terms_);
    }
    // The HTML features live in the pool.
    html_features_ = nullptr;
    mpool_destroy(pool_);
    delete pdf_features_;
    AllocatedObject<Features::IDataUrlFeatures>::Destroy(data_url_features_, data_url_allocator_);
    if (attachment_) {
        vex::Delete(allocator_, attachment_);
    }
}

const char* ContentEntity::GetBody(uint64_t* length) const {
    if (mime_) {
        int32_t n = 0;
        const char* body = mime_->GetBody(&n);
        if (length) *length = body && n > 0 ? static_cast<uint64_t>(n) : 0;
        return body;
    }
    return Out(kStoredBody, length);
}

const char* ContentEntity::GetPlainBody(uint64_t* length) const {
    if (!mime_) {
        if (length) *length = 0;
        return views_[kStoredBody].data;
    }
    if (mime_->GetContentType()->SubtypeCode() != 2) {
        if (length) *length = 0;
        return nullptr;
    }
    return GetBody(length);
}

const UrlRangeRecord* ContentEntity::GetSubjectUrlRanges(uint64_t* count) const {
    if (count) *count = subject_range_count_;
    return subject_ranges_;
}

const UrlRangeRecord* ContentEntity::GetBodyUrlRanges(uint64_t* count) const {
    if (count) *count = body_range_count_;
    return body_ranges_;
}

const char* ContentEntity::GetUrl(uint64_t index, uint64_t* length) const {
    if (index >= url_count_) {
        if (length) *length = 0;
        return nullptr;
    }
    if (length) *length = url_lengths_[index];
    return urls_[index];
}

int ContentEntity::CopyView(ViewId id, const char* data, uint64_t length) {
    const uint64_t size = CopySize(data, length);
    const bool ends_in_nul = size == length;
    char* copy = nullptr;
    if (size != 0 && size <= SIZE_MAX) copy = static_cast<char*>(mpool_alloc(pool_, size));
    if (!copy) {
        views_[id] = {};
        vex_log_error_indication(kSource, kCopyLine[id]);
        return VEX_ERROR_NO_MEMORY;
    }
    if (length) std::memcpy(copy, data, length);
    if (!ends_in_nul) copy[length] = '\0';
    views_[id] = {copy, length};
    return VEX_OK;
}

int ContentEntity::SetStoredBody(const char* data, uint64_t length, int32_t code_page) {
    stored_code_page_ = code_page;
    return CopyView(kStoredBody, data, length);
}

int32_t ContentEntity::GetCodePage() const {
    if (!mime_) return stored_code_page_;
    int32_t n = 0;
    const char* charset = mime_->GetContentType()->GetCharset(&n);
    return static_cast<int32_t>(CPname2i(context_, charset));
}

mime::Attachment* ContentEntity::GetAttachment() {
    if (attachment_) return attachment_;
    if (!views_[kFileName].data || !mime_) return nullptr;
    uint64_t length = 0;
    const char* body = GetBody(&length);
    if (!body) return nullptr;
    try {
        attachment_ = vex::NewOrThrow<mime::Attachment>(allocator_, body, length, views_[kFileName].data);
    } catch (...) {
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
    return attachment_;
}

void ContentEntity::SetDataUrlFeatures(Features::IDataUrlFeatures* features, const VEXAllocator* allocator) {
    if (features != data_url_features_)
        AllocatedObject<Features::IDataUrlFeatures>::Destroy(data_url_features_, data_url_allocator_);
    data_url_features_ = features;
    data_url_allocator_ = allocator;
}

void ContentEntity::SetPdfFeatures(Features::IPdfFeatures* features) {
    if (features != pdf_features_) delete pdf_features_;
    pdf_features_ = features;
}

void ContentEntity::SetFilterResult(void* result) {
    if (filter_result_ && filter_ && filter_result_ != result) filter_->FreeResult(filter_result_);
    filter_result_ = result;
}

void ContentEntity::SetWorkList(void* list) {
    if (work_list_ && filter_ && work_list_ != list) filter_->FreeWorkList(work_list_);
    work_list_ = list;
}

void ContentEntity::SetFoundTerms(void* terms) {
    if (found_terms_ && filter_ && found_terms_ != terms) filter_->FreeFoundTerms(found_terms_);
    found_terms_ = terms;
}

void ContentEntity::SetResultSet(void* set) {
    if (result_set_ && filter_ && result_set_ != set) filter_->FreeResultSet(result_set_);
    result_set_ = set;
}

void ContentEntity::AddChild(ContentEntity* chain) {
    ContentEntity* last = chain;
    for (ContentEntity* node = chain; node; node = node->next_sibling_) {
        node->parent_ = this;
        last = node;
    }
    last->next_sibling_ = first_child_;
    first_child_ = chain;
}

void ContentEntity::AddSibling(ContentEntity* node) {
    node->parent_ = parent_;
    node->next_sibling_ = next_sibling_;
    next_sibling_ = node;
}

void* ContentEntity::PoolAlloc(size_t length, const void* bytes) {
    void* block = mpool_alloc(pool_, length);
    if (block && bytes && length) std::memcpy(block, bytes, length);
    return block;
}

void ContentEntity::SetExtensionKindFromName() {
    if (!mime_) return;
    int32_t length = 0;
    const char* name = FileNameParam(mime_, &length);
    if (!name || length < 0) return;
    const int32_t kind = ExtensionKindOfName(name, static_cast<size_t>(length));
    if (kind >= 0) extension_kind_ = kind;
}

void ContentEntity::ApplyDefaultType() {
    if (type_ == 0 && subtype_ == 0 && mime_ && !mime_->GetHeader("content-type", 0)) {
        type_ = 2;
        subtype_ = 2;
    } else if (type_ == 2 && subtype_ == 0) {
        subtype_ = 2;
    }
}
