// The preparation steps that run the text extractors on an entity and keep their results.
#include <algorithm>
#include <cstring>

#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "DataURL.h"
#include "Extractor.h"
#include "WordSplitter.h"
#include "content_interpreter.h"
#include "pcommon/convert.h"
#include "transcode_interface.h"

namespace {

constexpr const char* kSource = "content_interpreter/interpreter";
constexpr const char* kHandlerSource = "content_interpreter/tehandler";
constexpr int32_t kUtf8 = 22;
constexpr int32_t kWindows1251 = 4;

// Logs a fixed marker number and hands the code back, so calls can be nested inside a return. The
// numbers are written by hand and do not follow the source lines; they identify the failing step
// in the log.
int Fail(int line, int code) {
    vex_log_error_indication(kSource, line);
    return code;
}

// Tells which of two option sets parse_cf_body_from_content_entity uses for a code page id. An
// unlisted id, 0 included, counts as single-byte.
bool IsMultiByte(int32_t id) {
    switch (id) {
        case 2: case 21: case 22: case 24: case 25: case 32: case 33:
        case 101: case 102: case 103: case 104: case 105:
        case 107: case 108: case 109: case 110: case 111:
            return true;
        default:
            return false;
    }
}

// Appends each piece of extracted text to the string given to TExtractor::Create. With a null
// context the text is dropped and the run still succeeds, which suits the passes made only for
// their markup records.
int16_t tehandler_callback(TExtractor* extractor, const char* text, size_t length) {
    auto* out = static_cast<TEString<char>*>(extractor->GetHandlerContext());
    if (!out || length == 0) return 0;
    if (out->Append(text, static_cast<int64_t>(length)) != VEX_OK) {
        vex_log_error_indication(kHandlerSource, 20);
        return TE_NO_MEMORY;
    }
    return 0;
}

// Only negative codes can be failures, and three named codes are excepted because they mean an
// early or empty end. Testing for non-zero instead would reject those documents.
bool Failed(int16_t code) { return code < 0 && code != TE_STOP && code != TE_END_OF_DOCUMENT && code != TE_NOTHING; }

// Feeds the buffer once; the caller finishes and destroys the extractor.
int16_t Feed(TExtractor* extractor, const char* data, uint64_t length) {
    extractor->SetTextHandler(tehandler_callback);
    return extractor->Process(reinterpret_cast<const uint8_t*>(data), length);
}

// Destroys the extractor on every path out of a step.
struct ExtractorHolder {
    TExtractor* extractor = nullptr;
    ~ExtractorHolder() {
        if (extractor) TExtractor::ProcessAndDestroy(extractor, nullptr, 0);
    }
    // The finishing code of the extractor; it is gone afterwards.
    int16_t Finish() {
        const int16_t code = TExtractor::ProcessAndDestroy(extractor, nullptr, 0);
        extractor = nullptr;
        return code;
    }
};

// Reserves twice the input: extraction rarely grows text by more.
bool ReserveOutput(TEString<char>& out, uint64_t length) {
    // Keeps length * 2 + 1 within int64_t. For a 100-byte body 201 bytes are reserved.
    if (length > static_cast<uint64_t>(INT64_MAX / 2 - 1)) return false;
    if (!out.Reserve(static_cast<int64_t>(length * 2 + 1))) {
        vex_log_error_indication(VEX_ESTRING_SOURCE, 1200);
        return false;
    }
    return true;
}

}  // namespace

