/*
 * Reads XML through expat into a tree of XMLTag and writes such a tree back as indented XML. For
 * reading, a buffer or file is fed to expat in chunks, and the callbacks share one XmlParseContext
 * that holds the open tag, a stack of its ancestors and the first failure. Optional descriptions
 * attached to the tags decide which children, attributes and text are kept, skipped or refused.
 * Once a callback has failed, the later ones do nothing, and FinishParse reports the failure and
 * frees the context. For writing, each value is copied, converted to the output page and escaped,
 * and stream errors are checked once at the end.
 */
#include "ParsXMLFile.h"

#include <string.h>

#include <expat.h>

#include "DIdavo/VexMemory.h"
#include "ExpatByteMaps.h"
#include "pcommon/convert.h"

#define PARSXML_SOURCE "lib/ExpatUtils/ParsXMLFile"

namespace {

constexpr int32_t kUtf8 = 22;

// One suspended parent, restored when the element opened below it ends. The node does not own the
// tag, and saved may be the XMLTag::SKIP marker.
struct StackNode {
    XMLTag* saved;
    StackNode* next;
};

struct XmlParseContext {
    // The element now open: the caller's root from the start, or XMLTag::SKIP inside an ignored
    // subtree.
    XMLTag* pTag = nullptr;
    bool failed = false;
    // Borrowed, not copied, so it must point to text that outlives the parse, such as a literal.
    const char* error_text = nullptr;
    // True until the root element has been moved into the caller's tag. The root start pushes
    // nothing on the stack.
    bool root_pending = true;
    int error_code = 0;
    int error_line = 0;
    XML_Parser parser = nullptr;
    const VEXAllocator* node_allocator = nullptr;
    StackNode* stack = nullptr;
    int32_t source = 13;
    // Page id the values are converted to; 0 leaves them in UTF-8.
    int32_t target = 0;
    const VEXAllocator* string_allocator = nullptr;
    const dynamic_context_t* codepages = nullptr;
};

// Gives an empty string for null data, so the result can go straight to "%s" or memcmp.
const char* Bytes(const ConstTEString<char>& s) { return s.Data() != nullptr ? s.Data() : ""; }

// Messages gather in one string, parted by ", ". A null error means the caller wants no text.
void AppendError(TEString<char>* error, const char* text) {
    if (error == nullptr) return;
    if (error->Length() != 0) error->Append(", ", 2);
    error->Append(text, -1);
}

// Records the failure and the current line but does not stop expat. The handlers test failed on
// entry, which keeps a later event from replacing the first message.
void Fail(XmlParseContext* ctx, const char* message, int code = VEX_ERROR_INTERNAL) {
    ctx->failed = true;
    ctx->error_text = message;
    ctx->error_code = code;
    ctx->error_line = static_cast<int>(XML_GetCurrentLineNumber(ctx->parser));
}

bool Push(XmlParseContext* ctx, XMLTag* tag) {
    auto* node = static_cast<StackNode*>(VEXMalloc(ctx->node_allocator, sizeof(StackNode)));
    if (node == nullptr) return false;
    node->saved = tag;
    node->next = ctx->stack;
    ctx->stack = node;
    return true;
}

// Values arrive as UTF-8; with target 0 they are kept so.
bool ConvertValue(XmlParseContext* ctx, TEString<char>* value, const char* no_context_message) {
    if (ctx->target == 0 || ctx->target == kUtf8 || value->Length() == 0) return true;
    // Without code pages the value stays in UTF-8 and the parse goes on, with only a log entry.
    if (ctx->codepages == nullptr) {
        vex_log_error("%hs", no_context_message);
        return true;
    }
    return cp_convert_in_place(ctx->codepages, value, kUtf8, static_cast<uint32_t>(ctx->target));
}

// Page recorded in the tag, from which WriteXmlTag later converts.
int32_t TagPage(const XmlParseContext* ctx) { return ctx->target != 0 ? ctx->target : kUtf8; }

void XMLCALL DeclHandler(void* data, const XML_Char*, const XML_Char* encoding, int) {
    auto* ctx = static_cast<XmlParseContext*>(data);
    if (ctx->failed) return;
    if (ctx->codepages != nullptr) {
        // A declaration that names no encoding gets id 0 and fails like an unknown name. A
        // document without a declaration does not come through here.
        ctx->source = static_cast<int32_t>(encoding != nullptr ? CPname2i(ctx->codepages, encoding) : 0);
        if (ctx->source == 0) {
            Fail(ctx, "unknown XML charset");
            return;
        }
    } else {
        ctx->source = 65535;
    }
}

// The result has three cases: an entry with found set; null with found set, when the parent has no
// description; and null with found clear, when the parent is described but does not list the
// element.
const XMLChildDesc* FindChildDesc(const XMLTagDesc* parent, const char* element, bool* found) {
    *found = false;
    if (parent == nullptr) {
        *found = true;  // no description: everything is accepted
        return nullptr;
    }
    // A described parent without a child list admits no children, so each one is skipped.
    if (parent->children == nullptr) return nullptr;
    size_t n = strlen(element);
    for (const XMLChildDesc* c = parent->children; c->descriptor != nullptr; ++c) {
        const XmlName& name = c->descriptor->name;
        // An entry with an empty name matches any element. The first match wins, so such an entry
        // hides those after it.
        if (name.length == 0 || (static_cast<size_t>(name.length) == n && memcmp(name.text, element, n) == 0)) {
            *found = true;
            return c;
        }
    }
    return nullptr;
}

bool KnownAttribute(const XMLTagDesc* desc, const char* name) {
    if (desc->attributes == nullptr) return false;
    size_t n = strlen(name);
    // The list ends at the first entry with an empty name.
    for (const XMLAttrDesc* a = desc->attributes; a->name.length != 0; ++a) {
        if (static_cast<size_t>(a->name.length) == n && memcmp(a->name.text, name, n) == 0) return true;
    }
    return false;
}

// Ignores the element just started. It pushes even when already skipping, so that each end event
// has its own node to pop: for an unknown <a><b/></a>, <a> saves the parent and <b> saves SKIP,
// then </b> restores SKIP and </a> the parent.
void Skip(XmlParseContext* ctx) {
    if (!Push(ctx, ctx->pTag)) {
        Fail(ctx, "Not enough memory [1]", VEX_ERROR_NO_MEMORY);
        return;
    }
    ctx->pTag = XMLTag::SKIP;
}

// Builds the element in a temporary tag and puts it into the tree only after the checks pass, so a
// skipped element leaves no trace there.
void StartElement(XmlParseContext* ctx, const XML_Char* element, const XML_Char** attrs) {
    // SKIP is a marker, so it is compared before the pointer is followed.
    if (ctx->pTag == nullptr || (ctx->pTag != XMLTag::SKIP && ctx->pTag->Parsed)) {
        VEX_LOG_FALSE_CONDITION(PARSXML_SOURCE, "pTag && !pTag->Parsed");
        if (ctx->pTag == nullptr) return;
    }
    if (ctx->pTag == XMLTag::SKIP) {
        Skip(ctx);
        return;
    }
    XMLTag temp(ctx->string_allocator);
    temp.code_page = TagPage(ctx);
    const XMLChildDesc* entry = nullptr;
    if (ctx->root_pending) {
        const XMLTagDesc* desc = ctx->pTag->descriptor;
        // A wrong root name fails the parse, while an unknown child is only skipped. Lengths are
        // compared first so that memcmp stays within the element name. A root without a
        // description accepts any name.
        if (desc != nullptr &&
            (static_cast<size_t>(desc->name.length) != strlen(element) ||
             memcmp(desc->name.text, element, static_cast<size_t>(desc->name.length)) != 0)) {
            Fail(ctx, "tag name validation failed");
            return;
        }
        temp.descriptor = desc;
    } else {
        bool found;
        entry = FindChildDesc(ctx->pTag->descriptor, element, &found);
        if (!found) {
            vex_log_error("Unknown XML tag: \"%hs\", line: %d, skipped.", element,
                          static_cast<int>(XML_GetCurrentLineNumber(ctx->parser)));
            Skip(ctx);
            return;
        }
        // With no entry the descriptor stays null, so the whole subtree below is accepted
        // unchecked.
        if (entry != nullptr) temp.descriptor = entry->descriptor;
    }
    if (temp.name.Assign(element, -1) != VEX_OK) {
        Fail(ctx, "not enough memory [2]", VEX_ERROR_NO_MEMORY);
        return;
    }
    // expat passes names and values alternately, ended by a null name. The value is converted
    // before the name is looked up, so a failed conversion ends the parse even for an attribute
    // that would be skipped.
    for (int i = 0; attrs[i] != nullptr; i += 2) {
        TEString<char> value(ctx->string_allocator);
        if (value.Assign(attrs[i + 1], -1) != VEX_OK) {
            Fail(ctx, "Not enough memory [4]", VEX_ERROR_NO_MEMORY);
            return;
        }
        if (!ConvertValue(ctx, &value, "XML StartElement: conversion needed but not available (dctx=NULL)")) {
            Fail(ctx, "attribure charset conversion failed");
            return;
        }
        if (temp.descriptor != nullptr && !KnownAttribute(temp.descriptor, attrs[i])) {
            vex_log_warning("Unknown XML attribute: \"%hs\", line: %d, skipped.", attrs[i],
                            static_cast<int>(XML_GetCurrentLineNumber(ctx->parser)));
            continue;
        }
        if (temp.SetAttribute(attrs[i], -1, value.Data(), value.Length()) != VEX_OK) {
            Fail(ctx, "Not enough memory [5]", VEX_ERROR_NO_MEMORY);
            return;
        }
    }
    if (temp.descriptor != nullptr) {
        if (temp.descriptor->attributes != nullptr) {
            for (const XMLAttrDesc* a = temp.descriptor->attributes; a->name.length != 0; ++a) {
                // A missing required attribute fails the whole parse, whereas a refusal by
                // start_check below drops just this element and its content.
                if (!a->optional && temp.GetAttribute(a->name.text, a->name.length) == nullptr) {
                    Fail(ctx, "attrs validation failed");
                    return;
                }
            }
        }
        if (temp.descriptor->start_check != nullptr && !temp.descriptor->start_check(&temp)) {
            vex_log_warning("Invalid XML tag: \"%hs\", line: %d, skipped.", element,
                            static_cast<int>(XML_GetCurrentLineNumber(ctx->parser)));
            Skip(ctx);
            return;
        }
    }
    if (ctx->root_pending) {
        try {
            // The caller's tag is already the open one, so taking over the contents is enough.
            // With nothing pushed, the matching end event finds an empty stack and leaves pTag on
            // the root.
            ctx->pTag->TakeFrom(temp);
        } catch (const VEXErrorException&) {
            Fail(ctx, "not enough memory [2]", VEX_ERROR_NO_MEMORY);
            return;
        }
        ctx->root_pending = false;
        return;
    }
    // The flag is true just for a described child whose multiple is clear; a child without a
    // description gets false.
    XMLTag* stored = ctx->pTag->AddChild(temp, entry != nullptr && !entry->multiple);
    if (stored == nullptr) {
        Fail(ctx, "subtag creation failed (not enough memory)", VEX_ERROR_NO_MEMORY);
        return;
    }
    stored->code_page = temp.code_page;
    // The parent must be pushed before pTag moves to the child, or the end event would return to
    // the wrong tag.
    if (!Push(ctx, ctx->pTag)) {
        Fail(ctx, "Not enough memory [6]", VEX_ERROR_NO_MEMORY);
        return;
    }
    ctx->pTag = stored;
}

void XMLCALL StartHandler(void* data, const XML_Char* element, const XML_Char** attrs) {
    auto* ctx = static_cast<XmlParseContext*>(data);
    if (ctx->failed) return;
    // expat is C code, so the exception is turned into a recorded failure here rather than
    // unwinding through its frames.
    try {
        StartElement(ctx, element, attrs);
    } catch (const VEXErrorException&) {
        Fail(ctx, "not enough memory [2]", VEX_ERROR_NO_MEMORY);
    }
}

void XMLCALL EndHandler(void* data, const XML_Char*) {
    auto* ctx = static_cast<XmlParseContext*>(data);
    if (ctx->failed) return;
    if (ctx->pTag == nullptr) {
        VEX_LOG_FALSE_CONDITION(PARSXML_SOURCE, "pTag");
        return;
    }
    if (ctx->pTag != XMLTag::SKIP) {
        // Set before end_check runs, so the check sees a tag already marked as parsed. A refusal
        // fails the whole parse, as the tag is already in the tree.
        ctx->pTag->Parsed = true;
        const XMLTagDesc* desc = ctx->pTag->descriptor;
        if (desc != nullptr && desc->end_check != nullptr && !desc->end_check(ctx->pTag)) {
            Fail(ctx, "element validation failed");
            return;
        }
    }
    // Empty when the root ends. For other elements, skipped ones included, this returns to the tag
    // that was open before.
    if (ctx->stack != nullptr) {
        StackNode* node = ctx->stack;
        ctx->pTag = node->saved;
        ctx->stack = node->next;
        VEXFree(ctx->node_allocator, node);
    }
}

void XMLCALL DataHandler(void* data, const XML_Char* chunk, int length) {
    auto* ctx = static_cast<XmlParseContext*>(data);
    if (ctx->failed || ctx->pTag == nullptr || ctx->pTag == XMLTag::SKIP) return;
    if (ctx->root_pending) return;  // text before the root element
    const XMLTagDesc* desc = ctx->pTag->descriptor;
    // Text in a tag whose description does not allow it is dropped without a message.
    if (desc != nullptr && !desc->text_allowed) return;
    TEString<char> value(ctx->string_allocator);
    if (value.Assign(chunk, length) != VEX_OK) {
        Fail(ctx, "not enough memory [8]", VEX_ERROR_NO_MEMORY);
        return;
    }
    if (!ConvertValue(ctx, &value, "XML DataHandler: conversion needed but not available (dctx=NULL)")) {
        Fail(ctx, "data charset coversion failed");
        return;
    }
    // Appends because expat may split one run of text over several calls. Text around children is
    // joined too: <a>x<b/>y</a> gives "xy" for a.
    if (ctx->pTag->text.Append(value.Data(), value.Length()) != VEX_OK) {
        Fail(ctx, "not enough memory [8-2]", VEX_ERROR_NO_MEMORY);
    }
}

XmlParseContext* CreateParseContext(const VEXAllocator* allocator, const dynamic_context_t* codepages, XMLTag* root,
                                    int32_t target) {
    // Happens before anything can fail, so the old contents of root are gone even when null is
    // returned.
    root->Clear();
    auto* ctx = vex::New<XmlParseContext>(allocator);
    if (ctx == nullptr) return nullptr;
    ctx->pTag = root;
    ctx->target = target;
    ctx->node_allocator = allocator;
    ctx->string_allocator = allocator;
    ctx->codepages = codepages;
    // With no encoding given, expat takes it from the document itself.
    ctx->parser = XML_ParserCreate(nullptr);
    if (ctx->parser == nullptr) {
        VEXFree(allocator, ctx);
        return nullptr;
    }
    XML_SetUserData(ctx->parser, ctx);
    XML_SetXmlDeclHandler(ctx->parser, DeclHandler);
    // expat takes a non-const pointer; the handler casts it back to const before use.
    XML_SetUnknownEncodingHandler(ctx->parser, XmlUnknownEncodingHandler, const_cast<dynamic_context_t*>(codepages));
    XML_SetElementHandler(ctx->parser, StartHandler, EndHandler);
    XML_SetCharacterDataHandler(ctx->parser, DataHandler);
    return ctx;
}

void AppendLineError(TEString<char>* error, const char* text, int line) {
    char message[1024];
    // Text beyond 1023 characters is cut.
    snprintf(message, sizeof message, "%s (line %d)", text, line);
    AppendError(error, message);
}

// True when the chunk parsed; "no element found" counts as parsed.
bool ParseChunk(XmlParseContext* ctx, const char* data, int length, bool final, TEString<char>* error,
                bool* parser_failed) {
    if (XML_Parse(ctx->parser, data, length, final ? 1 : 0) != XML_STATUS_ERROR) return true;
    XML_Error code = XML_GetErrorCode(ctx->parser);
    // An empty document therefore succeeds and leaves root as CreateParseContext cleared it.
    if (code == XML_ERROR_NO_ELEMENTS) return true;
    *parser_failed = true;
    AppendLineError(error, XML_ErrorString(code), static_cast<int>(XML_GetCurrentLineNumber(ctx->parser)));
    return false;
}

// Ends each parse, good or bad, and frees ctx, which must not be used afterwards. If expat and a
// handler both failed, both messages appear, expat's first. The part of the tree built so far
// stays in root.
int FinishParse(XmlParseContext* ctx, bool parser_failed, TEString<char>* error) {
    int result = parser_failed ? VEX_ERROR_INTERNAL : VEX_OK;
    if (ctx->failed) {
        AppendLineError(error, ctx->error_text, ctx->error_line);
        result = VEX_ERROR_INTERNAL;
    }
    XML_ParserFree(ctx->parser);
    // Nodes remain when the parse stopped inside open elements. Only the nodes are freed, since
    // the tags belong to the tree.
    while (ctx->stack != nullptr) {
        StackNode* next = ctx->stack->next;
        VEXFree(ctx->node_allocator, ctx->stack);
        ctx->stack = next;
    }
    // Copied out so that it is not read from the object being destroyed.
    const VEXAllocator* allocator = ctx->node_allocator;
    vex::Delete(allocator, ctx);
    return result;
}

void ResetError(TEString<char>* error) {
    if (error != nullptr) error->Assign(nullptr, 0);
}

}  // namespace

