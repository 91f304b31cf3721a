/*
 * Splits the value of a parametrized header field into a leading text with its code and a list of
 * name/value parameters. Parsing a content type or disposition clears the old parameters, walks
 * the value with one tokenizer, appends the raw pairs to params_, and then lets DecodeParameters
 * join RFC 2231 sections and decode encoded words into decoded_. Each entry of params_ carries the
 * number of its decoded block, or 0 for none, so the two stores must be cleared and filled
 * together. The getters follow that number and fall back to the raw text, and
 * BuildDecodedParameterValue writes the field out again with its decoded values.
 */
#include "parametrized_field.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "encoded_word_decoder.h"
#include "header_tokenizer.h"
#include "mime_char_class.h"
#include "mime_codes.h"
#include "mime_issue_list.h"
#include "mime_limits.h"
#include "DIdavo/VexStdAllocator.h"

namespace {

// Copies at most max characters and then the terminator, so dest needs max + 1 bytes. A null src
// gives an empty text.
void CopyText(char* dest, const char* src, size_t max) {
    size_t n = src ? std::strlen(src) : 0;
    if (n > max) n = max;
    if (n) std::memcpy(dest, src, n);
    dest[n] = 0;
}

// One parameter value: from the first token to the last before ';' or the end.
struct ValueSpan {
    // Offsets into the tokenizer's text, end exclusive. Both stay 0 when no token was left.
    int32_t start = 0, end = 0;
    bool quoted = false;
    bool at_semicolon = false;  // the ';' after it was consumed
};

// Leaves the tokenizer just past the ';' or at the end, and at_semicolon tells the caller which.
// The span runs from the first token to the last, so whatever stands between two tokens belongs to
// it.
ValueSpan ReadValue(HeaderTokenizer& t) {
    ValueSpan v;
    int k = t.NextNonComment();
    if (k == HeaderTokenizer::END) return v;
    v.start = t.Start();
    v.end = t.Start() + t.Length();
    if (k == HeaderTokenizer::QUOTED) {
        v.quoted = true;
        // A leading quoted string is the whole value; tokens between it and the ';' are dropped,
        // so "a"b; gives just the span of "a".
        for (k = t.NextNonComment(); k != HeaderTokenizer::END; k = t.NextNonComment()) {
            if (t.IsSpecial(';')) {
                v.at_semicolon = true;
                break;
            }
        }
        return v;
    }
    if (k == HeaderTokenizer::SPECIAL && t.IsSpecial(';')) {
        // In name=; the first token is already the ';', so the value is empty and the next
        // parameter starts right after it.
        v.end = v.start;
        v.at_semicolon = true;
        return v;
    }
    for (k = t.NextNonComment(); k != HeaderTokenizer::END; k = t.NextNonComment()) {
        if (t.IsSpecial(';')) {
            v.at_semicolon = true;
            break;
        }
        // One quoted token anywhere is enough to make CopyValue go through the tokenizer instead
        // of copying bytes.
        v.quoted |= k == HeaderTokenizer::QUOTED;
        v.end = t.Start() + t.Length();
    }
    return v;
}

// The buffer must hold kMimeParameterValueRoom bytes. An unquoted value is copied byte for byte
// and cut to leave room for the terminator; the result is the copied length, 0 for an empty span.
int32_t CopyValue(const HeaderTokenizer& t, const ValueSpan& v, char* buffer) {
    if (!v.quoted) {
        const int32_t n = std::min(v.end - v.start, kMimeParameterValueRoom - 1);
        std::memcpy(buffer, t.Text() + v.start, n);
        buffer[n] = 0;
        return n;
    }
    // A second tokenizer confined to the span leaves t where it stands, so the caller can go on
    // with the next parameter.
    HeaderTokenizer again(16, t.Text() + v.start, v.end - v.start);
    return again.CopyTokens(buffer, kMimeParameterValueRoom, true);
}

// A name taken apart at its first '*'. When grouped is false the name is an ordinary one and
// base_length is its full length.
struct SplitName {
    int32_t base_length;
    int64_t section;  // -1 when none
    bool extended;
    bool grouped;
};

// Accepts name*N, name*N* and name*. For example, filename*1* gives base_length 8, section 1 and
// extended true. A name that starts with '*', or has anything else after the star as in
// filename*1x, comes back ungrouped with its full length.
SplitName Split(const char* name) {
    const int32_t length = static_cast<int32_t>(std::strlen(name));
    const char* star = static_cast<const char*>(std::memchr(name, '*', length));
    SplitName s{length, -1, false, false};
    if (!star || star == name) return s;
    const char* p = star + 1;
    const char* end = name + length;
    int64_t section = -1;
    if (p < end && *p >= '0' && *p <= '9') {
        section = 0;
        // Clamping at each digit keeps a long number from overflowing: the largest step is
        // INT32_MAX * 10 + 9, which fits in 64 bits.
        for (; p < end && *p >= '0' && *p <= '9'; ++p) section = std::min<int64_t>(section * 10 + (*p - '0'), INT32_MAX);
    }
    bool extended = false;
    if (p < end && *p == '*' && p + 1 == end) {
        extended = true;
        ++p;
    } else if (p == star + 1 && p == end) {
        extended = true;  // "name*": an extended value without sections
    }
    if (p != end || (section < 0 && !extended)) return s;
    return SplitName{static_cast<int32_t>(star - name), section, extended, true};
}
}  // namespace