// Turns pairs of opening and closing link records into start and end offsets, kept sorted by
// start. The array has no count: the record flagged kMarkupLast ends it, so a non-null array needs
// at least one record. Opening at 10 and closing at 25 gives {10, 25}. The map may already hold
// ranges from an earlier pass; new ones are merged in.
int CollectUrlRanges(const MarkupRecord* records, UrlRangeMap& ranges) {
    if (!records) return VEX_OK;
    // Both bits of 0x9 must be set; a record with just one of them is not a link.
    auto is_link = [](const MarkupRecord& r) { return (r.code & 0x9) == 0x9; };
    auto last = [](const MarkupRecord& r) { return (r.value & kMarkupLast) != 0; };
    for (const MarkupRecord* r = records;; ++r) {
        if (is_link(*r) && !(r->code & kMarkupClosing)) {
            const MarkupRecord* close = r;
            while (!(is_link(*close) && (close->code & kMarkupClosing))) {
                // The flag is tested before the step forward, as there is nothing to read behind
                // the last record.
                if (last(*close)) return VEX_OK;  // an open range at the end is dropped
                ++close;
            }
            const uint64_t start = r->position;
            auto at = std::lower_bound(ranges.begin(), ranges.end(), start,
                                       [](const std::pair<uint64_t, uint64_t>& e, uint64_t s) { return e.first < s; });
            // A start that is already present keeps its first end. If {10, 25} exists, a later 10
            // to 30 is ignored, while a start of 5 is inserted in front of it.
            if (at == ranges.end() || at->first != start) {
                try {
                    const uint64_t end = close->position;
                    ranges.insert(at, {start, end});
                } catch (...) {
                    return Fail(1534, VEX_ERROR_NO_MEMORY);
                }
            }
            // Continues from the closing record, so openings met inside the pair make no range of
            // their own. The check below then sees whether the closing record was the last.
            r = close;
        }
        if (last(*r)) break;
    }
    return VEX_OK;
}

// Appends one URL per usable range to the entity's list. The pool arrays are sized for the worst
// case, old count plus all ranges, and the old pointers are copied over without duplicating their
// strings. Ranges without a usable token are skipped, so the final count may be smaller than the
// room. The range offsets must refer to the given text.
int ContentInterpreter::AddRangeUrls(ContentEntity* entity, const char* text, const RangeMap& ranges) {
    if (ranges.empty()) return VEX_OK;
    const uint64_t old_count = entity->GetUrlCount();
    const uint64_t room = old_count + ranges.size();
    auto** urls = static_cast<const char**>(entity->PoolAlloc(room * sizeof(char*)));
    auto* lengths = static_cast<uint64_t*>(entity->PoolAlloc(room * sizeof(uint64_t)));
    if (!urls || !lengths) return Fail(1581, VEX_ERROR_NO_MEMORY);
    if (old_count) {
        std::memcpy(urls, entity->GetUrls(), old_count * sizeof(char*));
        std::memcpy(lengths, entity->GetUrlLengths(), old_count * sizeof(uint64_t));
    }
    uint64_t count = old_count;
    WordSplitter splitter(allocator_);
    splitter.Init(allocator_, 1);
    for (const auto& range : ranges) {
        if (range.second < range.first) continue;
        const char* piece = text + range.first;
        const uint64_t n = range.second - range.first;
        // Cleared for each range, so that entry 0 below cannot be a leftover from the range
        // before.
        splitter.Results().Clear();
        if ((splitter.Split(piece, n) & 0xffff) != 0 || splitter.Results().size() == 0) continue;
        const SplitResult& token = splitter.Results()[0];
        // Token offsets count from the start of the piece and must lie inside it. For range {10,
        // 25} n is 15, and a token from 0 to 14 gives a URL of 14 bytes in a 15-byte copy.
        if (token.start < 0 || token.end <= token.start || static_cast<uint64_t>(token.end) > n) continue;
        const uint64_t length = static_cast<uint64_t>(token.end - token.start);
        char* copy = static_cast<char*>(entity->PoolAlloc(length + 1));
        if (!copy) return Fail(1603, VEX_ERROR_NO_MEMORY);
        std::memcpy(copy, piece + token.start, length);
        copy[length] = '\0';
        urls[count] = copy;
        lengths[count] = length;
        ++count;
    }
    entity->SetUrls(urls, lengths, count);
    return VEX_OK;
}

