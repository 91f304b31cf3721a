/*
 * Turns a message fed in chunks into a tree of ContentEntity nodes and prepares their text, filter
 * results and URLs. Bytes go through put_data into the parser; GetRootEntity and NextEntity then
 * wrap the parser's mime nodes on demand, so walking the tree also grows it. PrepareEntity runs
 * the requested steps on one entity and records them in its prepared flags, which is what keeps
 * finished work from being repeated. Parsing can add children that have no mime node, for
 * uuencoded pieces, preambles and epilogues. Filter results of single entities are merged into one
 * shared accumulator, which FinishResults sorts at the end.
 */
#include "content_interpreter.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <strings.h>

#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "DIdavo/VexMemory.h"
#include "Extractor.h"
#include "WordSplitter.h"
#include "mime_decoders.h"
#include "pcommon/convert.h"
#include "transcode_interface.h"

namespace {

constexpr const char* kSource = "content_interpreter/interpreter";
// These two ids agree with the "utf-8" and "koi8-r" rows of kOwnCodePages; a renumbering has to
// change both places.
constexpr int32_t kUtf8 = 22;
constexpr int32_t kKoi8r = 13;

// The numbers passed in are constants chosen at the call, so moving code around does not change
// what is logged.
void Indicate(int line) { vex_log_error_indication(kSource, line); }

// Returns code after logging the fixed line of its place.
int Fail(int line, int code) {
    Indicate(line);
    return code;
}

// The cast matters where plain char is signed: there a byte such as 0xC0 is negative and would
// fail the comparison with 0x80.
bool HasHighByte(const char* data, uint64_t length) {
    for (uint64_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(data[i]) >= 0x80) return true;
    return false;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Empty input counts as blank, so a zero-length gap between two uuencoded blocks produces no text
// piece.
bool AllBlank(const char* data, uint64_t length) {
    for (uint64_t i = 0; i < length; ++i)
        if (!IsBlank(data[i])) return false;
    return true;
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

struct CodePageName {
    const char* name;
    int32_t id;
};
// Several names may share an id. The lookup ignores case, takes the first match and uses 0 for an
// unknown name, so 0 must not be given to a code page here.
constexpr CodePageName kOwnCodePages[] = {
    {"windows-1251", 4},  {"iso-8859-5", 16},  {"iso-8859_5", 16},  {"cyrillic", 16},      {"koi8-r", 13},
    {"koi8", 13},         {"csKOI8R", 13},     {"x-mac-cyrillic", 11}, {"ibm866", 12},     {"cp866", 12},
    {"cp819", 5},         {"windows-1252", 5}, {"iso_8859-1", 5},   {"us-ascii", 5},       {"ascii", 5},
    {"us", 5},            {"cp367", 5},        {"ibm367", 5},       {"gb2312", 24},        {"big5", 33},
    {"utf-8", 22},        {"UTF-16BE", 101},   {"UTF-16LE", 102},   {"UTF-32BE", 103},     {"UTF-32LE", 104},
    {"Shift_JIS", 105},   {"SJIS", 105},       {"X-SJIS", 105},     {"ISO-2022-JP", 25},   {"ISO-2022-CN", 107},
    {"ISO-2022-KR", 108}, {"GB18030", 109},    {"GBK", 23},         {"EUC-JP", 110},       {"EUC-KR", 111},
    {"ISO-8859-2", 15},   {"ISO-8859-6", 17},  {"ISO-8859-7", 18},  {"ISO-8859-8", 19},    {"windows-1256", 31},
    {"ISO-8859-9", 20},   {"windows-874", 112}, {"unicode-1-1-utf-7", 21}, {"utf-7", 21},
};

}  // namespace

// The name need not be null-terminated, since the given length bounds the comparison. Lengths must
// be equal first, so "koi8" with length 4 matches its own row and not the start of "koi8-r".
int32_t ContentInterpreter::OwnCodePageId(const char* name, size_t length) {
    if (!name) return 0;
    for (const CodePageName& entry : kOwnCodePages)
        if (std::strlen(entry.name) == length && strncasecmp(entry.name, name, length) == 0) return entry.id;
    return 0;
}

ContentInterpreter::ContentInterpreter(const VEXAllocator* allocator, const dynamic_context_t* context,
                                       void* check_options, ContentFilterCalls* filter)
    : allocator_(allocator), context_(context), filter_(filter), parser_(allocator), options_(check_options) {
    // The pointer may be null; code that uses codepage_ tests it first and then does without
    // conversion ids or character counts.
    codepage_ = reinterpret_cast<transcode_interface*>(context_find_interface(context, TRANSCODE_INTERFACE_ID));
    if (filter_) {
        accumulator_ = filter_->NewResultList();
        if (!accumulator_) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
    try {
        features_factory_ = CreateFormatFeaturesFactory(allocator);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the result list has to be
        // released here by hand.
        if (accumulator_) filter_->FreeResultList(accumulator_);
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
}

// The result list is emptied while the entities still exist, and the list itself is freed after
// the tree, which is why the accumulator is tested twice.
ContentInterpreter::~ContentInterpreter() {
    if (accumulator_) filter_->ClearResultList(accumulator_);
    if (root_) DestroyTree(root_);
    if (accumulator_) filter_->FreeResultList(accumulator_);
}

void ContentInterpreter::DestroyTree(ContentEntity* entity) {
    // Iterative, children first: a hostile message can nest deeply.
    std::vector<ContentEntity*> stack{entity};
    std::vector<ContentEntity*> order;
    while (!stack.empty()) {
        ContentEntity* e = stack.back();
        stack.pop_back();
        // Parents enter this list before their children, and the reverse walk below deletes from
        // the far end. For A with children B and C the list is A, C, B and the deletions run B, C,
        // A. Child links are all read before the first deletion.
        order.push_back(e);
        for (ContentEntity* c = e->FirstChild(); c; c = c->NextSibling()) stack.push_back(c);
    }
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        vex::Delete(allocator_, *it);
    }
}

// Bytes count towards fed_ only when the parser accepts them, so the message and body sizes leave
// out refused chunks. Input offered after the end gets its own code, kInputEnded, and is not
// logged as a parse error.
int ContentInterpreter::put_data(const char* data, size_t length, bool final) {
    const int result = parser_.Put(data, length, final);
    if (result == MimeParser::kPutAccepted) {
        fed_ += length;
        return VEX_OK;
    }
    if (result == MimeParser::kPutInputEnded) return kInputEnded;
    vex_log_error("%hs. Can't parse mime. Mimeparser reported for errors", "put_data");
    parser_.Issues().Log();
    return VEX_ERROR_INVALID_DATA;
}

// Failure is reported as null, whether the allocation returned null or the constructor threw. The
// new entity is not yet linked into the tree or recorded in wrapped_; Wrap and its callers do
// that.
ContentEntity* ContentInterpreter::create_content_entity(MimeEntity* mime) {
    ContentEntity* entity;
    try {
        entity = vex::New<ContentEntity>(allocator_, allocator_, context_, filter_);
    } catch (const VEXErrorException& e) {
        vex_log_error("%hs: VEXErrorException: %hs", "create_content_entity", e.what());
        return nullptr;
    }
    if (!entity) return nullptr;
    entity->AttachMimeEntity(mime);
    entity->SetTypeCode(mime->GetContentType()->Code());
    entity->SetSubtypeCode(mime->GetContentType()->SubtypeCode());
    entity->ApplyDefaultType();
    entity->SetExtensionKindFromName();
    return entity;
}

// Builds an entity with a stored body and no mime node, and loops such as the one in
// GetBodyTextSize skip it for that reason. SplitUuencoded frees its buffer right after this
// returns, so the entity must not go on pointing at the caller's text.
ContentEntity* ContentInterpreter::create_content_entity(const char* text, uint64_t length, int32_t type,
                                                         int32_t subtype) {
    ContentEntity* entity;
    try {
        entity = vex::New<ContentEntity>(allocator_, allocator_, context_, filter_);
    } catch (const VEXErrorException& e) {
        vex_log_error("%hs: VEXErrorException: %hs", "create_content_entity", e.what());
        Indicate(1371);
        return nullptr;
    }
    if (!entity) return nullptr;
    if (entity->SetStoredBody(text, length, 0) != VEX_OK) {
        Indicate(1377);
        vex::Delete(allocator_, entity);
        return nullptr;
    }
    entity->SetTypeCode(type);
    entity->SetSubtypeCode(subtype);
    return entity;
}

// Recording the pair in wrapped_ is what stops NextEntity from wrapping the same mime node twice.
// If the record cannot be stored the entity is deleted, because an unrecorded one could be
// duplicated later. The caller links the result into the tree.
ContentEntity* ContentInterpreter::Wrap(MimeEntity* mime) {
    ContentEntity* entity = create_content_entity(mime);
    if (!entity) return nullptr;
    try {
        wrapped_[mime] = entity;
    } catch (...) {
        vex::Delete(allocator_, entity);
        return nullptr;
    }
    return entity;
}

// A null answer is not cached, so calling this before the parser has a root does no harm and a
// later call tries again.
ContentEntity* ContentInterpreter::GetRootEntity() {
    if (root_) return root_;
    MimeEntity* mime = parser_.GetRootEntity();
    if (!mime) return nullptr;
    root_ = Wrap(mime);
    return root_;
}

// Steps through the tree depth first, parents before children, wrapping mime nodes as it reaches
// them. Null means the end of the walk or a wrap that failed.
ContentEntity* ContentInterpreter::NextEntity(ContentEntity* entity) {
    if (!entity) return nullptr;
    if (entity->FirstChild()) return entity->FirstChild();
    MimeEntity* mime = entity->GetMimeEntity();
    // Reached when the entity has no children yet. Once ParseStep has added a preamble or epilogue
    // piece, the early return above is taken instead, and the mime children are picked up by the
    // scan further down.
    if (mime && mime->FirstChild() && !wrapped_.count(mime->FirstChild())) {
        ContentEntity* child = Wrap(mime->FirstChild());
        if (!child) return nullptr;
        entity->AddChild(child);
        return child;
    }
    // Climbs until some level offers a next sibling, either already linked or still to be wrapped
    // from the mime tree.
    ContentEntity* e = entity;
    while (!e->NextSibling()) {
        MimeEntity* m = e->GetMimeEntity();
        if (m && m->NextSibling() && !wrapped_.count(m->NextSibling())) {
            ContentEntity* sibling = Wrap(m->NextSibling());
            if (!sibling) return nullptr;
            e->AddSibling(sibling);
            break;
        }
        ContentEntity* parent = e->Parent();
        if (!parent) return nullptr;
        e = parent;
        if (MimeEntity* pm = e->GetMimeEntity()) {
            // Finds mime children that were passed over because pieces were added first. For a
            // parent with only a preamble piece linked and mime parts X and Y, leaving the piece
            // climbs to the parent, finds X unwrapped and returns it; Y then follows as the
            // sibling of X.
            for (MimeEntity* c = pm->FirstChild(); c; c = c->NextSibling()) {
                if (!wrapped_.count(c)) {
                    ContentEntity* child = Wrap(c);
                    if (!child) return nullptr;
                    e->AddChild(child);
                    return child;
                }
            }
        }
    }
    return e->NextSibling();
}

// Decides for this entity alone; IsEntityWanted adds the ancestors. It also changes the entity,
// storing the content kind and rewriting type 1 as type 2 with subtype 2, so later steps see the
// rewritten codes.
bool ContentInterpreter::Wanted(ContentEntity* entity) {
    // The mask keeps the low eight bits except the one worth 2: a content_mask_ of 0xff becomes
    // 0xfd, and a kind of 2 would be refused.
    const uint32_t mask = content_mask_ & 0xfd;
    auto by_kind = [&](int32_t kind) {
        // The kind is stored even when the mask refuses it. Kind 0 stands for unrecognised content
        // and is refused whatever the mask.
        entity->SetContentKind(kind);
        return kind != 0 && (mask & static_cast<uint32_t>(kind)) != 0;
    };
    switch (*entity->GetTypeCode()) {
        case 1:
            entity->SetTypeCode(2);
            entity->SetSubtypeCode(2);
            return by_kind(CE_KIND_PLAIN);
        case 2:
            switch (*entity->GetSubtypeCode()) {
                case 4: return by_kind(CE_KIND_ENRICHED);
                case 5: return by_kind(CE_KIND_HTML);
                case 2: return by_kind(CE_KIND_PLAIN);
                default: return by_kind(0);
            }
        // These types hold other entities, so they pass without the mask test; refusing them would
        // refuse their children as well.
        case 3:
        case kTypeUuSplit:
            return true;
        case 4: {
            MimeEntity* mime = entity->GetMimeEntity();
            return mime && mime->GetOriginalBodyLength() == 0;
        }
        case 5: {
            entity->SetExtensionKindFromName();
            const int32_t ext = entity->GetExtensionKind();
            // A kind found from the name settles the matter, even if the mask then refuses it.
            // With subtype 16 and a name that gives CE_KIND_WORD, the entity is judged as Word and
            // not as PDF.
            if (ext != 0) return by_kind(ext);
            switch (*entity->GetSubtypeCode()) {
                case 15: return by_kind(CE_KIND_RTF);
                case 16: return by_kind(CE_KIND_PDF);
                case 17: return by_kind(CE_KIND_WORD);
                case 18: return by_kind(CE_KIND_SPREADSHEET);
                case 19: return by_kind(CE_KIND_PRESENTATION);
                default: return by_kind(0);
            }
        }
        default:
            return by_kind(0);
    }
}

// An entity is wanted when it and its ancestors all pass. Answers are kept per wanted_generation_,
// so a new generation number makes the old ones count as undecided.
bool ContentInterpreter::IsEntityWanted(ContentEntity* entity) {
    if (!entity) return false;
    if (entity->WantedKnown(wanted_generation_)) return entity->KeptWanted();
    // Nesting depth comes from the message: each entity's answer is decided once and kept, so
    // only the ancestors not yet decided are walked, outermost first.
    wanted_chain_.clear();
    ContentEntity* e = entity;
    for (; e && !e->WantedKnown(wanted_generation_); e = e->Parent()) wanted_chain_.push_back(e);
    bool wanted = e ? e->KeptWanted() : true;
    // For undecided A with child B the chain holds B, A and is read backwards. If A is refused, B
    // is kept as refused without calling Wanted, so its kind and type codes stay as they were.
    for (auto it = wanted_chain_.rbegin(); it != wanted_chain_.rend(); ++it) {
        if (wanted) wanted = Wanted(*it);
        (*it)->KeepWanted(wanted_generation_, wanted);
    }
    return wanted;
}

// Drops the kept answers of the entity and its descendants, since theirs depend on it. It borrows
// wanted_chain_ as its stack, so it must not run while IsEntityWanted is still using that list.
void ContentInterpreter::ForgetWanted(ContentEntity* entity) {
    entity->ForgetWanted();
    wanted_chain_.clear();
    for (ContentEntity* c = entity->FirstChild(); c; c = c->NextSibling()) wanted_chain_.push_back(c);
    while (!wanted_chain_.empty()) {
        ContentEntity* e = wanted_chain_.back();
        wanted_chain_.pop_back();
        e->ForgetWanted();
        for (ContentEntity* c = e->FirstChild(); c; c = c->NextSibling()) wanted_chain_.push_back(c);
    }
}

uint64_t ContentInterpreter::GetMessageSize() { return fed_; }

uint64_t ContentInterpreter::GetBodySize() {
    MimeEntity* root = parser_.GetRootEntity();
    if (!root) return 0;
    const uint64_t headers = root->GetHeadersSize();
    // Prevents unsigned wraparound when the body has not started: 500 bytes fed with 120 of
    // headers gives 380, while headers of 500 or more give 0.
    return fed_ > headers ? fed_ - headers : 0;
}

// Adds one text piece (type 2, subtype 2) and moves previous on to it, so repeated calls keep the
// pieces in message order. A null previous makes the piece a child of entity instead of a sibling.
int ContentInterpreter::AddTextChild(ContentEntity* entity, ContentEntity*& previous, const char* text,
                                     uint64_t length, uint32_t property) {
    ContentEntity* piece = create_content_entity(text, length, 2, 2);
    if (!piece) return VEX_ERROR_NO_MEMORY;
    piece->SetPropertyFlags(property);
    if (previous)
        previous->AddSibling(piece);
    else
        entity->AddChild(piece);
    previous = piece;
    return VEX_OK;
}

// Cuts a body into plain text and decoded uuencoded blocks, stored as child entities. A body with
// "Hi", a block and "Bye" yields three pieces in that order, the middle one flagged
// CE_PROP_UUENCODED. A body with no block is left as it was.
int ContentInterpreter::SplitUuencoded(ContentEntity* entity) {
    uint64_t n = 0;
    const char* body = entity->GetBody(&n);
    // Bodies of 17 bytes or fewer must leave here, or the unsigned n - 17 in the loop below would
    // wrap. With n at 18 just offset 0 is tried, and the test reads no further than p + 9.
    if (!body || n <= 17) return VEX_OK;
    ContentEntity* previous = nullptr;
    uint64_t piece_start = 0;
    bool found = false;
    uint64_t p = 0;
    while (p < n - 17) {
        if (std::memcmp(body + p, "begin", 5) == 0 && (body[p + 5] == ' ' || body[p + 5] == '\t') &&
            IsOctal(body[p + 6]) && IsOctal(body[p + 7]) && IsOctal(body[p + 8]) &&
            (body[p + 9] == ' ' || body[p + 9] == '\t')) {
            // Uuencoding writes three bytes as four characters, so a buffer as long as the
            // remaining input has room for the decoded data.
            const uint64_t rest = n - p;
            char* buffer = static_cast<char*>(VEXMalloc(allocator_, rest));
            if (!buffer) return Fail(1421, VEX_ERROR_NO_MEMORY);
            const char* end = nullptr;
            char name[256] = {};
            const size_t decoded = DecodeUuencodedBody(buffer, rest, body + p, rest, &end, name, sizeof name);
            // A marker that does not decode is treated as ordinary text and the scan moves on by
            // one byte. Requiring end to lie beyond p and within the body keeps the loop advancing
            // and the later piece lengths valid.
            if (decoded == 0 || !end || end <= body + p || end > body + n) {
                VEXFree(allocator_, buffer);
                ++p;
                continue;
            }
            if (!AllBlank(body + piece_start, p - piece_start)) {
                if (int rc = AddTextChild(entity, previous, body + piece_start, p - piece_start, 0)) {
                    VEXFree(allocator_, buffer);
                    return rc;
                }
            }
            const int rc = AddTextChild(entity, previous, buffer, decoded, CE_PROP_UUENCODED);
            VEXFree(allocator_, buffer);
            if (rc) return rc;
            found = true;
            p = static_cast<uint64_t>(end - body);
            // Text from piece_start onwards has not been given to a piece yet; the next block or
            // the tail below picks it up.
            piece_start = p;
            continue;
        }
        ++p;
    }
    if (!found) return VEX_OK;
    if (piece_start < n && !AllBlank(body + piece_start, n - piece_start)) {
        if (int rc = AddTextChild(entity, previous, body + piece_start, n - piece_start, 0)) return rc;
    }
    // The entity now acts as a container, which Wanted accepts without the mask. Answers kept
    // under the old type no longer apply, so they are dropped for it and its new pieces.
    entity->SetTypeCode(kTypeUuSplit);
    ForgetWanted(entity);
    return VEX_OK;
}

// Adds the children that the mime tree does not supply. Unwanted entities and those without a mime
// node are just marked as done. On failure the flag stays clear, so a later request runs the step
// again.
int ContentInterpreter::ParseStep(ContentEntity* entity) {
    MimeEntity* mime = entity->GetMimeEntity();
    if (IsEntityWanted(entity) && mime) {
        // These codes must be read after IsEntityWanted, which can rewrite type 1 as type 2 with
        // subtype 2.
        const int32_t type = *entity->GetTypeCode();
        const int32_t subtype = *entity->GetSubtypeCode();
        const int cte = mime->Cte().Code();
        if ((type == 0 || type == 2) && (subtype == 0 || subtype == 2) && cte != 3 && cte != 5 && cte != 6 &&
            cte != 7) {
            if (int rc = SplitUuencoded(entity)) return Fail(718, rc);
        }
        if (*entity->GetTypeCode() == 3) {
            ContentEntity* none = nullptr;
            int32_t length = 0;
            const char* preamble = mime->GetPreamble(&length);
            if (preamble && length > 0 && !AllBlank(preamble, static_cast<uint64_t>(length))) {
                if (AddTextChild(entity, none, preamble, static_cast<uint64_t>(length), CE_PROP_PREAMBLE))
                    return Fail(734, VEX_ERROR_NO_MEMORY);
            }
            // Resetting the pointer makes the epilogue go in through AddChild too, not as a
            // sibling tied to the preamble piece.
            none = nullptr;
            const char* epilogue = mime->GetEpilogue(&length);
            if (epilogue && length > 0 && !AllBlank(epilogue, static_cast<uint64_t>(length))) {
                if (AddTextChild(entity, none, epilogue, static_cast<uint64_t>(length), CE_PROP_EPILOGUE))
                    return Fail(747, VEX_ERROR_NO_MEMORY);
            }
        }
    }
    entity->SetPreparedFlags(CE_PREP_PARSE);
    return VEX_OK;
}

// Makes the header view UTF-8. Pure seven-bit headers read the same in both encodings and are
// viewed in place; headers with high bytes are taken as KOI8-R and converted.
int ContentInterpreter::HeaderStep(ContentEntity* entity) {
    MimeEntity* mime = entity->GetMimeEntity();
    if (mime) {
        uint32_t length = 0;
        const char* block = mime->RawHeader(&length);
        if (!(entity->GetPropertyFlags() & CE_PROP_HEADER_8BIT) && block && HasHighByte(block, length))
            entity->SetPropertyFlags(CE_PROP_HEADER_8BIT);
        if (entity->GetPropertyFlags() & CE_PROP_HEADER_8BIT) {
            TEString<char> converted(allocator_);
            if (!cp_convert(context_, block, length, kKoi8r, &converted, kUtf8, true)) return Fail(773, VEX_ERROR_NO_MEMORY);
            // The converted string ends with this block, so its text has to go in through CopyView
            // and not SetView. Empty output may have no data pointer, hence the "".
            if (int rc = entity->CopyView(ContentEntity::kHeaders, converted.Data() ? converted.Data() : "",
                                          static_cast<uint64_t>(converted.Length())))
                return Fail(778, rc);
        } else {
            entity->SetView(ContentEntity::kHeaders, block, length);
        }
    }
    entity->SetPreparedFlags(CE_PREP_HEADERS);
    return VEX_OK;
}

// Makes the body view UTF-8. A body already in code page 22, or one not flagged as having high
// bytes, is viewed as it is. Otherwise code page 4 is converted from 4 to 22, and an unknown code
// page 0 is read as KOI8-R, 13 to 22.
int ContentInterpreter::BodyTextStep(ContentEntity* entity) {
    uint64_t n = 0;
    const char* body = entity->GetBody(&n);
    int32_t code_page = entity->GetCodePage();
    if (!(entity->GetPropertyFlags() & CE_PROP_BODY_8BIT) && body && HasHighByte(body, n))
        entity->SetPropertyFlags(CE_PROP_BODY_8BIT);
    if (code_page != kUtf8 && (entity->GetPropertyFlags() & CE_PROP_BODY_8BIT)) {
        TEString<char> converted(allocator_);
        int status = 0;
        const int32_t from = code_page ? code_page : kKoi8r;
        if (!cp_convert_string(context_, body, static_cast<int64_t>(n), from, &converted, kUtf8, true, &status)) {
            // A failure with a status is a real error and ends the step. With status 0 the text
            // merely did not convert from its code page, so it is tried again as KOI8-R and the
            // entity is flagged accordingly.
            if (status) return Fail(824, status);
            entity->SetPropertyFlags(CE_PROP_BODY_AS_KOI8R);
            if (!cp_convert(context_, body, static_cast<int64_t>(n), kKoi8r, &converted, kUtf8, true))
                return Fail(830, VEX_ERROR_NO_MEMORY);
        }
        if (int rc = entity->CopyView(ContentEntity::kBodyText, converted.Data() ? converted.Data() : "",
                                      static_cast<uint64_t>(converted.Length())))
            return Fail(837, rc);
    } else {
        entity->SetView(ContentEntity::kBodyText, body, n);
    }
    entity->SetPreparedFlags(CE_PREP_BODY_TEXT);
    return VEX_OK;
}

// Runs the requested steps on this one entity and not on its children. Parsing comes first because
// it can change the type and add children that later steps depend on. The first failure ends the
// call, while steps already finished keep their flags.
int ContentInterpreter::PrepareEntity(ContentEntity* entity, uint32_t bits) {
    if (!entity) return VEX_ERROR_INVALID_ARGUMENT;
    // Reads the flags afresh at each test, so a step that an earlier one completed on the way is
    // skipped.
    auto todo = [&](uint32_t bit) { return (bits & bit) && !(entity->GetPreparedFlags() & bit); };
    if (todo(CE_PREP_PARSE))
        if (int rc = ParseStep(entity)) return rc;
    if (todo(CE_PREP_HEADERS))
        if (int rc = HeaderStep(entity)) return rc;
    if (todo(CE_PREP_MARK)) entity->SetPreparedFlags(CE_PREP_MARK);
    if (todo(CE_PREP_FILTER_VIEWS)) {
        // The nested call asks for two other bits and not for CE_PREP_FILTER_VIEWS, so the
        // recursion goes one level deep.
        if (int rc = PrepareEntity(entity, CE_PREP_FILTER_BODY | CE_PREP_SUBJECT)) return Fail(800, rc);
        entity->SetPreparedFlags(CE_PREP_FILTER_VIEWS);
    }
    if (todo(CE_PREP_BODY_TEXT))
        if (int rc = BodyTextStep(entity)) return rc;
    if (todo(CE_PREP_FILTERED))
        if (int rc = FilterEntity(entity)) return Fail(852, rc);
    if (todo(CE_PREP_FILTER_TEXTS))
        if (int rc = PrepareFilterTexts(entity)) return Fail(861, rc);
    if (todo(CE_PREP_KEPT_BODY))
        if (int rc = PrepareKeptFilterBody(entity)) return Fail(870, rc);
    if (todo(CE_PREP_VISIBLE_TEXT))
        if (int rc = PrepareVisibleText(entity)) return Fail(879, rc);
    if (todo(CE_PREP_FILTER_BODY))
        if (int rc = parse_cf_body_from_content_entity(entity)) return Fail(888, rc);
    if (todo(CE_PREP_SUBJECT))
        if (int rc = PrepareSubjectAndFileName(entity)) return Fail(897, rc);
    return VEX_OK;
}

// Counts characters, not bytes, in the kept filter bodies of entities that have a mime node. A
// failed preparation gives 0.
uint64_t ContentInterpreter::GetBodyTextSize() {
    // Parses the whole tree beforehand, so that containers have their pieces and preambles before
    // the counting walk.
    for (ContentEntity* e = GetRootEntity(); e; e = NextEntity(e)) PrepareEntity(e, CE_PREP_PARSE);
    uint64_t sum = 0;
    uint64_t fallback = 0;
    bool non_multipart = false;
    for (ContentEntity* e = GetRootEntity(); e; e = NextEntity(e)) {
        if (e->GetPropertyFlags() & CE_PROP_PREAMBLE) e->GetBody(&fallback);
        if (!e->GetMimeEntity()) continue;
        if (PrepareEntity(e, CE_PREP_KEPT_BODY) != VEX_OK) {
            Indicate(1096);
            return 0;
        }
        if (*e->GetTypeCode() != 3) non_multipart = true;
        uint64_t n = 0;
        const char* kept = e->GetKeptFilterBody(&n);
        if (kept && n && codepage_) sum += codepage_->Utf8CountChars(reinterpret_cast<const uint8_t*>(kept), n);
    }
    // The preamble length stands in when nothing was counted and the mime entities were all type
    // 3. A container with a 40-byte preamble and no parts gives 40; with one empty text part it
    // gives 0.
    return sum != 0 || non_multipart ? sum : fallback;
}

// Rebuilds the URL lists from the start. For the URLs a, b, a, urls_ holds three entries and
// first_urls_ holds the indexes 0 and 1. urls_ takes the pointers handed out by the entities, so
// it depends on their URL arrays staying alive.
int ContentInterpreter::CollectUrls() {
    urls_.clear();
    url_lengths_.clear();
    first_urls_.clear();
    seen_urls_.clear();
    for (ContentEntity* e = GetRootEntity(); e; e = NextEntity(e)) {
        // Preparing comes before the step to the next entity, so pieces added by parsing are
        // visited in this same walk. On failure the collected flag is cleared, and the next query
        // gathers again.
        if (int rc = PrepareEntity(e, CE_PREP_PARSE | CE_PREP_FILTER_VIEWS)) {
            urls_collected_ = false;
            return Fail(1168, rc);
        }
        const uint64_t count = e->GetUrlCount();
        const char* const* urls = e->GetUrls();
        const uint64_t* lengths = e->GetUrlLengths();
        for (uint64_t i = 0; i < count; ++i) {
            url_lengths_.push_back(lengths[i]);
            // One hash probe per URL instead of comparing with every earlier one.
            if (seen_urls_.emplace(urls[i], lengths[i]).second) first_urls_.push_back(static_cast<uint32_t>(urls_.size()));
            // Must follow the duplicate check above, which uses the size before this push as the
            // index of the current URL.
            urls_.push_back(urls[i]);
        }
    }
    urls_collected_ = true;
    return VEX_OK;
}

uint64_t ContentInterpreter::GetUrlsCount() {
    if (!urls_collected_) CollectUrls();
    return urls_.size();
}

uint64_t ContentInterpreter::GetUrlsCountWithoutDups() {
    if (!urls_collected_) CollectUrls();
    return first_urls_.size();
}

// Picks the list and rewinds without gathering anything; GetNextUrl collects on its first call if
// needed.
void ContentInterpreter::UrlsIteratorStart(bool without_dups) {
    urls_without_dups_ = without_dups;
    url_position_ = 0;
}

// Passing false makes the next query rebuild the lists. The position is rewound as well, since it
// would otherwise point into lists that are about to change.
void ContentInterpreter::SetUrlsCollected(bool collected) {
    urls_collected_ = collected;
    url_position_ = 0;
}

// The position counts within the chosen list, and first_urls_ translates it to an index shared by
// urls_ and url_lengths_. At the end the position stays put, so further calls keep returning null
// until a rewind.
const char* ContentInterpreter::GetNextUrl(uint64_t* length) {
    if (!urls_collected_) CollectUrls();
    uint64_t index;
    if (urls_without_dups_) {
        if (url_position_ >= first_urls_.size()) return nullptr;
        index = first_urls_[url_position_];
    } else {
        if (url_position_ >= urls_.size()) return nullptr;
        index = url_position_;
    }
    ++url_position_;
    if (length) *length = url_lengths_[index];
    return urls_[index];
}

// Lets entities without a filter result be prepared again and leaves filtered ones alone. The
// lists built by CollectUrls are not touched; SetUrlsCollected(false) is what makes them refresh.
int ContentInterpreter::ResetUnfilteredEntities() {
    for (ContentEntity* e = GetRootEntity(); e; e = NextEntity(e)) {
        if (e->GetFilterResult()) continue;
        e->ClearPreparedFlags(CE_PREP_FILTERED | CE_PREP_KEPT_BODY | CE_PREP_FILTER_BODY | CE_PREP_FILTER_TEXTS);
        e->SetUrls(nullptr, nullptr, 0);
    }
    return VEX_OK;
}

// Picks the entity that stands for the message text and remembers the answer, even a null one,
// once a root exists. The first non-blank HTML entity whose disposition code is not 3 wins;
// failing that, the first non-blank entity with a mime node.
ContentEntity* ContentInterpreter::GetMainTextEntity() {
    if (main_text_known_) return main_text_;
    ContentEntity* root = GetRootEntity();
    if (!root) return nullptr;
    // The empty body is deliberate: walking the tree wraps its mime nodes before the next loop can
    // add preamble and epilogue pieces in front of them.
    for (ContentEntity* e = root; e; e = NextEntity(e)) {
    }
    for (ContentEntity* e = root; e; e = NextEntity(e))
        if (*e->GetTypeCode() == 3) PrepareEntity(e, CE_PREP_PARSE);
    ContentEntity* answer = nullptr;
    // A message with a single entity is its own main text, whatever its type and even if it is
    // blank.
    if (!NextEntity(root)) {
        answer = root;
    } else {
        for (ContentEntity* e = root; e; e = NextEntity(e)) {
            if (*e->GetTypeCode() == 3) continue;
            uint64_t n = 0;
            const char* body = e->GetBody(&n);
            if (!body || n == 0 || AllBlank(body, n)) continue;
            MimeEntity* mime = e->GetMimeEntity();
            if (*e->GetTypeCode() == 2 && *e->GetSubtypeCode() == 5 &&
                (!mime || mime->GetContentDisposition()->Code() != 3)) {
                answer = e;
                break;
            }
            // A piece without a mime node holds the place only until a real part turns up.
            // Preamble then plain part gives the plain part; an HTML part after them still
            // replaces it.
            if (!answer || !answer->GetMimeEntity()) answer = e;
        }
    }
    main_text_ = answer;
    main_text_known_ = true;
    return main_text_;
}

namespace {
// Works on the parser's own codes, so rewrites made by Wanted have no effect here. A node with
// type 0 and subtype 0 counts as text only if it has no content-type header at all.
bool PreferredMatch(MimeEntity* m) {
    if (m->GetContentDisposition()->Code() == 3) return false;
    const int type = m->GetContentType()->Code();
    const int subtype = m->GetContentType()->SubtypeCode();
    if (type == 2 && (subtype == 0 || subtype == 2 || subtype == 4 || subtype == 5)) return true;
    return type == 0 && subtype == 0 && !m->GetHeader("content-type", 0);
}

// Searches containers of type 3 for the best text node, leaving subtype 8 unopened. Nodes at depth
// 64 are still opened and their children tested, but nothing deeper is, which bounds the
// recursion.
MimeEntity* FindPreferred(MimeEntity* m, int depth) {
    if (PreferredMatch(m)) return m;
    if (m->GetContentType()->Code() != 3 || m->GetContentType()->SubtypeCode() == 8 || depth > 64) return nullptr;
    const int subtype = m->GetContentType()->SubtypeCode();
    MimeEntity* best = nullptr;
    for (MimeEntity* c = m->FirstChild(); c; c = c->NextSibling()) {
        MimeEntity* found = FindPreferred(c, depth + 1);
        if (!found) continue;
        // In these two subtypes the first match in message order wins. In the others the highest
        // subtype code wins, so 5 beats 2, and the strict comparison keeps the earlier node on a
        // tie.
        if (subtype == 6 || subtype == 28) return found;
        if (!best || found->GetContentType()->SubtypeCode() > best->GetContentType()->SubtypeCode()) best = found;
    }
    return best;
}
}  // namespace

// Chooses on the mime tree and then walks the entities to find the one wrapped around that node.
// If its body was split into uuencoded pieces, the first piece is returned in its place.
ContentEntity* ContentInterpreter::GetPreferredTextEntity() {
    MimeEntity* root = parser_.GetRootEntity();
    if (!root) return nullptr;
    MimeEntity* match = FindPreferred(root, 0);
    if (!match) return nullptr;
    for (ContentEntity* e = GetRootEntity(); e; e = NextEntity(e)) {
        if (e->GetMimeEntity() != match) continue;
        if (*e->GetTypeCode() == kTypeUuSplit) return e->FirstChild();
        return e;
    }
    return nullptr;
}

void* ContentInterpreter::GetResultAccumulator() { return accumulator_; }

// Weeds and sorts the results of each entity, then the accumulator. Unmarked and weak terms are
// dropped before sorting, so the order is worked out on what remains.
void ContentInterpreter::FinishResults() {
    if (!filter_) return;
    for (ContentEntity* e = GetRootEntity(); e; e = NextEntity(e)) {
        if (e->GetFilterResult()) filter_->MarkAndSortSets(options_, e->GetFilterResult());
        if (e->GetWorkList()) {
            filter_->DropUnmarkedTerms(e->GetWorkList());
            filter_->DropWeakTerms(e->GetWorkList());
            filter_->MarkAndSortTerms(options_, e->GetWorkList());
        }
        if (e->GetFoundTerms()) filter_->SortFoundTerms(e->GetFoundTerms());
    }
    if (accumulator_) filter_->MarkAndSortSets(options_, accumulator_);
}

// Climbs from the entity's mime node until a charset gives an id. A missing or unrecognised name
// does not end the search: an unknown charset inside a parent declaring koi8-r gives 13 from the
// own table. Entities without a mime node give 0.
int32_t ContentInterpreter::GetEntityCodePage(ContentEntity* entity, bool own_table) {
    for (MimeEntity* m = entity ? entity->GetMimeEntity() : nullptr; m; m = m->Parent()) {
        int32_t length = 0;
        const char* charset = m->GetContentType()->GetCharset(&length);
        if (!charset || length <= 0) continue;
        int32_t id = 0;
        if (own_table)
            id = OwnCodePageId(charset, static_cast<size_t>(length));
        else if (codepage_)
            id = codepage_->CodepageId(charset);
        if (id) return id;
    }
    return 0;
}

// Filters one entity and merges its result into the accumulator. Unwanted entities are marked as
// done without a result.
int ContentInterpreter::FilterEntity(ContentEntity* entity) {
    if (int rc = PrepareSubjectAndFileName(entity)) return Fail(180, rc);
    bool forced = false;
    if (entity == root_) {
        ContentEntity* main = GetMainTextEntity();
        // The root is filtered even when unwanted if there is no wanted main text, since otherwise
        // the subject would not reach the filter.
        forced = !main || !IsEntityWanted(main);
    }
    if (!forced && !IsEntityWanted(entity)) {
        entity->SetPreparedFlags(CE_PREP_FILTERED);
        return VEX_OK;
    }
    if (int rc = PrepareFilterTexts(entity)) return Fail(188, rc);
    FilterTextRecord header{};
    // The subject goes with the main text, or with a forced root; other entities contribute their
    // file name in its place.
    if (entity == GetMainTextEntity() || forced) {
        header.text = root_->GetSubject(&header.length);
        header.ranges = root_->GetSubjectUrlRanges(&header.range_count);
    } else {
        header.text = entity->GetFileName(&header.length);
    }
    FilterTextRecord body{};
    body.text = entity->GetFilterBody(&body.length);
    body.ranges = entity->GetBodyUrlRanges(&body.range_count);
    // With neither header nor body text the filter is not called and no result is set, so
    // ResetUnfilteredEntities still sees the entity as unfiltered. With text but no filter, the
    // step fails with VEX_ERROR_CF.
    if (header.length || body.length) {
        void* result = filter_ ? filter_->FilterText(options_, header, body) : nullptr;
        if (!result) return Fail(211, VEX_ERROR_CF);
        entity->SetFilterResult(result);
        ContentEntity* parent = entity->Parent();
        // Mode 0 is for the first result, while the accumulator is still empty. After that the
        // mode is 2 for a child of a parent with subtype 7, and 1 otherwise.
        const int mode = filter_->ResultListEmpty(accumulator_) ? 0 : parent && *parent->GetSubtypeCode() == 7 ? 2 : 1;
        filter_->MergeCategoryResults(options_, accumulator_, mode);
        void* terms = filter_->GetFoundTerms(options_);
        if (!terms) return Fail(234, VEX_ERROR_CF);
        entity->SetFoundTerms(terms);
        void* set = filter_->GetOptionsResultSet(options_);
        // The set is fetched from options_, which is shared between entities, so the entity is
        // given its own clone. Having no set is not an error.
        entity->SetResultSet(set ? filter_->CloneResultSet(set) : nullptr);
    }
    entity->SetPreparedFlags(CE_PREP_FILTERED);
    return VEX_OK;
}

int ContentInterpreter::PrepareFilterTexts(ContentEntity* entity) {
    // FilterEntity calls this directly, past the check in PrepareEntity, so the flag has to be
    // tested here too.
    if (entity->GetPreparedFlags() & CE_PREP_FILTER_TEXTS) return VEX_OK;
    if (int rc = PrepareSubjectAndFileName(entity)) return Fail(257, rc);
    if (int rc = parse_cf_body_from_content_entity(entity)) return Fail(262, rc);
    entity->SetPreparedFlags(CE_PREP_FILTER_TEXTS);
    return VEX_OK;
}

// Prepares the same tree for filtering with other options. Emptying the accumulator makes the next
// merge start again with mode 0, and clearing the flags has the filter texts built and filtered
// anew when next requested. The parsing flags are left set, so containers are not given their
// pieces twice.
void ContentInterpreter::ResetForOptions(void* options) {
    if (accumulator_) filter_->ClearResultList(accumulator_);
    for (ContentEntity* e = GetRootEntity(); e; e = NextEntity(e)) e->ClearPreparedFlags(CE_PREP_FILTERED);
    options_ = options;
    for (ContentEntity* e = GetRootEntity(); e; e = NextEntity(e))
        e->ClearPreparedFlags(CE_PREP_FILTER_BODY | CE_PREP_FILTER_TEXTS);
}
