/*
 * Scans a value byte by byte with a state machine that separates plain text from encoded words and
 * collects both, in order, in a Builder. Plain runs are only remembered by their start and copied
 * when a word begins or the value ends. A word that breaks off is given back as plain text, and
 * white space between two completed words is dropped. For example, "a =?utf-8?Q?b?= =?utf-8?Q?c?=
 * d" becomes "a bc d" with words at offsets 2 and 3. The block reaches the store only if at least
 * one word was decoded.
 */
#include "encoded_word_decoder.h"

#include <cstring>

#include "mime_char_class.h"
#include "mime_decoders.h"

void EncodedWordDecoder::ClearWord() {
    // Only the lengths matter: every buffer is written before it is read.
    charset_length_ = encoding_length_ = text_length_ = 0;
}

int EncodedWordDecoder::Decode(DecodedValueStore& store, const char* value) {
    return value ? Decode(store, value, static_cast<int32_t>(std::strlen(value))) : 0;
}

int EncodedWordDecoder::Decode(DecodedValueStore& store, const char* value, int32_t length) {
    if (!value || length <= 0) return 0;
    enum class State { PLAIN, CHARSET, ENCODING, TEXT, AFTER_TEXT, AFTER_WORD };
    DecodedValueStore::Builder out(store.Allocator());
    ClearWord();
    State state = State::PLAIN;
    int32_t plain = 0;       // start of the pending plain run
    int32_t word = -1;       // start of the word being read
    int32_t held_space = 0;  // white space after a completed word
    bool b_text = false;
    const auto* v = reinterpret_cast<const unsigned char*>(value);

    // The length check keeps the look at the next byte inside the value, which need not be
    // terminated.
    auto starts_word = [&](int32_t i) { return v[i] == '=' && i + 1 < length && v[i + 1] == '?'; };
    auto begin_word = [&](int32_t i) {
        if (state == State::AFTER_WORD) {
            plain = i;  // the held white space waits for the outcome of this word
        } else {
            // Flushes the plain run before the new word. After abandon this run starts at the
            // broken word's "=?", so that text is written out here.
            out.AddPlain(value + plain, i - plain);
            plain = i;
            held_space = 0;
        }
        word = i;
        ClearWord();
        state = State::CHARSET;
    };
    // An abandoned word is plain text from its "=?" on; held blanks go before it.
    auto abandon = [&]() {
        // Held white space is counted, not copied, so a tab comes back as a blank.
        out.AddBlanks(held_space);
        held_space = 0;
        plain = word;
        word = -1;
        state = State::PLAIN;
    };

    int32_t i = 0;
    while (i < length) {
        const unsigned char c = v[i];
        switch (state) {
            case State::PLAIN:
                if (starts_word(i)) {
                    begin_word(i);
                    i += 2;
                    continue;
                }
                ++i;
                continue;
            case State::AFTER_WORD:
                if (MimeIsSpace(c)) {
                    ++held_space;
                    ++i;
                    continue;
                }
                if (starts_word(i)) {
                    begin_word(i);
                    i += 2;
                    continue;
                }
                // Plain text follows the word, so the white space between them is real and is
                // written out. The byte itself is read again in state PLAIN.
                out.AddBlanks(held_space);
                held_space = 0;
                plain = i;
                state = State::PLAIN;
                continue;
            case State::CHARSET:
            case State::ENCODING: {
                if (MimeIsSpace(c)) {
                    // i is not advanced, so the white space is read again as part of the plain
                    // run.
                    abandon();
                    continue;
                }
                if (starts_word(i)) {
                    // abandon has to come first: it sets state PLAIN, and begin_word then flushes
                    // the broken word instead of treating it as follow-up to a completed one.
                    abandon();
                    begin_word(i);
                    i += 2;
                    continue;
                }
                if (c == '?') {
                    if (state == State::CHARSET) {
                        state = State::ENCODING;
                    } else {
                        // Known before the text is read, because the TEXT state treats "=?"
                        // differently for base64.
                        b_text = encoding_length_ == 1 && (encoding_[0] == 'b' || encoding_[0] == 'B');
                        state = State::TEXT;
                    }
                    ++i;
                    continue;
                }
                if (state == State::CHARSET) {
                    // At most 255 bytes are kept, which leaves room for the terminator added when
                    // the word completes; further bytes are dropped and reported.
                    if (charset_length_ < 255) charset_[charset_length_++] = static_cast<char>(c);
                    else issues_.Add('W', "too long charset string");
                } else {
                    if (encoding_length_ < 255) encoding_[encoding_length_++] = static_cast<char>(c);
                    else issues_.Add('W', "too long encoding string");
                }
                ++i;
                continue;
            }
            case State::TEXT:
                if (c == '?') {
                    state = State::AFTER_TEXT;
                    ++i;
                    continue;
                }
                // In base64 text "=?" is normal, as in "QQ==?=", where the last padding sign meets
                // the closing mark. In other encodings it starts a new word.
                if (!b_text && starts_word(i)) {
                    abandon();
                    begin_word(i);
                    i += 2;
                    continue;
                }
                if (text_length_ < 974) text_[text_length_++] = static_cast<char>(c);
                else issues_.Add('W', "too long text string");
                ++i;
                continue;
            case State::AFTER_TEXT: {
                if (MimeIsSpace(c)) {
                    abandon();
                    continue;
                }
                ++i;
                if (c != '=') continue;
                // A completed word: the held white space before it is dropped.
                held_space = 0;
                // Decoding works in place in text_. With an encoding other than Q or B the bytes
                // are kept as they are, and the word still counts.
                size_t n = text_length_;
                if (encoding_length_ == 1 && (encoding_[0] == 'q' || encoding_[0] == 'Q'))
                    n = QEncodingDecode(text_, sizeof text_, text_, text_length_, nullptr);
                else if (b_text)
                    n = Base64DecodeStream(text_, sizeof text_, text_, text_length_, nullptr, nullptr);
                charset_[charset_length_] = 0;
                out.AddWord(text_, static_cast<int32_t>(n), charset_);
                ClearWord();
                word = -1;
                plain = i;
                state = State::AFTER_WORD;
                continue;
            }
        }
    }
    // A word still unfinished at the end becomes plain text and is written by the next line. White
    // space held after a final completed word is dropped.
    if (state != State::PLAIN && state != State::AFTER_WORD) abandon();
    if (state == State::PLAIN) out.AddPlain(value + plain, length - plain);
    // Without words nothing is stored. The result is also 0 when memory ran out, since the failed
    // builder is refused by AddBuilt.
    if (out.WordCount() == 0) return 0;
    return store.AddBuilt(out);
}
