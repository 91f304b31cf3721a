/*
 * Holds the attribute list that a tag's events carry, and the readers that pass those events on or
 * record them. CompositeReader repeats each event to its readers in the order they were added;
 * TagsReader and ErrorsReader write to the features writer and do nothing when it is null. The
 * attribute list separates entries in use from entries constructed, so that strings from earlier
 * tags can be refilled. Both the list and the composite start in inline storage and double into
 * allocated arrays.
 */
#include "HtmlReader.h"

#include <new>

#include "DIdavo/vex_log.h"
#include "DIdavo/VexMemory.h"

namespace zel {

namespace {

inline char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c; }

}  // namespace

// Bytes outside ASCII must match exactly, so 0xC4 and 0xE4 differ here although ToLowerInPlace
// maps one to the other.
bool CaseInsensitiveCompare(const char* a, int64_t na, const char* b, int64_t nb) {
    if (na != nb) {
        return false;
    }
    for (int64_t i = 0; i < na; ++i) {
        if (Upper(a[i]) != Upper(b[i])) {
            return false;
        }
    }
    return true;
}

void ToLowerInPlace(char* text, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        // Where char is signed, 0xC0 would be negative and miss the range test without this cast.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDF)) {
            text[i] = static_cast<char>(c + 0x20);
        }
    }
}

HtmlAttributeList::HtmlAttributeList(const VEXAllocator* allocator) : allocator_(allocator), data_(inline_pointers_) {}

// Runs to constructed_ and not count_, because Clear lowers count_ while leaving the entries
// alive. The first three entries sit inside inline_ and are just destroyed; later ones were
// allocated singly and are freed as well.
HtmlAttributeList::~HtmlAttributeList() {
    for (int64_t i = 0; i < constructed_; ++i) {
        data_[i]->~HtmlAttribute();
        if (i >= kInlineCount) {
            VEXFree(allocator_, data_[i]);
        }
    }
    if (data_ != inline_pointers_) {
        VEXFree(allocator_, data_);
    }
}

// Doubles the pointer array, 3 to 6 to 12. The entries themselves stay where they are, and a
// failure leaves the list as it was.
bool HtmlAttributeList::Grow() {
    if (capacity_ > (INT64_MAX / 2) / static_cast<int64_t>(sizeof(HtmlAttribute*))) {
        vex_log_error_indication(__FILE__, 384);
        return false;
    }
    const int64_t wanted = capacity_ * 2;
    HtmlAttribute** grown = vex::NewArray<HtmlAttribute*>(allocator_, static_cast<size_t>(wanted));
    if (grown == nullptr) {
        return false;
    }
    std::memcpy(grown, data_, static_cast<size_t>(constructed_) * sizeof(HtmlAttribute*));
    if (data_ != inline_pointers_) {
        VEXFree(allocator_, data_);
    }
    data_ = grown;
    capacity_ = wanted;
    return true;
}

void HtmlAttributeList::Append(const char* name, int64_t name_length, const char* value, int64_t value_length) {
    // A new entry is constructed only when no earlier one is free. After a tag with five
    // attributes and a Clear, a tag with two refills entries 0 and 1.
    if (count_ == constructed_) {
        if (constructed_ == capacity_ && !Grow()) {
            return;
        }
        void* place = constructed_ < kInlineCount ? static_cast<void*>(inline_ + constructed_ * sizeof(HtmlAttribute))
                                                  : VEXMalloc(allocator_, sizeof(HtmlAttribute));
        if (place == nullptr) {
            return;
        }
        data_[constructed_++] = new (place) HtmlAttribute(allocator_);
    }
    HtmlAttribute& a = *data_[count_];
    a.name.Set(name, name_length);
    a.value.Set(value, value_length);
    // Counted last: if Set throws, the entry stays constructed for later use but is not part of
    // the list.
    ++count_;
}