// Saves the ranges as start and length: {10, 25} becomes {9, 10, 15}. Ranges for which
// AddRangeUrls found no token are stored as well, so records and URLs must not be paired by index.
int ContentInterpreter::StoreRangeRecords(ContentEntity* entity, const RangeMap& ranges, bool body) {
    if (ranges.empty()) return VEX_OK;
    auto* records = static_cast<UrlRangeRecord*>(entity->PoolAlloc(ranges.size() * sizeof(UrlRangeRecord)));
    if (!records) return Fail(1741, VEX_ERROR_NO_MEMORY);
    for (size_t i = 0; i < ranges.size(); ++i)
        records[i] = UrlRangeRecord{9, ranges[i].first, ranges[i].second - ranges[i].first};
    if (body)
        entity->SetBodyUrlRanges(records, ranges.size());
    else
        entity->SetSubjectUrlRanges(records, ranges.size());
    return VEX_OK;
}

// Tries every attribute value of every tag as a data URL. The features object is created at the
// first match, so an entity without data URLs gets none. It is attached even if no record could be
// parsed, as creation comes before parsing. An unparsable value is logged and skipped, while a
// failure to add a record ends the step.
int ContentInterpreter::parse_data_urls(ContentEntity* entity, Features::IHtmlFeatures* features) {
    if (!entity || !features) return VEX_ERROR_INVALID_ARGUMENT;
    AllocatedObject<zel::DataURL_Parser> parser;
    try {
        parser = zel::DataURL_Parser::Create(allocator_);
    } catch (...) {
        return VEX_ERROR_NO_MEMORY;
    }
    AllocatedObject<Features::IDataUrlFeatures> found;
    HtmlTagIterator tags = features->GetTagIterator();
    while (const Features::ITagInfoReader* tag = tags.GetNext()) {
        HtmlAttributesIterator attributes = tag->GetAttributesIterator();
        while (const Features::IAttributeInfoReader* attribute = attributes.GetNext()) {
            const char* value = attribute->GetValue();
            if (!value || !*value) continue;
            const char* end = value + std::strlen(value);
            if (!parser->IsDataUrl(value, end)) continue;
            if (!found) {
                found = features_factory_->CreateDataUrlFeatures(allocator_);
                if (!found) {
                    vex_log_error("%hs: can't create data url features object", "parse_data_urls");
                    return VEX_ERROR_NO_MEMORY;
                }
            }
            std::shared_ptr<zel::DataURL_Record> record = parser->Parse(value, end);
            if (!record) {
                vex_log_debug("%hs: can't parse data url record", "parse_data_urls");
                continue;
            }
            if (!record->IsEmpty())
                if (int rc = found->AddDataUrl(record)) return rc;
        }
    }
    if (found) {
        // Taken before release, because the order in which call arguments are evaluated is not
        // fixed.
        const VEXAllocator* a = found.allocator();
        entity->SetDataUrlFeatures(found.release(), a);
    }
    return VEX_OK;
}

