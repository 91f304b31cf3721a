#pragma once

// The event interfaces between the HTML tokenizer and the readers that consume its events, the
// attribute list of one tag, and the readers that record tags and syntax errors as features.

#include <cstdint>
#include <cstring>

#include "DIdavo/EString.h"
#include "DIdavo/VEXAllocator.h"
#include "Features.h"
#include "plugin/INonCopyable.h"

namespace zel {

// A TEString the HTML code refills many times: clearing keeps the room, so a body's tag names,
// attribute texts and entity texts allocate only while they outgrow what was there.
class HtmlString : public TEString<char> {
public:
    explicit HtmlString(const VEXAllocator* allocator) : TEString<char>(allocator) {}

    void Clear() {
        if (data_ != nullptr) {
            length_ = 0;
            data_[0] = 0;
        }
    }
    void Push(char c) {
        if (length_ + 1 >= capacity_ && !Reserve(length_ + 2)) {
            throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        }
        data_[length_++] = c;
        data_[length_] = 0;
    }
    void Set(const char* text, int64_t n) {
        Clear();
        AppendOrThrow(text, n);
    }
    void Add(const char* text, int64_t n) { AppendOrThrow(text, n); }
    char* MutableData() { return data_; }
    void Truncate(int64_t n) {
        if (data_ != nullptr && n >= 0 && n < length_) {
            length_ = n;
            data_[n] = 0;
        }
    }
    // Never null.
    const char* Text() const { return data_ != nullptr ? data_ : ""; }
    bool Empty() const { return length_ == 0; }
};

// Byte by byte after upper-casing ASCII letters only; equal only when both lengths are equal.
bool CaseInsensitiveCompare(const char* a, int64_t na, const char* b, int64_t nb);
// A-Z and the bytes 0xC0-0xDF move up by 0x20.
void ToLowerInPlace(char* text, int64_t n);

struct HtmlAttribute {
    explicit HtmlAttribute(const VEXAllocator* allocator) : name(allocator), value(allocator) {}
    HtmlString name;
    HtmlString value;
};

// The attributes of one tag in document order, with inline room for three. Entries are kept
// constructed across tags so their strings keep their room.
class HtmlAttributeList {
public:
    static constexpr int64_t kInlineCount = 3;

    explicit HtmlAttributeList(const VEXAllocator* allocator);
    ~HtmlAttributeList();
    HtmlAttributeList(const HtmlAttributeList&) = delete;
    HtmlAttributeList& operator=(const HtmlAttributeList&) = delete;

    int64_t size() const { return count_; }
    const HtmlAttribute& operator[](int64_t i) const { return *data_[i]; }
    void Clear() { count_ = 0; }
    // Drops the attribute when the list cannot grow; out of memory in the texts throws.
    void Append(const char* name, int64_t name_length, const char* value, int64_t value_length);

    // The value of the first entry named so (empty, not null, for one without a value), or null.
    const TEString<char>* Find(const char* name, bool case_insensitive) const;

private:
    bool Grow();

    const VEXAllocator* allocator_;
    HtmlAttribute** data_;
    int64_t count_ = 0;
    int64_t constructed_ = 0;
    int64_t capacity_ = kInlineCount;
    HtmlAttribute* inline_pointers_[kInlineCount];
    alignas(HtmlAttribute) unsigned char inline_[kInlineCount * sizeof(HtmlAttribute)];
};

class HtmlReader : public INonCopyable {
public:
    virtual void OnOpenTag(const TEString<char>& name, const HtmlAttributeList& attributes) = 0;
    virtual void OnCloseTag(const TEString<char>& name) = 0;
    // mode: 0 text, 1 comment text, 2 a byte of a decoded character reference
    virtual void OnChar(int c, int mode) = 0;
};

class EventHandler {
public:
    virtual ~EventHandler() = default;
    virtual void OnError(uint32_t code) = 0;
    virtual void OnError(uint32_t code, const TEString<char>& text) = 0;
    virtual void OnError(uint32_t code, const TEString<char>& token, const HtmlAttributeList& attributes) = 0;
};

class CompositeReader final : public HtmlReader {
public:
    static constexpr int kInlineReaders = 4;

    explicit CompositeReader(const VEXAllocator* allocator) : allocator_(allocator) {}
    ~CompositeReader() override;

    // Throws VEXErrorException (1) for null.
    void AddReader(HtmlReader* reader);

    void OnOpenTag(const TEString<char>& name, const HtmlAttributeList& attributes) override;
    void OnCloseTag(const TEString<char>& name) override;
    void OnChar(int c, int mode) override;

private:
    const VEXAllocator* allocator_;
    HtmlReader** readers_ = inline_;
    int64_t count_ = 0;
    int64_t capacity_ = kInlineReaders;
    HtmlReader* inline_[kInlineReaders] = {};
};

class TagsReader final : public HtmlReader {
public:
    explicit TagsReader(Features::IHtmlFeaturesWriter* writer) : writer_(writer) {}
    void OnOpenTag(const TEString<char>& name, const HtmlAttributeList& attributes) override;
    void OnCloseTag(const TEString<char>& name) override;
    void OnChar(int, int) override {}

private:
    Features::IHtmlFeaturesWriter* writer_;
};

class ErrorsReader final : public EventHandler {
public:
    ErrorsReader(Features::IHtmlFeaturesWriter* writer, const VEXAllocator* allocator)
        : writer_(writer), allocator_(allocator) {}
    void OnError(uint32_t code) override;
    void OnError(uint32_t code, const TEString<char>& text) override;
    void OnError(uint32_t code, const TEString<char>& token, const HtmlAttributeList& attributes) override;

private:
    Features::IHtmlFeaturesWriter* writer_;
    const VEXAllocator* allocator_;
};

}  // namespace zel
