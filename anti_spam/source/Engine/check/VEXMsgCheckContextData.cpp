// The message's texts, parts, entities and URL lists as the rules read them.
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "DIdavo/VexMemory.h"
#include "Features.h"
#include "VEXMsgCheckContext.h"
#include "WorkList.h"
#include "content_interpreter.h"
#include "msg_context_internal.h"
#include "streams.h"
#include "wobl/array.h"

using msgctx::kSourcePath;

// Answers rule queries about a message by preparing its content entities on demand and handing
// back pointers with lengths. Progress is kept in cursors: one entity iterator, one part position
// that must be started before it is stepped, one address book index, and a URL cursor inside the
// interpreter. The PDF list and the combined list are built on first request, guarded by collected
// flags and then read by index. List entries are bare pointers and lengths, so the text behind
// them has to outlive the list. Accessors show failure as null or zero, while the collecting
// functions turn exceptions into error codes.
class VEXMsgCheckContext::UrlList : public std::vector<UrlEntry, VexStdAllocator<UrlEntry>> {
public:
    explicit UrlList(const VEXAllocator* allocator) : vector(VexStdAllocator<UrlEntry>(allocator)) {}
};

namespace {

// What the rules see of one content entity.
class ContentEntityEx : public RuleContentEntity {
public:
    // Borrows the entity without owning it, so the wrapper is valid for no longer than the entity
    // tree.
    explicit ContentEntityEx(ContentEntity* entity) : entity_(entity) {}

    // Writes *length only when header text exists, so a caller has to test the pointer before
    // reading the length.
    const char* get_original_headers_str(size_t* length) const override {
        MimeEntity* mime = entity_->GetMimeEntity();
        if (mime == nullptr) return nullptr;
        uint32_t n = 0;
        const char* raw = mime->RawHeader(&n);
        // Cuts the length at the first zero byte: with n = 10 and a zero at position 6, the rules
        // see 6 characters.
        if (raw != nullptr && length != nullptr) *length = strnlen(raw, n);
        return raw;
    }
    const char* get_original_body_str(size_t* length) const override { return Out(entity_->GetBody(&n_), length); }
    const char* get_cf_body_str(size_t* length) const override { return Out(entity_->GetFilterBody(&n_), length); }
    const char* get_kept_cf_body_str(size_t* length) const override {
        return Out(entity_->GetKeptFilterBody(&n_), length);
    }

private:
    // The getter passed as the first argument runs before this body does, so n_ already holds the
    // length of that text.
    const char* Out(const char* text, size_t* length) const {
        if (length != nullptr) *length = n_;
        return text;
    }

    ContentEntity* entity_;
    // Holds the length between the entity getter and Out. It is mutable because the overridden
    // getters are const, and each of them overwrites it.
    mutable uint64_t n_ = 0;
};

}  // namespace

// Owns the wrappers it hands out. They stay valid until Reset or the iterator's destruction, so
// rules may hold several from one pass at once.
class VEXMsgCheckContext::EntityIterator : public ContentEntityIterator {
public:
    // The root is read once, here, and Reset returns to that same entity. If the interpreter gets
    // another tree, this iterator has to be destroyed and built again.
    EntityIterator(const VEXAllocator* allocator, ContentInterpreter* interpreter)
        : allocator_(allocator), interpreter_(interpreter), handed_out_(allocator) {
        first_ = interpreter_->GetRootEntity();
        cursor_ = first_;
    }
    ~EntityIterator() override { DestroyHandedOut(); }

    const RuleContentEntity* GetNext() override {
        if (cursor_ == nullptr) return nullptr;
        auto* made = vex::NewOrThrow<ContentEntityEx>(allocator_, cursor_);
        cursor_ = interpreter_->NextEntity(cursor_);
        // Until the append succeeds nothing else owns the new wrapper, so a failed append must
        // free it here before throwing.
        if (const int rc = handed_out_.Append(&made, 1); rc != VEX_OK) {
            DestroyAndFreeObjects(allocator_, made, 1);
            throw VEXErrorException(rc);
        }
        return made;
    }

    // Invalidates every wrapper returned so far, not just the position.
    void Reset() override {
        cursor_ = first_;
        DestroyHandedOut();
    }

private:
    void DestroyHandedOut() {
        for (int64_t i = 0; i < handed_out_.size(); ++i) DestroyAndFreeObjects(allocator_, handed_out_.data()[i], 1);
        // Dropping the freed pointers keeps a later call, such as the destructor's after a Reset,
        // from freeing them twice.
        handed_out_.Resize(0);
        handed_out_.Shrink(0);
    }

