/*
 * Splits recorded features into reader and writer interfaces, so that extractors append through
 * one side and checks read through the other, with a single container class behind both. A factory
 * creates the containers; the HTML container owns lists of tags, errors, special texts and
 * invisible texts, and each tag owns its attributes. Readers offer indexed access plus iterators,
 * which are small values that borrow the container and must not outlive it. Records are kept by
 * value, so pointers to them last only until their list grows; data URL records are shared
 * pointers and do not move.
 */
#pragma once

// Format features recorded during extraction (HTML tags, syntax errors, comments, hidden
// texts, data: URLs, the PDF document) and the iterators through which the checks read them.
// Every list and string takes its memory from the container's VEXAllocator.

#include <cstdint>
#include <memory>
#include <vector>

#include "DataURL.h"
#include "IImageContainer.h"
#include "plugin/INonCopyable.h"
#include "StdAllocator.h"

namespace Features {

// Declared ahead because the iterators below need these names, while the reader interfaces return
// iterators by value and so need the iterator classes complete first.
class ITagInfoReader;
class IErrorInfoReader;
class ISpecialTextReader;
class IInvisibleTextReader;
class IAttributeInfoReader;
class IHtmlFeaturesReader;
class IDataUrlReader;

// Special-text type of an HTML comment.
constexpr int32_t CommentType = 1;

}  // namespace Features

// The reasons why a text counts as hidden, gathered by the caller and copied whole into an
// InvisibleTextInfo. The defaults describe a text with no such mark.
struct InvisibleTextDetails {
    uint8_t visibility_hidden = 0;
    uint8_t display_none = 0;
    uint8_t text_size_tiny = 0;
    float color_difference = 0;
    int32_t tag_hidden = 0;
};

// Iterators hold the container (not owned) and a position; counts and records are read anew at
// every call, so records appended later are visited too.
class HtmlTagIterator {
public:
    // The reader is dereferenced without a check on every GetNext, so it must be non-null and stay
    // alive as long as the iterator.
    explicit HtmlTagIterator(const Features::IHtmlFeaturesReader* reader) : reader_(reader) {}
    const Features::ITagInfoReader* GetNext();
    // Goes back to the first record; copies of an iterator have their own position and are not
    // affected.
    void Reset() { position_ = 0; }

private:
    const Features::IHtmlFeaturesReader* reader_;
    uint64_t position_ = 0;
};

// Same protocol as the tag iterator: GetNext until it returns null, which marks the end of what is
// recorded so far.
class HtmlErrorIterator {
public:
    explicit HtmlErrorIterator(const Features::IHtmlFeaturesReader* reader) : reader_(reader) {}
    const Features::IErrorInfoReader* GetNext();
    void Reset() { position_ = 0; }

private:
    const Features::IHtmlFeaturesReader* reader_;
    uint64_t position_ = 0;
};

// A filtered walk over a list that mixes types. The position counts all records, not just matching
// ones, so it can jump by more than one per call.
class HtmlSpecialTextIterator {
public:
    HtmlSpecialTextIterator(int32_t type, const Features::IHtmlFeaturesReader* reader)
        : type_(type), reader_(reader) {}
    const Features::ISpecialTextReader* GetNext();
    // Restarts the walk but keeps the type; another type needs a new iterator.
    void Reset() { position_ = 0; }

private:
    int32_t type_;
    const Features::IHtmlFeaturesReader* reader_;
    uint64_t position_ = 0;
};

class HtmlInvisibleTextIterator {
public:
    explicit HtmlInvisibleTextIterator(const Features::IHtmlFeaturesReader* reader) : reader_(reader) {}
    const Features::IInvisibleTextReader* GetNext();
    void Reset() { position_ = 0; }

private:
    const Features::IHtmlFeaturesReader* reader_;
    uint64_t position_ = 0;
};

// Borrows a tag rather than the container. A tag moves when its list is reallocated, so do not
// keep this iterator across an AddTag.
class HtmlAttributesIterator {
public:
    explicit HtmlAttributesIterator(const Features::ITagInfoReader* tag) : tag_(tag) {}
    const Features::IAttributeInfoReader* GetNext();
    void Reset() { position_ = 0; }

private:
    const Features::ITagInfoReader* tag_;
    uint64_t position_ = 0;
};