// Builds the filter body in up to two passes. The first extracts text, features and link ranges
// from the raw body; the second scans the extracted text as plain text for further links. URLs,
// text and range records are then stored on the entity. The prepared flag is set last, so after an
// error a later call runs the step again. An unwanted or empty body counts as prepared.
int ContentInterpreter::parse_cf_body_from_content_entity(ContentEntity* entity) {
    if (entity->GetPreparedFlags() & CE_PREP_FILTER_BODY) return VEX_OK;
    uint64_t n = 0;
    const char* body = entity->GetBody(&n);
    if (!IsEntityWanted(entity) || !body || n == 0) {
        entity->SetPreparedFlags(CE_PREP_FILTER_BODY);
        return VEX_OK;
    }
    TEString<char> text(allocator_);
    if (!ReserveOutput(text, n)) return Fail(556, VEX_ERROR_NO_MEMORY);

    // Kind 0 becomes -1, all bits set, so that the content mask alone decides. With a mask of 0xff
    // the format bits are then 0xfd; bit 0x2 is removed in every case.
    int32_t format = entity->GetContentKind() == 0 ? -1 : entity->GetContentKind();
    const int32_t code_page = GetEntityCodePage(entity, true);
    // The code page id sits in the low bits under the flags: id 22 gives 0x2e0016, id 4 gives
    // 0x2b0004. The HTML branch below turns the first into 0xae0016.
    uint32_t options = static_cast<uint32_t>(code_page) | (IsMultiByte(code_page) ? 0x2e0000u : 0x2b0000u);
    if (*entity->GetTypeCode() == 2 && *entity->GetSubtypeCode() == 5) {
        format = CE_KIND_HTML;
        options |= 0x800000u;
    }
    const uint32_t format_bits = content_mask_ & 0xfdu & static_cast<uint32_t>(format);

    FeaturesHolder holder;
    holder.factory = features_factory_.get();
    holder.allocator = entity->GetPoolAllocator();
    ExtractorHolder first;
    first.extractor = TExtractor::Create(allocator_, context_, options, format_bits, &text, &holder);
    if (!first.extractor) return Fail(590, VEX_ERROR_INTERNAL);
    struct FeatureGuard {
        FeaturesHolder& h;
        ~FeatureGuard() {
            // The pool owns HTML features; a PDF features object not handed over goes here.
            delete h.pdf;
        }
    } guard{holder};
    int16_t code = Feed(first.extractor, body, n);
    // Format and tokens are read here because Finish destroys the extractor that holds them.
    const int64_t extracted_format = first.extractor->GetFormat();
    RangeMap ranges;
    if (!Failed(code)) {
        if (int rc = CollectUrlRanges(first.extractor->GetTokens(), ranges)) return Fail(636, rc);
    }
    const int16_t finish = first.Finish();
    // The finishing code counts only if feeding went well, so the first failure is not
    // overwritten.
    if (!Failed(code)) code = finish;
    if (Failed(code)) return Fail(597, VEX_ERROR_CF);

    if (holder.html) {
        entity->SetHtmlFeatures(holder.html);
        holder.html = nullptr;
        if (int rc = parse_data_urls(entity, entity->GetHtmlFeatures())) {
            vex_log_error("%hs: can't parse data urls from html, error code: %d", "parse_cf_body_from_content_entity", rc);
            return rc;
        }
    }
    if (holder.pdf) {
        vex_log_debug("%hs: parsed pdf features from content entity", "parse_cf_body_from_content_entity");
        entity->SetPdfFeatures(holder.pdf);
        holder.pdf = nullptr;
    }
    // The extractor may recognise HTML under another declared type. The entity is then retyped,
    // after IsEntityWanted was already asked, which is why ForgetWanted follows.
    if (extracted_format == CE_KIND_HTML) {
        entity->SetTypeCode(2);
        entity->SetSubtypeCode(5);
        ForgetWanted(entity);
    }
    const char* extracted = text.Data() ? text.Data() : "";
    const uint64_t extracted_length = static_cast<uint64_t>(text.Length());
    // Type 2 with subtype 2 skips the second pass. Otherwise its links join the same map, where a
    // range from the first pass wins over one with the same start. Both sets are applied to the
    // extracted text, not to the raw body.
    if (!(*entity->GetTypeCode() == 2 && *entity->GetSubtypeCode() == 2)) {
        ExtractorHolder second;
        second.extractor = TExtractor::Create(allocator_, context_, 0x80000u, CE_KIND_PLAIN, nullptr, nullptr);
        if (!second.extractor) return Fail(647, VEX_ERROR_INTERNAL);
        int16_t c2 = Feed(second.extractor, extracted, extracted_length);
        if (!Failed(c2))
            if (int rc = CollectUrlRanges(second.extractor->GetTokens(), ranges)) return Fail(660, rc);
        const int16_t f2 = second.Finish();
        if (!Failed(c2)) c2 = f2;
        if (Failed(c2)) return Fail(654, VEX_ERROR_CF);
    }
    if (int rc = AddRangeUrls(entity, extracted, ranges)) return Fail(667, rc);
    if (extracted_length) {
        // The extracted text lives in a local string that ends with this call, so the entity needs
        // a copy.
        if (int rc = entity->CopyView(ContentEntity::kFilterBody, extracted, extracted_length)) {
            (void)rc;
            // Logs two markers, 1704 first and then 672.
            return Fail(672, Fail(1704, VEX_ERROR_NO_MEMORY));
        }
    }
    if (int rc = StoreRangeRecords(entity, ranges, true)) return Fail(677, rc);
    entity->SetPreparedFlags(CE_PREP_FILTER_BODY);
    return VEX_OK;
}

