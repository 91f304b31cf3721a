#pragma once

// Turns the events of one HTML body into the text a reader of the rendered page would see,
// with markup records for the title, headings, meta texts, form fields and links. Text the
// reader could not see becomes one space and an invisible-text feature.

#include <cstdint>

#include "ElementStack.h"
#include "Extractor.h"
#include "HtmlReader.h"
#include "css/CssReader.h"

class WordSplitter;

namespace zel {

class VisibleTextReader final : public HtmlReader {
public:
    enum : uint32_t {
        kDecodePercent = 0x1,
        kNoLinkBraces = 0x2,
        kReduced = 0x4,
    };
    static constexpr int64_t kTableBufferStart = 16384;
    static constexpr int64_t kMarkerQueueStart = 256;

    // Throws VEXErrorException (3) when memory runs out.
    VisibleTextReader(const VEXAllocator* allocator, TExtractor* extractor, uint32_t code_page,
                      Features::IHtmlFeaturesWriter* writer, EventHandler* errors, uint32_t options);
    ~VisibleTextReader() override;

    void OnOpenTag(const TEString<char>& name, const HtmlAttributeList& attributes) override;
    void OnCloseTag(const TEString<char>& name) override;
    void OnChar(int c, int mode) override;

    void FlushTableBuffer();
    // Hands the bytes written so far to the extractor's output text; before it is delivered.
    void FlushOutput();
    bool TableBufferEmpty() const { return table_buffer_.Empty(); }
    const ElementStack& Stack() const { return stack_; }

    // 1 when the extractor's buffer looks like HTML (its position is then set back to the start).
    static int Detect(TExtractor* extractor);

private:
    enum : uint32_t {
        kLastWasSpace = 0x1,
        kInStyle = 0x2,
        kTableMode = 0x4,
        kWritingLink = 0x8,
        kInTitle = 0x10,
    };
    struct Marker {
        uint16_t code;
        uint64_t offset;
    };

    // Output bytes gather here and reach the extractor's text in blocks.
    void Output(char c) {
        if (c == 0) return;
        pending_[pending_count_++] = c;
        if (pending_count_ == kPendingRoom) FlushOutput();
    }
    uint64_t OutputLength() const {
        return static_cast<uint64_t>(extractor_->Output().Length()) + static_cast<uint64_t>(pending_count_);
    }
    void OpenMarkup(uint16_t kind);
    void CloseMarkup(uint16_t kind) { OpenMarkup(static_cast<uint16_t>(kind + 0x8000)); }
    void WriteText(const char* text, int64_t n);
    void NewlineInTable();
    void WriteMetaText(const HtmlAttributeList& attributes);
    void RenderFormField(const HtmlAttributeList& attributes);
    void ScanUrlAttributes(const HtmlAttributeList& attributes);
    void EmitUrl(const char* text, int64_t n);
    void EmitDecodedByte(uint8_t byte);
    void QueueMarker(uint16_t code);

    const VEXAllocator* allocator_;
    TExtractor* extractor_;
    uint32_t code_page_;
    CssStyleSheet* sheet_ = nullptr;
    ElementStack stack_;
    HtmlString table_buffer_;
    EventHandler* errors_;
    uint32_t state_ = kLastWasSpace;
    uint32_t options_;
    Marker* markers_ = nullptr;
    int64_t marker_count_ = 0;
    int64_t marker_capacity_ = 0;
    HtmlString style_text_;
    HtmlString name_;
    InvisibleTextReader invisible_;
    CommentTextReader comments_;
    WordSplitter* splitter_ = nullptr;
    static constexpr int kPendingRoom = 512;
    int pending_count_ = 0;
    char pending_[kPendingRoom];
};

}  // namespace zel