// Null data is parsed as an empty document. The root is cleared first, and after a failure it may
// hold a partial tree.
int ParseXmlBuffer(const VEXAllocator* allocator, const dynamic_context_t* codepages, const char* data,
                   int64_t length, XMLTag* root, TEString<char>* error, int32_t target) {
    ResetError(error);
    XmlParseContext* ctx = CreateParseContext(allocator, codepages, root, target);
    if (ctx == nullptr) {
        AppendError(error, "Can't init parser");
        return VEX_ERROR_INTERNAL;
    }
    bool parser_failed = false;
    // expat takes an int length; a larger buffer goes in chunks.
    const char* at = data != nullptr ? data : "";
    int64_t left = data != nullptr ? length : 0;
    // Runs at least once, so an empty buffer still gets its final call. A buffer of 2.5 GiB goes
    // as 1 GiB, 1 GiB and a final 0.5 GiB; exactly 1 GiB is a single final chunk.
    do {
        int chunk = left > (1 << 30) ? (1 << 30) : static_cast<int>(left);
        bool final = chunk == left;
        if (!ParseChunk(ctx, at, chunk, final, error, &parser_failed)) break;
        at += chunk;
        left -= chunk;
    } while (left > 0);
    return FinishParse(ctx, parser_failed, error);
}