// With duplicate names the first wins. A null name is treated as empty. The returned string
// belongs to the list, and its text changes once Clear and Append reuse the entry.
const TEString<char>* HtmlAttributeList::Find(const char* name, bool case_insensitive) const {
    const int64_t n = name != nullptr ? static_cast<int64_t>(std::strlen(name)) : 0;
    for (int64_t i = 0; i < count_; ++i) {
        const HtmlString& entry = data_[i]->name;
        const bool match = case_insensitive ? CaseInsensitiveCompare(entry.Text(), entry.Length(), name, n)
                                            : entry.Length() == n && std::memcmp(entry.Text(), name ? name : "", n) == 0;
        if (match) {
            return &data_[i]->value;
        }
    }
    return nullptr;
}

// Frees the pointer array alone; the readers belong to whoever added them.
CompositeReader::~CompositeReader() {
    if (readers_ != inline_) {
        VEXFree(allocator_, readers_);
    }
}

void CompositeReader::AddReader(HtmlReader* reader) {
    if (reader == nullptr) {
        throw VEXErrorException(VEX_ERROR_INVALID_ARGUMENT);
    }
    if (count_ == capacity_) {
        void* block = vex::NewArray<HtmlReader*>(allocator_, static_cast<size_t>(capacity_) * 2);
        if (block == nullptr) {
            // Thrown before anything is changed, so the readers already added remain in place.
            throw std::bad_alloc();
        }
        std::memcpy(block, readers_, static_cast<size_t>(count_) * sizeof(HtmlReader*));
        if (readers_ != inline_) {
            VEXFree(allocator_, readers_);
        }
        readers_ = static_cast<HtmlReader**>(block);
        capacity_ *= 2;
    }
    readers_[count_++] = reader;
}

void CompositeReader::OnOpenTag(const TEString<char>& name, const HtmlAttributeList& attributes) {
    for (int64_t i = 0; i < count_; ++i) readers_[i]->OnOpenTag(name, attributes);
}

void CompositeReader::OnCloseTag(const TEString<char>& name) {
    for (int64_t i = 0; i < count_; ++i) readers_[i]->OnCloseTag(name);
}

void CompositeReader::OnChar(int c, int mode) {
    for (int64_t i = 0; i < count_; ++i) readers_[i]->OnChar(c, mode);
}

namespace {

// Gives the writer a valid C string even when the TEString has no buffer.
const char* TextOf(const TEString<char>& s) { return s.Data() != nullptr && s.Length() != 0 ? s.Data() : ""; }

}  // namespace

void TagsReader::OnOpenTag(const TEString<char>& name, const HtmlAttributeList& attributes) {
    if (writer_ == nullptr) {
        return;
    }
    // The second argument is 0 for an opening tag and 1 for a closing one. With no tag writer
    // returned, the attributes are skipped.
    Features::ITagInfoWriter* tag = writer_->AddTag(TextOf(name), 0);
    if (tag == nullptr) {
        return;
    }
    for (int64_t i = 0; i < attributes.size(); ++i) {
        tag->AddAttribute(attributes[i].name.Text(), attributes[i].value.Text());
    }
}

void TagsReader::OnCloseTag(const TEString<char>& name) {
    if (writer_ != nullptr) {
        writer_->AddTag(TextOf(name), 1);
    }
}

void ErrorsReader::OnError(uint32_t code) {
    if (writer_ != nullptr) {
        writer_->AddError(code, "");
    }
}

void ErrorsReader::OnError(uint32_t code, const TEString<char>& text) {
    if (writer_ != nullptr) {
        writer_->AddError(code, TextOf(text));
    }
}

// Joins the token and its attributes with single spaces and no quotes or equals signs: token "a"
// with href="x" gives "a href x". An attribute with an empty value leaves a trailing space.
void ErrorsReader::OnError(uint32_t code, const TEString<char>& token, const HtmlAttributeList& attributes) {
    if (writer_ == nullptr) {
        return;
    }
    TEString<char> context(allocator_);
    if (token.Length() != 0 && token.Data() != nullptr) {
        context.AppendOrThrow(token.Data(), token.Length());
    }
    for (int64_t i = 0; i < attributes.size(); ++i) {
        context.AppendOrThrow(" ", 1);
        context.AppendOrThrow(attributes[i].name.Text(), attributes[i].name.Length());
        context.AppendOrThrow(" ", 1);
        context.AppendOrThrow(attributes[i].value.Text(), attributes[i].value.Length());
    }
    writer_->AddError(code, TextOf(context));
}

}  // namespace zel
