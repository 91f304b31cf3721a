/*
 * Walks a byte range once and turns it into events: characters, opening and closing tags for the
 * reader, syntax errors for the handler. Tokenize owns the position and the state; TagStep looks
 * at one byte and answers with the next state, and four of those states make Tokenize call a
 * sub-reader that takes a pointer and returns the place to go on from. The name, attribute and
 * entity buffers are members reused from tag to tag, so one tokenizer works on one text at a time,
 * and a reader sees them as they stand at the moment of the event.
 */
#include "HtmlTokenizer.h"

#include "DIdavo/VEXError.h"
#include "html_limits.h"

namespace zel {

namespace {

// The range from tab to carriage return, 9 to 13, also takes in vertical tab and form feed.
inline bool IsSpace(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
inline bool IsHexDigit(uint8_t c) { return IsDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
// Setting bit 0x20 folds capitals onto small letters: 'A' is 0x41 and becomes 0x61. '@' becomes
// 0x60, just below 'a', and bytes from 0x80 up keep their top bit, so neither counts as a letter.
inline bool IsAlpha(uint8_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline bool IsAlnum(uint8_t c) { return IsAlpha(c) || IsDigit(c); }

// Tag-step states; 8 to 11 hand over to a sub-reader at the current byte.
enum : int {
    kText = 0,
    // The byte was not used up: Tokenize goes back to text and reads the same '<' again as the
    // start of a new tag.
    kReread = 1,
    kAfterLess = 2,
    kTagName = 3,
    kAfterSlashInTag = 4,
    kClosingName = 5,
    kAfterClosingName = 6,
    kInTag = 7,
    kAttributes = 8,
    kComment = 9,
    kEntity = 10,
    kScript = 11,
};

bool IsScript(const HtmlString& name) { return CaseInsensitiveCompare(name.Text(), name.Length(), "script", 6); }

}  // namespace

HtmlTokenizer::HtmlTokenizer(const VEXAllocator* allocator, const HtmlEntityDecoder* decoder)
    : allocator_(allocator),
      decoder_(decoder),
      tag_name_(allocator),
      attributes_(allocator),
      attribute_name_(allocator),
      attribute_value_(allocator),
      entity_(allocator),
      decoded_(allocator),
      script_(allocator) {
    // Room for the usual name, value and entity up front, so that most tags grow nothing.
    for (HtmlString* s : {&tag_name_, &attribute_name_, &attribute_value_, &entity_, &decoded_}) {
        // Attribute values get the larger start because they hold links and style text. A failed
        // reservation throws, so a constructed tokenizer has these five buffers ready.
        if (!s->Reserve(s == &attribute_value_ ? 255 : 31)) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
}

// Hands over references to the live buffers; the next '<' read in text clears them, so a reader
// that needs the name or attributes later must take a copy.
void HtmlTokenizer::OpenTag() { reader_->OnOpenTag(tag_name_, attributes_); }

// Decides on one byte without moving the position. Tokenize steps over the byte for plain states,
// stays on it for kReread, and for 8 to 11 passes the position to the matching sub-reader.
int HtmlTokenizer::TagStep(int state, uint8_t c) {
    switch (state) {
        case kText:
            if (c == '<') {
                // Clearing happens when a tag starts, not when it ends, so errors raised later in
                // the same tag can still report its name and attributes.
                tag_name_.Clear();
                attributes_.Clear();
                return kAfterLess;
            }
            if (c == '&') {
                return kEntity;
            }
            if (c == '>') {
                errors_->OnError(kErrorGreaterThanInText);
            }
            // The signed cast makes bytes from 0x80 up arrive as negative numbers, 0xE9 as -23.
            // The second argument is the mode: 0 for text, 1 for comment text, 2 for a decoded
            // entity.
            reader_->OnChar(static_cast<signed char>(c), 0);
            return kText;
        case kAfterLess:
            // Blanks between '<' and the name are skipped, so "< b>" still opens b.
            if (IsSpace(c)) return kAfterLess;
            if (c == '/') return kClosingName;
            if (c == '!') return kComment;
            if (c == '>') {
                errors_->OnError(kErrorEmptyTag);
                return kText;
            }
            if (c == '<') {
                errors_->OnError(kErrorLessThanInMarkup, tag_name_, attributes_);
                return kReread;
            }
            // Whatever byte is left starts a name, letter or not: in "x <5>" the reader is told of
            // a tag named "5".
            tag_name_.Push(static_cast<char>(c));
            return kTagName;
        case kTagName:
            if (IsSpace(c)) return kInTag;
            if (c == '>') {
                OpenTag();
                // Script content must not be read as markup, so the walk goes to SkipScript here.
                // A tag closed through a slash, as "<script/>", takes the kAfterSlashInTag branch
                // and returns to text instead.
                return IsScript(tag_name_) ? kScript : kText;
            }
            if (c == '<') {
                // In "<b<i>" the name b may be incomplete, so it is reported with the error and no
                // opening event is sent. In kInTag the name is known to be complete and the tag is
                // opened first.
                errors_->OnError(kErrorLessThanInMarkup, tag_name_, attributes_);
                return kReread;
            }
            if (c == '/') return kAfterSlashInTag;
            tag_name_.Push(static_cast<char>(c));
            return kTagName;
        case kAfterSlashInTag:
            if (c == '>') {
                OpenTag();
                return kText;
            }
            if (c == '<') {
                errors_->OnError(kErrorLessThanInMarkup, tag_name_, attributes_);
                return kReread;
            }
            // Bytes after the slash are skipped up to '>' or '<', so "<br / x>" opens br without
            // an attribute x.
            return kAfterSlashInTag;
        case kClosingName:
        // Both closing states end alike on '>' and '<'; they differ in that after the name further
        // bytes are ignored, so "</p x>" closes p.
        case kAfterClosingName:
            if (c == '>') {
                if (tag_name_.Empty()) {
                    errors_->OnError(kErrorEmptyTag);
                } else {
                    reader_->OnCloseTag(tag_name_);
                }
                return kText;
            }
            if (c == '<') {
                errors_->OnError(kErrorLessThanInMarkup, tag_name_, attributes_);
                return kReread;
            }
            if (state == kAfterClosingName) return kAfterClosingName;
            if (IsSpace(c)) {
                // A blank straight after the slash ends the name while it is still empty. "</ p>"
                // thus gives this error, then the empty-tag error at '>', and no closing event.
                if (tag_name_.Empty()) errors_->OnError(kErrorSpaceAfterSlash);
                return kAfterClosingName;
            }
            if (c == '/') {
                // The slash is reported and left out, and the name goes on: "</b/r>" closes "br".
                errors_->OnError(kErrorSlashInClosingTag, tag_name_);
                return kClosingName;
            }
            tag_name_.Push(static_cast<char>(c));
            return kClosingName;
        case kInTag:
            if (IsSpace(c)) return kInTag;
            if (c == '<') {
                // The name has ended and its attributes have been gathered by now, so the reader
                // still gets the tag before the error.
                OpenTag();
                errors_->OnError(kErrorLessThanInMarkup, tag_name_, attributes_);
                return kReread;
            }
            if (c == '>') {
                OpenTag();
                return IsScript(tag_name_) ? kScript : kText;
            }
            if (c == '/') return kAfterSlashInTag;
            return kAttributes;
        default:
            return kText;
    }
}

// Reads the half-open range from begin to end. The reader and the handler are used without a null
// test, so both must be given. Name and attributes are cleared first, so a tag cut off in an
// earlier call leaves nothing behind.
void HtmlTokenizer::Tokenize(const uint8_t* begin, const uint8_t* end, HtmlReader* reader, EventHandler* errors) {
    reader_ = reader;
    errors_ = errors;
    tag_name_.Clear();
    attributes_.Clear();
    int state = kText;
    const uint8_t* p = begin;
    while (p < end) {
        const uint8_t c = *p;
        if (c == 0) {
            // A NUL byte is reported and skipped without a change of state, so it does not split a
            // name: "b", NUL, "r" after '<' still gives "br".
            errors_->OnError(kErrorNulByte);
            ++p;
            continue;
        }
        // The plain-text fast path: runs of ordinary bytes need no state machine.
        if (state == kText && c != '<' && c != '&' && c != '>') {
            reader_->OnChar(static_cast<signed char>(c), 0);
            ++p;
            continue;
        }
        const int next = TagStep(state, c);
        switch (next) {
            case kReread:
                // The position stays put, yet the loop cannot hang: in text the '<' leads to
                // kAfterLess, which moves on by one.
                state = kText;
                break;
            case kAttributes:
                // When the attributes run to the end of the input the state stays at kAttributes,
                // and the check after the loop reports the open tag. Otherwise the position is at
                // a byte that ended the list, and kInTag decides what it means.
                state = kAttributes;
                p = ReadAttributes(p, end);
                if (p < end) state = kInTag;
                break;
            case kComment:
                // The three calls with p + 1 step over the '!', '&' or '>' that led to them.
                p = ReadComment(p + 1, end);
                state = kText;
                break;
            case kEntity:
                p = ReadTextEntity(p + 1, end);
                state = kText;
                break;
            case kScript:
                p = SkipScript(p + 1, end);
                state = kText;
                break;
            default:
                state = next;
                ++p;
                break;
        }
    }
    // Relies on the numeric order of the states: 2 to 8 are those inside a tag. A comment, entity
    // or script that runs out has already set the state back to text and gives no error here.
    if (state >= kAfterLess && state <= kAttributes) {
        errors_->OnError(kErrorEndInsideMarkup, tag_name_, attributes_);
    }
}

// Starts on the first byte of a name and gathers attributes until '<', '>', '/', a NUL or the end.
// The stopping byte is not used up, so Tokenize can act on it. An attribute still being read when
// the input ends is not appended.
const uint8_t* HtmlTokenizer::ReadAttributes(const uint8_t* p, const uint8_t* end) {
    enum { kBefore = 0, kName = 2, kAfterName = 3, kAfterEquals = 4, kUnquoted = 5, kQuoted = 6 };
    int state = kBefore;
    int before_entity = kBefore;
    bool in_entity = false;
    bool reference = false;
    bool hex = false;
    uint8_t quote = 0;
    attribute_name_.Clear();
    attribute_value_.Clear();
    // Emptying both strings here lets an empty name mean that no attribute is pending, which the
    // test at a closing bracket depends on.
    auto append = [&] {
        attributes_.Append(attribute_name_.Data(), attribute_name_.Length(), attribute_value_.Data(),
                           attribute_value_.Length());
        attribute_name_.Clear();
        attribute_value_.Clear();
    };
    // A decoded entity goes into the value as its characters; one the decoder rejects goes in as
    // it was collected. A closing ';' is not part of entity_ in either case.
    auto finish_entity = [&] {
        in_entity = false;
        if (decoder_ != nullptr && decoder_->Decode(entity_.Text(), entity_.Length(), decoded_)) {
            attribute_value_.Add(decoded_.Data(), decoded_.Length());
        } else {
            attribute_value_.Add(entity_.Data(), entity_.Length());
        }
        state = before_entity;
    };
    auto start_entity = [&] {
        before_entity = state;
        in_entity = true;
        reference = false;
        hex = false;
        entity_.Set("&", 1);
    };
    while (p < end) {
        const uint8_t c = *p;
        const bool bracket = c == '<' || c == '>' || c == 0;
        // A '<' or '>' belongs to the value inside quotes, but ends the list elsewhere, and also
        // while an entity is being collected within the quotes.
        if (bracket && (state != kQuoted || in_entity)) {
            if (c == 0 && state == kQuoted) {
                ++p;  // dropped inside a quoted value
                continue;
            }
            in_entity = false;
            if (!attribute_name_.Empty()) {
                append();
            }
            return p;
        }
        if (in_entity) {
            if (c == ';') {
                finish_entity();
                ++p;
                continue;
            }
            // The length counts the '&', so 1 means nothing follows it yet and 2 after a '#' means
            // "&#". For "&#x41" the '#' comes at 1, the 'x' at 2, and hex digits from 3 on.
            const int64_t n = entity_.Length();
            if (n == 1 && c == '#') {
                reference = true;
                entity_.Push('#');
                ++p;
                continue;
            }
            if (reference) {
                if (n == 2 && c == 'x') {
                    hex = true;
                    entity_.Push('x');
                    ++p;
                    continue;
                }
                if (hex ? IsHexDigit(c) : IsDigit(c)) {
                    entity_.Push(static_cast<char>(c));
                    ++p;
                    continue;
                }
                finish_entity();  // the byte is read again
                continue;
            }
            if (IsSpace(c)) {
                // The blank is kept in the entity text, so if "& " cannot be decoded the value "a
                // & b" still has its blank.
                entity_.Push(static_cast<char>(c));
                finish_entity();
                ++p;
                continue;
            }
            if (IsAlnum(c) || c == '#') {
                entity_.Push(static_cast<char>(c));
                ++p;
                continue;
            }
            finish_entity();
            continue;
        }
        switch (state) {
            case kBefore:
                if (c == '/') return p;
                if (!IsSpace(c)) {
                    attribute_name_.Push(static_cast<char>(c));
                    state = kName;
                }
                break;
            case kName:
                if (IsAlnum(c) || c == '-' || c == '_') {
                    attribute_name_.Push(static_cast<char>(c));
                } else {
                    // The byte that ends a name is used up. In "xlink:href=u" the ':' ends
                    // "xlink", the 'h' then appends it with an empty value and starts "href",
                    // which gets "u".
                    state = c == '=' ? kAfterEquals : kAfterName;
                }
                break;
            case kAfterName:
                if (c == '=') {
                    state = kAfterEquals;
                } else if (c == '/') {
                    append();
                    return p;
                } else if (!IsSpace(c)) {
                    // A new name after a blank shows that the previous one had no value, as
                    // "checked" in "checked name=x", so it is appended before the new name starts.
                    append();
                    attribute_name_.Push(static_cast<char>(c));
                    state = kName;
                }
                break;
            case kAfterEquals:
                if (IsSpace(c)) break;
                if (c == '"' || c == '\'') {
                    // Remembering which quote opened the value lets the other kind stand inside
                    // it.
                    quote = c;
                    state = kQuoted;
                } else if (c == '&') {
                    start_entity();
                } else {
                    attribute_value_.Push(static_cast<char>(c));
                    state = kUnquoted;
                }
                break;
            case kUnquoted:
                if (!IsSpace(c) && c != '&') {
                    // The rest of an unquoted run at once.
                    const uint8_t* q = p + 1;
                    while (q < end && !IsSpace(*q) && *q != '&' && *q != '<' && *q != '>' && *q != 0) ++q;
                    // Copies from the current byte up to q and resumes there, skipping the step at
                    // the loop's end. A '/' does not stop the run, so href=a/b keeps its path.
                    attribute_value_.Add(reinterpret_cast<const char*>(p), q - p);
                    p = q;
                    continue;
                }
                if (IsSpace(c)) {
                    append();
                    state = kBefore;
                } else if (c == '&') {
                    start_entity();
                } else {
                    attribute_value_.Push(static_cast<char>(c));
                }
                break;
            case kQuoted:
                if (c != quote && c != '&' && c != '\r' && c != '\n') {
                    const uint8_t* q = p + 1;
                    while (q < end && *q != quote && *q != '&' && *q != '\r' && *q != '\n' && *q != 0) ++q;
                    attribute_value_.Add(reinterpret_cast<const char*>(p), q - p);
                    p = q;
                    continue;
                }
                // Line breaks inside quotes stop the run above but are not added, so a value
                // broken over two lines is joined without a gap.
                if (c == quote) {
                    append();
                    state = kBefore;
                } else if (c == '&') {
                    start_entity();
                } else if (c != '\r' && c != '\n') {
                    attribute_value_.Push(static_cast<char>(c));
                }
                break;
        }
        ++p;
    }
    // The caller adds its own error for the unfinished tag, so an open quote at the end of input
    // gives two.
    if (state == kQuoted || (in_entity && before_entity == kQuoted)) {
        errors_->OnError(kErrorOpenQuotedValue);
    }
    return p;
}

void HtmlTokenizer::PassEntity(int64_t) {
    // Decoded characters go out with mode 2; the raw text, '&' included, goes out as ordinary text
    // with mode 0.
    if (decoder_ != nullptr && decoder_->Decode(entity_.Text(), entity_.Length(), decoded_)) {
        for (int64_t i = 0; i < decoded_.Length(); ++i) reader_->OnChar(static_cast<signed char>(decoded_.Data()[i]), 2);
    } else {
        for (int64_t i = 0; i < entity_.Length(); ++i) reader_->OnChar(static_cast<signed char>(entity_.Data()[i]), 0);
    }
}

// Starts behind the '&'. A ';' is used up with the entity, whereas another stopping byte is left
// for Tokenize, so in "&lt&gt" the second '&' starts an entity of its own.
const uint8_t* HtmlTokenizer::ReadTextEntity(const uint8_t* p, const uint8_t* end) {
    entity_.Set("&", 1);
    bool reference = false;
    bool hex = false;
    while (p < end) {
        const uint8_t c = *p;
        const int64_t n = entity_.Length();
        // The length limit keeps a long word after a stray '&' from being collected without bound;
        // what was gathered goes out and the rest is read as text.
        if (c == '&' || c == '<' || c == '>' || c == 0 || IsSpace(c) || n > kMaxHtmlEntityLength) {
            PassEntity(n);
            return p;
        }
        if (c == ';') {
            PassEntity(n);
            return p + 1;
        }
        // Digits straight after '&' also count as a number, so "&65" is collected like "&#65", but
        // the hex form needs the '#'.
        if (n == 1 && (c == '#' || IsDigit(c))) {
            reference = true;
        } else if (reference) {
            if (n == 2 && c == 'x' && entity_.Data()[1] == '#') {
                hex = true;
            } else if (!(hex ? IsHexDigit(c) : IsDigit(c))) {
                PassEntity(n);
                return p;
            }
        }
        entity_.Push(static_cast<char>(c));
        ++p;
    }
    return p;  // an entity open at the end is dropped
}

// Starts behind "<!" and covers declarations as well as comments. Comment text goes to the reader
// with mode 1, and tags or entities within it are not interpreted.
const uint8_t* HtmlTokenizer::ReadComment(const uint8_t* p, const uint8_t* end) {
    enum { kStart = 0, kDeclaration = 2, kAfterDash = 3, kOneDash = 4, kTwoDashes = 5, kBang = 6, kText = 7 };
    int state = kStart;
    while (p < end) {
        const uint8_t c = *p++;
        const int ch = static_cast<signed char>(c);
        switch (state) {
            case kStart:
                state = c == '-' ? kAfterDash : kDeclaration;
                break;
            case kDeclaration:
                if (c == '>') return p;
                break;
            case kAfterDash:
                if (c != '-') return p;
                // The opening dashes count as a possible end as well, so "<!-->" is an empty
                // comment.
                state = kTwoDashes;
                break;
            case kText:
                if (c == '-') {
                    state = kOneDash;
                } else {
                    reader_->OnChar(ch, 1);
                }
                break;
            case kOneDash:
                if (c == '-') {
                    state = kTwoDashes;
                } else {
                    // The dash was held back because it might have begun the end mark; now it is
                    // known to be text.
                    reader_->OnChar('-', 1);
                    reader_->OnChar(ch, 1);
                    state = kText;
                }
                break;
            case kTwoDashes:
                if (c == '>') return p;
                if (c == '!') {
                    state = kBang;
                } else if (c == '-') {
                    // With three dashes in a row the oldest is text and the last two stay held:
                    // "a--->" passes "a-" and ends.
                    reader_->OnChar('-', 1);
                } else {
                    reader_->OnChar(ch, 1);
                    state = kText;
                }
                break;
            case kBang:
                if (c == '>') return p;
                // "--!>" also ends a comment; on another byte the three held characters are given
                // back first, in order.
                reader_->OnChar('-', 1);
                reader_->OnChar('-', 1);
                reader_->OnChar('!', 1);
                reader_->OnChar(ch, 1);
                state = kText;
                break;
        }
    }
    return p;
}

// Passes over script content without reporting it, looking for the closing tag, and reports that
// tag itself. If the input ends first, no closing event is sent.
const uint8_t* HtmlTokenizer::SkipScript(const uint8_t* p, const uint8_t* end) {
    enum { kSearch, kAfterLess, kAfterSlash, kName, kTail };
    int state = kSearch;
    int64_t name_length = 0;
    bool name_matches = true;
    static constexpr char kName6[] = "script";
    while (p < end) {
        const uint8_t c = *p++;
        switch (state) {
            case kSearch:
                if (c == '<') state = kAfterLess;
                break;
            case kAfterLess:
                if (c == '/') {
                    state = kAfterSlash;
                } else if (!IsSpace(c)) {
                    state = kSearch;
                }
                break;
            case kAfterSlash:
                if (IsSpace(c)) break;
                name_length = 0;
                name_matches = true;
                state = kName;
                [[fallthrough]];
            case kName:
                if (c == '>' || IsSpace(c)) {
                    // The length test is needed besides the match: "</scr>" agrees in each letter
                    // it has but stops at 3, and "</scripts>" runs to 7.
                    if (!name_matches || name_length != 6) {
                        state = kSearch;
                        break;
                    }
                    if (c == '>') {
                        // The event carries the name in small letters however the page wrote it,
                        // and leaves tag_name_ untouched.
                        script_.Set("script", 6);
                        reader_->OnCloseTag(script_);
                        return p;
                    }
                    state = kTail;
                    break;
                }
                if (c == '<') {
                    state = kSearch;
                    break;
                }
                {
                    const uint8_t lower = c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 0x20) : c;
                    // The length is tested first, so a long name does not index past the six
                    // letters.
                    if (name_length >= 6 || lower != static_cast<uint8_t>(kName6[name_length])) name_matches = false;
                    ++name_length;
                }
                break;
            case kTail:
                if (c == '>') {
                    script_.Set("script", 6);
                    reader_->OnCloseTag(script_);
                    return p;
                }
                break;
        }
    }
    return p;
}

}  // namespace zel