// Walks the data URL container, which is separate from the HTML one. Null marks the end, since the
// container refuses empty records.
class DataUrlIterator {
public:
    explicit DataUrlIterator(const Features::IDataUrlReader* reader) : reader_(reader) {}
    const zel::DataURL_Record* GetNext();
    void Reset() { position_ = 0; }

private:
    const Features::IDataUrlReader* reader_;
    uint64_t position_ = 0;
};

namespace Features {

// The returned strings belong to the attribute and live no longer than it does.
class IAttributeInfoReader {
public:
    virtual ~IAttributeInfoReader() = default;
    virtual const char* GetName() const = 0;
    virtual const char* GetValue() const = 0;
};

class ITagInfoReader {
public:
    virtual ~ITagInfoReader() = default;
    virtual const char* GetName() const = 0;
    // An int32_t passed through exactly as given to AddTag, so test it against zero and not
    // against 1.
    virtual int32_t IsClosing() const = 0;
    virtual HtmlAttributesIterator GetAttributesIterator() const = 0;
    virtual uint64_t AttributeCount() const = 0;
    virtual const IAttributeInfoReader* GetTagAttribute(uint64_t index) const = 0;
};

// The only way to add attributes: AddTag returns this side of the stored tag, while checks get the
// read-only side.
class ITagInfoWriter {
public:
    virtual ~ITagInfoWriter() = default;
    virtual int AddAttribute(const char* name, const char* value) = 0;
};

class IErrorInfoReader {
public:
    virtual ~IErrorInfoReader() = default;
    // Wider than the 32-bit code taken by AddError, so the stored value is never cut.
    virtual uint64_t GetCode() const = 0;
    virtual const char* GetContext() const = 0;
};

// A text with a type tag, such as CommentType for an HTML comment; the type is what
// GetSpecialTextIterator filters on.
class ISpecialTextReader {
public:
    virtual ~ISpecialTextReader() = default;
    virtual int32_t GetType() const = 0;
    virtual const char* GetText() const = 0;
};

// One hidden text with the reasons it is hidden. Several can apply to the same text, so check each
// one separately.
class IInvisibleTextReader {
public:
    virtual ~IInvisibleTextReader() = default;
    virtual uint8_t IsTextSizeTiny() const = 0;
    virtual uint8_t IsCssStyleInvisible() const = 0;
    virtual float GetColorDifference() const = 0;
    virtual uint8_t IsTagHidden() const = 0;
    virtual const char* GetText() const = 0;
};

// The indexed getters return null when the index is out of range, so callers may test either the
// result or the matching count.
class IHtmlFeaturesReader : public INonCopyable {
public:
    virtual HtmlTagIterator GetTagIterator() const = 0;
    virtual HtmlErrorIterator GetErrorIterator() const = 0;
    virtual HtmlSpecialTextIterator GetSpecialTextIterator(int32_t type) const = 0;
    virtual HtmlInvisibleTextIterator GetInvisibleTextIterator() const = 0;
    virtual const ITagInfoReader* GetTag(uint64_t index) const = 0;
    virtual uint64_t TagCount() const = 0;
    virtual const IErrorInfoReader* GetError(uint64_t index) const = 0;
    virtual uint64_t ErrorCount() const = 0;
    virtual const ISpecialTextReader* GetSpecialTextReader(uint64_t index) const = 0;
    virtual uint64_t SpecialTextCount() const = 0;
    virtual const IInvisibleTextReader* GetInvisibleTextReader(uint64_t index) const = 0;
    virtual uint64_t InvisibleTextCount() const = 0;
};

class IHtmlFeaturesWriter : public INonCopyable {
public:
    // The writer stays valid until the next AddTag on the same object.
    virtual ITagInfoWriter* AddTag(const char* name, int32_t closing) = 0;
    // A null context is allowed here, unlike the null name or text of the other Add methods, which
    // throws std::logic_error in HtmlFeatures.
    virtual int AddError(uint32_t code, const char* context) = 0;
    virtual int AddSpecialText(const char* text, int32_t type) = 0;
    virtual int AddInvisibleText(const char* text, const InvisibleTextDetails& details) = 0;
};

// Joins both sides in one object. Each side brings its own INonCopyable base unless that is
// inherited virtually, so convert to the reader or the writer and not to the common base.
class IHtmlFeatures : public IHtmlFeaturesReader, public IHtmlFeaturesWriter {};

class IDataUrlReader {
public:
    virtual ~IDataUrlReader() = default;
    virtual const zel::DataURL_Record* GetDataUrlAt(uint64_t index) const = 0;
    virtual uint64_t GetDataUrlCount() const = 0;
};

// Separate from the reader so that code which only records URLs needs no access to those already
// stored.
class IDataUrlWriter {
public:
    virtual ~IDataUrlWriter() = default;
    // 0; 1 for an empty pointer; 3 when the list cannot grow.
    virtual int AddDataUrl(const std::shared_ptr<zel::DataURL_Record>& record) = 0;
};

class IDataUrlFeatures : public IDataUrlReader, public IDataUrlWriter {};

using UrlList = std::vector<std::string>;

// Handed out through unique_ptr, which is why the virtual destructor matters: the owner deletes
// the object through this interface.
class IPdfFeatures {
public:
    // One container per document, shared with the caller.
    virtual std::shared_ptr<IImageContainer> GetImages() = 0;
    // The URI targets of the link annotations; walks the document on the first call only.
    virtual const UrlList& GetUrls() = 0;
    virtual ~IPdfFeatures() = default;
};

// Lets the extractor create containers without knowing their classes. The methods are const, so a
// pointer to a const factory is enough, which is what FeaturesHolder stores.
class IFormatFeaturesFactory : public INonCopyable {
public:
    virtual AllocatedObject<IHtmlFeatures> CreateHtmlFeatures(const VEXAllocator* allocator) const = 0;
    virtual AllocatedObject<IDataUrlFeatures> CreateDataUrlFeatures(const VEXAllocator* allocator) const = 0;
    // Over the caller's buffer, which must outlive the result. Throws std::runtime_error
    // "Error opening PDF file: ..." when the buffer cannot be opened.
    virtual std::unique_ptr<IPdfFeatures> CreatePdfFeatures(const uint8_t* data, uint64_t length) const = 0;
};

class DataUrlFeatures : public IDataUrlFeatures {
public:
    explicit DataUrlFeatures(const VEXAllocator* allocator);
    const zel::DataURL_Record* GetDataUrlAt(uint64_t index) const override;
    uint64_t GetDataUrlCount() const override { return records_.size(); }
    int AddDataUrl(const std::shared_ptr<zel::DataURL_Record>& record) override;

private:
    const VEXAllocator* allocator_;
    // Shares ownership with whoever added the record, so a record stays alive as long as the
    // container or another holder keeps it.
    std::vector<std::shared_ptr<zel::DataURL_Record>, StdAllocator<std::shared_ptr<zel::DataURL_Record>>> records_;
};

}  // namespace Features

