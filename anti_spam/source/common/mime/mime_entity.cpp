/*
 * Holds the parts of one MIME entity: header fields, raw header, preamble, body, epilogue and
 * Received fields. Header lookups go through fields_, whose decoded number leads Value to a block
 * in decoded_ or back to the raw text. The body is stored as received and decoded in place by the
 * first GetBody call that is allowed to, which is why GetBody is not const. Header reads depend on
 * Readable(), and the body is handed out only in the PARSED state.
 */
#include "mime_entity.h"

#include <algorithm>
#include <new>

#include "DIdavo/VexMemory.h"
#include "mime_codes.h"
#include "mime_decoders.h"

MimeEntity::MimeEntity(const VEXAllocator* allocator, uint32_t decode_allowed)
    : allocator_(allocator),
      fields_(allocator, 256),
      decoded_(allocator),
      content_type_(allocator),
      disposition_(allocator),
      cte_(allocator),
      decode_allowed_(decode_allowed) {}

// The buffers have no destructor of their own and must be freed here. The Received fields belong
// to the entity, so each is deleted before the array that points to them.
MimeEntity::~MimeEntity() {
    body_.Free(allocator_);
    preamble_.Free(allocator_);
    epilogue_.Free(allocator_);
    for (int i = 0; i < received_count_; ++i) {
        vex::Delete(allocator_, received_[i]);
    }
    VEXFree(allocator_, received_);
    raw_header_.Free(allocator_);
}

// Gives the raw value even when a decoded form exists; GetHeaderValue prefers the decoded one.
const char* MimeEntity::GetHeader(const char* name, int n) const {
    return Readable() ? fields_.Find(name, nullptr, n) : nullptr;
}

const char* MimeEntity::GetHeaderAt(const char** value, int index) const {
    return Readable() ? fields_.GetAt(value, nullptr, index) : nullptr;
}

// Zero means no decoded form; otherwise the number is one more than the block index, so 3 reads
// block 2. For a raw value the iterator is left as it was, so a caller should pass a fresh one.
const char* MimeEntity::Value(uint32_t decoded, const char* raw, int32_t* length, DecWordsIterator* iterator) const {
    if (decoded == 0) {
        if (length) *length = static_cast<int32_t>(std::strlen(raw));
        return raw;
    }
    const char* text;
    int32_t n;
    const int32_t* words;
    if (!decoded_.Get(static_cast<int>(decoded) - 1, &text, &n, &words)) return nullptr;
    if (iterator) iterator->Attach(words);
    if (length) *length = n;
    return text;
}

const char* MimeEntity::GetHeaderValue(int32_t* length, const char* name, DecWordsIterator* iterator, int n) const {
    if (!Readable()) return nullptr;
    uint32_t decoded = 0;
    const char* raw = fields_.Find(name, &decoded, n);
    return raw ? Value(decoded, raw, length, iterator) : nullptr;
}

// Returns the field's name and hands its value back through *value, which is set only on success.
const char* MimeEntity::GetHeaderFieldAt(int32_t* length, const char** value, DecWordsIterator* iterator,
                                         int index) const {
    if (!Readable()) return nullptr;
    uint32_t decoded = 0;
    const char* raw;
    const char* name = fields_.GetAt(&raw, &decoded, index);
    if (!name) return nullptr;
    const char* v = Value(decoded, raw, length, iterator);
    if (!v) return nullptr;
    if (value) *value = v;
    return name;
}

// With nothing appended the pointer is null and the length 0.
const char* MimeEntity::GetPreamble(int32_t* length) const {
    if (length) *length = static_cast<int32_t>(preamble_.length);
    return preamble_.data;
}

const char* MimeEntity::GetEpilogue(int32_t* length) const {
    if (length) *length = static_cast<int32_t>(epilogue_.length);
    return epilogue_.data;
}

// Throws when the buffer cannot grow, unlike AppendRawHeader, so lost preamble bytes do not go
// unnoticed.
void MimeEntity::AppendPreamble(const char* bytes, size_t n) {
    if (!preamble_.Append(allocator_, bytes, n)) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
}

void MimeEntity::AppendEpilogue(const char* bytes, size_t n) {
    if (!epilogue_.Append(allocator_, bytes, n)) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
}

// The step of 1024 spares small early reallocations: a first append of 10 bytes reserves 1024.
void MimeEntity::AppendRawHeader(const char* bytes, size_t n) {
    // A failed growth loses these bytes without a report.
    raw_header_.Append(allocator_, bytes, n, 1024);
}

