/*
 * Tracks which HTML elements are open and how text inside them would look, and collects the text
 * that a reader would not see. ElementStack derives each pushed element's colours, size class and
 * flags from its parent, the style and the attributes, and keeps the names in one growing pool.
 * InvisibleTextReader takes characters together with such a state, judges each change of rendering
 * against the enabled rules, and passes runs of invisible text to the writer. CommentTextReader
 * hands over its buffered text in the same way, and both flush once more on destruction.
 */
#include "ElementStack.h"

#include <cerrno>
#include <cfloat>
#include <cstdlib>
#include <cstring>

#include "DIdavo/VEXError.h"

namespace zel {

namespace {

// N counts the terminator, so "td" compares two bytes. The match is case-sensitive, and testing
// the length first keeps memcmp inside the name.
template <size_t N>
inline bool NameIs(const char* name, int64_t length, const char (&want)[N]) {
    return length == static_cast<int64_t>(N - 1) && std::memcmp(name, want, N - 1) == 0;
}

// A missing attribute yields kCssUnsetColor, which callers take as "keep the inherited colour".
uint32_t AttributeColor(const HtmlAttributeList& attributes, const char* name) {
    const TEString<char>* v = attributes.Find(name, true);
    if (v == nullptr) return kCssUnsetColor;
    return LookupCssColor(v->Data(), v->Length());
}

}  // namespace

ElementStack::ElementStack(const VEXAllocator* allocator) : allocator_(allocator) {
    pool_ = static_cast<char*>(VEXMalloc(allocator_, kPoolStart));
    if (pool_ == nullptr) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    pool_size_ = kPoolStart;
    pool_[0] = 0;
    for (ElementRenderState& e : entries_) e = ElementRenderState{kCssUnsetColor, kCssUnsetColor, kCssUnsetColor, 0, 0, 0, 0};
    // The root has real colours, so elements that set none still inherit values that can be
    // compared.
    entries_[0] = ElementRenderState{0xFFFFFF, 0, 0, 0, 0, 0, 0};
    // The root's name is the empty text at offset 0; names of pushed entries follow it.
    pool_used_ = 1;
}

ElementStack::~ElementStack() { VEXFree(allocator_, pool_); }

// Throws when the stack is full or the name is null or empty. The new entry is built aside and
// stored last, so running out of memory leaves depth_ and pool_used_ unchanged.
void ElementStack::Push(const char* name, int64_t length, const HtmlAttributeList& attributes, const CssStyle& style,
                        bool hidden_tag) {
    if (depth_ >= kMaxHtmlElementDepth || name == nullptr || length <= 0) throw VEXErrorException(VEX_ERROR_INVALID_ARGUMENT);
    const ElementRenderState& parent = entries_[depth_ - 1];
    ElementRenderState e{};
    e.background = parent.background;
    if (style.background != kCssUnsetColor) e.background = style.background;
    // Applied after the style, so the bgcolor attribute wins over it.
    if (const uint32_t bg = AttributeColor(attributes, "bgcolor"); bg != kCssUnsetColor) e.background = bg;

    const bool table = NameIs(name, length, "table");
    const bool font = NameIs(name, length, "font");
    e.text_color = parent.text_color;
    e.base_text_color = parent.base_text_color;
    if (style.color != kCssUnsetColor) e.text_color = e.base_text_color = style.color;
    if (NameIs(name, length, "body")) {
        if (const uint32_t c = AttributeColor(attributes, "text"); c != kCssUnsetColor) e.text_color = e.base_text_color = c;
    } else if (font) {
        // Only text_color changes here, while base_text_color keeps the colour from outside the
        // font element. A table goes back to that base: inside a red body, a blue font does not
        // colour the text of a table nested in it.
        if (const uint32_t c = AttributeColor(attributes, "color"); c != kCssUnsetColor) e.text_color = c;
    } else if (table) {
        e.text_color = e.base_text_color;
    }

    e.size_class = table ? 0 : parent.size_class;
    switch (style.flags & kCssSizeMask) {
        case kCssSizeTiny: e.size_class = 1; break;
        case kCssSizeSmall: e.size_class = 2; break;
        case kCssSizeNormal: e.size_class = 0; break;
        default: break;
    }
    if (font) {
        if (const TEString<char>* size = attributes.Find("size", true); size != nullptr) {
            if (size->Length() == 0) {
                e.size_class = 2;
            } else {
                const char* text = size->Data();
                char* end = nullptr;
                errno = 0;
                const long v = std::strtol(text, &end, 0);
                // Base 0 also accepts hex and octal, and trailing text is ignored. "-1" and "2"
                // give class 2, while "3" keeps the class found so far; an overflowing number is
                // clamped by strtol and falls outside the range.
                if (end != text && v >= -2 && v <= 2) e.size_class = 2;
            }
        }
    }

    const uint64_t need = static_cast<uint64_t>(length) + 1;
    if (pool_used_ + need > pool_size_) {
        const uint64_t grown = pool_size_ + need + 1024;
        void* block = VEXRealloc(allocator_, pool_, grown);
        if (block == nullptr) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        pool_ = static_cast<char*>(block);
        pool_size_ = grown;
    }
    std::memcpy(pool_ + pool_used_, name, static_cast<size_t>(length));
    pool_[pool_used_ + length] = 0;
    // An offset rather than a pointer, because growing the pool may move it.
    e.name_offset = pool_used_;
    pool_used_ += need;
    // Flags only accumulate, so everything inside a hidden element stays hidden until that element
    // is popped. hidden_tag, in contrast, describes this element alone.
    e.style_flags = parent.style_flags | style.flags;
    e.hidden_tag = hidden_tag ? 1 : 0;
    entries_[depth_++] = e;
}

// Names lie in the pool in push order, so the first dropped entry's offset is the new end of the
// pool. The callers here pass at least 1, which keeps the root.
void ElementStack::Truncate(int depth) {
    if (depth < depth_) {
        pool_used_ = entries_[depth].name_offset;
        depth_ = depth;
    }
}

// Closes the nearest element of that name and everything opened inside it; an end tag without a
// match changes nothing. The search stops at an open table, so with div, table, td open, closing
// div does nothing.
void ElementStack::Pop(const char* name, int64_t length) {
    if (name == nullptr || length <= 0) throw VEXErrorException(VEX_ERROR_INVALID_ARGUMENT);
    const bool closing_table = NameIs(name, length, "table");
    for (int i = depth_ - 1; i >= 1; --i) {
        const char* entry = NameAt(i);
        if (std::strlen(entry) == static_cast<size_t>(length) && std::memcmp(entry, name, static_cast<size_t>(length)) == 0) {
            Truncate(i);
            return;
        }
        if (!closing_table && std::strcmp(entry, "table") == 0) return;
    }
}

// 0 can mean "not found" because the root is never searched.
int ElementStack::FindFromTop(const char* name) const {
    for (int i = depth_ - 1; i >= 1; --i) {
        if (std::strcmp(NameAt(i), name) == 0) return i;
    }
    return 0;
}

// Drops what is open above the nearest enclosing row or table and keeps that element itself. With
// table, tr, td, b at 1 to 4, "td" gives limit 2 and removes td and b. Taking the deeper of row
// and table protects the outer row when a nested table has no row yet.
void ElementStack::CloseCells(const char* name, int64_t length) {
    int limit = 0;
    if (NameIs(name, length, "td")) {
        const int table = FindFromTop("table");
        const int row = FindFromTop("tr");
        if (row != 0) {
            limit = row > table ? row : table;
        } else if (table != 0) {
            limit = table;
        } else {
            return;
        }
    } else if (NameIs(name, length, "tr")) {
        limit = FindFromTop("table");
        if (limit == 0) return;
    } else {
        return;
    }
    Truncate(limit + 1);
}

bool ElementStack::InTable() const { return FindFromTop("table") != 0; }
bool ElementStack::InTableRow() const { return InTable() && FindFromTop("tr") != 0; }
bool ElementStack::InTableCell() const { return InTableRow() && FindFromTop("td") != 0; }

// Works in place: a space is written only after at least one blank was skipped, so writing never
// overtakes reading. Leading and trailing blanks vanish, and " a \n b " becomes "a b".
void TrimSpaces(HtmlString& text) {
    if (text.Empty()) return;
    char* d = text.MutableData();
    const int64_t n = text.Length();
    int64_t out = 0;
    bool pending = false;
    for (int64_t i = 0; i < n; ++i) {
        const char c = d[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            pending = out != 0;
            continue;
        }
        if (pending) {
            d[out++] = ' ';
            pending = false;
        }
        d[out++] = c;
    }
    text.Truncate(out);
}

InvisibleTextReader::InvisibleTextReader(const VEXAllocator* allocator, Features::IHtmlFeaturesWriter* writer,
                                         uint32_t rules)
    : allocator_(allocator), writer_(writer), text_(allocator), rules_(rules) {
    last_ = ElementRenderState{kCssUnsetColor, kCssUnsetColor, kCssUnsetColor, 0, 0, 0, 0};
    details_ = InvisibleTextDetails{};
    // Keeps the colour rule from matching before a difference has been computed.
    details_.color_difference = FLT_MAX;
}

// Put flushes only when the rendering changes, so the last run is still buffered here and the
// writer must outlive this object.
InvisibleTextReader::~InvisibleTextReader() {
    if (writer_ == nullptr) return;
    try {
        Flush();
    } catch (...) {
        // A destructor may run while an exception unwinds; the pending text is then lost.
    }
}

void InvisibleTextReader::ComputeDetails(const ElementRenderState& s) {
    details_.visibility_hidden = (s.style_flags & kCssHidden) != 0;
    details_.display_none = (s.style_flags & kCssDisplayNone) != 0;
    details_.text_size_tiny = s.size_class == 1;
    for (int i = 0; i < difference_count_; ++i) {
        const Difference& known = differences_[i];
        if (known.background == s.background && known.text == s.text_color) {
            details_.color_difference = known.value;
            details_.tag_hidden = s.hidden_tag;
            return;
        }
    }
    double d = ColorDifference(s.background, s.text_color, 0);
    // A first result of 40 is kept, but one of 30 is replaced by the second calculation. The
    // negated test sends NaN there as well.
    if (!(d > 33.54101966249685)) d = ColorDifference(s.background, s.text_color, 1);
    details_.color_difference = static_cast<float>(d);
    // The cache is a ring keyed by the colour pair; once full, the oldest entry is overwritten.
    differences_[difference_next_] = Difference{s.background, s.text_color, details_.color_difference};
    difference_next_ = (difference_next_ + 1) % kDifferenceCache;
    if (difference_count_ < kDifferenceCache) ++difference_count_;
    details_.tag_hidden = s.hidden_tag;
}

// Returns the first enabled rule that matches, so text hidden in several ways reports just one; 0
// means no rule applied.
uint32_t InvisibleTextReader::Apply() const {
    if ((rules_ & kRuleColor) && details_.color_difference < 22.360679774997898) return kRuleColor;
    if ((rules_ & kRuleHidden) && details_.visibility_hidden) return kRuleHidden;
    if ((rules_ & kRuleDisplayNone) && details_.display_none) return kRuleDisplayNone;
    if ((rules_ & kRuleTiny) && details_.text_size_tiny) return kRuleTiny;
    if ((rules_ & kRuleHiddenTag) && details_.tag_hidden) return kRuleHiddenTag;
    return 0;
}

uint32_t InvisibleTextReader::Put(char c, const ElementRenderState& state) {
    if (!state.SameRendering(last_)) {
        // Has to precede ComputeDetails, because Flush sends details_, which still describes the
        // old run.
        if (writer_ != nullptr && verdict_ != 0) Flush();
        ComputeDetails(state);
        last_ = state;
        verdict_ = Apply();
    }
    const uint32_t r = verdict_;
    if (r != 0 && writer_ != nullptr) text_.Push(c);
    return r;
}

// A run of nothing but blanks is trimmed to empty and not reported.
void InvisibleTextReader::Flush() {
    TrimSpaces(text_);
    if (!text_.Empty() && writer_ != nullptr) writer_->AddInvisibleText(text_.Text(), details_);
    text_.Clear();
}

CommentTextReader::~CommentTextReader() {
    if (writer_ == nullptr) return;
    try {
        Flush();
    } catch (...) {
        // As above: nothing may leave a destructor.
    }
}

// Unlike invisible text, this text is passed on untrimmed.
void CommentTextReader::Flush() {
    if (writer_ != nullptr && !text_.Empty()) writer_->AddSpecialText(text_.Text(), Features::CommentType);
    text_.Clear();
}

}  // namespace zel
