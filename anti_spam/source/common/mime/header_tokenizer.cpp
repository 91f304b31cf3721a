/*
 * Cuts a header value into tokens without copying it: Next moves position_ over the borrowed text
 * and records the token as kind_, start_ and length_. The tests Is, IsNoCase, AllHaveClass and
 * ToNumber read that record, so they speak of the token last fetched. NextNonComment and
 * CopyTokens are loops over Next and use up the text as they go.
 */
#include "header_tokenizer.h"

#include <cstring>

#include "mime_char_class.h"

// A negative length means the text is NUL-terminated. The text is not copied, so it must outlive
// the tokenizer.
HeaderTokenizer::HeaderTokenizer(int mode, const char* text, int32_t length)
    : mode_(mode), text_(text ? text : ""), text_length_(text ? (length < 0 ? int32_t(std::strlen(text)) : length) : 0) {}

int HeaderTokenizer::Next() {
    before_previous_kind_ = previous_kind_;
    previous_kind_ = kind_;
    const auto* t = reinterpret_cast<const unsigned char*>(text_);
    const int32_t skip_from = position_;
    // Skipping line ends and controls along with blanks makes a folded header read like an
    // unfolded one.
    while (position_ < text_length_ &&
           (MimeClassOf(t[position_]) & (MIME_CC_BLANK | MIME_CC_LINE_END | MIME_CC_CONTROL)))
        ++position_;
    white_space_before_ = position_ > skip_from && previous_kind_ != NOTHING;
    start_ = position_;
    if (position_ >= text_length_) {
        length_ = 0;
        return kind_ = END;
    }
    const unsigned char c = t[position_];
    if (c == '"' || c == '[') {
        const unsigned char close = c == '"' ? '"' : ']';
        // A backslash steps over the byte it quotes, which may carry p one past the end, hence the
        // clamp below. Without a closing mark the token runs to the end of the text.
        int32_t p = position_ + 1;
        while (p < text_length_ && t[p] != close) p += t[p] == '\\' ? 2 : 1;
        if (p > text_length_) p = text_length_;
        position_ = p < text_length_ ? p + 1 : text_length_;
        length_ = position_ - start_;
        return kind_ = c == '"' ? QUOTED : DOMAIN_LITERAL;
    }
    if (c == '(') {
        int depth = 0;
        int32_t p = position_;
        // Comments nest: in "(a(b)c)" depth goes 1, 2, 1, 0 and the last parenthesis closes the
        // token.
        for (; p < text_length_; ++p) {
            if (t[p] == '(') ++depth;
            else if (t[p] == ')' && --depth == 0) break;
        }
        if (p < text_length_) {
            position_ = p + 1;
            length_ = position_ - start_;
            return kind_ = COMMENT;
        }
        // An unterminated comment: its parenthesis begins an atom.
        int32_t q = position_ + 1;
        while (q < text_length_ && !(MimeClassOf(t[q]) & (mode_ | MIME_CC_BLANK | MIME_CC_CONTROL))) ++q;
        position_ = q;
        length_ = q - start_;
        return kind_ = ATOM;
    }
    // The mode is itself a class mask, so "a.b" is three tokens in mode 1 and one atom in mode 16.
    if (MimeClassOf(c) & mode_) {
        ++position_;
        length_ = 1;
        return kind_ = SPECIAL;
    }
    int32_t q = position_ + 1;
    while (q < text_length_ && !(MimeClassOf(t[q]) & (mode_ | MIME_CC_BLANK | MIME_CC_CONTROL))) ++q;
    position_ = q;
    length_ = q - start_;
    return kind_ = ATOM;
}

int HeaderTokenizer::NextNonComment() {
    int k;
    do k = Next();
    while (k == COMMENT);
    return k;
}

int32_t HeaderTokenizer::CopyTokens(char* buffer, int32_t capacity, bool keep_blank) {
    if (capacity <= 0) return 0;
    int32_t n = 0;
    int previous = NOTHING;
    auto put = [&](char c) {
        if (n < capacity - 1) buffer[n++] = c;
    };
    for (int k = NextNonComment(); k != END; k = NextNonComment()) {
        // With keep_blank, "a(x)b" gives "ab"; without it, "a b". No blank is put next to a
        // special.
        if (previous != NOTHING && k != SPECIAL && previous != SPECIAL && (!keep_blank || white_space_before_)) put(' ');
        if (k == QUOTED || k == DOMAIN_LITERAL) {
            const char close = k == QUOTED ? '"' : ']';
            int32_t end = start_ + length_;
            // The length test keeps a lone opening mark from being taken for its own closing one.
            if (end > start_ + 1 && text_[end - 1] == close) --end;
            for (int32_t p = start_ + 1; p < end; ++p) {
                if (text_[p] == '\\' && p + 1 < end) ++p;
                put(text_[p]);
            }
        } else {
            for (int32_t p = start_; p < start_ + length_; ++p) put(text_[p]);
        }
        previous = k;
        if (n >= capacity - 1) break;
    }
    buffer[n] = 0;
    return n;
}

bool HeaderTokenizer::Is(const char* text) const {
    return int32_t(std::strlen(text)) == length_ && std::memcmp(text_ + start_, text, length_) == 0;
}

bool HeaderTokenizer::IsNoCase(const char* text) const {
    return int32_t(std::strlen(text)) == length_ && MimeEqualNoCaseN(text_ + start_, text, length_);
}

bool HeaderTokenizer::AllHaveClass(int32_t bits) const {
    for (int32_t p = start_; p < start_ + length_; ++p)
        if (!(MimeClassOf(static_cast<unsigned char>(text_[p])) & bits)) return false;
    return length_ > 0;
}

// Accepts an optional sign and decimal digits filling the whole token; *value is written only on
// success.
bool HeaderTokenizer::ToNumber(int64_t* value) const {
    int32_t p = start_;
    const int32_t end = start_ + length_;
    bool negative = false;
    if (p < end && (text_[p] == '+' || text_[p] == '-')) negative = text_[p++] == '-';
    if (p >= end) return false;
    int64_t v = 0;
    for (; p < end; ++p) {
        // Checked before multiplying so that v cannot overflow; the largest magnitude accepted is
        // 9223372036854775799.
        if (text_[p] < '0' || text_[p] > '9' || v > (INT64_MAX - 9) / 10) return false;
        v = v * 10 + (text_[p] - '0');
    }
    *value = negative ? -v : v;
    return true;
}
