// The document reader: expat with namespace processing drives a stack of element states, and
// each accepted element becomes calls on the catalogue, the terms base, the signature database
// and the samples store of the database being built.
//
// Trust: documents come from base updates. A document held in memory is a download, so it may
// name no local file at all; a document read from a file may name files beside it.

#include <errno.h>
#include <glob.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <expat.h>

#include <algorithm>
#include <iterator>
#include <new>

#include "CFDocTarget.h"
#include "DIdavo/VexMemory.h"
#include "LanguageCodes.h"
#include "DIdavo/DynamicContext.h"
#include "DIdavo/vex_log.h"
#include "ExpatByteMaps.h"
#include "FltCommon.h"
#include "TextLoading.h"
#include "filter_limits.h"
#include "mime_decoders.h"
#include "transcode_interface.h"

namespace {

// Bytes asked for per read of a file. Feed checks for failure between blocks, so this also limits
// how much input is still parsed, with its elements ignored, after one was rejected.
constexpr size_t kBlockSize = 40960;
// Growth steps, in items, of the state stack and of the queue of references. The first push makes
// room for 1024 states, which Read relies on when it restarts the stack for a queued file.
constexpr int64_t kStateStep = 1024;
constexpr int64_t kPendingStep = 128;

// Codepage ids in the numbering of cf_codepage_id, where 0 stands for an unknown name.
constexpr int kWindows1251 = 4;
constexpr int kCodepage5 = 5;
constexpr int kUtf8 = 22;

// Element ids double as parser states: the id of an accepted element is pushed and decides what
// may come next. Ids from E_CFDOC up index kLocalNames, kAttributes and attributes_, so these must
// keep the same order. S_START and S_REJECTED are states without an element name.
enum Element : int {
    E_UNKNOWN = -1,
    S_START = 0,
    S_REJECTED = 1,
    E_CFDOC = 2,
    E_CATEGORY = 3,
    E_TERMS = 4,
    E_SAMPLES = 5,
    E_TERM = 6,
    E_SAMPLE = 7,
    E_SUBJECT = 8,
    E_BODY = 9,
    E_TERMS_TEXT = 10,
    E_SAMPLE_FILE = 11,
    E_URLS = 12,
    E_URL = 13,
    E_COUNT = 14,
};

// Elements inside text-like elements are accepted without acting; their state carries this bit
// so that nothing below them acts either.
constexpr int kInert = 0x100;

const char* const kLocalNames[E_COUNT] = {nullptr,     nullptr,      "CFDoc",  "Category", "Terms",
                                          "Samples",   "Term",       "Sample", "Subject",  "Body",
                                          "TermsText", "SampleFile", "Urls",   "Url"};

// Attribute names by element, in the order the actions apply them.
enum : int { A_MAX = 10 };
// An attribute missing here makes ParseAttributes reject the element with issue -3. A row shorter
// than A_MAX ends at its first null pointer; a full one, as for Term and SampleFile, is bounded by
// A_MAX.
const char* const kAttributes[E_COUNT][A_MAX] = {
    {},
    {},
    {"version", "title", "xmlns", "exported"},
    {"ref", "ID", "title", "hidden", "rellimit", "difflimit", "swallow"},
    {"ref", "lang", "strict", "suppl", "morph", "weight", "where", "caps"},
    {"ref", "type", "encoding", "transfer_encoding", "compressed", "lang", "lang_secondary"},
    {"text", "lang", "strict", "suppl", "morph", "weight", "where", "caps", "active", "ref"},
    {"ref", "transfer_encoding", "compressed", "lang", "lang_secondary", "id"},
    {"transfer_encoding", "ref"},
    {"transfer_encoding", "ref"},
    {"text", "encoding", "lang", "strict", "suppl", "morph", "weight", "where", "caps"},
    {"ref", "type", "encoding", "transfer_encoding", "compressed", "lang", "lang_secondary", "fname", "fmask",
     "id"},
    {"ref"},
    {"address", "description", "active", "ref"},
};

// The document grammar, asked with the current state and the id of the element about to open.
// Category is the one element that may hold itself, so categories nest. Subject, Body, TermsText,
// SampleFile and Url do not come here as the current state, because StartElement handles them
// first; an element inside a Term falls to the default and is refused.
bool Accepts(int state, int child) {
    switch (state) {
        case S_START:
            return child == E_CFDOC;
        case E_CFDOC:
            return child == E_CATEGORY;
        case E_CATEGORY:
            return child == E_CATEGORY || child == E_TERMS || child == E_SAMPLES || child == E_URLS;
        case E_TERMS:
            return child == E_TERM || child == E_TERMS_TEXT;
        case E_SAMPLES:
            return child == E_SAMPLE || child == E_SAMPLE_FILE;
        case E_SAMPLE:
            return child == E_SUBJECT || child == E_BODY;
        case E_URLS:
            return child == E_URL;
        default:
            return false;
    }
}

// States whose child elements are tolerated but ignored. A child is pushed with the kInert bit,
// which makes it text-like in turn, so a subtree of known elements has no effect while starts and
// ends still pair up. An unknown name is rejected even there.
bool IsTextLike(int state) {
    return (state & kInert) != 0 || state == E_SUBJECT || state == E_BODY || state == E_TERMS_TEXT ||
           state == E_SAMPLE_FILE || state == E_URL;
}

// A new category starts from the catalogue's defaults, as the interface describes them.
CategoryInfo CategoryDefaults() {
    // Read through ApplyTermOptions, 0x0F30 means: where is all (0xF00), morph is any (0x30), caps
    // is any (0), and neither strict (0x1000) nor suppl (0x2000) is set.
    CategoryInfo info{};
    info.rellimit = 40;
    info.difflimit = 95;
    info.termDefaults.flags = 0x0F30;
    info.termDefaults.language = 1049;
    info.termDefaults.weight = 10;
    return info;
}

// "<host>": a host name between angle brackets, the first closing bracket being the last byte.
bool IsHostText(const char* text) {
    // "<mail.example>" qualifies; "<mail>.example" does not, because bytes follow its first
    // closing bracket. Null is simply not a host, so callers may pass an absent attribute.
    if (text == nullptr || text[0] != '<')
        return false;
    const char* close = strchr(text, '>');
    return close != nullptr && close[1] == 0;
}

// 1033 and 1049 are the Windows language ids of US English and Russian. ConvertTermText sends both
// to windows-1251.
bool IsEnglishOrRussian(uint32_t lcid) {
    return lcid == 1033 || lcid == 1049;
}
// Text from one of these pages is converted to windows-1251 whatever its language is; see
// ConvertTermText and ReadSampleFile.
bool IsCyrillicPage(int id) {
    return id == 4 || id == 11 || id == 12 || id == 13 || id == 16;
}

// Type 0 is a valid result, so callers test for a negative value and not for zero. Type 3 also
// decides in ActSampleFile that a file is parsed as a document.
int SampleTypeOf(const char* value) {
    if (strcmp(value, "text/plain") == 0)
        return 5;
    if (strcmp(value, "text/xml") == 0)
        return 3;
    if (strcmp(value, "text/x-outlook-plain") == 0)
        return 0;
    return -1;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Returns the number of leading blanks, at most length; a text made of blanks gives its own
// length, and EndSample then shrinks it to nothing.
size_t SkipBlanks(const char* text, size_t length) {
    size_t i = 0;
    while (i < length && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
        ++i;
    return i;
}

// A null result makes the callers skip their test for non-Latin letters, and conversion goes on
// without it.
transcode_interface* Codepages(const dynamic_context_t* context) {
    return context == nullptr ? nullptr
                              : reinterpret_cast<transcode_interface*>(
                                    context_find_interface(context, TRANSCODE_INTERFACE_ID));
}

// An allocator-bound growable array of plain items.
template <typename T>
class Stack {
public:
    // Nothing is allocated until the first Push. Copying is forbidden because the destructor frees
    // the array, and two owners would free it twice.
    Stack(const VEXAllocator* allocator, int64_t step) : allocator_(allocator), step_(step) {}
    ~Stack() { VEXFree(allocator_, items_); }
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    // Grows by a fixed step when full; on failure no member changes. A successful Push may move
    // the array, so references taken from operator[] or top() before it must not be used
    // afterwards.
    bool Push(const T& item) {
        if (count_ == capacity_) {
            void* grown = vex::ResizeArray(allocator_, items_, static_cast<size_t>(capacity_ + step_));
            if (grown == nullptr)
                return false;
            items_ = static_cast<T*>(grown);
            capacity_ += step_;
        }
        items_[count_++] = item;
        return true;
    }
    void Pop() {
        if (count_ > 0)
            --count_;
    }
    // Keeps the array and its capacity, so pushes up to that capacity need no memory.
    void Clear() { count_ = 0; }
    int64_t size() const { return count_; }
    T& operator[](int64_t i) { return items_[i]; }
    // The stack must not be empty. CFDocReader keeps S_START at the bottom, and EndElement does
    // not pop the last state.
    T& top() { return items_[count_ - 1]; }

private:
    const VEXAllocator* allocator_;
    int64_t step_;
    T* items_ = nullptr;
    int64_t count_ = 0;
    int64_t capacity_ = 0;
};

// A file to be parsed after the current one, as if its root element stood where the reference was.
// parent_state and category restore the surroundings of that place. The category belongs to the
// catalogue; the path is allocated by the reader and freed in its destructor.
struct PendingReference {
    int element;
    int parent_state;
    CatalogueCategory* category;
    char* path;
};

// A text growing chunk by chunk, kept NUL-terminated.
struct TextBuffer {
    char* text = nullptr;
    size_t length = 0;
    // Bytes allocated, at least length + 1 once text exists, so that the terminator fits.
    size_t capacity = 0;
};

// One object serves one call of Read. Read parses the first document to its end, and references
// met on the way are queued instead of being opened at once; it then parses the queued files in
// order, and these may queue more. The expat handlers run inside Feed and move states_ and
// category_ in step. Errors do not unwind: they set failed_, which Feed checks, while S_REJECTED
// on the stack silences the element handlers.
class CFDocReader {
public:
    // keep_text leaves texts in UTF-8 instead of converting them to the target codepages;
    // in_memory forbids attributes that name files. The target and the report are borrowed and
    // must outlive the reader; the report may be null.
    CFDocReader(CFDocTarget* target, CFDocReport* report, int keep_text, bool in_memory)
        : target_(target),
          allocator_(target->allocator),
          report_(report),
          keep_text_(keep_text != 0),
          in_memory_(in_memory),
          states_(target->allocator, kStateStep),
          pending_(target->allocator, kPendingStep) {}
    ~CFDocReader();

    // A non-null path is read as a file and document is ignored; with a null path, document must
    // be given.
    int Read(const char* path, const CFDocBufferSource* document);

    // expat handlers.
    void StartElement(const XML_Char* name, const XML_Char** attributes);
    void EndElement();
    void CharacterData(const XML_Char* data, int length);
    void XmlDeclaration(const XML_Char* encoding);
    void Progress();

private:
    int ElementId(const char* name) const;
    bool ParseAttributes(int element, const XML_Char** attributes);
    const char* Attr(int element, const char* name) const;

    void RaiseIssue(int32_t issue);
    // True when the caller escalated the warning into an error.
    bool Warn(int32_t issue, const char* text);
    void RecordFailure(int32_t code, int32_t module, int32_t detail, const char* file);

    // A state that cannot be pushed leaves the rest of the input inert, as an error does.
    void Push(int state) {
        if (!states_.Push(state)) {
            RecordFailure(CFDOC_NO_MEMORY, CFDOC_MODULE_NONE, 0, nullptr);
            // The failed push left the old top in place, so overwriting it needs no memory.
            states_.top() = S_REJECTED;
        }
    }
    CFDocCategoryMarks* Marks(CatalogueCategory* category);
    // As Marks, recording the failure when there are none.
    CFDocCategoryMarks* NeededMarks(CatalogueCategory* category);
    // Notes on the open category that it holds something, which EndElement checks before it raises
    // issue 1. At document level category_ is null and nothing is marked.
    void MarkContent() {
        if (CFDocCategoryMarks* m = Marks(category_))
            m->has_content = 1;
    }
    void ResetMarks(CatalogueCategory* first);

    // False when an attribute value is not allowed (issue -4 to raise).
    bool ApplyTermOptions(int element, TermAttributes* options, bool text_rule);
    bool ApplySampleAttributes(int element, CFDocSampleInfo* info, bool strict_language);
    bool ActCFDoc();
    bool ActCategory(bool* made_reference);
    bool ActTerms(bool* made_reference);
    bool ActTerm();
    bool ActTermsText();
    bool ActSamples(bool* made_reference);
    bool ActSample(bool* made_reference);
    bool ActSampleFile(bool* made_reference);

    // Sets *made_reference once the referenced file is queued in the element's place.
    bool MakeReference(int element, bool* made_reference);
    // The path resolved against the base directory, allocated; null when memory runs out.
    char* Resolve(const char* path);
    // 0 converted into *out, 1 skipped silently, -1 failed.
    int ConvertTermText(const char* text, uint32_t language, int source, const char* source_name, char** out);
    void AddTermText(const TermAttributes* options, const char* text);
    void ReadTermsFile(const TermAttributes* options, const char* path, const char* encoding);
    void ReadSampleFile(const CFDocSampleInfo* info, const char* path);
    bool AddSample(const char* subject, size_t subject_length, const char* body, size_t body_length,
                   const CFDocSampleInfo* info, uint16_t* id);
    void EndSample();
    void FreeSampleTexts();

    bool OpenInput(const char* path);
    int Feed(const CFDocBufferSource* document);
    bool CreateParser();
    void FreeParser();

    CFDocTarget* target_;
    const VEXAllocator* allocator_;
    CFDocReport* report_;
    bool keep_text_;
    bool in_memory_;
    XML_Parser parser_ = nullptr;
    FILE* file_ = nullptr;
    // The innermost open category, null at document level.
    CatalogueCategory* category_ = nullptr;
    // The element a queued file must start with; 0 for the first document, and 0 again once the
    // file's first element has been compared.
    int expected_ = 0;
    // True between the start and the end of an element replaced by a reference. Such an element is
    // not on states_, so its end must not pop anything.
    bool inside_reference_ = false;
    // Set while saved_flags_ holds the processor's earlier flags; it keeps already changed flags
    // from being saved over them.
    bool flags_changed_ = false;
    uint32_t saved_flags_ = 0;
    Stack<int> states_;
    Stack<PendingReference> pending_;
    // Index of the first queued file not yet read. Entries before it keep their paths, because
    // input_name_ may point at one of them.
    int64_t next_pending_ = 0;
    bool failed_ = false;
    int32_t first_code_ = 0;  // the status that ended the read, also without a report
    TextBuffer subject_;
    TextBuffer body_;
    // The sample being read: the category's defaults overlaid with the Sample's own attributes,
    // then with the transfer encodings of its Subject and Body.
    CFDocSampleInfo sample_{};
    // Handed back to sigdb_find_similar at the next comparison and freed with the reader.
    SampleMatchList* similar_ = nullptr;
    // Values of the element being started, pointing into expat's memory. They are valid only
    // during StartElement, so whatever is kept longer has to be copied.
    const char* attributes_[E_COUNT][A_MAX] = {};
    // Page named in the XML declaration, 0 when none is named. expat delivers UTF-8 whatever this
    // is; the value steers the choice of target codepage and the test for non-Latin letters.
    int document_codepage_ = 0;
    // Directory against which relative paths in the current file are resolved; empty for a
    // document in memory and for a path without a slash.
    char base_[kMaxTermDocumentPath + 1] = {};
    // Borrowed name for error positions: the caller's path, a queued path or the document's name.
    const char* input_name_ = "";
    int last_percent_ = -1;
};

// ---- expat trampolines ----

void OnStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    static_cast<CFDocReader*>(data)->StartElement(name, attributes);
}
void OnEnd(void* data, const XML_Char*) {
    static_cast<CFDocReader*>(data)->EndElement();
}
void OnCharacters(void* data, const XML_Char* text, int length) {
    static_cast<CFDocReader*>(data)->CharacterData(text, length);
}
void OnDefault(void* data, const XML_Char*, int) {
    // Input without a handler of its own, such as a comment, serves just to move the progress on.
    static_cast<CFDocReader*>(data)->Progress();
}
void OnDeclaration(void* data, const XML_Char*, const XML_Char* encoding, int) {
    static_cast<CFDocReader*>(data)->XmlDeclaration(encoding);
}
// ---- reader ----

CFDocReader::~CFDocReader() {
    FreeParser();
    if (file_ != nullptr)
        fclose(file_);
    // Read leaves the paths in the queue after use, so they are freed here whether their files
    // were read or not.
    for (int64_t i = 0; i < pending_.size(); ++i)
        VEXFree(allocator_, pending_[i].path);
    FreeSampleTexts();
    sample_match_list_free(similar_);
}

int CFDocReader::ElementId(const char* name) const {
    // With '$' as the separator, expat reports an element as URI, '$' and local name:
    // "urn:vex:cfdoc:1.0$Term" gives E_TERM. Testing for the separator keeps a longer URI with the
    // same beginning from matching. An element without a namespace is unknown.
    const size_t ns = strlen(kCFDocNamespace);
    if (strncmp(name, kCFDocNamespace, ns) != 0 || name[ns] != '$')
        return E_UNKNOWN;
    const char* local = name + ns + 1;
    for (int id = E_CFDOC; id < E_COUNT; ++id) {
        if (strcmp(local, kLocalNames[id]) == 0)
            return id;
    }
    return E_UNKNOWN;
}

// Returns null both for an attribute left out and for a name the element does not list, which lets
// ApplyTermOptions and ApplySampleAttributes ask different elements for the same names.
const char* CFDocReader::Attr(int element, const char* name) const {
    for (int i = 0; i < A_MAX && kAttributes[element][i] != nullptr; ++i) {
        if (strcmp(kAttributes[element][i], name) == 0)
            return attributes_[element][i];
    }
    return nullptr;
}

bool CFDocReader::ParseAttributes(int element, const XML_Char** attributes) {
    // The row still holds pointers from the previous element of this kind, whose memory expat may
    // have reused, so it is emptied first.
    for (auto& slot : attributes_[element])
        slot = nullptr;
    for (int a = 0; attributes[a] != nullptr; a += 2) {
        int index = -1;
        for (int i = 0; i < A_MAX && kAttributes[element][i] != nullptr; ++i) {
            if (strcmp(kAttributes[element][i], attributes[a]) == 0) {
                index = i;
                break;
            }
        }
        // One unknown attribute rejects the whole element before its action has run, so it leaves
        // no trace in the database.
        if (index < 0) {
            vex_log_error("Unknown XML attr: %hs", attributes[a]);
            RaiseIssue(-3);
            return false;
        }
        attributes_[element][index] = attributes[a + 1];
    }
    return true;
}

// Marks the read as failed. first_code_ keeps the earliest code for a caller that passed no
// report.
void CFDocReader::RecordFailure(int32_t code, int32_t module, int32_t detail, const char* file) {
    failed_ = true;
    if (first_code_ == 0)
        first_code_ = code;
    CFDocRecordStatus(report_, code, module, detail, file);
}

// Fails the read with a numbered issue at the parser's current position. An earlier status is
// kept. Because the position comes from parser_, this belongs inside parsing.
void CFDocReader::RaiseIssue(int32_t issue) {
    failed_ = true;
    if (first_code_ == 0)
        first_code_ = CFDOC_INVALID_DATA;
    if (report_ != nullptr && report_->status.code == 0) {
        report_->status.code = CFDOC_INVALID_DATA;
        report_->status.module = CFDOC_MODULE_XML;
        report_->status.detail = issue;
        report_->status.line = static_cast<uint32_t>(XML_GetCurrentLineNumber(parser_));
        report_->status.column = static_cast<uint32_t>(XML_GetCurrentColumnNumber(parser_));
        CFDocStatus::SetFile(&report_->status, input_name_);
    }
}

// Offers an issue to the caller, whose nonzero answer makes it an error. Without a callback it is
// logged and reading goes on. A warning that is not escalated leaves the status and failed_ alone;
// an escalated one becomes the status unless an earlier failure is there.
bool CFDocReader::Warn(int32_t issue, const char* text) {
    CFDocStatus warning{};
    warning.code = CFDOC_INVALID_DATA;
    warning.module = CFDOC_MODULE_XML;
    warning.detail = issue;
    warning.line = static_cast<uint32_t>(XML_GetCurrentLineNumber(parser_));
    warning.column = static_cast<uint32_t>(XML_GetCurrentColumnNumber(parser_));
    CFDocStatus::SetText(&warning, text);
    CFDocStatus::SetFile(&warning, input_name_);
    if (report_ == nullptr || report_->on_issue == nullptr) {
        vex_log_warning("%hs (line %u) in %hs", CFDocIssueString(issue), warning.line, input_name_);
        return false;
    }
    if (report_->on_issue(report_, &warning) == 0)
        return false;
    if (report_->status.code == 0)
        report_->status = warning;
    failed_ = true;
    if (first_code_ == 0)
        first_code_ = CFDOC_INVALID_DATA;
    return true;
}

// Returns the bookkeeping kept in the category's user value, creating it on first use. Null means
// no category or no memory: NeededMarks turns that into a failure, while MarkContent and
// ResetMarks let it pass.
CFDocCategoryMarks* CFDocReader::Marks(CatalogueCategory* category) {
    if (category == nullptr)
        return nullptr;
    uintptr_t user = cf_category_user(category);
    if (user == 0) {
        // A category that existed before the hooks were installed.
        user = CFDocMarksCreate(category);
        if (user == 0)
            return nullptr;
        cf_category_set_user(category, user);
    }
    return reinterpret_cast<CFDocCategoryMarks*>(user);
}

CFDocCategoryMarks* CFDocReader::NeededMarks(CatalogueCategory* category) {
    CFDocCategoryMarks* marks = Marks(category);
    if (marks == nullptr)
        RecordFailure(CFDOC_NO_MEMORY, CFDOC_MODULE_NONE, 0, nullptr);
    return marks;
}

void CFDocReader::ResetMarks(CatalogueCategory* first) {
    // Depth first without recursion: a hostile base may nest deeply.
    Stack<CatalogueCategory*> todo(allocator_, 64);
    // The roots go in first, then the children of whatever is popped, so the stack holds just the
    // categories still to be visited. Clearing the marks lets this read declare a category that an
    // earlier read declared; a second declaration within one read raises issue -7.
    for (CatalogueCategory* c = first; c != nullptr; c = cf_category_next(c)) {
        if (!todo.Push(c))
            return;
    }
    while (todo.size() > 0) {
        CatalogueCategory* c = todo.top();
        todo.Pop();
        if (CFDocCategoryMarks* m = Marks(c)) {
            m->terms_seen = 0;
            m->declared = 0;
            m->has_content = 0;
        }
        for (CatalogueCategory* child = cf_category_first_child(c); child != nullptr;
             child = cf_category_next(child)) {
            if (!todo.Push(child))
                return;
        }
    }
}

void CFDocReader::Progress() {
    if (report_ == nullptr || parser_ == nullptr)
        return;
    const XML_Index index = XML_GetCurrentByteIndex(parser_);
    if (index < 0)
        return;
    report_->input_done = static_cast<uint64_t>(index);
    if (report_->input_size == 0)
        return;
    const int percent = static_cast<int>(report_->input_done * 100 / report_->input_size);
    // The callback runs when the whole percentage changes, not on each event: 4096 of 40960 bytes
    // give 10, and 4200 bytes give 10 again.
    if (percent != last_percent_) {
        last_percent_ = percent;
        if (report_->on_progress != nullptr)
            report_->on_progress(report_, percent);
    }
}

void CFDocReader::XmlDeclaration(const XML_Char* encoding) {
    document_codepage_ = encoding != nullptr ? cf_codepage_id(target_->context, encoding) : 0;
}

void CFDocReader::StartElement(const XML_Char* name, const XML_Char** attributes) {
    // Rejection is final for this parser run: starts and ends are both ignored, so it does not
    // matter that they no longer match the stack.
    if (states_.top() == S_REJECTED)
        return;
    Progress();
    if (inside_reference_) {
        // Nothing is pushed for it, so its end could not be told from the reference's own.
        RecordFailure(CFDOC_INTERNAL_ERROR, CFDOC_MODULE_XML, 0, nullptr);
        states_.top() = S_REJECTED;
        return;
    }
    const int id = ElementId(name);
    auto reject = [this](int32_t issue) {
        RaiseIssue(issue);
        Push(S_REJECTED);
    };
    if (id == E_UNKNOWN)
        return reject(-1);
    // The first element of a queued file must be of the kind that referred to it: a Terms
    // reference leading to a Category root gives issue -2. The field is cleared before the test,
    // so it applies to one element.
    if (expected_ != 0) {
        const int expected = expected_;
        expected_ = 0;
        if (id != expected)
            return reject(-2);
    }
    const int top = states_.top();
    // No attributes are parsed and no action runs here; the push is there so that the matching end
    // pops the right state.
    if (IsTextLike(top)) {
        Push(id | kInert);
        return;
    }
    if (!Accepts(top, id))
        return reject(-2);
    if (!ParseAttributes(id, attributes)) {
        Push(S_REJECTED);
        return;
    }
    // An action answers in one of three ways: false rejects the element, true accepts it, and
    // made_reference says that a file was queued in its place and nothing may be pushed.
    bool made_reference = false;
    bool ok = true;
    switch (id) {
        case E_CFDOC:
            ok = ActCFDoc();
            break;
        case E_CATEGORY:
            ok = ActCategory(&made_reference);
            break;
        case E_TERMS:
            ok = ActTerms(&made_reference);
            break;
        case E_TERM:
            ok = ActTerm();
            break;
        case E_TERMS_TEXT:
            ok = ActTermsText();
            break;
        case E_SAMPLES:
            ok = ActSamples(&made_reference);
            break;
        case E_SAMPLE:
            ok = ActSample(&made_reference);
            break;
        case E_SAMPLE_FILE:
            ok = ActSampleFile(&made_reference);
            break;
        case E_SUBJECT:
        case E_BODY: {
            MarkContent();
            const char* encoding = Attr(id, "transfer_encoding");
            // Base64 is noted here and decoded in EndSample, once the pieces of the text have come
            // together, since a group of four characters may be split between pieces.
            if (encoding != nullptr && strcmp(encoding, "base64") == 0) {
                (id == E_SUBJECT ? sample_.base64_subject : sample_.base64_body) = 1;
            }
            break;
        }
        default:
            break;
    }
    if (made_reference)
        return;
    Push(ok ? id : S_REJECTED);
}

void CFDocReader::EndElement() {
    if (states_.top() == S_REJECTED)
        return;
    Progress();
    // This is the end of the reference element itself, because a child element would have failed
    // the read.
    if (inside_reference_) {
        inside_reference_ = false;
        return;
    }
    const int state = states_.top();
    if (states_.size() > 1)
        states_.Pop();
    // The state is popped before acting, so a rejection below lands on top of the parent and
    // silences what follows.
    switch (state) {
        case E_CATEGORY: {
            CFDocCategoryMarks* marks = Marks(category_);
            // An empty category is reported just when a callback can hear it; unlike other
            // warnings it is not logged without one.
            if (marks != nullptr && marks->has_content == 0 && report_ != nullptr &&
                report_->on_issue != nullptr && Warn(1, nullptr)) {
                Push(S_REJECTED);
                return;
            }
            category_ = cf_category_parent(category_);
            break;
        }
        case E_SAMPLE:
            EndSample();
            break;
        case E_CFDOC:
            // Undoes what ActCFDoc changed on the shared processor, so that later users find the
            // flags they had.
            if (flags_changed_) {
                target_->lingproc->processor->SetFlags(saved_flags_);
                flags_changed_ = false;
            }
            category_ = nullptr;
            break;
        default:
            break;
    }
}

void CFDocReader::CharacterData(const XML_Char* data, int length) {
    Progress();
    const int state = states_.top();
    // Text elsewhere is dropped, blanks between elements included. Inside an element nested in a
    // Subject the state carries kInert and so does not match either.
    if (state != E_SUBJECT && state != E_BODY)
        return;
    TextBuffer& buffer = state == E_SUBJECT ? subject_ : body_;
    const size_t n = static_cast<size_t>(length);
    // expat may deliver one text in several pieces. Room is made for the piece and a terminator: 5
    // bytes into an empty buffer allocate 6; 3 more need 9, so the capacity becomes 6 + 3 + 1 =
    // 10. When growing fails, buffer.text still refers to the old block, which FreeSampleTexts
    // releases.
    if (buffer.length + n + 1 > buffer.capacity) {
        const size_t capacity = buffer.capacity + n + 1;
        void* grown = VEXRealloc(allocator_, buffer.text, capacity);
        if (grown == nullptr) {
            RecordFailure(CFDOC_NO_MEMORY, CFDOC_MODULE_NONE, 0, nullptr);
            Push(S_REJECTED);
            return;
        }
        buffer.text = static_cast<char*>(grown);
        buffer.capacity = capacity;
    }
    memcpy(buffer.text + buffer.length, data, n);
    buffer.length += n;
    buffer.text[buffer.length] = 0;
}

// ---- actions ----

bool CFDocReader::ActCFDoc() {
    // exported="yes" clears the bits 0x3000 on the shared processor while the CFDoc element is
    // open. AddSample starts from the processor's flags, so samples without a language are then
    // processed without these bits.
    const char* exported = Attr(E_CFDOC, "exported");
    if (exported != nullptr && strcmp(exported, "yes") == 0 && !flags_changed_) {
        LingPort* port = target_->lingproc->processor;
        saved_flags_ = port->GetFlags();
        flags_changed_ = true;
        port->ClearFlags(0x3000);
    }
    return true;
}

// Queues the file instead of opening it, because the reader has one parser and one open file at a
// time. states_.top() is still the parent here, since StartElement pushes after the action.
bool CFDocReader::MakeReference(int element, bool* made_reference) {
    const char* ref = Attr(element, "ref");
    if (in_memory_) {
        RaiseIssue(-4);
        return false;
    }
    char* path = Resolve(ref);
    if (path == nullptr) {
        RecordFailure(CFDOC_NO_MEMORY, CFDOC_MODULE_SYSTEM, ENOMEM, nullptr);
        return false;
    }
    if (!pending_.Push({element, states_.top(), category_, path})) {
        // The queue did not take the path over, so it is freed here.
        VEXFree(allocator_, path);
        RecordFailure(CFDOC_NO_MEMORY, CFDOC_MODULE_SYSTEM, ENOMEM, nullptr);
        return false;
    }
    inside_reference_ = true;
    *made_reference = true;
    return true;
}

// A path starting with a slash or backslash is copied as it is; another is put behind base_:
// "kb/docs" and "terms.xml" give "kb/docs/terms.xml", 7 + 1 + 9 bytes and a terminator, which is b
// + p + 2. The caller owns the result.
char* CFDocReader::Resolve(const char* path) {
    if (path[0] == '/' || path[0] == '\\' || base_[0] == 0)
        return VEXStrdup(allocator_, path);
    const size_t b = strlen(base_);
    const size_t p = strlen(path);
    char* out = static_cast<char*>(VEXMalloc(allocator_, b + p + 2));
    if (out == nullptr)
        return nullptr;
    memcpy(out, base_, b);
    out[b] = '/';
    memcpy(out + b + 1, path, p + 1);
    return out;
}

bool CFDocReader::ActCategory(bool* made_reference) {
    // Marks the parent, which category_ still names at this point.
    MarkContent();
    const char* ref = Attr(E_CATEGORY, "ref");
    const char* id = Attr(E_CATEGORY, "ID");
    const char* title = Attr(E_CATEGORY, "title");
    const char* hidden = Attr(E_CATEGORY, "hidden");
    if (ref != nullptr) {
        // A reference takes its identity from the file it leads to, whose root element passes
        // through this method in turn; naming it here as well is issue -5.
        if (id != nullptr || title != nullptr || hidden != nullptr) {
            RaiseIssue(-5);
            return false;
        }
        return MakeReference(E_CATEGORY, made_reference);
    }
    if (id == nullptr) {
        RaiseIssue(-6);
        return false;
    }
    const CategoryInfo defaults = CategoryDefaults();
    CatalogueCategory* parent = category_;
    CatalogueCategory* category = parent == nullptr
                                      ? cf_catalogue_find_or_add_root(target_->catalogue, id, &defaults)
                                      : cf_category_find_or_add_child(parent, id, &defaults);
    if (category == nullptr) {
        RecordFailure(CFDOC_INTERNAL_ERROR, CFDOC_MODULE_XML, 0, nullptr);
        return false;
    }
    CategoryInfo* info = cf_category_info(category);
    // Hidden passes down: the child takes the flag from its parent before its own attribute is
    // looked at, and hidden="false" does not remove it.
    if (parent != nullptr && (cf_category_info(parent)->flags & CFDOC_CATEGORY_HIDDEN) != 0) {
        info->flags |= CFDOC_CATEGORY_HIDDEN;
    }
    CFDocCategoryMarks* marks = NeededMarks(category);
    if (marks == nullptr)
        return false;
    if (marks->declared != 0) {
        RaiseIssue(-7);
        return false;
    }
    marks->declared = 1;
    // The first title stays: a category that already has a text keeps it. Titles arrive in UTF-8
    // and are stored in windows-1251 unless keep_text_ is set; an empty one is stored without
    // conversion.
    if (title != nullptr && cf_category_text(category) == nullptr) {
        char* converted = nullptr;
        if (!keep_text_ && title[0] != 0) {
            converted = cf_convert_text(allocator_, target_->context, title, kUtf8, kWindows1251);
            if (converted == nullptr) {
                RaiseIssue(-9);
                return false;
            }
        }
        const int code = cf_category_set_text(category, converted != nullptr ? converted : title);
        VEXFree(allocator_, converted);
        if (code != 0) {
            RecordFailure(CFDOC_NO_MEMORY, CFDOC_MODULE_NONE, 0, nullptr);
            return false;
        }
    }
    if (hidden != nullptr) {
        const bool set = strcmp(hidden, "true") == 0;
        if (!set && strcmp(hidden, "false") != 0) {
            RaiseIssue(-4);
            return false;
        }
        // On a category that is already hidden the value is checked but changes nothing, and the
        // GIVEN flag is not set.
        if ((info->flags & CFDOC_CATEGORY_HIDDEN) == 0) {
            if (set)
                info->flags |= CFDOC_CATEGORY_HIDDEN;
            info->flags |= CFDOC_CATEGORY_HIDDEN_GIVEN;
        }
    }
    if (const char* value = Attr(E_CATEGORY, "difflimit")) {
        unsigned limit = 0;
        // difflimit must lie between 0 and 100, while rellimit below has no upper bound of its
        // own.
        if (sscanf(value, "%u", &limit) != 1 || limit > 100) {
            RaiseIssue(-4);
            return false;
        }
        info->difflimit = limit;
        info->flags |= CFDOC_CATEGORY_DIFFLIMIT_GIVEN;
    }
    if (const char* value = Attr(E_CATEGORY, "rellimit")) {
        unsigned limit = 0;
        if (sscanf(value, "%u", &limit) != 1) {
            RaiseIssue(-4);
            return false;
        }
        info->rellimit = limit;
        info->flags |= CFDOC_CATEGORY_RELLIMIT_GIVEN;
    }
    const char* swallow = Attr(E_CATEGORY, "swallow");
    // An absent swallow counts as true; the GIVEN flag tells that apart from a written "true".
    if (swallow == nullptr || strcmp(swallow, "true") == 0) {
        info->flags |= CFDOC_CATEGORY_SWALLOW;
    } else if (strcmp(swallow, "false") == 0) {
        info->flags &= ~static_cast<uint32_t>(CFDOC_CATEGORY_SWALLOW);
    } else {
        RaiseIssue(-4);
        return false;
    }
    if (swallow != nullptr)
        info->flags |= CFDOC_CATEGORY_SWALLOW_GIVEN;
    // Set last, so a category rejected on the way does not become the open one.
    category_ = category;
    return true;
}

// Overlays the attributes that are present on options already filled with inherited values;
// presence records which ones this element gave itself. From the initial flags 0x0F30,
// morph="none" gives 0x0F00, where="subject" then gives 0x0200, caps="word" gives 0x0203, and
// presence ends as 0x38. A false result may leave some changes behind, so callers work on a copy.
bool CFDocReader::ApplyTermOptions(int element, TermAttributes* o, bool text_rule) {
    o->presence = 0;
    if (const char* v = Attr(element, "lang")) {
        const uint32_t lcid = LanguageCodeToLcid(v);
        if (lcid == 0)
            return false;
        o->language = static_cast<uint16_t>(lcid);
        o->presence |= 0x01;
    }
    if (const char* v = Attr(element, "strict")) {
        if (strcmp(v, "true") == 0) {
            o->flags |= 0x1000;
        } else if (strcmp(v, "false") == 0) {
            o->flags &= ~0x1000;
        } else {
            return false;
        }
        o->presence |= 0x02;
    }
    // While strict is set, given here or inherited, suppl has no effect and its value is not
    // checked. This is why strict is handled first.
    if (const char* v = Attr(element, "suppl"); v != nullptr && (o->flags & 0x1000) == 0) {
        if (strcmp(v, "true") == 0) {
            o->flags |= 0x2000;
        } else if (strcmp(v, "false") == 0) {
            o->flags &= ~0x2000;
        } else {
            return false;
        }
        o->presence |= 0x04;
    }
    if (const char* v = Attr(element, "morph")) {
        static const struct {
            const char* name;
            uint16_t bits;
        } kMorph[] = {{"none", 0}, {"fuzzy", 0x10}, {"dict", 0x20}, {"any", 0x30}};
        const auto* m = std::find_if(std::begin(kMorph), std::end(kMorph),
                                     [v](const auto& e) { return strcmp(e.name, v) == 0; });
        if (m == std::end(kMorph))
            return false;
        // The old bits are cleared before the new ones go in, so that "none" can override an
        // inherited "any".
        o->flags = static_cast<uint16_t>((o->flags & ~0x30) | m->bits);
        o->presence |= 0x08;
    }
    if (const char* v = Attr(element, "weight")) {
        int weight = 0;
        // %i also reads hexadecimal and octal, so "0x1F" is 31. The range makes the value fit the
        // uint8_t and refuses a weight of 0.
        if (sscanf(v, "%i", &weight) != 1 || weight < 1 || weight > 255)
            return false;
        o->weight = static_cast<uint8_t>(weight);
        o->presence |= 0x40;
    }
    if (const char* v = Attr(element, "where")) {
        uint16_t bits;
        if (strcmp(v, "all") == 0 || strcmp(v, "subject,body") == 0 || strcmp(v, "body,subject") == 0) {
            bits = 0xF00;
        } else if (strcmp(v, "url") == 0) {
            bits = 0x400;
        } else if (strcmp(v, "subject") == 0) {
            bits = 0x200;
        } else if (strcmp(v, "body") == 0) {
            bits = 0x100;
        } else {
            return false;
        }
        o->flags = static_cast<uint16_t>((o->flags & ~0xF00) | bits);
        o->presence |= 0x10;
    }
    if (const char* v = Attr(element, "caps")) {
        static const char* const kCaps[] = {"any", "native", "first", "word", "all", "no"};
        int caps = -1;
        // The index in kCaps is what goes into the low three bits, so the order of the names must
        // not change.
        for (int i = 0; i < 6; ++i) {
            if (strcmp(kCaps[i], v) == 0)
                caps = i;
        }
        if (caps < 0)
            return false;
        o->flags = static_cast<uint16_t>((o->flags & ~0x7) | caps);
        o->presence |= 0x20;
    }
    // A text in angle brackets overrides the where attribute with the url bit, so this has to come
    // after it.
    if (text_rule && IsHostText(Attr(element, "text"))) {
        o->flags = static_cast<uint16_t>((o->flags & ~0xF00) | 0x400);
        o->presence |= 0x10;
    }
    return true;
}

bool CFDocReader::ActTerms(bool* made_reference) {
    CFDocCategoryMarks* marks = NeededMarks(category_);
    if (marks == nullptr)
        return false;
    // A category takes one Terms element per read; a second is issue -2. A reference returns
    // before the count rises, because the Terms root of the referenced file passes through here
    // and is counted then.
    if (marks->terms_seen != 0) {
        RaiseIssue(-2);
        return false;
    }
    if (Attr(E_TERMS, "ref") != nullptr)
        return MakeReference(E_TERMS, made_reference);
    ++marks->terms_seen;
    CategoryInfo* info = cf_category_info(category_);
    TermAttributes options;
    // The copy is written back after success and becomes the category's defaults, from which
    // ActTerm and ActTermsText start.
    memcpy(&options, &info->termDefaults, sizeof options);
    // A term gets its category through this line: the id travels with the defaults, and the term
    // actions do not set it again.
    options.category = cf_category_id(category_);
    if (!ApplyTermOptions(E_TERMS, &options, false)) {
        RaiseIssue(-4);
        return false;
    }
    memcpy(&info->termDefaults, &options, sizeof options);
    return true;
}

int CFDocReader::ConvertTermText(const char* text, uint32_t language, int source, const char* source_name,
                                 char** out) {
    *out = nullptr;
    const bool from_utf8 = source == kUtf8;
    // Kept texts end up in UTF-8 either way, and the caller owns the copy.
    if (keep_text_) {
        *out = from_utf8 || text[0] == 0
                   ? VEXStrdup(allocator_, text)
                   : cf_text_to_utf8(allocator_, target_->context, text, source_name, nullptr);
        return *out != nullptr ? 0 : -1;
    }
    // Attribute text arrives in UTF-8, so the page that matters is the one the document declared;
    // for a term file it is the file's own. A term of language 1031 goes to windows-1251 when that
    // page is 4, and to kCodepage5 when it is 0.
    const int page = from_utf8 && source_name == nullptr ? document_codepage_ : source;
    const int to = IsEnglishOrRussian(language) || IsCyrillicPage(page) ? kWindows1251 : kCodepage5;
    // Outside English and Russian, a UTF-8 text with a non-Latin letter is skipped without an
    // issue.
    if (page == kUtf8 && !IsEnglishOrRussian(language)) {
        transcode_interface* codepages = Codepages(target_->context);
        if (codepages != nullptr && codepages->Utf8HasNonLatinLetter(text, strlen(text)) != 0)
            return 1;
    }
    if (text[0] == 0) {
        *out = VEXStrdup(allocator_, text);
        return *out != nullptr ? 0 : -1;
    }
    *out = cf_convert_text(allocator_, target_->context, text, source, to);
    return *out != nullptr ? 0 : -1;
}

void CFDocReader::AddTermText(const TermAttributes* options, const char* text) {
    const int result = zel_terms_base_add(target_->terms, options, text);
    if (result == 0)
        return;
    const unsigned line = static_cast<unsigned>(XML_GetCurrentLineNumber(parser_));
    const unsigned column = static_cast<unsigned>(XML_GetCurrentColumnNumber(parser_));
    // Negative results are logged and do not fail the read.
    if (result < 0) {
        vex_log_error("add term error: %hs, ln: %d col: %d in %hs", cf_result_name(result), line, column,
                      input_name_);
        return;
    }
    // Result to issue: 1 gives 4, 2 gives 5, 3 and 4 both give 3, 5 gives 6, and anything above
    // gives 10. Zero and negative results have returned already, so the index stays in range.
    static const int32_t kIssues[] = {0, 4, 5, 3, 3, 6};
    const int32_t issue = result <= 5 ? kIssues[result] : 10;
    vex_log_warning("add term warning: %hs, ln: %d col: %d in %hs", cf_result_name(result), line, column,
                    input_name_);
    // If the caller escalates, Warn has set failed_, and Feed reports the failure once the current
    // block is parsed.
    if (report_ != nullptr && report_->on_issue != nullptr && Warn(issue, text)) {
        vex_log_error("add term error: %hs, ln: %d col: %d in %hs", cf_result_name(result), line, column,
                      input_name_);
    }
}

bool CFDocReader::ActTerm() {
    MarkContent();
    const char* active = Attr(E_TERM, "active");
    if (active != nullptr && strcmp(active, "no") != 0)
        return true;
    TermAttributes options;
    // Starts from the defaults that the enclosing Terms stored, so an attribute here changes this
    // term and not its neighbours.
    memcpy(&options, &cf_category_info(category_)->termDefaults, sizeof options);
    if (!ApplyTermOptions(E_TERM, &options, true)) {
        RaiseIssue(-4);
        return false;
    }
    const char* text = Attr(E_TERM, "text");
    if (text == nullptr) {
        RaiseIssue(-8);
        return false;
    }
    char* converted = nullptr;
    const int code = ConvertTermText(text, options.language, kUtf8, nullptr, &converted);
    if (code < 0) {
        RaiseIssue(-9);
        return false;
    }
    if (code == 0) {
        const size_t n = strlen(converted);
        // The brackets are stripped for the terms base: "<mail.example>" has 14 bytes, so byte 13
        // becomes the terminator and the text starts at byte 1. The pointer itself is not moved,
        // because VEXFree needs it.
        if (IsHostText(text) && n >= 2) {
            converted[n - 1] = 0;
            AddTermText(&options, converted + 1);
        } else {
            AddTermText(&options, converted);
        }
    }
    VEXFree(allocator_, converted);
    return true;
}

bool CFDocReader::ActTermsText() {
    MarkContent();
    TermAttributes options;
    memcpy(&options, &cf_category_info(category_)->termDefaults, sizeof options);
    if (!ApplyTermOptions(E_TERMS_TEXT, &options, true)) {
        RaiseIssue(-4);
        return false;
    }
    // Here text names a file and not a term; an element without it is accepted and adds nothing.
    const char* text = Attr(E_TERMS_TEXT, "text");
    if (text == nullptr)
        return true;
    if (in_memory_) {
        RaiseIssue(-4);
        return false;
    }
    char* path = Resolve(text);
    if (path == nullptr) {
        RecordFailure(CFDOC_NO_MEMORY, CFDOC_MODULE_SYSTEM, ENOMEM, nullptr);
        return false;
    }
    const char* encoding = Attr(E_TERMS_TEXT, "encoding");
    // The file is plain text and needs no parser, so it is read at once instead of being queued.
    // Its outcome comes back through failed_.
    ReadTermsFile(&options, path, encoding != nullptr ? encoding : "windows-1251");
    VEXFree(allocator_, path);
    return !failed_;
}

void CFDocReader::ReadTermsFile(const TermAttributes* options, const char* path, const char* encoding) {
    FILE* in = fopen(path, "rb");
    if (in == nullptr) {
        RecordFailure(CFDOC_CANNOT_OPEN, CFDOC_MODULE_SYSTEM, errno, path);
        return;
    }
    const int source = cf_codepage_id(target_->context, encoding);
    bool ok = source != 0;
    char line[kMaxTermFileLine + 1];
    // A line of up to kMaxTermFileLine bytes, its newline included, is one text; a longer one
    // comes in pieces that are added separately. The loop ends at the first text that cannot be
    // converted, while a skipped one (code 1) lets it go on.
    while (ok && fgets(line, sizeof line, in) != nullptr) {
        char* converted = nullptr;
        const int code = ConvertTermText(line, options->language, source, encoding, &converted);
        ok = code >= 0;
        if (code == 0)
            AddTermText(options, converted);
        VEXFree(allocator_, converted);
    }
    // fgets returns null at the end as well as on an error, so ferror tells them apart. An unknown
    // encoding leaves ok false from the start and ends here as issue -9.
    if (ok && ferror(in) != 0) {
        RecordFailure(CFDOC_CANNOT_READ, CFDOC_MODULE_SYSTEM, EIO, path);
    } else if (!ok) {
        RaiseIssue(-9);
    }
    fclose(in);
}

// A Sample's unknown language code ends its attributes without an issue; elsewhere it is one.
bool CFDocReader::ApplySampleAttributes(int element, CFDocSampleInfo* info, bool strict_language) {
    // Sample lists neither type nor encoding, so Attr gives null for both, and these two checks
    // can fail just for Samples and SampleFile.
    if (const char* v = Attr(element, "type")) {
        const int type = SampleTypeOf(v);
        if (type < 0)
            return false;
        info->type = type;
    }
    if (const char* v = Attr(element, "encoding")) {
        // The name is stored and not its id, because ReadSampleFile passes the name on to
        // cf_text_to_utf8; it has to fit the field with its terminator.
        if (cf_codepage_id(target_->context, v) == 0 || strlen(v) >= sizeof info->encoding)
            return false;
        snprintf(info->encoding, sizeof info->encoding, "%s", v);
    }
    if (const char* v = Attr(element, "transfer_encoding"); v != nullptr && strcmp(v, "base64") == 0) {
        info->base64 = 1;
    }
    if (const char* v = Attr(element, "compressed"); v != nullptr && strcmp(v, "yes") == 0)
        info->compressed = 1;
    // Byte 4 tells the two names apart below: it ends "lang" and is '_' in "lang_secondary".
    for (const char* name : {"lang", "lang_secondary"}) {
        const char* v = Attr(element, name);
        if (v == nullptr)
            continue;
        const uint32_t lcid = LanguageCodeToLcid(v);
        if (lcid == 0)
            return !strict_language;
        (name[4] == 0 ? info->language : info->secondary_language) = lcid;
    }
    // An id is 32 hex digits for 16 bytes: "7f" gives 7 << 4 | 15 = 127. Another length is
    // ignored. A character that is no hex digit ends the loop, and the bytes from there on keep
    // their defaults.
    if (const char* v = Attr(element, "id"); v != nullptr && element == E_SAMPLE && strlen(v) == 32) {
        for (int i = 0; i < 16; ++i) {
            const int hi = HexDigit(v[2 * i]);
            const int lo = HexDigit(v[2 * i + 1]);
            if (hi < 0 || lo < 0)
                break;
            info->id[i] = static_cast<uint8_t>(hi << 4 | lo);
        }
    }
    return true;
}

bool CFDocReader::ActSamples(bool* made_reference) {
    if (Attr(E_SAMPLES, "ref") != nullptr)
        return MakeReference(E_SAMPLES, made_reference);
    CFDocCategoryMarks* marks = NeededMarks(category_);
    if (marks == nullptr)
        return false;
    CFDocSampleInfo& defaults = marks->sample_defaults;
    // Rebuilt from scratch, so nothing carries over from an earlier Samples element of the
    // category. The defaults live in the marks and not in the reader, because a Sample from a
    // queued file may need them after other categories have been read.
    defaults = CFDocSampleInfo{};
    defaults.type = 3;
    snprintf(defaults.encoding, sizeof defaults.encoding, "windows-1251");
    if (!ApplySampleAttributes(E_SAMPLES, &defaults, true)) {
        RaiseIssue(-4);
        return false;
    }
    return true;
}

bool CFDocReader::ActSample(bool* made_reference) {
    MarkContent();
    CFDocCategoryMarks* marks = NeededMarks(category_);
    if (marks == nullptr)
        return false;
    // CharacterData appends, so the buffers must be empty before this sample's Subject and Body
    // arrive.
    FreeSampleTexts();
    sample_ = marks->sample_defaults;
    // An unknown language ends the attributes without an issue.
    ApplySampleAttributes(E_SAMPLE, &sample_, false);
    if (Attr(E_SAMPLE, "ref") != nullptr)
        return MakeReference(E_SAMPLE, made_reference);
    return true;
}

bool CFDocReader::ActSampleFile(bool* made_reference) {
    MarkContent();
    if (Attr(E_SAMPLE_FILE, "ref") != nullptr)
        return MakeReference(E_SAMPLE_FILE, made_reference);
    CFDocCategoryMarks* marks = NeededMarks(category_);
    if (marks == nullptr)
        return false;
    CFDocSampleInfo info = marks->sample_defaults;
    const char* fname = Attr(E_SAMPLE_FILE, "fname");
    const char* fmask = Attr(E_SAMPLE_FILE, "fmask");
    // The two null tests agree when both attributes are given or both are missing, so exactly one
    // of fname and fmask is required.
    if (!ApplySampleAttributes(E_SAMPLE_FILE, &info, true) || (fname == nullptr) == (fmask == nullptr) ||
        in_memory_) {
        RaiseIssue(-4);
        return false;
    }
    char* pattern = Resolve(fname != nullptr ? fname : fmask);
    if (pattern == nullptr) {
        RecordFailure(CFDOC_NO_MEMORY, CFDOC_MODULE_SYSTEM, ENOMEM, nullptr);
        return false;
    }
    glob_t matches{};
    // A pattern without a match gives a nonzero result, so the loop does not run and the element
    // is accepted without a sample.
    const int found = glob(pattern, GLOB_TILDE, nullptr, &matches);
    VEXFree(allocator_, pattern);
    for (size_t i = 0; found == 0 && i < matches.gl_pathc && !failed_; ++i) {
        const char* match = matches.gl_pathv[i];
        // Type 3 files are documents with a Sample root, so they are queued as if the reference
        // stood in a Samples element. The path is copied, because globfree releases the matches
        // below. Other types are read right away.
        if (info.type == 3) {
            char* path = VEXStrdup(allocator_, match);
            if (path == nullptr || !pending_.Push({E_SAMPLE, E_SAMPLES, category_, path})) {
                VEXFree(allocator_, path);
                RecordFailure(CFDOC_NO_MEMORY, CFDOC_MODULE_SYSTEM, ENOMEM, nullptr);
            }
        } else {
            ReadSampleFile(&info, match);
        }
    }
    globfree(&matches);
    return !failed_;
}

void CFDocReader::ReadSampleFile(const CFDocSampleInfo* info, const char* path) {
    FILE* in = fopen(path, "rb");
    struct stat st {};
    if (in == nullptr || fstat(fileno(in), &st) != 0) {
        RecordFailure(CFDOC_CANNOT_OPEN, CFDOC_MODULE_SYSTEM, errno, path);
        if (in != nullptr)
            fclose(in);
        return;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    // One byte more than the file size, for the terminator: the conversion calls take no length.
    // raw[got] also ends the text properly when fewer bytes arrive than fstat announced.
    char* raw = static_cast<char*>(VEXMalloc(allocator_, size + 1));
    if (raw == nullptr) {
        fclose(in);
        RecordFailure(CFDOC_NO_MEMORY, CFDOC_MODULE_SYSTEM, ENOMEM, path);
        return;
    }
    const size_t got = fread(raw, 1, size, in);
    const bool read_error = ferror(in) != 0;
    fclose(in);
    if (read_error) {
        VEXFree(allocator_, raw);
        RecordFailure(CFDOC_CANNOT_READ, CFDOC_MODULE_SYSTEM, EIO, path);
        return;
    }
    raw[got] = 0;
    const int page = cf_codepage_id(target_->context, info->encoding);
    char* text = nullptr;
    bool skip = false;
    if (page == 0) {
        // falls through to the encoding issue below
    } else if (keep_text_) {
        text = cf_text_to_utf8(allocator_, target_->context, raw, info->encoding, nullptr);
    } else {
        transcode_interface* codepages = Codepages(target_->context);
        // A UTF-8 file with a non-Latin letter is left out without an issue; unlike for terms, the
        // language plays no part.
        if (page == kUtf8 && codepages != nullptr && codepages->Utf8HasNonLatinLetter(raw, got) != 0) {
            skip = true;
        } else {
            const int to = IsCyrillicPage(page) || page == kUtf8 ? kWindows1251 : kCodepage5;
            text = cf_convert_text(allocator_, target_->context, raw, page, to);
        }
    }
    VEXFree(allocator_, raw);
    if (skip)
        return;
    // An unknown page arrives here with a null text, just as a failed conversion does.
    if (text == nullptr) {
        RaiseIssue(-9);
        return;
    }
    SampleParts parts{};
    // A text that does not split is a warning, so the remaining files of a mask are still read
    // unless the caller escalates it.
    if (split_sample_text(text, info->type, &parts) == nullptr) {
        Warn(8, path);
    } else {
        uint16_t id = 0;
        // Neither the result nor the id is used: a text from a plain file is not put into the
        // samples store, in contrast to EndSample.
        AddSample(parts.subject, parts.subjectLength, parts.body, parts.bodyLength, info, &id);
    }
    VEXFree(allocator_, text);
}

bool CFDocReader::AddSample(const char* subject, size_t subject_length, const char* body, size_t body_length,
                            const CFDocSampleInfo* info, uint16_t* id) {
    LingPort* port = target_->lingproc->processor;
    // The processor is shared, so its flags are changed for this one text and put back before the
    // first return. Without a language, saved flags of 0x3000 become 0x3100, or 0x0100 for a
    // compressed sample.
    const uint32_t saved = port->GetFlags();
    uint32_t flags = saved & ~(info->compressed != 0 ? 0x3100u : 0x100u);
    LingTextInput input(allocator_, UINT64_MAX);
    if (info->language != 0) {
        // A given language replaces the flags altogether. Russian (1049) gets English (1033) as
        // its second language when none is named; another language gets 0.
        flags = 0x200;
        input.primaryLanguage = info->language;
        input.secondaryLanguage =
            info->secondary_language != 0 ? info->secondary_language : (info->language == 1049 ? 1033 : 0);
    } else {
        flags |= 0x100;
    }
    LingResult result(allocator_);
    port->SetFlags(flags);
    // Process runs just when LoadTexts has succeeded. A text that fails either step is dropped
    // without an issue.
    const bool processed = input.LoadTexts(subject, subject_length, body, body_length, 0) == 0 &&
                           port->Process(input, &result, 0x80000000u) == 0;
    port->SetFlags(saved);
    if (!processed)
        return false;
    SampleSignature* signature = sigdb_make_signature(target_->sigdb, &result, info->compressed != 0 ? 2 : 0);
    if (signature == nullptr)
        return false;
    bool added = true;
    // One stored sample more similar than the threshold is enough to keep this one out; a
    // similarity equal to it is not. With a null list the sample is added.
    if ((target_->flags & FILTERDB_COMPARE_SAMPLES) != 0) {
        similar_ = sigdb_find_similar(target_->sigdb, signature, similar_);
        for (uint64_t i = 0; similar_ != nullptr && i < similar_->count; ++i) {
            if (similar_->items[i].similarity > target_->threshold)
                added = false;
        }
    }
    uint64_t number = 0;
    const uint64_t category = cf_category_id(category_);
    if (added)
        added = sigdb_add_sample(target_->sigdb, signature, category, info->id, &number) == 0;
    // The signature stays owned here and is freed whether it was added or not.
    sigdb_free_signature(allocator_, signature);
    *id = static_cast<uint16_t>(number);
    return added;
}

void CFDocReader::EndSample() {
    if (subject_.length == 0 && body_.length == 0)
        return FreeSampleTexts();
    // Texts start after their leading blanks and shrink in place as they are decoded.
    auto prepare = [](TextBuffer& b, bool base64) {
        if (b.text == nullptr)
            return;
        const size_t skip = SkipBlanks(b.text, b.length);
        // The terminator moves along. A line feed, two spaces and "SGk=" make 7 bytes: 3 blanks
        // go, 4 remain, and base64 turns them into "Hi" with length 2. Decoding in place works
        // because four characters yield at most three bytes, so writing stays behind reading.
        memmove(b.text, b.text + skip, b.length - skip + 1);
        b.length -= skip;
        if (base64) {
            b.length = Base64DecodeStream(b.text, b.length, b.text, b.length, nullptr, nullptr);
            b.text[b.length] = 0;
        }
    };
    // Base64 may be set for both texts, by the Samples defaults or the Sample itself, or for one
    // text by its own element.
    prepare(subject_, sample_.base64 != 0 || sample_.base64_subject != 0);
    prepare(body_, sample_.base64 != 0 || sample_.base64_body != 0);
    char* subject = subject_.text;
    char* body = body_.text;
    char* converted_subject = nullptr;
    char* converted_body = nullptr;
    if (!keep_text_) {
        transcode_interface* codepages = Codepages(target_->context);
        // One non-Latin letter in either text drops the whole sample without an issue.
        if (document_codepage_ == kUtf8 && codepages != nullptr &&
            ((subject != nullptr && codepages->Utf8HasNonLatinLetter(subject, subject_.length) != 0) ||
             (body != nullptr && codepages->Utf8HasNonLatinLetter(body, body_.length) != 0))) {
            return FreeSampleTexts();
        }
        auto convert = [this](const char* text, size_t length, char** out) {
            // An empty or missing text is no failure; the output stays null and the original
            // pointer remains in use.
            if (text == nullptr || length == 0)
                return true;
            *out = cf_convert_text(allocator_, target_->context, text, kUtf8, kWindows1251);
            return *out != nullptr;
        };
        if (!convert(subject, subject_.length, &converted_subject) ||
            !convert(body, body_.length, &converted_body)) {
            // The subject may have been converted before the body failed, so both are released.
            VEXFree(allocator_, converted_subject);
            VEXFree(allocator_, converted_body);
            RaiseIssue(-9);
            Push(S_REJECTED);
            return FreeSampleTexts();
        }
        if (converted_subject != nullptr)
            subject = converted_subject;
        if (converted_body != nullptr)
            body = converted_body;
    }
    // Measured anew because conversion changes the byte count: a Cyrillic letter takes two bytes
    // in UTF-8 and one in windows-1251.
    const size_t subject_length = subject != nullptr ? strlen(subject) : 0;
    const size_t body_length = body != nullptr ? strlen(body) : 0;
    uint16_t id = 0;
    // The body is stored under the id that AddSample set, so this must follow a successful add.
    if (AddSample(subject, subject_length, body, body_length, &sample_, &id) &&
        (target_->flags & FILTERDB_SAMPLE_TEXTS) != 0 && body_length != 0) {
        if (samples_db_add(target_->samples, id, body, body_length) == 3) {
            RecordFailure(CFDOC_NO_MEMORY, CFDOC_MODULE_NONE, 0, nullptr);
        }
    }
    VEXFree(allocator_, converted_subject);
    VEXFree(allocator_, converted_body);
    FreeSampleTexts();
}

void CFDocReader::FreeSampleTexts() {
    VEXFree(allocator_, subject_.text);
    VEXFree(allocator_, body_.text);
    subject_ = TextBuffer{};
    body_ = TextBuffer{};
}

// ---- input ----

bool CFDocReader::CreateParser() {
    FreeParser();
    // The separator has to be the one ElementId expects between URI and local name.
    parser_ = XML_ParserCreateNS(nullptr, '$');
    if (parser_ == nullptr)
        return false;
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, OnStart, OnEnd);
    XML_SetCharacterDataHandler(parser_, OnCharacters);
    // This variant leaves the expansion of internal entities on, which XML_SetDefaultHandler would
    // turn off.
    XML_SetDefaultHandlerExpand(parser_, OnDefault);
    XML_SetXmlDeclHandler(parser_, OnDeclaration);
    // The same six byte tables as the XML layer's.
    XML_SetUnknownEncodingHandler(parser_, XmlUnknownEncodingHandler,
                                  const_cast<dynamic_context_t*>(target_->context));
    // Both values belong to one document. Otherwise a file without a declaration would inherit the
    // previous page, and its first percentage could pass for unchanged.
    document_codepage_ = 0;
    last_percent_ = -1;
    return true;
}

void CFDocReader::FreeParser() {
    if (parser_ != nullptr)
        XML_ParserFree(parser_);
    parser_ = nullptr;
}

bool CFDocReader::OpenInput(const char* path) {
    if (report_ != nullptr && report_->on_source != nullptr)
        report_->on_source(report_, path);
    if (file_ != nullptr)
        fclose(file_);
    file_ = fopen(path, "rb");
    struct stat st {};
    // If fstat fails, file_ stays set and the destructor closes it.
    if (file_ == nullptr || fstat(fileno(file_), &st) != 0) {
        RecordFailure(CFDOC_CANNOT_OPEN, CFDOC_MODULE_SYSTEM, errno, path);
        return false;
    }
    input_name_ = path;
    if (report_ != nullptr) {
        report_->input_size = static_cast<uint64_t>(st.st_size);
        report_->input_done = 0;
        if (report_->on_progress != nullptr)
            report_->on_progress(report_, 0);
    }
    return true;
}

// Feeds the open file, or the document held in memory, through a new parser.
int CFDocReader::Feed(const CFDocBufferSource* document) {
    if (!CreateParser()) {
        RecordFailure(CFDOC_NO_MEMORY, CFDOC_MODULE_NONE, 0, nullptr);
        return -1;
    }
    auto parse_error = [this]() {
        failed_ = true;
        if (first_code_ == 0)
            first_code_ = CFDOC_INVALID_DATA;
        // An issue that a handler has already recorded stays; the expat error does not replace it.
        if (report_ != nullptr && report_->status.code == 0) {
            report_->status.code = CFDOC_INVALID_DATA;
            report_->status.module = CFDOC_MODULE_EXPAT;
            report_->status.detail = XML_GetErrorCode(parser_);
            report_->status.line = static_cast<uint32_t>(XML_GetCurrentLineNumber(parser_));
            report_->status.column = static_cast<uint32_t>(XML_GetCurrentColumnNumber(parser_));
            CFDocStatus::SetFile(&report_->status, input_name_);
        }
    };
    if (document != nullptr) {
        // XML_Parse takes its length as an int, so a longer document is refused before the cast.
        if (document->length > static_cast<uint64_t>(INT32_MAX)) {
            RecordFailure(CFDOC_INVALID_ARGUMENT, CFDOC_MODULE_NONE, 0, nullptr);
            return -1;
        }
        const char* data = static_cast<const char*>(document->data);
        if (XML_Parse(parser_, data != nullptr ? data : "", static_cast<int>(document->length), 1) !=
            XML_STATUS_OK) {
            parse_error();
        }
        return failed_ ? -1 : 0;
    }
    for (;;) {
        void* buffer = XML_GetBuffer(parser_, static_cast<int>(kBlockSize));
        if (buffer == nullptr) {
            RecordFailure(CFDOC_NO_MEMORY, CFDOC_MODULE_NONE, 0, nullptr);
            return -1;
        }
        const size_t got = fread(buffer, 1, kBlockSize, file_);
        if (ferror(file_) != 0) {
            RecordFailure(CFDOC_CANNOT_READ, CFDOC_MODULE_SYSTEM, EIO, nullptr);
            return -1;
        }
        // A short read is not taken for the end. A read of zero bytes is, and it is passed on as
        // the final block so that expat can report an unclosed document.
        if (XML_ParseBuffer(parser_, static_cast<int>(got), got == 0) != XML_STATUS_OK) {
            parse_error();
            return -1;
        }
        if (failed_)
            return -1;
        if (got == 0)
            return 0;
    }
}

int CFDocReader::Read(const char* path, const CFDocBufferSource* document) {
    if (report_ != nullptr)
        report_->status = CFDocStatus{};
    ResetMarks(cf_catalogue_first(target_->catalogue));
    // S_START goes in before parsing, since the handlers call top() without a check.
    if (!states_.Push(S_START)) {
        RecordFailure(CFDOC_NO_MEMORY, CFDOC_MODULE_NONE, 0, path);
    } else if (path != nullptr && strlen(path) > kMaxTermDocumentPath) {
        RecordFailure(CFDOC_INVALID_ARGUMENT, CFDOC_MODULE_NONE, 0, nullptr);
    } else if (path != nullptr) {
        // The base directory: the path with backslashes as slashes, cut at the last slash.
        snprintf(base_, sizeof base_, "%s", path);
        for (char* p = base_; *p != 0; ++p) {
            if (*p == '\\')
                *p = '/';
        }
        char* slash = strrchr(base_, '/');
        if (slash != nullptr) {
            *slash = 0;
        } else {
            base_[0] = 0;
        }
        if (OpenInput(path) && Feed(nullptr) == 0 && report_ != nullptr && report_->on_progress != nullptr) {
            report_->on_progress(report_, 100);
        }
    } else {
        input_name_ = document->name != nullptr ? document->name : "";
        if (report_ != nullptr) {
            // The document's name: its bytes carry no terminator to be read as a text.
            if (report_->on_source != nullptr)
                report_->on_source(report_, input_name_);
            report_->input_size = document->length;
            report_->input_done = 0;
        }
        if (Feed(document) == 0 && report_ != nullptr && report_->on_progress != nullptr) {
            report_->on_progress(report_, 100);
        }
    }
    // A document in memory may not queue anything, so this loop runs for files alone. Files read
    // here may add to the queue, and the loop reaches those entries too.
    while (!failed_ && next_pending_ < pending_.size()) {
        // next refers into the queue's array, which Feed may move by queueing more, so it is not
        // used once Feed has started.
        const PendingReference& next = pending_[next_pending_++];
        snprintf(base_, sizeof base_, "%s", next.path);
        char* slash = strrchr(base_, '/');
        if (slash != nullptr) {
            *slash = 0;
        } else {
            base_[0] = 0;
        }
        FreeParser();
        if (!OpenInput(next.path))
            break;
        // Rebuilds the surroundings of the reference: for a Terms file the stack is S_START,
        // E_CATEGORY and category_ is the one that held the reference, so Accepts and the actions
        // work as if the element stood there.
        states_.Clear();
        states_.Push(S_START);
        states_.Push(next.parent_state);
        expected_ = next.element;
        category_ = next.category;
        if (Feed(nullptr) == 0 && report_ != nullptr && report_->on_progress != nullptr) {
            report_->on_progress(report_, 100);
        }
    }
    if (!failed_)
        return CFDOC_OK;
    // Without a report the first recorded code is the result; with one it is the status, filled in
    // here if nothing has set it.
    if (report_ == nullptr)
        return first_code_ != 0 ? first_code_ : CFDOC_PROCESSING_FAILED;
    if (report_->status.code == 0) {
        report_->status.code = CFDOC_PROCESSING_FAILED;
        report_->status.module = CFDOC_MODULE_XML;
        if (path != nullptr)
            CFDocStatus::SetFile(&report_->status, path);
    }
    return report_->status.code;
}

}  // namespace

// Borrows its pointers from the database, which must outlive the target. The values are matched to
// the fields of CFDocTarget by position.
CFDocTarget CFDocTargetOf(FilterDatabase* db, double threshold) {
    return CFDocTarget{db->allocator, db->owner.context, db->lingproc, db->sigdb, db->catalogue,
                       db->terms,     db->samples,       db->flags,    threshold};
}

// Zeroed memory is a valid start: not declared, no Terms seen, no content. CFDocMarksDestroy must
// free it through the same allocator, the category's own.
uintptr_t CFDocMarksCreate(CatalogueCategory* category) {
    if (category == nullptr)
        return 0;
    return reinterpret_cast<uintptr_t>(VEXCalloc(category->allocator, sizeof(CFDocCategoryMarks)));
}

void CFDocMarksDestroy(CatalogueCategory* category, uintptr_t user) {
    if (category != nullptr)
        VEXFree(category->allocator, reinterpret_cast<void*>(user));
}

void CFDocInstallMarksHooks(CategoryCatalogue* catalogue) {
    const CatalogueHooks hooks{CFDocMarksCreate, CFDocMarksDestroy};
    cf_catalogue_set_hooks(catalogue, &hooks);
}

namespace {

// A reader called outside a build still needs the marks, and their release with the catalogue.
void CFDocInstallMarksHooksIfMissing(CategoryCatalogue* catalogue) {
    CatalogueHooks hooks{};
    // A catalogue that already has a create hook keeps its hooks.
    if (cf_catalogue_get_hooks(catalogue, &hooks) == 0 && hooks.create == nullptr)
        CFDocInstallMarksHooks(catalogue);
}

}  // namespace

// A status already set is left alone, so the report names the first failure. A null report is
// allowed.
void CFDocRecordStatus(CFDocReport* report, int32_t code, int32_t module, int32_t detail, const char* file) {
    if (report == nullptr || report->status.code != 0)
        return;
    report->status.code = code;
    report->status.module = module;
    report->status.detail = detail;
    if (file != nullptr)
        CFDocStatus::SetFile(&report->status, file);
}

int CFDocReadFileInto(CFDocTarget* target, const char* path, CFDocReport* report, int keep_text) {
    if (target == nullptr || path == nullptr) {
        CFDocRecordStatus(report, CFDOC_INVALID_ARGUMENT, CFDOC_MODULE_NONE, 0, nullptr);
        return CFDOC_INVALID_ARGUMENT;
    }
    CFDocInstallMarksHooksIfMissing(target->catalogue);
    try {
        // The last argument lets this document name files. A std::bad_alloc thrown below becomes a
        // status code, and by then the reader's destructor has released its parser, file and
        // queue.
        CFDocReader reader(target, report, keep_text, false);
        return reader.Read(path, nullptr);
    } catch (const std::bad_alloc&) {
        CFDocRecordStatus(report, CFDOC_NO_MEMORY, CFDOC_MODULE_NONE, 0, path);
        return CFDOC_NO_MEMORY;
    }
}

int CFDocReadBufferInto(CFDocTarget* target, const CFDocBufferSource* document, CFDocReport* report,
                        int keep_text) {
    // A null pointer with length 0 counts as an empty document and is left to expat, which refuses
    // it for having no element.
    if (target == nullptr || document == nullptr || (document->data == nullptr && document->length != 0)) {
        CFDocRecordStatus(report, CFDOC_INVALID_ARGUMENT, CFDOC_MODULE_NONE, 0, nullptr);
        return CFDOC_INVALID_ARGUMENT;
    }
    CFDocInstallMarksHooksIfMissing(target->catalogue);
    try {
        CFDocReader reader(target, report, keep_text, true);
        return reader.Read(nullptr, document);
    } catch (const std::bad_alloc&) {
        CFDocRecordStatus(report, CFDOC_NO_MEMORY, CFDOC_MODULE_NONE, 0, nullptr);
        return CFDOC_NO_MEMORY;
    }
}
