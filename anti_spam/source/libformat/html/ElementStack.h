#pragma once

// The open elements of an HTML body with the rendering state each inherits, and the readers that
// record the text a reader of the page could not see and the text of comments.

#include <cstdint>

#include "Features.h"
#include "HtmlReader.h"
#include "css/CssReader.h"
#include "html_limits.h"

namespace zel {

struct ElementRenderState {
    uint32_t background;
    uint32_t text_color;
    uint32_t base_text_color;  // what a table falls back to
    uint32_t size_class;       // 0 normal, 1 tiny, 2 small
    uint32_t style_flags;      // CssStyle flags, inherited by OR
    uint8_t hidden_tag;        // an input of type "hidden"
    uint64_t name_offset;      // of the NUL-terminated name in the pool

    bool SameRendering(const ElementRenderState& o) const {
        return background == o.background && text_color == o.text_color && base_text_color == o.base_text_color &&
               size_class == o.size_class && style_flags == o.style_flags && hidden_tag == o.hidden_tag;
    }
};

class ElementStack {
public:
    static constexpr int64_t kPoolStart = 16384;

    // Throws VEXErrorException (3) when the pool cannot be had.
    explicit ElementStack(const VEXAllocator* allocator);
    ~ElementStack();
    ElementStack(const ElementStack&) = delete;
    ElementStack& operator=(const ElementStack&) = delete;

    // Throws VEXErrorException (1) when full or for an empty name, (3) out of memory.
    void Push(const char* name, int64_t length, const HtmlAttributeList& attributes, const CssStyle& style,
              bool hidden_tag);
    // Stops at an open table unless closing one; throws (1) for an empty name.
    void Pop(const char* name, int64_t length);
    // For "td" and "tr": drops what is open above the enclosing row or table.
    void CloseCells(const char* name, int64_t length);
    bool InTable() const;
    bool InTableRow() const;
    bool InTableCell() const;

    const ElementRenderState& Top() const { return entries_[depth_ - 1]; }
    bool Full() const { return depth_ >= kMaxHtmlElementDepth; }
    int Depth() const { return depth_; }
    const char* NameAt(int i) const { return pool_ + entries_[i].name_offset; }
    uint64_t PoolUsed() const { return pool_used_; }

private:
    int FindFromTop(const char* name) const;  // index above the root, or 0
    void Truncate(int depth);

    const VEXAllocator* allocator_;
    char* pool_ = nullptr;
    uint64_t pool_size_ = 0;
    uint64_t pool_used_ = 0;
    ElementRenderState entries_[kMaxHtmlElementDepth];
    int depth_ = 1;
};

class InvisibleTextReader {
public:
    enum : uint32_t {
        kRuleHidden = 0x1,
        kRuleDisplayNone = 0x2,
        kRuleTiny = 0x4,
        kRuleColor = 0x8,
        kRuleHiddenTag = 0x10,
    };

    InvisibleTextReader(const VEXAllocator* allocator, Features::IHtmlFeaturesWriter* writer, uint32_t rules);
    ~InvisibleTextReader();

    // Non-zero (the rule that applies) when the character is invisible.
    uint32_t Put(char c, const ElementRenderState& state);
    void Flush();

private:
    void ComputeDetails(const ElementRenderState& state);
    uint32_t Apply() const;

    const VEXAllocator* allocator_;
    Features::IHtmlFeaturesWriter* writer_;
    // Recent colour pairs: pages repeat few of them, and each difference costs powers and roots.
    struct Difference {
        uint32_t background;
        uint32_t text;
        float value;
    };
    static constexpr int kDifferenceCache = 8;

    ElementRenderState last_;
    InvisibleTextDetails details_;
    Difference differences_[kDifferenceCache];
    int difference_count_ = 0;
    int difference_next_ = 0;
    HtmlString text_;
    uint32_t rules_;
    uint32_t verdict_ = 0;  // Apply() for the current details
};

class CommentTextReader {
public:
    CommentTextReader(const VEXAllocator* allocator, Features::IHtmlFeaturesWriter* writer)
        : allocator_(allocator), writer_(writer), text_(allocator) {}
    ~CommentTextReader();

    void Put(char c, bool end) {
        if (end) {
            if (!text_.Empty()) Flush();
        } else if (writer_ != nullptr) {
            text_.Push(c);
        }
    }
    void Flush();

private:
    const VEXAllocator* allocator_;
    Features::IHtmlFeaturesWriter* writer_;
    HtmlString text_;
};

// Tab, line feed, carriage return and space go at both ends; inner runs become one space.
void TrimSpaces(HtmlString& text);

}  // namespace zel