// Owns copies of both strings, so the parser's buffers may change or go away once the attribute
// has been added.
class AttributeInfo : public Features::IAttributeInfoReader {
public:
    AttributeInfo(const char* name, const char* value, const VEXAllocator* allocator);
    const char* GetName() const override { return name_.c_str(); }
    const char* GetValue() const override { return value_.c_str(); }

private:
    AllocatorString name_;
    AllocatorString value_;
};

// Implements both sides of a tag in one object: the iterator handed out reads the same attribute
// list that AddAttribute extends.
class TagInfo : public Features::ITagInfoReader, public Features::ITagInfoWriter {
public:
    TagInfo(const char* name, int32_t closing, const VEXAllocator* allocator);
    const char* GetName() const override { return name_.c_str(); }
    int32_t IsClosing() const override { return closing_; }
    // The iterator keeps the address of this very object; a copy of the tag needs an iterator of
    // its own.
    HtmlAttributesIterator GetAttributesIterator() const override { return HtmlAttributesIterator(this); }
    uint64_t AttributeCount() const override { return attributes_.size(); }
    const Features::IAttributeInfoReader* GetTagAttribute(uint64_t index) const override;
    int AddAttribute(const char* name, const char* value) override;

private:
    int32_t closing_;
    AllocatorString name_;
    // Held by value, so copying a tag copies its attributes as well, and adding one may move those
    // already there.
    std::vector<AttributeInfo, StdAllocator<AttributeInfo>> attributes_;
};

class ErrorInfo : public Features::IErrorInfoReader {
public:
    ErrorInfo(uint32_t code, const char* context, const VEXAllocator* allocator);
    uint64_t GetCode() const override { return code_; }
    const char* GetContext() const override { return context_.c_str(); }

private:
    uint64_t code_;
    // Never null for readers: a missing context has been replaced by an empty string.
    AllocatorString context_;
};