// Converts one stretch of header text to the kUtf8 page and appends it. The detected code page
// comes first; the declared charset is used only when detection gives 0 or there is no converter.
// An empty stretch adds nothing and succeeds.
int ContentInterpreter::ConvertPiece(const char* text, size_t length, const char* charset, TEString<char>& out) {
    if (length == 0) return VEX_OK;
    int32_t id = 0;
    if (codepage_) {
        transcode_request_t request{};
        codepage_->ConverterInit(&request);
        request.flags = TRANSCODE_DETECT | TRANSCODE_DETECT_ONLY | TRANSCODE_DETECT_STATISTICS;
        request.input = text;
        request.input_length = length;
        request.allocator = allocator_;
        request.context = context_;
        int32_t used = 0;
        request.used_id_out = &used;
        codepage_->Convert(&request);
        codepage_->ReleaseOffsets(&request);
        if (request.output) VEXFree(allocator_, request.output);
        id = used;
    }
    if (id == 0) id = static_cast<int32_t>(CPname2i(context_, charset));
    TEString<char> piece(allocator_);
    // The second conversion runs only if the first fails, so a wrong detection or unknown charset
    // does not lose the text. An error is returned only when both fail.
    if (!cp_convert(context_, text, static_cast<int64_t>(length), static_cast<uint32_t>(id), &piece, kUtf8, true) &&
        !cp_convert(context_, text, static_cast<int64_t>(length), kWindows1251, &piece, kUtf8, true))
        return Fail(1870, VEX_ERROR_NO_MEMORY);
    if (piece.Length() && out.Append(piece.Data(), piece.Length()) != VEX_OK) return VEX_ERROR_NO_MEMORY;
    return VEX_OK;
}

// Joins encoded words and the plain text around them. With 20 bytes, one leading blank and a word
// of 6 bytes at 5, it converts bytes 1 to 4 without a charset, 5 to 10 with the word's charset,
// and the last 9 without one. A value made only of blanks leaves the output empty.
int ContentInterpreter::DecodeHeaderWords(const char* value, int32_t length, DecWordsIterator* words,
                                          TEString<char>& out) {
    if (!value || length <= 0) return VEX_OK;
    // The blanks after the colon belong to the field, not to its text.
    int32_t position = 0;
    while (position < length && (value[position] == ' ' || value[position] == '\t')) ++position;
    if (!words || words->Count() <= 0) {
        value += position;
        length -= position;
        if (ConvertPiece(value, static_cast<size_t>(length), nullptr, out)) return Fail(1821, VEX_ERROR_NO_MEMORY);
        return VEX_OK;
    }
    int32_t word_length = 0;
    const char* charset = nullptr;
    for (int at = words->First(&word_length, &charset); at >= 0; at = words->Next(&word_length, &charset)) {
        // Words must come in order and stay inside the value. The first that does not ends the
        // loop, and everything from position on is converted as plain text. Subtracting on the
        // right side avoids overflow in at + word_length.
        if (at < position || at > length || word_length < 0 || word_length > length - at) break;
        if (at > position && ConvertPiece(value + position, static_cast<size_t>(at - position), nullptr, out))
            return Fail(1776, VEX_ERROR_NO_MEMORY);
        if (ConvertPiece(value + at, static_cast<size_t>(word_length), charset, out))
            return Fail(1789, VEX_ERROR_NO_MEMORY);
        position = at + word_length;
    }
    if (position < length && ConvertPiece(value + position, static_cast<size_t>(length - position), nullptr, out))
        return Fail(1806, VEX_ERROR_NO_MEMORY);
    return VEX_OK;
}