// Outside the PARSED state this returns null without touching *length; an empty body gives null
// and length 0. Decoding overwrites the received bytes, so a pointer or length taken earlier no
// longer describes the same text.
const char* MimeEntity::GetBody(int32_t* length) {
    if (state_ != PARSED) return nullptr;
    if (!body_.data || body_.length == 0) {
        if (length) *length = 0;
        return nullptr;
    }
    // Bit 0 of decode_allowed_ permits decoding. The flag keeps a later call from decoding the
    // decoded bytes again.
    if ((decode_allowed_ & 1) && !body_decoded_) {
        // Must be saved before the switch, which overwrites body_.length with the decoded size.
        original_body_length_ = body_.length;
        body_decoded_ = 1;
        switch (cte_.Code()) {
            case MIME_CTE_BASE64:
                // Source and output may be the same buffer because four symbols yield at most
                // three bytes, so writing stays behind reading.
                body_.length = static_cast<uint32_t>(
                    Base64DecodeStream(body_.data, body_.length, body_.data, body_.length, nullptr, nullptr));
                break;
            case MIME_CTE_QP:
                body_.length = static_cast<uint32_t>(
                    QuotedPrintableDecode(body_.data, body_.length, body_.data, body_.length, nullptr));
                break;
            case MIME_CTE_UUENCODE: {
                // Decoded aside, so that a body found malformed halfway keeps the bytes received.
                auto* scratch = static_cast<char*>(VEXMalloc(allocator_, body_.length));
                // Without memory the body stays encoded, and as body_decoded_ remains 1 no later
                // call tries again.
                if (!scratch) break;
                const size_t n = DecodeUuencodedBody(scratch, body_.length, body_.data, body_.length, nullptr, nullptr, 0);
                // Zero means it was not a complete uuencoded body, and the received bytes are
                // kept.
                if (n) {
                    std::memcpy(body_.data, scratch, n);
                    body_.length = static_cast<uint32_t>(n);
                }
                VEXFree(allocator_, scratch);
                break;
            }
            default:
                // Other encodings leave the bytes alone, so the flag goes back to 0.
                body_decoded_ = 0;
                break;
        }
        // Decoding shortens the text, so the NUL has to move. It fits because MimeBuffer reserves
        // one byte beyond its length.
        body_.data[body_.length] = 0;
    }
    if (length) *length = static_cast<int32_t>(body_.length);
    return body_.data;
}

// The iterator comes from the caller's allocator and the entity keeps no pointer to it, so the
// caller must release it.
DecWordsIterator* MimeEntity::CreateDecWordsIterator(const VEXAllocator* allocator) const {
    return vex::NewOrThrow<DecWordsIterator>(allocator);
}