class TextInfo : public Features::ISpecialTextReader {
public:
    TextInfo(int32_t type, const char* text, const VEXAllocator* allocator);
    int32_t GetType() const override { return type_; }
    const char* GetText() const override { return text_.c_str(); }

private:
    // Set at construction and never changed, so an iterator filtering on it always finds the same
    // records.
    int32_t type_;
    AllocatorString text_;
};

class InvisibleTextInfo : public Features::IInvisibleTextReader {
public:
    InvisibleTextInfo(const InvisibleTextDetails& details, const char* text, const VEXAllocator* allocator);
    uint8_t IsTextSizeTiny() const override { return details_.text_size_tiny; }
    uint8_t IsCssStyleInvisible() const override {
        // Merges two style marks into one answer, taking the first nonzero one: visibility_hidden
        // = 0 with display_none = 1 gives 1, and both at 0 give 0. Readers cannot tell which of
        // the two applied.
        return details_.visibility_hidden != 0 ? details_.visibility_hidden : details_.display_none;
    }
    float GetColorDifference() const override { return details_.color_difference; }
    // Only the low eight bits get through, so a value must lie between 0 and 255 for readers to
    // see it unchanged.
    uint8_t IsTagHidden() const override { return static_cast<uint8_t>(details_.tag_hidden & 0xFF); }
    const char* GetText() const override { return text_.c_str(); }

private:
    InvisibleTextDetails details_;
    AllocatorString text_;
};

// The container behind both interfaces. The lists grow independently, so adding an error does not
// disturb a pointer to a tag, but the order between records of different lists is not kept.
class HtmlFeatures : public Features::IHtmlFeatures {
public:
    // The allocator is borrowed and must outlive the container, which still uses it to free its
    // lists on destruction.
    explicit HtmlFeatures(const VEXAllocator* allocator);
    ~HtmlFeatures() override;

    HtmlTagIterator GetTagIterator() const override { return HtmlTagIterator(this); }
    HtmlErrorIterator GetErrorIterator() const override { return HtmlErrorIterator(this); }
    // The type is fixed when the iterator is made, so walking two types takes two iterators over
    // the same list.
    HtmlSpecialTextIterator GetSpecialTextIterator(int32_t type) const override {
        return HtmlSpecialTextIterator(type, this);
    }
    HtmlInvisibleTextIterator GetInvisibleTextIterator() const override { return HtmlInvisibleTextIterator(this); }
    const Features::ITagInfoReader* GetTag(uint64_t index) const override;
    uint64_t TagCount() const override { return tags_.size(); }
    const Features::IErrorInfoReader* GetError(uint64_t index) const override;
    uint64_t ErrorCount() const override { return errors_.size(); }
    const Features::ISpecialTextReader* GetSpecialTextReader(uint64_t index) const override;
    uint64_t SpecialTextCount() const override { return special_texts_.size(); }
    const Features::IInvisibleTextReader* GetInvisibleTextReader(uint64_t index) const override;
    uint64_t InvisibleTextCount() const override { return invisible_texts_.size(); }

    Features::ITagInfoWriter* AddTag(const char* name, int32_t closing) override;
    int AddError(uint32_t code, const char* context) override;
    int AddSpecialText(const char* text, int32_t type) override;
    int AddInvisibleText(const char* text, const InvisibleTextDetails& details) override;

private:
    // Kept beside the lists because every new record needs it for its own strings.
    const VEXAllocator* allocator_;
    std::vector<TagInfo, StdAllocator<TagInfo>> tags_;
    std::vector<ErrorInfo, StdAllocator<ErrorInfo>> errors_;
    std::vector<TextInfo, StdAllocator<TextInfo>> special_texts_;
    std::vector<InvisibleTextInfo, StdAllocator<InvisibleTextInfo>> invisible_texts_;
};

// Has no fields, so one instance can serve any number of documents, and the containers it makes do
// not depend on it afterwards.
class FormatFeaturesFactory : public Features::IFormatFeaturesFactory {
public:
    AllocatedObject<Features::IHtmlFeatures> CreateHtmlFeatures(const VEXAllocator* allocator) const override;
    AllocatedObject<Features::IDataUrlFeatures> CreateDataUrlFeatures(const VEXAllocator* allocator) const override;
    std::unique_ptr<Features::IPdfFeatures> CreatePdfFeatures(const uint8_t* data, uint64_t length) const override;
};

// Throws VEXErrorException (3) when the allocator refuses.
AllocatedObject<Features::IFormatFeaturesFactory> CreateFormatFeaturesFactory(const VEXAllocator* allocator);