ParametrizedField::ParametrizedField(const VEXAllocator* allocator)
    : params_(allocator, 256), decoded_(allocator), allocator_(allocator) {}

// The parameters refer to blocks of decoded_ by number, so clearing one store without the other
// would leave numbers that point to the wrong block.
void ParametrizedField::ClearParameters() {
    params_.Clear();
    decoded_.Clear();
    rfc2231_ = false;
}

// With pending set, the tokenizer's current token has not been looked at yet and is examined
// first; otherwise reading starts with the next one. Parameters are appended in the order found,
// repeated names included.
void ParametrizedField::ReadParameters(HeaderTokenizer& t, bool pending) {
    int k = pending ? t.Kind() : t.NextNonComment();
    char value[kMimeParameterValueRoom];
    while (k != HeaderTokenizer::END) {
        if (k == HeaderTokenizer::SPECIAL && t.IsSpecial(';')) {
            k = t.NextNonComment();
            continue;
        }
        // A parameter must start with an atom. Anything else is skipped up to the next ';', which
        // the top of the loop then consumes.
        if (k != HeaderTokenizer::ATOM) {
            while (k != HeaderTokenizer::END && !t.IsSpecial(';')) k = t.NextNonComment();
            continue;
        }
        // The name is remembered by position because the tokenizer moves on to '=' and the value
        // before the pair can be stored.
        const int32_t name_start = t.Start();
        const int32_t name_length = std::min(t.Length(), kMaxMimeParameterName);
        k = t.NextNonComment();
        if (k == HeaderTokenizer::SPECIAL && t.IsSpecial('=')) {
            const ValueSpan v = ReadValue(t);
            const int32_t n = CopyValue(t, v, value);
            params_.AppendField(t.Text() + name_start, name_length, value, n);
            // Without a ';' the value ran to the end of the text, so nothing is left to read.
            if (!v.at_semicolon) break;
            k = t.NextNonComment();
        }
        // Any other token is looked at afresh: a special goes on from there, a word drops the name.
    }
}