    const VEXAllocator* allocator_;
    ContentInterpreter* interpreter_;
    ContentEntity* first_;
    ContentEntity* cursor_;
    wobl::array<ContentEntityEx*> handed_out_;
};

// Frees the iterator together with its wrappers. Clearing the pointer makes a repeated call
// harmless and lets GetCEIterator build a new one from the current root.
void VEXMsgCheckContext::DestroyEntityIterator() {
    if (entity_iterator_ != nullptr) DestroyAndFreeObjects(allocator_, entity_iterator_, 1);
    entity_iterator_ = nullptr;
}

// There is one iterator per context, and each call rewinds it. A nested walk through this method
// would therefore destroy the wrappers of the outer walk.
ContentEntityIterator* VEXMsgCheckContext::GetCEIterator() {
    if (entity_iterator_ == nullptr) {
        // The first allocator_ supplies the memory for the object; the second is the constructor's
        // own argument.
        entity_iterator_ = vex::NewOrThrow<EntityIterator>(allocator_, allocator_, interpreter_);
    }
    entity_iterator_->Reset();
    return entity_iterator_;
}

// Returns the preamble of the root MIME entity. Without a root or a MIME entity it returns null
// and leaves *length untouched.
const char* VEXMsgCheckContext::GetPrologRAW(size_t* length) {
    ContentEntity* root = interpreter_->GetRootEntity();
    MimeEntity* mime = root != nullptr ? root->GetMimeEntity() : nullptr;
    if (mime == nullptr) return nullptr;
    int32_t n = 0;
    const char* text = mime->GetPreamble(&n);
    // The parser's length is signed. Casting -1 directly would give a huge size_t, so anything
    // below 1 becomes 0.
    if (length != nullptr) *length = n > 0 ? static_cast<size_t>(n) : 0;
    return text;
}

// Follows the same rules as GetPrologRAW, including the untouched *length when there is no MIME
// entity.
const char* VEXMsgCheckContext::GetEpilogRAW(size_t* length) {
    ContentEntity* root = interpreter_->GetRootEntity();
    MimeEntity* mime = root != nullptr ? root->GetMimeEntity() : nullptr;
    if (mime == nullptr) return nullptr;
    int32_t n = 0;
    const char* text = mime->GetEpilogue(&n);
    if (length != nullptr) *length = n > 0 ? static_cast<size_t>(n) : 0;
    return text;
}

const char* VEXMsgCheckContext::GetHeadersRAW(size_t* length) {
    if (length != nullptr) *length = 0;
    ContentEntity* root = interpreter_->GetRootEntity();
    if (root == nullptr) return nullptr;
    // Preparation is skipped when the flag shows the headers are ready. A failure is logged and
    // returned as null with length 0.
    if (!(root->GetPreparedFlags() & CE_PREP_HEADERS) && interpreter_->PrepareEntity(root, CE_PREP_HEADERS) != 0) {
        vex_log_error_indication(kSourcePath, 1860);
        return nullptr;
    }
    uint64_t n = 0;
    const char* text = root->GetHeadersText(&n);
    if (length != nullptr) *length = n;
    return text;
}

const char* VEXMsgCheckContext::GetSubjectUTF8(size_t* length) {
    if (length != nullptr) *length = 0;
    ContentEntity* root = interpreter_->GetRootEntity();
    // Preparation comes first because the subject is read from its result; a failure gives null
    // with length 0 and no log line.
    if (root == nullptr || interpreter_->PrepareEntity(root, CE_PREP_FILTER_TEXTS) != 0) return nullptr;
    uint64_t n = 0;
    const char* text = root->GetSubjectUtf8(&n);
    if (length != nullptr) *length = n;
    return text;
}

size_t VEXMsgCheckContext::GetMsgSize() { return interpreter_->GetMessageSize(); }
size_t VEXMsgCheckContext::GetMsgBodySize() { return interpreter_->GetBodySize(); }