int ContentInterpreter::StoreFileName(ContentEntity* entity, const char* value, int32_t length,
                                      DecWordsIterator* words) {
    TEString<char> decoded(allocator_);
    if (DecodeHeaderWords(value, length, words, decoded)) return Fail(472, VEX_ERROR_NO_MEMORY);
    // An empty result falls back to the raw header bytes, so an undecodable name is not lost.
    if (decoded.Length() > 0) {
        if (entity->CopyView(ContentEntity::kFileName, decoded.Data(), static_cast<uint64_t>(decoded.Length())))
            return Fail(480, VEX_ERROR_NO_MEMORY);
    } else {
        entity->SetView(ContentEntity::kFileName, value, length > 0 ? static_cast<uint64_t>(length) : 0);
    }
    return VEX_OK;
}

// Prepares the subject, its links and the file name under one flag. The flag is set at the end, so
// a failure in either part leaves both open for another call. An entity without a MIME part is
// marked at once.
int ContentInterpreter::PrepareSubjectAndFileName(ContentEntity* entity) {
    if (entity->GetPreparedFlags() & CE_PREP_SUBJECT) return VEX_OK;
    MimeEntity* mime = entity->GetMimeEntity();
    if (!mime) {
        entity->SetPreparedFlags(CE_PREP_SUBJECT);
        return VEX_OK;
    }
    DecWordsIterator words;
    int32_t length = 0;
    const char* subject = mime->GetHeaderValue(&length, "subject", &words, 0);
    if (subject) {
        TEString<char> decoded(allocator_);
        if (DecodeHeaderWords(subject, length, &words, decoded)) return Fail(376, VEX_ERROR_NO_MEMORY);
        if (decoded.Length() > 0) {
            if (entity->CopyView(ContentEntity::kSubject, decoded.Data(), static_cast<uint64_t>(decoded.Length())))
                return Fail(383, VEX_ERROR_NO_MEMORY);
        } else {
            entity->SetView(ContentEntity::kSubject, subject, length > 0 ? static_cast<uint64_t>(length) : 0);
        }
        // Read back from the entity because decoded ends with its block. The offsets found below
        // refer to these stored bytes.
        const ContentEntity::View view = entity->GetView(ContentEntity::kSubject);
        entity->SetView(ContentEntity::kSubject2, view.data, view.length);
        ExtractorHolder run;
        // Runs without an output string: only the link records are wanted.
        run.extractor = TExtractor::Create(allocator_, context_, 0x80000u, CE_KIND_PLAIN, nullptr, nullptr);
        if (!run.extractor) return Fail(401, VEX_ERROR_INTERNAL);
        int16_t code = Feed(run.extractor, view.data ? view.data : "", view.length);
        RangeMap ranges;
        if (!Failed(code))
            if (int rc = CollectUrlRanges(run.extractor->GetTokens(), ranges)) return Fail(415, rc);
        const int16_t finish = run.Finish();
        if (!Failed(code)) code = finish;
        if (Failed(code)) return Fail(408, VEX_ERROR_CF);
        if (int rc = AddRangeUrls(entity, view.data, ranges)) return Fail(420, rc);
        if (int rc = StoreRangeRecords(entity, ranges, false)) return Fail(425, rc);
    }
    MimeContentDisposition* disposition = mime->GetContentDisposition();
    const char* name = nullptr;
    DecWordsIterator name_words;
    // The file name is looked up in the disposition first, and there only for codes 2 and 3, then
    // in the content type. In both places "filename" goes before "name", and the first hit wins.
    if (disposition->Code() == 3 || disposition->Code() == 2) {
        name = disposition->GetParam(&length, "filename", &name_words);
        if (!name) name = disposition->GetParam(&length, "name", &name_words);
    }
    if (!name) {
        name = mime->GetContentType()->GetParam(&length, "filename", &name_words);
        if (!name) name = mime->GetContentType()->GetParam(&length, "name", &name_words);
    }
    if (name)
        if (int rc = StoreFileName(entity, name, length, &name_words)) return rc;
    entity->SetPreparedFlags(CE_PREP_SUBJECT);
    return VEX_OK;
}

