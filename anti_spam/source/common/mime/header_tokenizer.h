#pragma once
#include <cstdint>

// Splits a structured header value into RFC 822 tokens. The mode picks the specials: 1 for
// RFC 822 specials (the period included), 16 for MIME tspecials.
class HeaderTokenizer {
public:
    enum Kind { NOTHING = 2, END = 3, SPECIAL = 4, COMMENT = 5, QUOTED = 6, DOMAIN_LITERAL = 7, ATOM = 8 };

    HeaderTokenizer(int mode, const char* text, int32_t length);

    int Next();
    int NextNonComment();
    // Tokens from here to the end, comments left out, quoted strings without their quoting.
    int32_t CopyTokens(char* buffer, int32_t capacity, bool keep_blank);

    int Kind() const { return kind_; }
    int PreviousKind() const { return previous_kind_; }
    bool WhiteSpaceBefore() const { return white_space_before_; }
    int32_t Start() const { return start_; }
    int32_t Length() const { return length_; }
    int32_t Position() const { return position_; }
    const char* Text() const { return text_; }
    int32_t TextLength() const { return text_length_; }

    bool Is(const char* text) const;
    bool IsNoCase(const char* text) const;
    bool IsSpecial(char c) const { return kind_ == SPECIAL && text_[start_] == c; }
    bool AllHaveClass(int32_t bits) const;
    bool ToNumber(int64_t* value) const;

private:
    int mode_;
    const char* text_;
    int32_t text_length_;
    int32_t position_ = 0;
    int kind_ = NOTHING;
    int previous_kind_ = NOTHING;
    int before_previous_kind_ = NOTHING;
    bool white_space_before_ = false;
    int32_t start_ = 0;
    int32_t length_ = 0;
};
