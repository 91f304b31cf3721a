/*
 * Turns tokenizer events into the visible text of a page, with marks for titles, headings, links
 * and form fields, and separately guesses whether a buffer holds HTML at all. The tag handlers
 * keep the element stack and the state_ bits up to date; OnChar consults both to send a character
 * to the style text, the table buffer or the output, or to drop it. In table mode, text and marks
 * wait in table_buffer_ and markers_ until the table closes or the reader is destroyed, and are
 * then replayed through OnChar. Detect touches none of this state and scores tags, attributes and
 * entities instead.
 */
#include "VisibleTextReader.h"

#include <cstring>
#include <new>
#include <string_view>

#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "DIdavo/VexMemory.h"
#include "HtmlEntities.h"
#include "HtmlTokenizer.h"
#include "WordSplitter.h"
#include "html_limits.h"
#include "transcode_interface.h"

namespace zel {

namespace {

// One known tag. Several names can share a code: select, textarea and input all reach
// RenderFormField through kTagForm.
struct TagEntry {
    const char* name;
    int64_t length;
    int code;
};

constexpr TagEntry kTags[] = {
#include "HtmlTagTable.inc"
};
// The index below has 128 slots, and a lookup for an unknown name ends at a free one, so the table
// must stay well under that size.
static_assert(sizeof kTags / sizeof kTags[0] == 40);

// One attribute that may hold links. If whole is set the value is taken as one link; otherwise it
// is searched for links inside other text.
struct UrlAttribute {
    std::string_view tag;
    const char* attribute;
    bool whole;
};

constexpr UrlAttribute kUrlAttributes[] = {
#include "UrlAttributeTable.inc"
};
// The count 36 is written out again in MakeUrlIndex and ScanUrlAttributes, so a change to the
// table has to reach those loops too.
static_assert(sizeof kUrlAttributes / sizeof kUrlAttributes[0] == 36);

enum : int {
    kTagTitle = 3,
    kTagLine = 11,
    kTagBlock = 48,
    kTagCell = 34,
    kTagMeta = 64,
    kTagForm = 80,
    // The heading codes 257 to 265 serve as markup kinds as well: the tag handlers pass the code
    // itself to OpenMarkup and CloseMarkup.
    kTagHeading1 = 257,
    kTagHeading9 = 265,
};

enum : uint16_t {
    kMarkupTitle = 3,
    kMarkupDescription = 5,
    kMarkupKeywords = 6,
    kMarkupAuthor = 7,
    kMarkupBraces = 8,
    kMarkupLinkText = 9,
    kMarkupFormField = 80,
};

// A name of up to eight bytes packed into one word, zero-padded; longer names get the first eight
// and their length decides.
constexpr uint64_t PackName(const char* name, int64_t n) {
    uint64_t key = 0;
    // The first byte lands in the lowest bits: "td" gives 0x74 | 0x64 << 8 = 0x6474. The cast to
    // unsigned char keeps a byte from 0x80 up from spreading its sign over the rest of the key.
    for (int64_t i = 0; i < n && i < 8; ++i) key |= static_cast<uint64_t>(static_cast<unsigned char>(name[i])) << (8 * i);
    return key;
}

constexpr int kSlots = 128;
// Shifting the 64-bit product by 57 leaves its top 7 bits, 0 to 127, which is exactly the slot
// range. A change of kSlots needs a new shift.
constexpr int Slot(uint64_t key) { return static_cast<int>((key * 0x9E3779B97F4A7C15ull) >> 57); }

// Open addressing over the packed names: the tag table's codes, and per URL-table tag its first row.
struct NameIndex {
    uint64_t key[kSlots];
    int16_t value[kSlots];
    constexpr NameIndex() : key(), value() {
        // A value of -1 marks a free slot, because a key of 0 is what an empty name packs to.
        // Stored values must therefore not be -1.
        for (int i = 0; i < kSlots; ++i) value[i] = -1;
    }
    constexpr void Put(uint64_t k, int16_t v) {
        int s = Slot(k);
        while (value[s] != -1 && key[s] != k) s = (s + 1) % kSlots;
        // The first value stored for a key stays. MakeUrlIndex depends on this: it puts each row
        // in turn, and the index keeps the first row of a tag.
        if (value[s] == -1) {
            key[s] = k;
            value[s] = v;
        }
    }
    constexpr int Get(uint64_t k) const {
        // The probe wraps round and stops at a free slot, so it relies on the table not being
        // full; 40 tags or 36 rows in 128 slots leave plenty.
        for (int s = Slot(k);; s = (s + 1) % kSlots) {
            if (value[s] == -1) return -1;
            if (key[s] == k) return value[s];
        }
    }
};

constexpr NameIndex MakeTagIndex() {
    NameIndex index;
    for (const TagEntry& t : kTags) index.Put(PackName(t.name, t.length), static_cast<int16_t>(t.code));
    return index;
}
constexpr NameIndex kTagIndex = MakeTagIndex();

constexpr NameIndex MakeUrlIndex() {
    NameIndex index;
    for (int i = 0; i < 36; ++i) {
        index.Put(PackName(kUrlAttributes[i].tag.data(), static_cast<int64_t>(kUrlAttributes[i].tag.size())),
                  static_cast<int16_t>(i));
    }
    return index;
}
constexpr NameIndex kUrlIndex = MakeUrlIndex();

// Every table name has at most eight bytes.
int TagCode(const char* name, int64_t n) {
    // Names over eight bytes must be turned away here, since "textareas" packs to the same key as
    // "textarea". The name has to be in small letters already.
    if (n <= 0 || n > 8) return -1;
    return kTagIndex.Get(PackName(name, n));
}

// N counts the literal's closing NUL, hence N - 1. Case matters, so callers compare name_ after it
// has been lowered.
template <size_t N>
inline bool Is(const HtmlString& s, const char (&want)[N]) {
    return s.Length() == static_cast<int64_t>(N - 1) && std::memcmp(s.Text(), want, N - 1) == 0;
}

// These elements have no closing tag, so pushing them would leave them open on the stack.
inline bool IsBrImgHr(const HtmlString& s) { return Is(s, "br") || Is(s, "img") || Is(s, "hr"); }

// Keeps two cases apart: null means the attribute is missing, an empty string that it is there
// without a buffer.
const char* ValueOrNull(const HtmlAttributeList& attributes, const char* name) {
    const TEString<char>* v = attributes.Find(name, true);
    if (v == nullptr) return nullptr;
    return v->Data() != nullptr ? v->Data() : "";
}

bool ExactValue(const TEString<char>* v, const char* want) {
    if (v == nullptr) return false;
    const size_t n = std::strlen(want);
    // The length test comes first, and an empty wish skips memcmp, so a value without a buffer is
    // not read. Case counts.
    return static_cast<size_t>(v->Length()) == n && (n == 0 || std::memcmp(v->Data(), want, n) == 0);
}

// On these code pages EmitDecodedByte passes a decoded byte straight on instead of converting it.
inline bool IsUnicodePage(uint32_t cp) {
    return cp == 2 || cp == 21 || cp == 22 || cp == 24 || cp == 25 || cp == 32 || cp == 33 ||
           (cp >= 101 && cp <= 105) || (cp >= 107 && cp <= 111);
}

// The -1 for other characters tells EmitUrl that a percent escape has broken off.
inline int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

VisibleTextReader::VisibleTextReader(const VEXAllocator* allocator, TExtractor* extractor, uint32_t code_page,
                                     Features::IHtmlFeaturesWriter* writer, EventHandler* errors, uint32_t options)
    : allocator_(allocator),
      extractor_(extractor),
      code_page_(code_page),
      stack_(allocator),
      table_buffer_(allocator),
      errors_(errors),
      options_(options),
      style_text_(allocator),
      name_(allocator),
      invisible_(allocator, writer, (options & kReduced) != 0 ? 0x12u : 0xFFu),
      comments_(allocator, writer) {
    if (!table_buffer_.Reserve(kTableBufferStart)) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    markers_ = vex::NewArray<Marker>(allocator_, kMarkerQueueStart);
    if (markers_ == nullptr) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    marker_capacity_ = kMarkerQueueStart;
    sheet_ = CssStyleSheet::Create(allocator_);
    if (sheet_ == nullptr) {
        // A constructor that throws does not run the destructor, so the marker array has to be
        // given back here.
        VEXFree(allocator_, markers_);
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
}

// A page can end inside an open table, so the held-back text is replayed first and the output
// batch goes last, because the replay adds to that batch. The extractor must still be alive at
// this point.
VisibleTextReader::~VisibleTextReader() {
    try {
        if (!table_buffer_.Empty()) FlushTableBuffer();
        FlushOutput();
    } catch (...) {
        // Nothing may leave a destructor; the held-back text is then lost.
    }
    CssStyleSheet::Release(sheet_);
    VEXFree(allocator_, markers_);
    if (splitter_ != nullptr) {
        vex::Delete(allocator_, splitter_);
    }
}

void VisibleTextReader::FlushOutput() {
    if (pending_count_ == 0) return;
    const int rc = extractor_->Output().Append(pending_, pending_count_);
    // The count is reset before the result is checked, so a batch that failed is not appended
    // again by a later flush, such as the destructor's.
    pending_count_ = 0;
    if (rc != VEX_OK) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
}

// Stores the mark with the present length of the table buffer, which means just before the next
// buffered character. The array doubles when full.
void VisibleTextReader::QueueMarker(uint16_t code) {
    if (marker_count_ == marker_capacity_) {
        void* grown = vex::ResizeArray(allocator_, markers_, static_cast<size_t>(marker_capacity_) * 2);
        if (grown == nullptr) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        markers_ = static_cast<Marker*>(grown);
        marker_capacity_ *= 2;
    }
    markers_[marker_count_++] = Marker{code, static_cast<uint64_t>(table_buffer_.Length())};
}

// Marks refer to text positions. In table mode the final position is unknown until the buffer is
// replayed, so the mark is queued; otherwise it is set at the present output length. Style content
// puts out no text and gets no marks.
void VisibleTextReader::OpenMarkup(uint16_t kind) {
    if ((state_ & kInStyle) != 0) return;
    if ((state_ & kTableMode) != 0) {
        QueueMarker(kind);
    } else {
        extractor_->AddMarkup(kind, OutputLength(), 0);
    }
}

// The gate that text, comments and decoded entities pass through. The order of the tests matters:
// reduced titles go first, then style text, then comments, and what is left is judged for
// visibility, buffered or put out, with blanks folded.
void VisibleTextReader::OnChar(int c, int mode) {
    if ((state_ & kInTitle) != 0 && (options_ & kReduced) != 0) return;
    const char ch = static_cast<char>(c);
    if ((state_ & kInStyle) != 0) {
        // Drops dashes and blanks at the start of style text. The test stands before the one for
        // mode 1 on purpose: rules wrapped in a comment inside a style element arrive as comment
        // text and are still needed.
        if (style_text_.Empty() && (ch == '-' || ch == ' ')) return;
        style_text_.Push(ch);
        return;
    }
    // The comment features see text outside comments too, with a flag to tell the two apart;
    // comment text then goes no further.
    comments_.Put(ch, mode != 1);
    if (mode == 1) return;
    // Control characters become blanks, line breaks among them. An OnChar call with '\n' thus
    // yields at most one space, while real line breaks come from the direct Output calls. The
    // unsigned cast keeps bytes from 0x80 up out of this test.
    const bool control = static_cast<unsigned char>(ch) < 0x20;
    if (control) {
        invisible_.Put(' ', stack_.Top());
    } else {
        const uint32_t hidden = invisible_.Put(ch, stack_.Top());
        // While a link is being written its characters go out even inside a hidden element. Other
        // hidden characters fall through to the blank handling, so "a", a hidden "xyz" and "b"
        // come out as "a b".
        if ((hidden == 0 || (state_ & kWritingLink) != 0) && ch != ' ') {
            if ((state_ & kTableMode) != 0) {
                table_buffer_.Push(ch);
            } else {
                Output(ch);
            }
            state_ &= ~kLastWasSpace;
            return;
        }
    }
    // A run of blanks leaves one: the bit is set by the first and cleared by the next visible
    // character.
    if ((state_ & kLastWasSpace) != 0) return;
    if ((state_ & kTableMode) != 0) {
        // The table buffer does not start with a blank, so a table without text between its cells
        // leaves it empty and needs no flush.
        if (!table_buffer_.Empty()) table_buffer_.Push(' ');
    } else {
        Output(' ');
    }
    state_ |= kLastWasSpace;
}

void VisibleTextReader::WriteText(const char* text, int64_t n) {
    // The characters take the whole way through OnChar, so attribute text is filtered and folded
    // like page text.
    for (int64_t i = 0; i < n; ++i) OnChar(static_cast<signed char>(text[i]), 0);
}

void VisibleTextReader::NewlineInTable() {
    // Pushed past OnChar, but the replay goes through it, and there this line break turns into a
    // blank.
    if (!table_buffer_.Empty()) table_buffer_.Push('\n');
}

// Works in a fixed order: style, spacing, table state and stack, then the action for the tag's
// code, and links last. Text written for the tag itself is therefore judged with the element
// already on the stack.
void VisibleTextReader::OnOpenTag(const TEString<char>& name, const HtmlAttributeList& attributes) {
    name_.Set(name.Data(), name.Length());
    // The name is lowered in a copy of our own; the comparisons, the tag index and the link index
    // below all expect small letters.
    ToLowerInPlace(name_.MutableData(), name_.Length());
    // Uses the rules parsed so far, so a style element further down the page does not change
    // elements opened before it.
    const CssStyle style = ComputeElementStyle(sheet_, name_.Text(), ValueOrNull(attributes, "class"),
                                               ValueOrNull(attributes, "style"), ValueOrNull(attributes, "id"));
    if (Is(name_, "p") || Is(name_, "br") || Is(name_, "div") || Is(name_, "option")) {
        OnChar('\n', 0);
    } else if (Is(name_, "td")) {
        Output(' ');
    } else if (Is(name_, "tr") || Is(name_, "table")) {
        // Row and table breaks go to Output directly, so they are neither folded into a blank nor
        // held in the table buffer.
        Output('\n');
    }
    // With a full stack the element is not pushed and style and table tags change no state, but
    // the spacing above and the actions by code below still take place.
    if (!stack_.Full()) {
        if (Is(name_, "style")) {
            if ((state_ & kInStyle) == 0) {
                style_text_.Clear();
                if (!style_text_.Reserve(16384)) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
                state_ |= kInStyle;
            }
        } else if (Is(name_, "tr")) {
            if (!stack_.InTable()) {
                errors_->OnError(kErrorTableStructure);
                // A row outside a table is reported and ignored: it is not pushed, and its links
                // are not read.
                return;
            }
            stack_.CloseCells("tr", 2);
            state_ |= kTableMode;
            NewlineInTable();
        } else if (Is(name_, "td")) {
            if (!stack_.InTableRow()) {
                errors_->OnError(kErrorTableStructure);
                return;
            }
            stack_.CloseCells("td", 2);
            // Inside a cell text goes straight out. The mode is on between cells and rows, so
            // stray text there is held back and does not land between cell contents.
            state_ &= ~kTableMode;
            NewlineInTable();
        } else if (Is(name_, "table")) {
            state_ |= kTableMode;
            NewlineInTable();
        }
        if (!IsBrImgHr(name_) && !name_.Empty()) stack_.Push(name_.Text(), name_.Length(), attributes, style, false);
    }
    const int code = TagCode(name_.Text(), name_.Length());
    const bool reduced = (options_ & kReduced) != 0;
    switch (code) {
        case kTagTitle:
            // Set in reduced mode as well, where it makes OnChar drop the title text; otherwise
            // the title is written between marks.
            state_ |= kInTitle;
            if (!reduced) OpenMarkup(kMarkupTitle);
            break;
        case kTagLine:
        case kTagBlock:
            OnChar('\n', 0);
            break;
        case kTagCell:
            OnChar('\t', 0);
            break;
        case kTagMeta:
            if (!reduced) WriteMetaText(attributes);
            break;
        case kTagForm:
            RenderFormField(attributes);
            break;
        default:
            if (code >= kTagHeading1 && code <= kTagHeading9) {
                // The breaks come before the mark, so that the mark starts at the heading's own
                // text and not at the blank in front of it.
                OnChar('\n', 0);
                OnChar('\n', 0);
                OpenMarkup(static_cast<uint16_t>(code));
            }
            break;
    }
    if (!reduced) ScanUrlAttributes(attributes);
}

// Mirrors OnOpenTag: breaks and table state first, then the pop, the end of a style element, and
// last the marks that the opening tag left open.
void VisibleTextReader::OnCloseTag(const TEString<char>& name) {
    name_.Set(name.Data(), name.Length());
    ToLowerInPlace(name_.MutableData(), name_.Length());
    if (Is(name_, "div") || Is(name_, "p")) {
        Output('\n');
    } else if (Is(name_, "td")) {
        if (stack_.InTableCell()) {
            // From the end of a cell to the start of the next one, text is held back again.
            state_ |= kTableMode;
            NewlineInTable();
            Output(' ');
        } else {
            errors_->OnError(kErrorTableStructure);
        }
    } else if (Is(name_, "tr")) {
        if (stack_.InTableRow()) {
            state_ |= kTableMode;
            NewlineInTable();
            Output('\n');
        } else {
            errors_->OnError(kErrorTableStructure);
        }
    } else if (Is(name_, "table")) {
        // The mode must be off before the flush. Cell text went out while it was read, so the held
        // text follows behind it. Closing an inner table does the same.
        state_ &= ~kTableMode;
        Output('\n');
        if (!table_buffer_.Empty()) FlushTableBuffer();
    }
    if (!IsBrImgHr(name_) && !name_.Empty()) stack_.Pop(name_.Text(), name_.Length());
    // The next closing tag after a style tag ends the style text. Its comments are blanked before
    // the parse, and the sheet then serves the elements that follow.
    if ((state_ & kInStyle) != 0) {
        BlankStyleComments(style_text_.MutableData(), style_text_.Length());
        ParseCssStyleSheet(sheet_, style_text_.Text(), style_text_.Length());
        state_ &= ~kInStyle;
    }
    const int code = TagCode(name_.Text(), name_.Length());
    switch (code) {
        case kTagTitle:
            state_ &= ~kInTitle;
            if ((options_ & kReduced) == 0) {
                // The mark is closed before the breaks, so that it covers the title and not the
                // blank after it.
                CloseMarkup(kMarkupTitle);
                OnChar('\n', 0);
                OnChar('\n', 0);
            }
            break;
        case kTagForm:
            // RenderFormField has already closed the mark of an input; select and textarea leave
            // theirs open so that it covers their content.
            if (!Is(name_, "input")) {
                CloseMarkup(kMarkupFormField);
                OnChar('\n', 0);
            }
            break;
        case kTagBlock:
            OnChar('\n', 0);
            break;
        default:
            if (code >= kTagHeading1 && code <= kTagHeading9) {
                CloseMarkup(static_cast<uint16_t>(code));
                OnChar('\n', 0);
            }
            break;
    }
}

void VisibleTextReader::WriteMetaText(const HtmlAttributeList& attributes) {
    const TEString<char>* name = attributes.Find("name", true);
    const TEString<char>* content = attributes.Find("content", true);
    if (name == nullptr || content == nullptr) return;
    const char* n = name->Data() != nullptr ? name->Data() : "";
    uint16_t kind = 0;
    if (CaseInsensitiveCompare(n, name->Length(), "description", 11)) kind = kMarkupDescription;
    else if (CaseInsensitiveCompare(n, name->Length(), "keywords", 8)) kind = kMarkupKeywords;
    else if (CaseInsensitiveCompare(n, name->Length(), "author", 6)) kind = kMarkupAuthor;
    // Without a known name there is nothing to mark, so other meta elements write no text.
    if (kind == 0) return;
    OpenMarkup(kind);
    WriteText(content->Data(), content->Length());
    CloseMarkup(kind);
}

// Has three ways: select and textarea just open a mark, an input in normal mode writes its value,
// and an input in reduced mode is drawn as a small picture in text, such as "[Submit]".
void VisibleTextReader::RenderFormField(const HtmlAttributeList& attributes) {
    if (Is(name_, "select") || Is(name_, "textarea")) {
        OnChar('\n', 0);
        OpenMarkup(kMarkupFormField);
        return;
    }
    const TEString<char>* type = attributes.Find("type", true);
    const TEString<char>* value = attributes.Find("value", true);
    if ((options_ & kReduced) == 0) {
        OnChar(' ', 0);
        bool pushed = false;
        if (!stack_.Full()) {
            const CssStyle style = ComputeElementStyle(sheet_, name_.Text(), ValueOrNull(attributes, "class"),
                                                       ValueOrNull(attributes, "style"), ValueOrNull(attributes, "id"));
            // The input goes on the stack so that its value is judged by its own style and by type
            // "hidden", not by its parent's look. On a full stack the value is judged by the
            // element already on top, and pushed keeps the pop in step.
            stack_.Push(name_.Text(), name_.Length(), attributes, style, ExactValue(type, "hidden"));
            pushed = true;
        }
        if (value != nullptr) {
            OpenMarkup(kMarkupFormField);
            WriteText(value->Data(), value->Length());
            CloseMarkup(kMarkupFormField);
            OnChar(' ', 0);
        }
        if (pushed) stack_.Pop(name_.Text(), name_.Length());
        return;
    }
    OpenMarkup(kMarkupFormField);
    // An input without a type counts as a text field, as HTML has it.
    const bool text = type == nullptr || ExactValue(type, "text");
    // The value wins over the standard label: value "Go" gives "[Go]", and a submit button without
    // a value gives "[Submit]".
    auto bracketed = [&](const char* fallback) {
        WriteText("[", 1);
        if (value != nullptr) WriteText(value->Data(), value->Length());
        else WriteText(fallback, static_cast<int64_t>(std::strlen(fallback)));
        WriteText("]", 1);
    };
    if (ExactValue(type, "button")) {
        bracketed("Button");
    } else if (ExactValue(type, "reset")) {
        bracketed("Reset");
    } else if (ExactValue(type, "submit")) {
        bracketed("Submit");
    } else if ((value == nullptr && text) || ExactValue(type, "file") || ExactValue(type, "password")) {
        // Twelve characters are sent, but OnChar folds the ten blanks, so visible text shows "[
        // ]". The length must match the literal, as WriteText does not look for its end.
        WriteText("[          ]", 12);
    } else if (value != nullptr && text) {
        WriteText(value->Data(), value->Length());
    } else if (ExactValue(type, "checkbox")) {
        WriteText("[ ]", 3);
    } else if (ExactValue(type, "radio")) {
        WriteText("( )", 3);
    }
    CloseMarkup(kMarkupFormField);
}

// Looks up the rows for the tag in name_, so it must run after OnOpenTag has lowered the name.
// Each row names one attribute whose value is either a link or text to search.
void VisibleTextReader::ScanUrlAttributes(const HtmlAttributeList& attributes) {
    if (attributes.size() == 0) return;
    // The rows of one tag stand together in the table, from the first one the index names.
    const int first = kUrlIndex.Get(PackName(name_.Text(), name_.Length()));
    if (first < 0) return;
    for (int index = first; index < 36; ++index) {
        const UrlAttribute& row = kUrlAttributes[index];
        if (static_cast<size_t>(name_.Length()) != row.tag.size() ||
            std::memcmp(name_.Text(), row.tag.data(), row.tag.size()) != 0) {
            if (index == first) continue;  // another tag sharing the first eight bytes
            break;
        }
        const TEString<char>* v = attributes.Find(row.attribute, true);
        if (v == nullptr || v->Data() == nullptr) continue;
        const char* text = v->Data();
        int64_t n = v->Length();
        while (n > 0 && *text == ' ') {
            ++text;
            --n;
        }
        // A value starting with '#' points into the same page and is not a link to report.
        if (n == 0 || *text == '#') continue;
        // An embedded image carries its data in place of an address, so it is passed over. The
        // length test keeps memcmp inside the value.
        if (n >= 10 && std::memcmp(text, "data:image", 10) == 0) continue;
        if (row.whole) {
            EmitUrl(text, n);
            continue;
        }
        // The splitter is built when the first value needs searching, then kept for the reader's
        // life; the destructor deletes it.
        if (splitter_ == nullptr) {
            splitter_ = vex::NewOrThrow<WordSplitter>(allocator_, allocator_);
            splitter_->Init(allocator_, 0);
        }
        // The results must be emptied first, or ranges found in an earlier value would be applied
        // to this one.
        splitter_->Results().Resize(0);
        splitter_->Split(text, static_cast<size_t>(n));
        const wobl::array<SplitResult>& found = splitter_->Results();
        for (int64_t i = 0; i < found.size(); ++i) {
            const SplitResult r = found.data()[i];
            // Ranges are half-open and checked against the value's length: start 4 and end 10
            // write six characters from offset 4. Empty or outlying ranges are skipped.
            if (r.start >= 0 && r.end > r.start && r.end <= n) EmitUrl(text + r.start, r.end - r.start);
        }
    }
}

// Writes a link into the text, in braces unless the options forbid them. The braces get a mark of
// their own kind, apart from the one around the link, so the two can be told apart.
void VisibleTextReader::EmitUrl(const char* text, int64_t n) {
    // With this bit set OnChar lets the link through even if the element is hidden. It is cleared
    // again at the end, or hidden text after the link would show.
    state_ |= kWritingLink;
    const bool braces = (options_ & kNoLinkBraces) == 0;
    if (braces) {
        OpenMarkup(kMarkupBraces);
        OnChar('{', 0);
        CloseMarkup(kMarkupBraces);
    }
    OpenMarkup(kMarkupLinkText);
    if ((options_ & kDecodePercent) != 0) {
        bool escape = false;
        int digits = 0;
        int value = 0;
        for (int64_t i = 0; i < n; ++i) {
            const char c = text[i];
            if (!escape) {
                if (c == '%') {
                    escape = true;
                    digits = 0;
                    value = 0;
                } else {
                    OnChar(static_cast<signed char>(c), 0);
                }
                continue;
            }
            const int h = HexValue(c);
            if (h < 0) {
                // In "%4z" one digit was read, so the value 4 goes out as a byte and the 'z'
                // follows as text. If no digit came, the value is still 0 and no byte is sent.
                if (value != 0) EmitDecodedByte(static_cast<uint8_t>(value));
                escape = false;
                OnChar(static_cast<signed char>(c), 0);
                continue;
            }
            // For "%41" the value grows from 4 to 4 * 16 + 1 = 65, and at the second digit 'A'
            // goes out.
            value = value * 16 + h;
            if (++digits == 2) {
                EmitDecodedByte(static_cast<uint8_t>(value));
                escape = false;
            }
        }
    } else {
        WriteText(text, n);
    }
    CloseMarkup(kMarkupLinkText);
    if (braces) {
        OpenMarkup(kMarkupBraces);
        OnChar('}', 0);
        CloseMarkup(kMarkupBraces);
    }
    state_ &= ~kWritingLink;
}

// A byte from a percent escape is in the page's own code page, so it is converted before it joins
// the text. Bytes are converted one at a time; where no conversion is needed or no converter is at
// hand, the byte goes on as it is.
void VisibleTextReader::EmitDecodedByte(uint8_t byte) {
    transcode_interface* codepage = extractor_ != nullptr ? extractor_->GetCodepageInterface() : nullptr;
    if (IsUnicodePage(code_page_) || codepage == nullptr) {
        OnChar(static_cast<signed char>(byte), 0);
        return;
    }
    transcode_request_t request;
    codepage->ConverterInit(&request);
    size_t written = 0;
    // The request keeps a pointer to this variable, so it has to live until Convert has returned.
    const char in = static_cast<char>(byte);
    request.input = &in;
    request.input_length = 1;
    request.allocator = allocator_;
    request.from_id = static_cast<int32_t>(code_page_);
    request.to_id = 22;
    request.written_out = &written;
    codepage->Convert(&request);
    char* out = request.output;
    try {
        if (out != nullptr) {
            for (size_t i = 0; i < written; ++i) OnChar(static_cast<signed char>(out[i]), 0);
        }
    } catch (...) {
        // OnChar can throw when the output cannot grow, so the offsets and the converted buffer
        // are released here before the error goes on, just as on the normal way out.
        codepage->ReleaseOffsets(&request);
        if (out != nullptr) VEXFree(allocator_, out);
        throw;
    }
    codepage->ReleaseOffsets(&request);
    if (out != nullptr) VEXFree(allocator_, out);
}

// Replays the held text through OnChar and sets each queued mark when the replay reaches its
// offset, now that the output position is known.
void VisibleTextReader::FlushTableBuffer() {
    OnChar('\n', 0);
    // Table mode must be off here, or OnChar would push the characters back into the buffer being
    // read. Clearing the blank bit lets the replay start with a fresh view of blanks.
    state_ &= ~(kTableMode | kLastWasSpace);
    int64_t next = 0;
    const int64_t n = table_buffer_.Length();
    for (int64_t j = 0; j < n; ++j) {
        // Offsets were queued in rising order, because the buffer only grows between flushes, so
        // one pass is enough. Several marks may share an offset, hence the loop: with "ab" and a
        // mark at 1, the mark is set after 'a' has gone out.
        while (next < marker_count_ && markers_[next].offset == static_cast<uint64_t>(j)) {
            extractor_->AddMarkup(markers_[next].code, OutputLength(), 0);
            ++next;
        }
        OnChar(static_cast<signed char>(table_buffer_.Data()[j]), 0);
    }
    table_buffer_.Clear();
    // Dropped together with the text, since the offsets have no meaning for the next buffer
    // content.
    marker_count_ = 0;
}

// Returns 1 as soon as more than 10 points are gathered, and 0 if the scan ends first. A known tag
// gives 3, parts of attributes and entities 1 or 2. Four known tags without attributes make 12 and
// are enough; with "a" in the table, <a href="x"> makes 3 + 1 + 1 + 2 + 2 = 9 and needs a little
// more.
int VisibleTextReader::Detect(TExtractor* extractor) {
    if (extractor == nullptr || extractor->BufferBegin() == nullptr || extractor->Position() == nullptr) return 0;
    const uint8_t* const begin = extractor->BufferBegin();
    const uint8_t* end = extractor->BufferEnd();
    const uint8_t* p = extractor->Position();
    // The limit counts from the start of the buffer, not from the present position, so a later
    // position leaves less to scan.
    const uint8_t* const scan_end = end - begin > kHtmlDetectScan ? begin + kHtmlDetectScan : end;
    unsigned points = 0;
    auto is_space = [](uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    auto is_alpha = [](uint8_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
    auto is_digit = [](uint8_t c) { return c >= '0' && c <= '9'; };
    auto is_hex = [&](uint8_t c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); };
    auto give_up = [&] {
        vex_log_debug("VisibleTextReader::Detect nPoints = %u", points);
        return 0;
    };
    auto add = [&](unsigned n) {
        points += n;
        return points > 10;
    };
    // The last white space or ">" of the scan, or null.
    const uint8_t* last_end = nullptr;
    // Found once in advance, this tells later steps at a glance whether a word can still end
    // within the scan.
    for (const uint8_t* q = scan_end; q > p; --q) {
        if (is_space(q[-1]) || q[-1] == '>') {
            last_end = q - 1;
            break;
        }
    }
    // Text, "<", the blanks after a known tag name, an attribute name, the blanks after it, what
    // follows "=" or a quote, the value, and "&".
    enum class DetectState {
        kText,
        kTagOpen,
        kInTag,
        kAttributeName,
        kAfterAttributeName,
        kBeforeValue,
        kValue,
        kEntity,
    };
    DetectState state = DetectState::kText;
    while (p < scan_end) {
        const uint8_t c = *p;
        switch (state) {
            case DetectState::kText:
                if (c == '<') state = DetectState::kTagOpen;
                else if (c == '&') state = DetectState::kEntity;
                ++p;
                break;
            case DetectState::kTagOpen:
                // A '/' or '!' and blanks after it are passed over, so a closing tag scores the
                // same as an opening one.
                if (is_alpha(c) || c == '/' || c == '!') {
                    const uint8_t* w = p;
                    if (*w == '/' || *w == '!') {
                        ++w;
                        while (w < scan_end && is_space(*w)) ++w;
                    }
                    // No tag name is longer than eight bytes, so a longer word is settled without
                    // walking it to its end; only whether an end exists at all still matters.
                    if (last_end == nullptr || w > last_end) return give_up();
                    const uint8_t* e = w;
                    while (e < scan_end && e - w <= 8 && !is_space(*e) && *e != '>') ++e;
                    // A word that is too long or has no end gets length 9, which matches no table
                    // row.
                    const int64_t n = e < scan_end && (is_space(*e) || *e == '>') ? e - w : 9;
                    bool known = false;
                    for (const TagEntry& t : kTags) {
                        if (t.length == n && CaseInsensitiveCompare(reinterpret_cast<const char*>(w), n, t.name, n)) {
                            known = true;
                            break;
                        }
                    }
                    if (known) {
                        if (add(3)) {
                            extractor->Consume(begin);
                            return 1;
                        }
                        // The position stays on the byte that ended the name. A '>' is then read
                        // as plain text and earns nothing, while a blank leads on to the
                        // attributes.
                        state = is_space(*e) ? DetectState::kInTag : DetectState::kText;
                        p = e;
                    } else {
                        state = DetectState::kText;
                        // Moving on by a single byte keeps a '<' inside the unknown word in sight:
                        // in "<x<b>" the b is still tried.
                        ++p;
                    }
                } else if (is_space(c)) {
                    ++p;
                } else {
                    // The byte is not used up, so in "<<b>" the second '<' is read again and opens
                    // a tag.
                    state = DetectState::kText;
                }
                break;
            case DetectState::kInTag:
                if (is_space(c)) {
                    ++p;
                } else if (is_alpha(c)) {
                    if (add(1)) {
                        extractor->Consume(begin);
                        return 1;
                    }
                    state = DetectState::kAttributeName;
                    ++p;
                } else if (c == '>') {
                    if (add(1)) {
                        extractor->Consume(begin);
                        return 1;
                    }
                    state = DetectState::kText;
                    ++p;
                } else if (c == '"') {
                    state = DetectState::kBeforeValue;
                    ++p;
                } else {
                    state = DetectState::kText;
                    ++p;
                }
                break;
            case DetectState::kAttributeName:
            case DetectState::kAfterAttributeName:
                if (c == '=' || c == '>') {
                    if (add(1)) {
                        extractor->Consume(begin);
                        return 1;
                    }
                    state = c == '=' ? DetectState::kBeforeValue : DetectState::kText;
                    ++p;
                } else if (state == DetectState::kAttributeName && (is_alpha(c) || c == '-')) {
                    ++p;
                } else if (is_space(c)) {
                    while (p < scan_end && is_space(*p)) ++p;
                    state = DetectState::kAfterAttributeName;
                } else if (state == DetectState::kAfterAttributeName && c == '"') {
                    state = DetectState::kBeforeValue;
                    ++p;
                } else if (state == DetectState::kAfterAttributeName) {
                    // After a blank, another byte means that the last attribute had no value and a
                    // new one begins, which scores like a first name.
                    if (add(1)) {
                        extractor->Consume(begin);
                        return 1;
                    }
                    state = DetectState::kAttributeName;
                    ++p;
                } else {
                    // The name was broken by an odd byte. It is left in place, so a '<' or '&'
                    // there is still recognized as text.
                    state = DetectState::kText;
                }
                break;
            case DetectState::kBeforeValue:
                if (is_space(c)) {
                    ++p;
                    break;
                }
                // The first byte of the value scores here, a quote twice as much as a bare byte.
                if (add(c == '"' || c == '\'' ? 2 : 1)) {
                    extractor->Consume(begin);
                    return 1;
                }
                state = DetectState::kValue;
                ++p;
                break;
            case DetectState::kValue: {
                // The value is taken to end at the first blank or '>', even within quotes; this is
                // a rough count, not a parse.
                const uint8_t* e = p;
                while (e < scan_end && !is_space(*e) && *e != '>') ++e;
                if (e >= scan_end) return give_up();
                // The test e > p keeps the opening quote from being counted as the closing one
                // when nothing stands between it and the end.
                const bool quoted = e - 1 > begin + 1 && e > p && (e[-1] == '"' || e[-1] == '\'');
                if (add(quoted ? 2 : 1)) {
                    extractor->Consume(begin);
                    return 1;
                }
                state = is_space(*e) ? DetectState::kInTag : DetectState::kText;
                p = e + 1;
                break;
            }
            case DetectState::kEntity: {
                const uint8_t* q = p;
                bool matched = false;
                // A numeric reference scores by its form alone, digits up to a ';', while a named
                // one must also be known to MatchesEntityName.
                if (*q == '#') {
                    ++q;
                    const bool hex = q < scan_end && (*q == 'x' || *q == 'X');
                    if (hex) ++q;
                    while (q < scan_end && (hex ? is_hex(*q) : is_digit(*q))) ++q;
                    if (q < scan_end && *q == ';') {
                        if (add(1)) {
                            extractor->Consume(begin);
                            return 1;
                        }
                        state = DetectState::kText;
                        p = q + 1;
                        break;
                    }
                } else {
                    while (q < scan_end && (is_alpha(*q) || is_digit(*q))) ++q;
                    if (q > p && q < scan_end && *q == ';' &&
                        MatchesEntityName(reinterpret_cast<const char*>(p), q - p)) {
                        matched = true;
                    }
                }
                if (matched) {
                    if (add(1)) {
                        extractor->Consume(begin);
                        return 1;
                    }
                    p = q + 1;
                    break;
                }
                state = DetectState::kText;
                ++p;
                break;
            }
        }
    }
    // The scan ran out below the mark, so the buffer is not taken for HTML and the points reached
    // are logged.
    return give_up();
}

}  // namespace zel