// Extracts the text of plain, HTML or enriched bodies and stores it with no-break spaces turned
// into blanks. Other kinds, and unwanted or empty bodies, are marked as prepared without any text.
int ContentInterpreter::PrepareVisibleText(ContentEntity* entity) {
    if (entity->GetPreparedFlags() & CE_PREP_VISIBLE_TEXT) return VEX_OK;
    uint64_t n = 0;
    const char* body = entity->GetBody(&n);
    if (!body || n == 0 || !IsEntityWanted(entity) ||
        (entity->GetContentKind() & (CE_KIND_PLAIN | CE_KIND_HTML | CE_KIND_ENRICHED)) == 0) {
        entity->SetPreparedFlags(CE_PREP_VISIBLE_TEXT);
        return VEX_OK;
    }
    TEString<char> text(allocator_);
    if (!ReserveOutput(text, n)) return Fail(322, VEX_ERROR_NO_MEMORY);
    const uint32_t options = static_cast<uint32_t>(GetEntityCodePage(entity, false)) | 0x3ae0000u;
    ExtractorHolder run;
    run.extractor = TExtractor::Create(allocator_, context_, options, static_cast<uint32_t>(entity->GetContentKind()),
                                       &text, nullptr);
    if (!run.extractor) return Fail(338, VEX_ERROR_INTERNAL);
    int16_t code = Feed(run.extractor, body, n);
    const int16_t finish = run.Finish();
    if (!Failed(code)) code = finish;
    if (Failed(code)) return Fail(345, VEX_ERROR_CF);
    // Each UTF-8 no-break space becomes one blank.
    char* data = const_cast<char*>(text.Data());
    int64_t length = text.Length();
    if (data) {
        // Compacts in place; w never passes r, so no unread byte is overwritten. The bytes a C2 A0
        // b shrink from 4 to 3. A lone C2 at the end is copied as it is, since the bound is
        // checked before the second byte is read. The string keeps its old length, so only the
        // local one is right afterwards.
        int64_t w = 0;
        for (int64_t r = 0; r < length; ++r) {
            if (r + 1 < length && static_cast<unsigned char>(data[r]) == 0xC2 &&
                static_cast<unsigned char>(data[r + 1]) == 0xA0) {
                data[w++] = ' ';
                ++r;
            } else {
                data[w++] = data[r];
            }
        }
        length = w;
    }
    if (length > 0)
        if (entity->CopyView(ContentEntity::kVisibleText, data, static_cast<uint64_t>(length)))
            return Fail(351, VEX_ERROR_NO_MEMORY);
    entity->SetPreparedFlags(CE_PREP_VISIBLE_TEXT);
    return VEX_OK;
}

// Runs the filter body step, which returns at once if already done, and points the kept body at
// the same bytes. An empty filter body leaves the kept view untouched, but the flag is set all the
// same.
int ContentInterpreter::PrepareKeptFilterBody(ContentEntity* entity) {
    if (int rc = parse_cf_body_from_content_entity(entity)) return Fail(274, rc);
    const ContentEntity::View view = entity->GetView(ContentEntity::kFilterBody);
    if (view.data && view.length) entity->SetView(ContentEntity::kKeptBody, view.data, view.length);
    entity->SetPreparedFlags(CE_PREP_KEPT_BODY);
    return VEX_OK;
}