int ParseXmlFile(const VEXAllocator* allocator, const dynamic_context_t* codepages, const char* path, XMLTag* root,
                 TEString<char>* error, int32_t target) {
    ResetError(error);
    FILE* file = path != nullptr ? fopen(path, "rt") : nullptr;
    // Returning here leaves root untouched, because it is cleared only when the context is
    // created.
    if (file == nullptr) {
        AppendError(error, "Can't open file");
        return VEX_ERROR_READ;
    }
    XmlParseContext* ctx = CreateParseContext(allocator, codepages, root, target);
    if (ctx == nullptr) {
        fclose(file);
        AppendError(error, "Can't init parser");
        return VEX_ERROR_INTERNAL;
    }
    bool parser_failed = false;
    bool read_failed = false;
    bool failed_on_empty_final = false;
    char chunk[8192];
    for (;;) {
        size_t n = fread(chunk, 1, sizeof chunk, file);
        if (ferror(file)) {
            read_failed = true;
            break;
        }
        // Read errors are ruled out above, so a short read means the end. A file of 10000 bytes
        // gives 8192 and a final 1808; one of 16384 gives two full chunks and then an empty final
        // one.
        bool final = n < sizeof chunk;
        if (!ParseChunk(ctx, chunk, static_cast<int>(n), final, error, &parser_failed)) {
            failed_on_empty_final = final && n == 0;
            break;
        }
        if (final) break;
    }
    fclose(file);
    // Needed after a read error too, since it frees the parser and the context.
    int result = FinishParse(ctx, parser_failed, error);
    if (read_failed) {
        AppendError(error, "Can't read XML file");
        return VEX_ERROR_READ;
    }
    // An error that expat reports only on the empty last chunk returns the code with the message
    // text cleared.
    if (failed_on_empty_final) {
        ResetError(error);
        return VEX_ERROR_INTERNAL;
    }
    return result;
}