// On success the entity owns the field and later deletes it with allocator_, so it must come from
// that allocator. When this returns false or throws, the field still belongs to the caller.
bool MimeEntity::AddReceivedField(MimeReceivedField* field) {
    if (received_count_ >= kMaxMimeReceivedFields) return false;
    if (!received_) {
        // Allocated once at full size on the first field, so entities without Received fields pay
        // nothing and the array never has to grow.
        received_ = vex::NewArray<MimeReceivedField*>(allocator_, kMaxMimeReceivedFields);
        if (!received_) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
    received_[received_count_++] = field;
    return true;
}

MimeReceivedField* MimeEntity::GetReceivedField(int n) const {
    return n >= 0 && n < received_count_ ? received_[n] : nullptr;
}

namespace {
const char* StateName(uint32_t state) {
    switch (state) {
        case MimeEntity::NONE: return "NONE";
        case MimeEntity::ERROR: return "ERROR";
        case MimeEntity::HEADERS_PARSED: return "HEADERS_PARSED";
        case MimeEntity::PARSED: return "PARSED";
        default: return "";
    }
}

// Passing a null pointer to %s is undefined, so absent parameters go through here.
const char* OrNull(const char* text) { return text ? text : "(null)"; }

// The iterator yields offsets into text, a negative one ending the walk. Words are slices without
// their own NUL, so each is printed by length, up to 254 bytes.
void DumpWords(FILE* file, const char* text, DecWordsIterator& it) {
    int32_t length;
    const char* charset;
    int number = 1;
    for (int off = it.First(&length, &charset); off >= 0; off = it.Next(&length, &charset), ++number) {
        std::fprintf(file, "WORD%02d: %.*s\n", number, static_cast<int>(std::min<int32_t>(length, 254)), text + off);
        std::fprintf(file, "CHARSET: %s\n", charset);
    }
}

void DumpParams(FILE* file, const char* title, const ParametrizedField& field) {
    std::fprintf(file, "%s", title);
    const int count = field.Params().Count();
    for (int i = 0; i < count; ++i) {
        const char* raw;
        const char* name = field.GetParamRawAt(&raw, i);
        std::fprintf(file, "%s: %s\n", name, raw);
        // A new iterator for each parameter, so that words of the one before are not counted.
        // Length and value are read only if it found some.
        DecWordsIterator it;
        int32_t length;
        const char* value;
        field.GetParamAt(&length, &value, &it, i);
        if (it.Count() > 0) {
            std::fprintf(file, "-------------\n");
            std::fprintf(file, "DECODED PARAM: %.*s\n", static_cast<int>(std::min<int32_t>(length, 2046)), value);
            DumpWords(file, value, it);
            std::fprintf(file, "-------------\n");
        }
    }
}

void DumpShort(FILE* file, const char* label, const char* label_text, const MimeBuffer& b) {
    if (b.length == 0) return;
    std::fprintf(file, "%s SIZE:   %d\n", label, static_cast<int>(b.length));
    // 74 bytes are printed whole; 75 are cut to the first 59 plus the marker.
    if (b.length > 74) std::fprintf(file, "%s%.59s [!!!TRUNC!!!]\n", label_text, b.data);
    else std::fprintf(file, "%s%s\n", label_text, b.data);
}
}  // namespace

// Reads the members directly instead of calling GetBody, so dumping never triggers decoding and
// shows the body's present size.
void MimeEntity::Dump(FILE* file) {
    std::fprintf(file, " ******* ENTITY (state %s) *******\n", StateName(state_));
    if (!Readable()) return;
    const int type = content_type_.Code();
    // Code 0 means no type was given and 1 a name not in the table; other codes print their text.
    std::fprintf(file, "TYPE:     %s\n", type == 0 ? "NULL" : type == 1 ? "UNKNOWN" : content_type_.TypeText());
    const int sub = content_type_.SubtypeCode();
    if (sub == 1) std::fprintf(file, "SUBTYPE:  UNKNOWN (string %s)\n", content_type_.SubtypeText());
    else std::fprintf(file, "SUBTYPE:  %s\n", sub == 0 ? "NULL" : content_type_.SubtypeText());
    std::fprintf(file, "BOUNDARY: %s\n", OrNull(content_type_.GetParamRaw("boundary")));
    std::fprintf(file, "CHARSET:  %s\n", OrNull(content_type_.GetParamRaw("charset")));
    const int disp = disposition_.Code();
    std::fprintf(file, "DISPOS:   %s\n", disp == 0 ? "NULL" : disp == 1 ? "UNKNOWN" : disposition_.GetText());
    const int cte = cte_.Code();
    std::fprintf(file, "CTE:      %s\n", cte == 0 ? "NULL" : cte == 1 ? "UNKNOWN" : cte_.GetText());
    std::fprintf(file, "\n");
    DumpParams(file, "Context-Type parameters:\n", content_type_);
    DumpParams(file, "Context-Disposition parameters:\n", disposition_);
    DumpParams(file, "Cte parameters:\n", cte_);
    std::fprintf(file, "\n");
    const int count = fields_.Count();
    for (int i = 0; i < count; ++i) {
        const char* raw;
        uint32_t decoded = 0;
        const char* name = fields_.GetAt(&raw, &decoded, i);
        std::fprintf(file, "%s:%s\n", name, raw);
        DecWordsIterator it;
        int32_t length;
        // Fields without a decoded form skip this, as their raw text has just been printed. Length
        // is set only when a value comes back.
        const char* value = decoded ? Value(decoded, raw, &length, &it) : nullptr;
        if (value && it.Count() > 0) {
            std::fprintf(file, "---------------------\n");
            std::fprintf(file, "DECODED HDR: %.*s\n", static_cast<int>(std::min<int32_t>(length, 4094)), value);
            DumpWords(file, value, it);
            std::fprintf(file, "---------------------\n");
        }
    }
    std::fprintf(file, "RECEIVED headers:\n");
    auto item = [](const char* text) { return text ? text : "Not specified"; };
    for (int i = 0; i < received_count_; ++i) {
        const MimeReceivedField& r = *received_[i];
        int32_t f[8];
        const char* t[8];
        // Items 0 to 3 describe the sending side and 4 to 6 the receiving side; a null item is one
        // the field did not give.
        for (int k = 0; k < 8; ++k) t[k] = r.Get(k, &f[k]);
        std::fprintf(file, "  FROM: domain: %s (al=%d), tcp-info1: %s (al=%d), tcp-info2: %s (al=%d)\n", item(t[0]), f[0],
                     item(t[1]), f[1], item(t[2]), f[2]);
        if (t[3]) std::fprintf(file, ", add-info: %s (al=%d)\n", t[3], f[3]);
        std::fprintf(file, "  BY:   domain: %s (al=%d), tcp-info1: %s (al=%d), tcp-info2: %s (al=%d)\n", item(t[4]), f[4],
                     item(t[5]), f[5], item(t[6]), f[6]);
    }
    std::fprintf(file, "%s\n", body_decoded_ ? "Body decoded" : "Body not decoded");
    std::fprintf(file, "HEADERS SIZE:    %d\n", static_cast<int>(headers_size_));
    std::fprintf(file, "BODY LEN (ORIG): %d\n", static_cast<int>(GetOriginalBodyLength()));
    std::fprintf(file, "BODY LEN:        %d\n", static_cast<int>(body_.length));
    std::fprintf(file, "\n");
    DumpShort(file, "PREAMBLE", "PREAMBLE:        ", preamble_);
    DumpShort(file, "EPILOGUE", "EPILOGUE:        ", epilogue_);
}