// Hands out one address per call and returns null once they are used up, leaving *length as it
// was. Nothing here rewinds the index.
const char* VEXMsgCheckContext::GetAddressBookEmail(size_t* length) {
    if (address_cursor_ >= address_count_) return nullptr;
    // The length must be read before the return statement moves the index, or it would belong to
    // the next address.
    if (length != nullptr) *length = address_lengths_[address_cursor_];
    return address_book_[address_cursor_++];
}

// Parses the whole tree before the first step. If one entity fails, the walk is left already
// ended, and a caller sees no parts instead of a partial list.
void VEXMsgCheckContext::MsgPartsIteratorStart(int type) {
    parts_current_ = nullptr;
    for (ContentEntity* e = interpreter_->GetRootEntity(); e != nullptr; e = interpreter_->NextEntity(e)) {
        if (interpreter_->PrepareEntity(e, CE_PREP_PARSE) != 0) {
            parts_next_ = nullptr;
            return;
        }
    }
    parts_type_ = type;
    parts_next_ = interpreter_->GetRootEntity();
}

// Moves to the next entity that yields data of the chosen type. With text in A and C but none in
// B, the first call returns A, the second passes B and returns C, and the third returns null. An
// error also returns null and ends the walk, so callers can't tell it from the end.
const char* VEXMsgCheckContext::PartStep(size_t* length) {
    if (length != nullptr) *length = 0;
    while (parts_next_ != nullptr) {
        ContentEntity* entity = parts_next_;
        const char* data = nullptr;
        uint64_t n = 0;
        bool failed = false;
        try {
            switch (parts_type_) {
                case MSG_PARTS_ITERATOR_TYPE_RAW:
                    (void)interpreter_->PrepareEntity(entity, CE_PREP_PARSE);
                    data = entity->GetBody(&n);
                    break;
                case MSG_PARTS_ITERATOR_TYPE_TEXT_RAW:
                    // Leaving the switch with data still null means "skip this entity", while
                    // setting failed ends the walk. The kept-text case below has no such test on
                    // the type code.
                    if (!interpreter_->IsEntityWanted(entity) || *entity->GetTypeCode() == 5) break;
                    if (interpreter_->PrepareEntity(entity, CE_PREP_BODY_TEXT) != 0) {
                        failed = true;
                        break;
                    }
                    data = entity->GetBodyText(&n);
                    break;
                case MSG_PARTS_ITERATOR_TYPE_TEXT_CF_UTF8:
                    if (!interpreter_->IsEntityWanted(entity)) break;
                    if (interpreter_->PrepareEntity(entity, CE_PREP_KEPT_BODY) != 0) {
                        failed = true;
                        break;
                    }
                    data = entity->GetKeptFilterBody(&n);
                    break;
                case MSG_PARTS_ITERATOR_TYPE_CF_RESULT:
                    // The root is reported even when it is not wanted, so its filter result is not
                    // lost.
                    if (!interpreter_->IsEntityWanted(entity) && entity != interpreter_->GetRootEntity()) break;
                    if (interpreter_->PrepareEntity(entity, CE_PREP_FILTERED) != 0) {
                        failed = true;
                        break;
                    }
                    if (auto* result = static_cast<const ContentFilterResult*>(entity->GetFilterResult())) {
                        // The pointer is the result structure itself, not text, and the length is
                        // its number of items: three categories give 3, whatever their size in
                        // bytes. GetCategoryIDFromMsgPartData casts it back.
                        data = reinterpret_cast<const char*>(result);
                        n = result->count;
                    }
                    break;
                case MSG_PARTS_ITERATOR_TYPE_ATTACHMENT: {
                    if (interpreter_->PrepareEntity(entity, CE_PREP_SUBJECT) != 0) {
                        failed = true;
                        break;
                    }
                    if (const mime::Attachment* attachment = entity->GetAttachment()) {
                        data = attachment->GetData();
                        n = attachment->GetSize();
                    }
                    break;
                }
                default:
                    // An unknown type ends the walk at once instead of passing silently over each
                    // entity.
                    failed = true;
                    break;
            }
        } catch (...) {
            failed = true;
        }
        if (failed) {
            parts_next_ = nullptr;
            return nullptr;
        }
        // Both positions move before the data test, so an empty entity is passed and the loop goes
        // on. The current one is what GetHtmlFeatures and GetMsgPartAttachment then ask.
        parts_current_ = entity;
        parts_next_ = interpreter_->NextEntity(entity);
        if (data != nullptr) {
            if (length != nullptr) *length = n;
            return data;
        }
    }
    return nullptr;
}