// Replaces each match from left to right, rebuilding the whole string every time, so the cost
// grows with matches times length. On failure the replacements already made stay in text.
bool TEStringReplaceAll(TEString<char>* text, const char* from, const char* to) {
    size_t from_length = strlen(from);
    size_t to_length = strlen(to);
    // An empty pattern would match at every position, so it counts as nothing to do.
    if (from_length == 0 || text->Length() == 0) return true;
    int64_t at = 0;
    while (at <= text->Length() - static_cast<int64_t>(from_length)) {
        const char* found = static_cast<const char*>(
            memmem(text->Data() + at, static_cast<size_t>(text->Length() - at), from, from_length));
        if (found == nullptr) break;
        int64_t position = found - text->Data();
        TEString<char> rebuilt(text->GetAllocator());
        if (rebuilt.Reserve(text->Length() + static_cast<int64_t>(to_length) + 1) == false ||
            rebuilt.Append(text->Data(), position) != VEX_OK ||
            rebuilt.Append(to, static_cast<int64_t>(to_length)) != VEX_OK ||
            rebuilt.Append(text->Data() + position + from_length,
                           text->Length() - position - static_cast<int64_t>(from_length)) != VEX_OK ||
            text->Assign(rebuilt.Data(), rebuilt.Length()) != VEX_OK) {
            VEX_LOG_ERROR_INDICATION(PARSXML_SOURCE);
            return false;
        }
        // Continues after the inserted text, otherwise replacing "&" with "&amp;" would find its
        // own ampersand again without end. For "a&b" the match is at 1 and the search resumes at
        // 6, on the "b".
        at = position + static_cast<int64_t>(to_length);
    }
    return true;
}