void ParametrizedField::DecodeParameters() {
    try {
        // The joined list is built aside and swapped in when complete, so an exception halfway
        // leaves params_ untouched.
        HeaderFieldList joined(allocator_, 256);
        rfc2231_ = ReassembleRfc2231Parameters(params_, joined, decoded_);
        if (rfc2231_) params_.Swap(joined);
    } catch (const VEXErrorException&) {
        // Out of memory: the parameters stay as they were read.
    }
    // Runs after the joining, so an encoded word spread over several sections is seen in one
    // piece. Issues found by the decoder go to a local list and vanish with it.
    MimeIssueList discarded(allocator_);
    EncodedWordDecoder decoder(discarded);
    const int count = params_.Count();
    for (int i = 0; i < count; ++i) {
        const char* value;
        params_.GetAt(&value, nullptr, i);
        if (!value || !*value || !std::strstr(value, "=?")) continue;
        const int block = decoder.Decode(decoded_, value);
        // Block numbers start at 1 because 0 means that a parameter has no decoded form; the
        // getters subtract 1 before they ask the store.
        if (block > 0) params_.SetDecodedIndex(i, static_cast<uint32_t>(block));
    }
}

// Raw means not decoded, but sections are already joined: after a*0=x; a*1=y the name a gives xy.
const char* ParametrizedField::GetParamRaw(const char* name) const { return params_.Find(name, nullptr, 0); }

const char* ParametrizedField::GetParamRawAt(const char** value, int index) const {
    return params_.GetAt(value, nullptr, index);
}

// Returns the decoded text if there is one, else the raw text, and null for an unknown name. The
// iterator is attached just in the decoded case, so after a raw result it is as the caller passed
// it.
const char* ParametrizedField::GetParam(int32_t* length, const char* name, DecWordsIterator* iterator) const {
    uint32_t decoded = 0;
    const char* raw = params_.Find(name, &decoded, 0);
    if (!raw) return nullptr;
    if (decoded == 0) {
        if (length) *length = static_cast<int32_t>(std::strlen(raw));
        return raw;
    }
    const char* text;
    const int32_t* words;
    int32_t n;
    if (!decoded_.Get(static_cast<int>(decoded) - 1, &text, &n, &words)) return nullptr;
    if (iterator) iterator->Attach(words);
    if (length) *length = n;
    return text;
}

// Returns the name and hands the value out through the pointer. Null comes back for a missing
// index and also when the decoded block cannot be fetched; the outputs are then not written.
const char* ParametrizedField::GetParamAt(int32_t* length, const char** value, DecWordsIterator* iterator,
                                          int index) const {
    uint32_t decoded = 0;
    const char* raw;
    const char* name = params_.GetAt(&raw, &decoded, index);
    if (!name) return nullptr;
    if (decoded == 0) {
        if (value) *value = raw;
        if (length) *length = static_cast<int32_t>(std::strlen(raw));
        return name;
    }
    const char* text;
    const int32_t* words;
    int32_t n;
    if (!decoded_.Get(static_cast<int>(decoded) - 1, &text, &n, &words)) return nullptr;
    if (iterator) iterator->Attach(words);
    if (value) *value = text;
    if (length) *length = n;
    return name;
}

MimeContentType::MimeContentType(const VEXAllocator* allocator) : ParametrizedField(allocator) {}

// Must run after each change of type_ or subtype_, since full_ is a separate copy. Without a
// subtype it is the type alone, with no '/'.
void MimeContentType::BuildFullText() {
    const size_t type = std::strlen(type_), sub = std::strlen(subtype_);
    if (sub == 0) {
        std::memcpy(full_, type_, type + 1);
    } else if (type + 1 + sub <= 511) {
        std::memcpy(full_, type_, type);
        full_[type] = '/';
        std::memcpy(full_ + type + 1, subtype_, sub + 1);
    } else {
        // A text over 511 characters is dropped rather than cut, so full_ does not show a
        // shortened type as if it were the real one.
        full_[0] = 0;
    }
}