const char* VEXMsgCheckContext::GetMsgPartData(size_t* length) { return PartStep(length); }

// Needs a walk started with MSG_PARTS_ITERATOR_TYPE_CF_RESULT; with another type the pointer would
// not be a filter result.
const void* VEXMsgCheckContext::GetMsgPartCFResult(size_t* length) { return PartStep(length); }

// Advances the walk like the other part getters, then returns the attachment object of the entity
// reached. The walk should have been started for attachments.
const mime::Attachment* VEXMsgCheckContext::GetMsgPartAttachment() {
    size_t n = 0;
    if (PartStep(&n) == nullptr || parts_current_ == nullptr) return nullptr;
    try {
        return parts_current_->GetAttachment();
    } catch (...) {
        return nullptr;
    }
}

// Refers to the entity last visited by PartStep, so it is null between starting the walk and the
// first step.
Features::IHtmlFeaturesReader* VEXMsgCheckContext::GetHtmlFeatures() {
    if (parts_current_ == nullptr) return nullptr;
    return parts_current_->GetHtmlFeatures();
}

int VEXMsgCheckContext::GetCategoryIDFromMsgPartData(const void* cf_result, int index) {
    if (cf_result == nullptr) {
        vex_log_error("VEXMsgCheckContext::GetCategoryIDFromMsgPartData: cf_result is NULL");
        return 0;
    }
    const auto* result = static_cast<const ContentFilterResult*>(cf_result);
    // Going through uint32_t lets one comparison cover both ends: -1 becomes 4294967295 and is
    // refused as too large.
    if (static_cast<uint64_t>(static_cast<uint32_t>(index)) >= result->count) return 0;
    return result->items[index].categoryId;
}

MimeReceivedIterator VEXMsgCheckContext::GetReceivedIterator() {
    ContentEntity* root = interpreter_ != nullptr ? interpreter_->GetRootEntity() : nullptr;
    return MimeReceivedIterator{root != nullptr ? root->GetMimeEntity() : nullptr, 0};
}

// URL lists.

void VEXMsgCheckContext::MsgUrlsIteratorStart(bool without_duplicates) {
    // The cursor is shared through the interpreter. Building the combined list restarts and
    // consumes it, so a caller in the middle of a walk should not trigger that.
    interpreter_->UrlsIteratorStart(without_duplicates);
}
size_t VEXMsgCheckContext::GetMsgUrlsCount() { return interpreter_->GetUrlsCount(); }
size_t VEXMsgCheckContext::GetMsgUrlsCountWithoutDups() { return interpreter_->GetUrlsCountWithoutDups(); }

const char* VEXMsgCheckContext::GetMsgUrl(size_t* length) {
    uint64_t n = 0;
    const char* url = interpreter_->GetNextUrl(&n);
    if (url != nullptr && length != nullptr) *length = n;
    return url;
}

// Empties the lists but keeps their objects for reuse. Resetting the flags makes the next query
// collect again.
void VEXMsgCheckContext::ClearUrlLists() {
    if (pdf_urls_ != nullptr) pdf_urls_->clear();
    if (all_urls_ != nullptr) all_urls_->clear();
    pdf_urls_collected_ = false;
    all_urls_collected_ = false;
}

void VEXMsgCheckContext::DestroyUrlLists() {
    if (pdf_urls_ != nullptr) DestroyAndFreeObjects(allocator_, pdf_urls_, 1);
    if (all_urls_ != nullptr) DestroyAndFreeObjects(allocator_, all_urls_, 1);
    pdf_urls_ = all_urls_ = nullptr;
}

namespace {

// Runs the body and maps exceptions to codes: memory shortage keeps its own code, and whatever
// else is thrown is logged and falls through to VEX_ERROR_INTERNAL.
template <class Body>
int Collect(const char* name, Body&& body) {
    try {
        return body();
    } catch (const VEXErrorException& e) {
        if (e.code == VEX_ERROR_NO_MEMORY) {
            vex_log_error("%hs. Memory allocation error", name);
            return VEX_ERROR_NO_MEMORY;
        }
        vex_log_error("%hs. Error: %s", name, e.what());
    } catch (const std::bad_alloc&) {
        // bad_alloc is itself a std::exception, so it has to be caught before the general case or
        // the shortage would be reported as an internal error.
        vex_log_error("%hs. Memory allocation error", name);
        return VEX_ERROR_NO_MEMORY;
    } catch (const std::exception& e) {
        vex_log_error("%hs. Error: %s", name, e.what());
    } catch (...) {
        vex_log_error("%hs. Unexpected error", name);
    }
    return VEX_ERROR_INTERNAL;
}

}  // namespace