bool EscapeXmlText(TEString<char>* text) {
    // The ampersand must go first, or the "&lt;" made for "<" would turn into "&amp;lt;". For the
    // same reason, calling this twice on one string escapes it twice.
    return TEStringReplaceAll(text, "&", "&amp;") && TEStringReplaceAll(text, "<", "&lt;") &&
           TEStringReplaceAll(text, ">", "&gt;") && TEStringReplaceAll(text, "\"", "&quot;");
}

namespace {

// Called where the error arises; the outer levels of WriteXmlTag just pass the code up, so the
// message is added once.
int WriterFailure(TEString<char>* error, const char* message, int code) {
    AppendError(error, message);
    VEX_LOG_ERROR_INDICATION(PARSXML_SOURCE);
    return code;
}

bool ConvertOut(const dynamic_context_t* codepages, TEString<char>* value, int32_t from, int32_t to) {
    // Page 0 on either side means no conversion.
    if (value->Length() == 0 || from == to || from == 0 || to == 0) return true;
    return cp_convert_in_place(codepages, value, static_cast<uint32_t>(from), static_cast<uint32_t>(to));
}

bool HiddenAttribute(const XMLTagDesc* desc, const ConstTEString<char>& name) {
    if (desc == nullptr || desc->attributes == nullptr) return false;
    for (const XMLAttrDesc* a = desc->attributes; a->name.length != 0; ++a) {
        // The first entry with this name decides. An attribute missing from the description is
        // written.
        if (a->name.length == name.Length() && memcmp(a->name.text, Bytes(name), static_cast<size_t>(name.Length())) == 0)
            return a->hidden != 0;
    }
    return false;
}

}  // namespace

