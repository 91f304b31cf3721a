/*
 * Stores what an extractor records about a document and hands it back by index or through
 * iterators. The Add methods copy names and texts into lists owned by the container, and each
 * iterator asks its reader for the current count before it fetches the next record. Reads past the
 * end give null, while adding to the HTML lists reports failure by exception rather than by return
 * code. The factory functions at the end build the containers with the caller's allocator and
 * translate a failed allocation into the library's own exception.
 */
#include "Features.h"

#include <stdexcept>

#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "pdf/PdfFeatures.h"

namespace {

// Turns a null into an exception before a string constructor sees it, since building a standard
// string from a null pointer is undefined.
const char* Required(const char* text) {
    if (text == nullptr) {
        throw std::logic_error("null text in a format feature");
    }
    return text;
}

}  // namespace

// Returns null at the end without moving the position, so a later call can still find a tag added
// in the meantime.
const Features::ITagInfoReader* HtmlTagIterator::GetNext() {
    if (position_ >= reader_->TagCount()) {
        return nullptr;
    }
    return reader_->GetTag(position_++);
}

const Features::IErrorInfoReader* HtmlErrorIterator::GetNext() {
    if (position_ >= reader_->ErrorCount()) {
        return nullptr;
    }
    return reader_->GetError(position_++);
}

const Features::ISpecialTextReader* HtmlSpecialTextIterator::GetNext() {
    const uint64_t count = reader_->SpecialTextCount();
    // Skips records of other types. With types 1, 2, 1 and a wanted type of 1, the calls return
    // record 0, then record 2, then null.
    while (position_ < count && reader_->GetSpecialTextReader(position_)->GetType() != type_) {
        ++position_;
    }
    if (position_ >= count) {
        return nullptr;
    }
    // Moves past the match, or the next call would return the same record again.
    return reader_->GetSpecialTextReader(position_++);
}

const Features::IInvisibleTextReader* HtmlInvisibleTextIterator::GetNext() {
    if (position_ >= reader_->InvisibleTextCount()) {
        return nullptr;
    }
    return reader_->GetInvisibleTextReader(position_++);
}

const Features::IAttributeInfoReader* HtmlAttributesIterator::GetNext() {
    if (position_ >= tag_->AttributeCount()) {
        return nullptr;
    }
    return tag_->GetTagAttribute(position_++);
}

const zel::DataURL_Record* DataUrlIterator::GetNext() {
    if (position_ >= reader_->GetDataUrlCount()) {
        return nullptr;
    }
    return reader_->GetDataUrlAt(position_++);
}

// Both name and value must be non-null; an attribute without a value has to be passed as an empty
// string.
AttributeInfo::AttributeInfo(const char* name, const char* value, const VEXAllocator* allocator)
    : name_(Required(name), StdAllocator<char>(allocator)), value_(Required(value), StdAllocator<char>(allocator)) {}

TagInfo::TagInfo(const char* name, int32_t closing, const VEXAllocator* allocator)
    : closing_(closing),
      name_(Required(name), StdAllocator<char>(allocator)),
      attributes_(StdAllocator<AttributeInfo>(allocator)) {}

// Checks the index itself, so a direct caller that runs past the end gets null and a log entry;
// the iterator stops at the count and does not cause one.
const Features::IAttributeInfoReader* TagInfo::GetTagAttribute(uint64_t index) const {
    if (index >= attributes_.size()) {
        vex_log_error("Features::ITagInfoReader::GetTagAttribute");
        return nullptr;
    }
    return &attributes_[index];
}

int TagInfo::AddAttribute(const char* name, const char* value) {
    // Reuses the allocator held by the vector, so the tag needs no allocator field of its own.
    attributes_.emplace_back(name, value, attributes_.get_allocator().allocator);
    return 0;
}

// Unlike the other records, an error accepts a null context and stores it as an empty string.
ErrorInfo::ErrorInfo(uint32_t code, const char* context, const VEXAllocator* allocator)
    : code_(code), context_(context != nullptr ? context : "", StdAllocator<char>(allocator)) {}

TextInfo::TextInfo(int32_t type, const char* text, const VEXAllocator* allocator)
    : type_(type), text_(Required(text), StdAllocator<char>(allocator)) {}

InvisibleTextInfo::InvisibleTextInfo(const InvisibleTextDetails& details, const char* text,
                                     const VEXAllocator* allocator)
    : details_(details), text_(Required(text), StdAllocator<char>(allocator)) {}

HtmlFeatures::HtmlFeatures(const VEXAllocator* allocator)
    : allocator_(allocator),
      tags_(StdAllocator<TagInfo>(allocator)),
      errors_(StdAllocator<ErrorInfo>(allocator)),
      special_texts_(StdAllocator<TextInfo>(allocator)),
      invisible_texts_(StdAllocator<InvisibleTextInfo>(allocator)) {}

HtmlFeatures::~HtmlFeatures() = default;

const Features::ITagInfoReader* HtmlFeatures::GetTag(uint64_t index) const {
    if (index >= tags_.size()) {
        vex_log_error("Features::ITagInfoReader::GetTag");
        return nullptr;
    }
    // Points into the vector's own storage, so the result holds only until the next tag is added.
    // The same goes for the three getters below and their lists.
    return &tags_[index];
}