void MimeContentType::Parse(const char* value, int32_t length) {
    ClearParameters();
    if (!value) {
        code_ = subtype_code_ = 0;
        type_[0] = subtype_[0] = full_[0] = 0;
        return;
    }
    HeaderTokenizer t(16, value, length);
    int k = t.NextNonComment();
    // Tells ReadParameters whether the current token still needs a look. In text; charset=x the
    // token after the type is the ';' and stays pending, while reading a subtype consumes its own
    // ';'.
    bool pending = true;
    if (k == HeaderTokenizer::ATOM) {
        const int32_t n = std::min(t.Length(), kMaxMimeFieldText);
        std::memcpy(type_, t.Text() + t.Start(), n);
        type_[n] = 0;
        code_ = LookupMimeTypeCode(type_);
        k = t.NextNonComment();
        if (t.IsSpecial('/')) {
            const ValueSpan v = ReadValue(t);
            char sub[kMimeParameterValueRoom];
            CopyValue(t, v, sub);
            // The subtype ends at the first blank. In text/plain charset=x the span covers plain
            // charset=x, which is cut to plain; with no ';' the rest is not read as a parameter.
            for (char* p = sub; *p; ++p) {
                if (MimeClassOf(static_cast<unsigned char>(*p)) & MIME_CC_BLANK) {
                    *p = 0;
                    break;
                }
            }
            CopyText(subtype_, sub, kMaxMimeFieldText);
            subtype_code_ = LookupMimeSubtypeCode(subtype_);
            pending = false;
            if (!v.at_semicolon) k = HeaderTokenizer::END;
        }
    } else {
        // A value without a leading type can still have parameters: in ; charset=x the pending ';'
        // goes to ReadParameters, which then finds charset.
        type_[0] = 0;
        code_ = 0;
    }
    BuildFullText();
    if (k != HeaderTokenizer::END) ReadParameters(t, pending);
    DecodeParameters();
}

// Replaces the type alone; the subtype and the parameters stay. Null changes nothing.
void MimeContentType::SetType(const char* text) {
    if (!text) return;
    CopyText(type_, text, kMaxMimeFieldText);
    code_ = LookupMimeTypeCode(type_);
    BuildFullText();
}

void MimeContentType::SetSubtype(const char* text) {
    if (!text) return;
    CopyText(subtype_, text, kMaxMimeFieldText);
    subtype_code_ = LookupMimeSubtypeCode(subtype_);
    BuildFullText();
}

void MimeContentType::Reset() {
    ClearParameters();
    code_ = subtype_code_ = 0;
    type_[0] = subtype_[0] = full_[0] = 0;
}

void MimeContentDisposition::Parse(const char* value, int32_t length) {
    ClearParameters();
    if (!value) {
        code_ = 0;
        text_[0] = 0;
        return;
    }
    HeaderTokenizer t(16, value, length);
    const ValueSpan v = ReadValue(t);
    char first[kMimeParameterValueRoom];
    if (CopyValue(t, v, first) == 0) return;
    code_ = LookupDispositionCode(first);
    CopyText(text_, code_ != 1 ? first : "", kMaxMimeFieldText);
    // ReadValue has already consumed the ';', so reading starts with a fresh token.
    if (v.at_semicolon) ReadParameters(t, false);
    DecodeParameters();
}

void MimeContentDisposition::SetValue(const char* text) {
    if (!text) return;
    code_ = LookupDispositionCode(text);
    if (code_ != 1) CopyText(text_, text, kMaxMimeFieldText);
}

void MimeContentDisposition::Reset() {
    ClearParameters();
    code_ = 0;
    text_[0] = 0;
}

// Takes the value as one text and reads no parameters from it.
void MimeCte::Parse(const char* value, int32_t length) {
    if (!value) {
        code_ = 0;
        text_[0] = 0;
        return;
    }
    HeaderTokenizer t(1, value, length);
    char copy[256];
    if (t.CopyTokens(copy, sizeof copy, false) == 0) return;
    code_ = LookupTransferEncodingCode(copy);
    CopyText(text_, code_ != 1 ? copy : "", kMaxMimeFieldText);
}

void MimeCte::SetValue(const char* text) {
    if (!text) return;
    code_ = LookupTransferEncodingCode(text);
    if (code_ != 1) CopyText(text_, text, kMaxMimeFieldText);
}

void MimeCte::Reset() {
    ClearParameters();
    code_ = 0;
    text_[0] = 0;
}