// Builds into a local list and publishes it at the end. After a failure the flag stays false, so
// the next query tries again.
int VEXMsgCheckContext::CollectPdfUrls() {
    if (pdf_urls_collected_) return VEX_OK;
    return Collect("CollectPdfUrls", [&] {
        UrlList found(allocator_);
        for (ContentEntity* e = interpreter_->GetRootEntity(); e != nullptr; e = interpreter_->NextEntity(e)) {
            // An entity that can't be prepared is passed over, so one bad part does not hide the
            // URLs of the others.
            if (interpreter_->PrepareEntity(e, CE_PREP_FILTER_BODY) != 0) continue;
            Features::IPdfFeatures* features = e->GetPdfFeatures();
            if (features == nullptr) continue;
            for (const std::string& url : features->GetUrls()) found.push_back({url.data(), url.size()});
        }
        if (pdf_urls_ == nullptr) {
            pdf_urls_ = vex::NewOrThrow<UrlList>(allocator_, allocator_);
        }
        // Everything that may throw is done by now. The swap needs equal allocators, which is why
        // both lists are built on allocator_; the old entries are freed with the local.
        pdf_urls_->swap(found);
        pdf_urls_collected_ = true;
        return VEX_OK;
    });
}

// Joins the message's URLs with those from QR codes, in that order; PDF URLs are not added here.
int VEXMsgCheckContext::CollectAllUrls() {
    if (all_urls_collected_) return VEX_OK;
    return Collect("CollectAllUrls", [&] {
        UrlList found(allocator_);
        auto add = [&](const char* url, uint64_t length) {
            if (url == nullptr) return;
            // Compares length and bytes exactly, so URLs differing in case stay separate. Three
            // message URLs and two from QR codes, one of them a repeat, give four entries.
            for (const UrlEntry& entry : found)
                if (entry.length == length && std::memcmp(entry.data, url, length) == 0) return;
            found.push_back({url, length});
        };
        MsgUrlsIteratorStart(true);
        for (size_t i = 0; i < GetMsgUrlsCountWithoutDups(); ++i) {
            // Starts at zero because GetMsgUrl leaves the length alone when it returns null; add
            // then ignores the entry.
            size_t n = 0;
            const char* url = GetMsgUrl(&n);
            add(url, n);
        }
        for (size_t i = 0; i < GetQRCodeUrlsCount(); ++i) {
            size_t n = 0;
            const char* url = GetQRCodeUrl(i, &n);
            add(url, n);
        }
        if (all_urls_ == nullptr) {
            all_urls_ = vex::NewOrThrow<UrlList>(allocator_, allocator_);
        }
        all_urls_->swap(found);
        all_urls_collected_ = true;
        return VEX_OK;
    });
}

// The collection's code is dropped, so zero may mean either no URLs or a failed collection.
size_t VEXMsgCheckContext::GetPdfUrlsCount() {
    (void)CollectPdfUrls();
    return pdf_urls_ != nullptr ? pdf_urls_->size() : 0;
}

// Collects by itself, so the count need not be asked first. An index past the end gives null and
// length 0.
const char* VEXMsgCheckContext::GetPdfUrl(size_t index, size_t* length) {
    (void)CollectPdfUrls();
    if (pdf_urls_ == nullptr || index >= pdf_urls_->size()) {
        if (length != nullptr) *length = 0;
        return nullptr;
    }
    if (length != nullptr) *length = (*pdf_urls_)[index].length;
    return (*pdf_urls_)[index].data;
}

size_t VEXMsgCheckContext::GetAllUrlsCount() {
    (void)CollectAllUrls();
    return all_urls_ != nullptr ? all_urls_->size() : 0;
}

const char* VEXMsgCheckContext::GetAllUrl(size_t index, size_t* length) {
    (void)CollectAllUrls();
    if (all_urls_ == nullptr || index >= all_urls_->size()) {
        if (length != nullptr) *length = 0;
        return nullptr;
    }
    if (length != nullptr) *length = (*all_urls_)[index].length;
    return (*all_urls_)[index].data;
}
