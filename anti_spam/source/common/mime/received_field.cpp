/*
 * Turns the value of a Received header into up to eight short texts, four from its FROM part and
 * four from its BY part. A tokenizer in the unnamed namespace joins atoms and periods into
 * candidate names and steps in and out of comments. The parser's Run assigns those names to
 * numbered slots, kept as offsets into the caller's text, and the field object then copies the
 * filled slots into its own memory. The value must stay alive until those copies are made.
 */
#include "received_field.h"

#include <cstring>

#include "header_tokenizer.h"
#include "mime_char_class.h"

namespace {

const char* const kTokenNames[] = {"TOK_EMPTY", "TOK_UNKNOWN", "TOK_FROM_PART", "TOK_BY_PART", "TOK_VIA_PART",
                                   "TOK_WITH_PART", "TOK_ID_PART", "TOK_FOR_PART", "TOK_DATE_PART", "TOK_DOMAIN",
                                   "TOK_DOMAIN_SUB", "TOK_ADDRESS_LITERAL"};

bool IsLabelByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool IsDomainLabel(const char* p, int32_t n) {
    if (n <= 0) return false;
    for (int32_t i = 0; i < n; ++i)
        if (!IsLabelByte(static_cast<unsigned char>(p[i]))) return false;
    return true;
}

// Labels joined by single periods, at least one period, one trailing period allowed.
bool IsDomainText(const char* p, int32_t n) {
    if (n > 0 && p[n - 1] == '.') --n;
    int32_t label = 0, dots = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (p[i] == '.') {
            if (label == 0) return false;
            label = 0;
            ++dots;
        } else if (IsLabelByte(static_cast<unsigned char>(p[i]))) {
            ++label;
        } else {
            return false;
        }
    }
    return dots > 0 && label > 0;
}

// Offsets count from the start of the whole value, also inside a comment. Kind and event can both
// be set: the name in "(b.example)" arrives together with EV_COMMENT_END.
struct Token {
    int kind = TOK_EMPTY;
    int event = EV_NONE;
    int32_t start = 0;
    int32_t length = 0;
};

// Tokens of a Received value: candidate names are spans of atoms and periods; a comment is read
// token by token through a second tokenizer over its inside.
class ReceivedTokenizer {
public:
    ReceivedTokenizer(const char* value, int32_t length) : value_(value), length_(length), outer_(1, value, length) {}

    Token Next() {
        for (;;) {
            HeaderTokenizer& t = inner_active_ ? inner_ : outer_;
            const int32_t base = inner_active_ ? inner_base_ : 0;
            const int32_t limit = inner_active_ ? inner_base_ + inner_.TextLength() : length_;
            const int k = t.Next();
            const int32_t start = base + t.Start();
            const int32_t end = start + t.Length();
            const bool ws_before = t.WhiteSpaceBefore() || t.PreviousKind() == HeaderTokenizer::NOTHING;
            // False at the end of the text, so a final name stays pending in span_ until the END
            // branch settles it.
            const bool ws_after = end < limit &&
                                  (MimeClassOf(static_cast<unsigned char>(value_[end])) &
                                   (MIME_CC_BLANK | MIME_CC_LINE_END | MIME_CC_CONTROL));
            if (k == HeaderTokenizer::END) {
                if (inner_active_) {
                    inner_active_ = false;
                    Token r = span_ >= 0 ? Classify(span_, span_end_, EV_COMMENT_END) : Token{TOK_EMPTY, EV_COMMENT_END, start, 0};
                    span_ = -1;
                    return r;
                }
                span_ = -1;  // a name that is the last thing in the value is not delivered
                return Token{TOK_EMPTY, EV_END, length_, 0};
            }
            if (k == HeaderTokenizer::COMMENT) {
                if (inner_active_) continue;  // a comment inside a comment is skipped
                span_ = -1;                   // a name glued to the comment is lost
                inner_active_ = true;
                inner_base_ = start + 1;
                // t was bound to outer_ before the switch, so its length is still that of the
                // comment, here less the two parentheses. outer_ keeps its place and resumes when
                // inner_ ends.
                inner_ = HeaderTokenizer(1, value_ + inner_base_, t.Length() - 2);
                return Token{TOK_EMPTY, EV_COMMENT_START, start, 0};
            }
            if (k == HeaderTokenizer::ATOM) {
                // An atom after white space, or with no name pending, starts afresh. Standing
                // alone it may be a keyword; glued to what follows, it opens a span if it consists
                // of label bytes and is unknown otherwise.
                if (span_ < 0 || ws_before) {
                    span_ = -1;
                    if (ws_after) return Word(start, end);
                    if (IsDomainLabel(value_ + start, end - start)) {
                        span_ = start;
                        span_end_ = end;
                        continue;
                    }
                    return Token{TOK_UNKNOWN, EV_NONE, start, end - start};
                }
                span_end_ = end;
                if (ws_after) return TakeSpan();
                continue;
            }
            if (k == HeaderTokenizer::SPECIAL && value_[start] == '.') {
                if (span_ < 0 || ws_before) {
                    span_ = -1;
                    return Token{TOK_UNKNOWN, EV_NONE, start, 1};
                }
                span_end_ = end;
                if (ws_after) return TakeSpan();
                continue;
            }
            // Any other token glued to a pending name is reported with it as one unknown piece, so
            // a semicolon marks the date, and a bracket a literal, just when no name is pending.
            const int32_t from = span_ >= 0 ? span_ : start;
            const bool had_span = span_ >= 0;
            span_ = -1;
            if (k == HeaderTokenizer::SPECIAL && value_[start] == ';' && !had_span && !inner_active_)
                return Token{TOK_DATE_PART, EV_NONE, start, 1};
            if (k == HeaderTokenizer::DOMAIN_LITERAL && !had_span) {
                const bool closed = t.Length() >= 2 && value_[end - 1] == ']';
                const int32_t inside = t.Length() - 1 - (closed ? 1 : 0);
                if (inside > 0) return Token{TOK_ADDRESS_LITERAL, EV_NONE, start + 1, inside};
            }
            return Token{TOK_UNKNOWN, EV_NONE, from, end - from};
        }
    }

private:
    Token Word(int32_t start, int32_t end) {
        const char* p = value_ + start;
        const int32_t n = end - start;
        if (!inner_active_) {
            static const struct {
                const char* word;
                int kind;
            } kKeywords[] = {{"from", TOK_FROM_PART}, {"by", TOK_BY_PART}, {"via", TOK_VIA_PART},
                             {"with", TOK_WITH_PART}, {"id", TOK_ID_PART}, {"for", TOK_FOR_PART}};
            // The length test comes first so that "fromage" is not taken for "from".
            for (const auto& kw : kKeywords)
                if (int32_t(std::strlen(kw.word)) == n && MimeEqualNoCaseN(p, kw.word, n)) return Token{kw.kind, EV_NONE, start, n};
        }
        return Token{IsDomainLabel(p, n) ? TOK_DOMAIN_SUB : TOK_UNKNOWN, EV_NONE, start, n};
    }