// Writes at most length bytes and no terminator, so callers must use the returned count; %00
// yields a zero byte. %41 becomes A, while a '%' without two hex digits after it, as in %4 at the
// end or %zz, is copied unchanged.
int32_t PercentDecode(char* output, const char* input, int32_t length) {
    int32_t n = 0;
    for (int32_t i = 0; i < length; ++i) {
        if (input[i] == '%' && i + 2 < length) {
            const int hi = MimeHexValue(static_cast<unsigned char>(input[i + 1]));
            const int lo = MimeHexValue(static_cast<unsigned char>(input[i + 2]));
            if (hi >= 0 && lo >= 0) {
                output[n++] = static_cast<char>(hi << 4 | lo);
                i += 2;
                continue;
            }
        }
        output[n++] = input[i];
    }
    return n;
}

// Rebuilds the list with each group of sections merged into one parameter, placed where its lowest
// section stood: a*1=y; b=z; a*0=x becomes b=z; a=xy. Returns false, with joined untouched, when
// no name is grouped, and the caller then keeps the list it has.
bool ReassembleRfc2231Parameters(const HeaderFieldList& params, HeaderFieldList& joined, DecodedValueStore& store) {
    const VEXAllocator* alloc = store.Allocator();
    struct Member {
        const char* name;
        int32_t base_length;
        int64_t section;
        int index;
    };
    const int count = params.Count();
    std::vector<SplitName, VexStdAllocator<SplitName>> split{VexStdAllocator<SplitName>(alloc)};
    std::vector<Member, VexStdAllocator<Member>> grouped{VexStdAllocator<Member>(alloc)};
    split.reserve(count);
    for (int i = 0; i < count; ++i) {
        const char* name = params.GetAt(nullptr, nullptr, i);
        split.push_back(Split(name));
        if (split.back().grouped) grouped.push_back({name, split.back().base_length, split.back().section, i});
    }
    if (grouped.empty()) return false;
    // Brings the sections of one name together in ascending order. The sort is stable, so sections
    // with the same number keep their header order, and a name* without a number has section -1
    // and comes first.
    std::stable_sort(grouped.begin(), grouped.end(), [](const Member& a, const Member& b) {
        // The base names are not terminated at base_length, so the shared length is compared first
        // and the shorter name wins a tie.
        const int32_t n = std::min(a.base_length, b.base_length);
        const int c = std::memcmp(a.name, b.name, n);
        if (c != 0) return c < 0;
        if (a.base_length != b.base_length) return a.base_length < b.base_length;
        return a.section < b.section;
    });
    // For each leader (lowest section of its group): where its group lies in `grouped`.
    std::vector<int, VexStdAllocator<int>> group_of{size_t(count), -1, VexStdAllocator<int>(alloc)};
    std::vector<int, VexStdAllocator<int>> group_end{VexStdAllocator<int>(alloc)};
    // Indexed by a group's first position in grouped; the other slots are not used.
    group_end.resize(grouped.size());
    for (size_t g = 0; g < grouped.size();) {
        size_t e = g + 1;
        while (e < grouped.size() && grouped[e].base_length == grouped[g].base_length &&
               std::memcmp(grouped[e].name, grouped[g].name, grouped[g].base_length) == 0)
            ++e;
        group_of[grouped[g].index] = static_cast<int>(g);
        group_end[g] = static_cast<int>(e);
        g = e;
    }
    std::vector<char, VexStdAllocator<char>> value{VexStdAllocator<char>(alloc)};
    std::vector<char, VexStdAllocator<char>> decoded{VexStdAllocator<char>(alloc)};
    for (int i = 0; i < count; ++i) {
        const char* raw;
        const char* name = params.GetAt(&raw, nullptr, i);
        if (!split[i].grouped) {
            joined.AppendField(name, static_cast<int32_t>(std::strlen(name)), raw, static_cast<int32_t>(std::strlen(raw)));
            continue;
        }
        const int g = group_of[i];
        // Not the leader: the text of this section is joined where the leader is handled.
        if (g < 0) continue;
        value.clear();
        // Gaps in the numbering are not checked; sections 0 and 2 are joined as if they were
        // adjacent.
        for (int m = g; m < group_end[g]; ++m) {
            const char* part;
            params.GetAt(&part, nullptr, grouped[m].index);
            value.insert(value.end(), part, part + std::strlen(part));
        }
        // base_length cuts the star and the section number off the stored name.
        const int field = joined.AppendField(name, split[i].base_length, value.data(), static_cast<int32_t>(value.size()));
        // The leader's form decides for the whole group, since the charset prefix is looked for at
        // the start of the joined value.
        if (field < 0 || !split[i].extended) continue;
        const int32_t n = static_cast<int32_t>(value.size());
        // data() of an empty vector may be null, which memchr must not be given.
        const char* v = n ? value.data() : "";
        // An extended value has the form charset'language'text. With utf-8'en'%41b the charset is
        // utf-8, the language between the quotes is skipped, and %41b decodes to Ab. Without two
        // quotes the whole value is text and no charset is passed on.
        const char* a1 = static_cast<const char*>(std::memchr(v, '\'', n));
        const char* a2 = a1 ? static_cast<const char*>(std::memchr(a1 + 1, '\'', v + n - a1 - 1)) : nullptr;
        std::vector<char, VexStdAllocator<char>> charset{VexStdAllocator<char>(alloc)};
        const char* text = v;
        int32_t text_length = n;
        if (a2) {
            charset.assign(v, a1);
            charset.push_back(0);
            text = a2 + 1;
            text_length = static_cast<int32_t>(v + n - text);
        }
        // Decoding does not lengthen the text, so text_length bytes suffice; the extra one keeps
        // the buffer from being empty when the text is.
        decoded.resize(text_length + 1);
        int32_t out_length = text_length;
        if (std::memchr(text, '%', text_length)) out_length = PercentDecode(decoded.data(), text, text_length);
        else if (text_length) std::memcpy(decoded.data(), text, text_length);
        const int block = store.Add(decoded.data(), out_length, a2 ? charset.data() : nullptr, true);
        // The field just appended is the last one. If the store gave no block, it keeps its raw
        // value.
        if (block > 0) joined.SetDecodedIndex(joined.Count() - 1, static_cast<uint32_t>(block));
    }
    return true;
}