// Writes as it goes, so a failure leaves the part already written in the stream. Stream errors are
// left for the caller to check.
int WriteXmlTag(const VEXAllocator* allocator, const dynamic_context_t* codepages, const XMLTag* tag, FILE* stream,
                int depth, TEString<char>* error, int32_t target) {
    // The resolved page is passed down, so children follow the page of the topmost tag even if
    // their own differs.
    if (target == 0) target = tag->code_page;
    if (tag->name.Length() == 0) return WriterFailure(error, "Invalid tag", VEX_ERROR_INTERNAL);
    // Depth counts from 1: the root gets no indent and depth 3 gets 4 spaces, printed below as an
    // empty string padded to that width.
    int indent = (depth - 1) * 2;
    fprintf(stream, "%*s<%s", indent, "", Bytes(tag->name));
    for (const auto& [key, stored] : tag->attributes) {
        if (HiddenAttribute(tag->descriptor, key)) continue;
        // Conversion and escaping change the string in place, so they work on a copy and the tree
        // stays as it was.
        TEString<char> value(allocator);
        if (value.Assign(stored.Data(), stored.Length()) != VEX_OK)
            return WriterFailure(error, "Not enough memory [1]", VEX_ERROR_NO_MEMORY);
        if (!ConvertOut(codepages, &value, tag->code_page, target))
            return WriterFailure(error, "Attribute charset conversion failed", VEX_ERROR_INTERNAL);
        if (!EscapeXmlText(&value)) return WriterFailure(error, "Not enough memory [1]", VEX_ERROR_NO_MEMORY);
        fprintf(stream, " %s=\"%s\"", Bytes(key), Bytes(value));
    }
    bool has_children = !tag->keyed_children.empty() || tag->ChildCount() != 0;
    if (tag->text.Length() == 0 && !has_children) {
        fputs("/>\n", stream);
        return VEX_OK;
    }
    fputc('>', stream);
    // Text is written only for a tag without children, so line breaks and indentation gathered
    // between children on reading do not come out again. No white space is added around the text,
    // as it would be read back as part of it.
    if (!has_children) {
        TEString<char> value(allocator);
        if (value.Assign(tag->text.Data(), tag->text.Length()) != VEX_OK)
            return WriterFailure(error, "Not enough memory [2]", VEX_ERROR_NO_MEMORY);
        if (!ConvertOut(codepages, &value, tag->code_page, target))
            return WriterFailure(error, "Data charset conversion failed", VEX_ERROR_INTERNAL);
        if (!EscapeXmlText(&value)) return WriterFailure(error, "Not enough memory [2]", VEX_ERROR_NO_MEMORY);
        fwrite(Bytes(value), 1, static_cast<size_t>(value.Length()), stream);
    } else {
        fputc('\n', stream);
        // Keyed children come first and the indexed ones after, so the output may not follow the
        // order in which they were added.
        for (const auto& [key, child] : tag->keyed_children) {
            int rc = WriteXmlTag(allocator, codepages, &child, stream, depth + 1, error, target);
            if (rc != VEX_OK) return rc;
        }
        for (int64_t i = 0; i < tag->ChildCount(); ++i) {
            int rc = WriteXmlTag(allocator, codepages, tag->ChildAt(i), stream, depth + 1, error, target);
            if (rc != VEX_OK) return rc;
        }
        fprintf(stream, "%*s", indent, "");
    }
    fprintf(stream, "</%s>\n", Bytes(tag->name));
    return VEX_OK;
}

int WriteXmlFile(const VEXAllocator* allocator, const dynamic_context_t* codepages, const char* path,
                 const XMLTag* root, TEString<char>* error) {
    ResetError(error);
    FILE* stream = path != nullptr ? fopen(path, "wt") : nullptr;
    if (stream == nullptr) {
        AppendError(error, "Can't write to file");
        return VEX_ERROR_WRITE;
    }
    // The declared encoding is that of the root's page, the same one WriteXmlTag picks below when
    // given target 0.
    fprintf(stream, "<?xml version=\"1.0\" encoding=\"%s\"?>\n", cp_id_to_name(static_cast<uint32_t>(root->code_page)));
    int rc = WriteXmlTag(allocator, codepages, root, stream, 1, error, 0);
    // Must be read before fclose, after which the stream is gone. fclose itself can fail while
    // flushing buffered data, so both results count.
    bool stream_failed = ferror(stream) != 0;
    if (fclose(stream) != 0) stream_failed = true;
    // A failure from WriteXmlTag takes precedence, since its message is already in error.
    if (rc == VEX_OK && stream_failed) {
        AppendError(error, "Error writing file");
        return VEX_ERROR_WRITE;
    }
    return rc;
}