const Features::IErrorInfoReader* HtmlFeatures::GetError(uint64_t index) const {
    if (index >= errors_.size()) {
        vex_log_error("Features::IErrorInfoReader::GetError");
        return nullptr;
    }
    return &errors_[index];
}

const Features::ISpecialTextReader* HtmlFeatures::GetSpecialTextReader(uint64_t index) const {
    if (index >= special_texts_.size()) {
        vex_log_error("Features::ISpecialTextReader::GetSpecialTextReader");
        return nullptr;
    }
    return &special_texts_[index];
}

const Features::IInvisibleTextReader* HtmlFeatures::GetInvisibleTextReader(uint64_t index) const {
    if (index >= invisible_texts_.size()) {
        vex_log_error("Features::ISpecialTextReader::GetInvisibleTextReader");
        return nullptr;
    }
    return &invisible_texts_[index];
}

Features::ITagInfoWriter* HtmlFeatures::AddTag(const char* name, int32_t closing) {
    // Built as a local first, so a null name throws before the list is touched.
    TagInfo tag(name, closing, allocator_);
    tags_.push_back(tag);
    // The caller adds attributes through this pointer, which must be the stored copy and not the
    // local. A later AddTag may reallocate the list and leave the pointer dangling, so finish one
    // tag before starting the next.
    return &tags_.back();
}

int HtmlFeatures::AddError(uint32_t code, const char* context) {
    // Always ends in 0; a failed allocation leaves as an exception, as it does in the two methods
    // below.
    errors_.emplace_back(code, context, allocator_);
    return 0;
}

int HtmlFeatures::AddSpecialText(const char* text, int32_t type) {
    special_texts_.emplace_back(type, text, allocator_);
    return 0;
}

int HtmlFeatures::AddInvisibleText(const char* text, const InvisibleTextDetails& details) {
    invisible_texts_.emplace_back(details, text, allocator_);
    return 0;
}

namespace Features {

DataUrlFeatures::DataUrlFeatures(const VEXAllocator* allocator)
    : allocator_(allocator), records_(StdAllocator<std::shared_ptr<zel::DataURL_Record>>(allocator)) {}

// Out of range gives null without a log entry. The record lives behind a shared pointer, so its
// address survives growth of the list.
const zel::DataURL_Record* DataUrlFeatures::GetDataUrlAt(uint64_t index) const {
    return index < records_.size() ? records_[index].get() : nullptr;
}

int DataUrlFeatures::AddDataUrl(const std::shared_ptr<zel::DataURL_Record>& record) {
    // Refused here so that the list never holds an empty pointer and a null from GetDataUrlAt
    // always means the index was out of range.
    if (!record) {
        return 1;
    }
    try {
        // If the vector cannot grow, push_back leaves it unchanged, so after a return of 3 the
        // earlier records are still there.
        records_.push_back(record);
    } catch (const std::exception& e) {
        vex_log_error("%hs. Std exception caught:%hs", "AddDataUrl", e.what());
        return 3;
    }
    return 0;
}

}  // namespace Features

namespace {

// Makes the concrete object and returns it as its interface. Only bad_alloc is translated; other
// exceptions pass through unchanged.
template <class Interface, class Object>
AllocatedObject<Interface> MakeFeatures(const VEXAllocator* allocator) {
    try {
        // The allocator goes in twice: once for the object's own memory, once as the constructor
        // argument its lists will use.
        AllocatedObject<Object> made = AllocatedObject<Object>::Make(allocator, allocator);
        // Ownership moves from the concrete holder to the interface holder, which must carry the
        // same allocator to free the block later.
        return AllocatedObject<Interface>(made.release(), allocator);
    } catch (const std::bad_alloc&) {
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
}

}  // namespace

AllocatedObject<Features::IHtmlFeatures> FormatFeaturesFactory::CreateHtmlFeatures(
    const VEXAllocator* allocator) const {
    return MakeFeatures<Features::IHtmlFeatures, HtmlFeatures>(allocator);
}

AllocatedObject<Features::IDataUrlFeatures> FormatFeaturesFactory::CreateDataUrlFeatures(
    const VEXAllocator* allocator) const {
    return MakeFeatures<Features::IDataUrlFeatures, Features::DataUrlFeatures>(allocator);
}

std::unique_ptr<Features::IPdfFeatures> FormatFeaturesFactory::CreatePdfFeatures(const uint8_t* data,
                                                                                  uint64_t length) const {
    // Takes no allocator, as the result is an ordinary unique_ptr; errors from opening the
    // document reach the caller unchanged.
    return pdf::OpenPdfFeatures(data, length);
}

AllocatedObject<Features::IFormatFeaturesFactory> CreateFormatFeaturesFactory(const VEXAllocator* allocator) {
    try {
        // The factory keeps no allocator; each Create call for the list containers receives its
        // own.
        AllocatedObject<FormatFeaturesFactory> made = AllocatedObject<FormatFeaturesFactory>::Make(allocator);
        return AllocatedObject<Features::IFormatFeaturesFactory>(made.release(), allocator);
    } catch (const std::bad_alloc&) {
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
}