    Token TakeSpan() {
        Token r = Classify(span_, span_end_, EV_NONE);
        span_ = -1;
        return r;
    }

    Token Classify(int32_t start, int32_t end, int event) const {
        const char* p = value_ + start;
        const int32_t n = end - start;
        const int kind = IsDomainText(p, n) ? TOK_DOMAIN : IsDomainLabel(p, n) ? TOK_DOMAIN_SUB : TOK_UNKNOWN;
        return Token{kind, event, start, n};
    }

    const char* value_;
    int32_t length_;
    HeaderTokenizer outer_;
    HeaderTokenizer inner_{1, "", 0};
    bool inner_active_ = false;
    int32_t inner_base_ = 0;
    // Start of the name being gathered, -1 for none; span_end_ has meaning just while this is not
    // negative.
    int32_t span_ = -1;
    int32_t span_end_ = 0;
};

}  // namespace

const char* ReceivedTokenName(int kind) {
    return kind >= 0 && kind <= TOK_ADDRESS_LITERAL ? kTokenNames[kind] : "Token not found";
}

const char* ReceivedEventName(int event) {
    switch (event) {
        case EV_ERROR: return "EV_ERROR";
        case EV_COMMENT_START: return "EV_COMMENT_START";
        case EV_COMMENT_END: return "EV_COMMENT_END";
        case EV_END: return "EV_END";
        default: return "";
    }
}

ReceivedFieldParser::ReceivedFieldParser(const VEXAllocator* allocator, const char* value, int32_t length)
    : value_(value), length_(value ? (length < 0 ? int32_t(std::strlen(value)) : length) : 0), issues_(allocator) {}