// Writes the leading text and then "; name=value" for each parameter, recording decoded words with
// their charset and everything else as plain text. Values are not quoted again.
int BuildDecodedParameterValue(const ParametrizedField& field, DecodedValueStore& store) {
    DecodedValueStore::Builder out(store.Allocator());
    const char* text = field.GetText();
    out.AddPlain(text, static_cast<int32_t>(std::strlen(text)));
    const int count = field.Params().Count();
    for (int i = 0; i < count; ++i) {
        uint32_t number = 0;
        const char* raw;
        const char* name = field.Params().GetAt(&raw, &number, i);
        out.AddPlain("; ", 2);
        out.AddPlain(name, static_cast<int32_t>(std::strlen(name)));
        out.AddPlain("=", 1);
        const char* value;
        int32_t length;
        const int32_t* words;
        // No decoded form, or one that cannot be fetched: the raw value stands in.
        if (number == 0 || !field.DecodedParams().Get(static_cast<int>(number) - 1, &value, &length, &words)) {
            out.AddPlain(raw, static_cast<int32_t>(std::strlen(raw)));
            continue;
        }
        DecWordsIterator it;
        it.Attach(words);
        int32_t at = 0, wlen;
        const char* charset;
        // The variable at marks the end of the last word, so the text between words is kept. In "a
        // XY b" with a word at offset 2 of length 2, "a " goes out as plain, XY as a word, at
        // becomes 4, and the tail " b" follows after the loop.
        for (int off = it.First(&wlen, &charset); off >= 0; off = it.Next(&wlen, &charset)) {
            out.AddPlain(value + at, off - at);
            out.AddWord(value + off, wlen, charset);
            at = off + wlen;
        }
        out.AddPlain(value + at, length - at);
    }
    return store.AddBuilt(out);
}