// Walks the tokens with two states, the clause being read and the position relative to a comment.
// Slots filled before an early return keep their contents, so a damaged header still yields its
// leading part.
void ReceivedFieldParser::Run() {
    if (!value_ || length_ == 0) {
        issues_.Add('C', "ReceivedFieldParser: zero length header passed");
        return;
    }
    enum class Clause { NONE, FROM, BY } part = Clause::NONE;
    enum class Comment { OUTSIDE, INSIDE, AFTER_UNKNOWN } comment = Comment::OUTSIDE;
    int index = -1;
    ReceivedTokenizer tokens(value_, length_);
    auto address = [&](const Token& tok) {
        if (part == Clause::NONE) {
            issues_.Add('W', "Received field parser: unexpected address at %d", tok.start);
            return false;
        }
        if (comment == Comment::AFTER_UNKNOWN) return true;
        // Slot 3 is the last one; without this test the increment below would run past the array.
        if (index >= 3) {
            issues_.Add('W', "Received field parser: unexpected address at %d", tok.start);
            return true;
        }
        Slot* slots = part == Clause::FROM ? from_ : by_;
        int slot;
        if (index < 0) {
            // Slot 0 belongs to the name outside the comment, so a clause that opens with a
            // comment starts at 1 and leaves slot 0 unfilled.
            slot = comment == Comment::OUTSIDE ? 0 : 1;
            index = slot;
        } else {
            // The number advances even when the token is refused below: in "from a b (c)" b is not
            // stored and c goes to slot 2.
            slot = ++index;
            if (comment == Comment::OUTSIDE) {
                issues_.Add('W', "Received field parser: wrong address position at %d for %s addr_ind=%d, comment=%d, len=%d",
                            tok.start, part == Clause::FROM ? "FROM domain" : "BY domain", index, 0, tok.length);
                return true;
            }
        }
        slots[slot].start = tok.start;
        slots[slot].length = tok.length;
        slots[slot].literal = tok.kind == TOK_ADDRESS_LITERAL;
        return true;
    };
    for (;;) {
        Token tok = tokens.Next();
        if (tok.event == EV_COMMENT_START) {
            comment = Comment::INSIDE;
            continue;
        }
        if (tok.event == EV_END || tok.event == EV_ERROR) return;
        int kind = tok.kind;
        if (kind == TOK_FROM_PART) {
            if (part == Clause::NONE) {
                part = Clause::FROM;
                index = -1;
                continue;
            }
            // A keyword that opens no new clause counts as a plain name, so a host called "from"
            // is kept.
            kind = TOK_DOMAIN_SUB;
        } else if (kind == TOK_BY_PART) {
            if (part == Clause::NONE) {
                issues_.Add('W', "Received field parser: unexpected BY part at %d", tok.start);
                return;
            }
            if (part == Clause::FROM) {
                part = Clause::BY;
                index = -1;
                continue;
            }
            kind = TOK_DOMAIN_SUB;
        } else if (kind >= TOK_VIA_PART && kind <= TOK_FOR_PART) {
            if (part == Clause::BY) return;
            if (part == Clause::NONE) {
                issues_.Add('W', "Received field parser: unexpected OPT-INFO part at %d", tok.start);
                return;
            }
            kind = TOK_DOMAIN_SUB;
        } else if (kind == TOK_DATE_PART) {
            if (part != Clause::BY) issues_.Add('W', "Received field parser: unexpected DATE part at %d", tok.start);
            return;
        }
        if (kind == TOK_DOMAIN || kind == TOK_DOMAIN_SUB || kind == TOK_ADDRESS_LITERAL) {
            tok.kind = kind;
            if (!address(tok)) return;
        } else if (kind == TOK_UNKNOWN) {
            const int n = tok.length < 127 ? tok.length : 127;
            issues_.Add('W', "Received field parser: unknown token, %.*s", n, value_ + tok.start);
            // Outside a comment an unknown token ends the parse; inside one, the rest of that
            // comment is ignored and reading goes on behind it.
            if (comment == Comment::OUTSIDE) return;
            comment = Comment::AFTER_UNKNOWN;
        }
        // Must come after the address handling, because a token that carries the comment end still
        // lies inside the comment.
        if (tok.event == EV_COMMENT_END) comment = Comment::OUTSIDE;
    }
}

void ReceivedFieldParser::Dump(FILE* file) const {
    std::fprintf(file, "---  FROM Domain ---\n");
    for (int i = 0; i < 3; ++i) std::fprintf(file, "[%2d] start=%d, len=%d, lflag=%d\n", i, from_[i].start, from_[i].length, from_[i].literal);
    std::fprintf(file, "---  BY Domain ---\n");
    for (int i = 0; i < 3; ++i) std::fprintf(file, "[%2d] start=%d, len=%d, lflag=%d\n", i, by_[i].start, by_[i].length, by_[i].literal);
}

void ReceivedFieldParser::DumpIssues(FILE* file) const {
    if (issues_.Count()) issues_.Write(file);
}

MimeReceivedField::~MimeReceivedField() { FreeItems(); }

// Resetting the entries keeps a text from being freed twice when Parse runs again or the
// destructor follows a Parse that threw.
void MimeReceivedField::FreeItems() {
    for (Entry& e : items_) {
        VEXFree(allocator_, e.text);
        e = Entry{};
    }
}

// Frees the earlier items first, so value must not point into a text of this object. The result is
// 0 even when nothing was found; a failed allocation throws.
int MimeReceivedField::Parse(const char* value, int32_t length) {
    FreeItems();
    ReceivedFieldParser parser(allocator_, value, length);
    parser.Run();
    // i = 5 reads BY slot 1 and fills BY_TCP_INFO1. An unfilled slot has start -1 and leaves its
    // item null.
    for (int i = 0; i < 8; ++i) {
        const ReceivedFieldParser::Slot* s = i < 4 ? parser.FromSlot(i) : parser.BySlot(i - 4);
        if (s->start < 0 || s->length <= 0) continue;
        auto* text = static_cast<char*>(VEXMalloc(allocator_, size_t(s->length) + 1));
        if (!text) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        std::memcpy(text, value + s->start, s->length);
        text[s->length] = 0;
        items_[i].text = text;
        items_[i].literal = s->literal;
    }
    return 0;
}

// The text belongs to this object and lasts until the next Parse. For an item outside 0 to 7 the
// flag is left untouched.
const char* MimeReceivedField::Get(int item, int32_t* flag) const {
    if (item < 0 || item >= 8) return nullptr;
    if (flag) *flag = items_[item].literal;
    return items_[item].text;
}
