// Writing a compiled filter database back as a document: categories with their attributes, each
// with its term defaults, terms and samples in their stored normal form.

#include <stdio.h>
#include <string.h>

#include "CFDocTarget.h"

namespace {

const char* LanguageCode(uint32_t lcid) {
    switch (lcid) {
        case 1031:
            return "de";
        case 1033:
            return "en";
        case 1034:
            return "es";
        case 1036:
            return "fr";
        case 1049:
            return "ru";
        default:
            return nullptr;
    }
}

void Indent(FILE* out, int level) {
    for (int i = 0; i < level; ++i)
        fputs("  ", out);
}

void WriteXmlEscaped(FILE* out, const char* text) {
    for (const char* p = text; *p != 0; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
            case '"':
                fputs("&quot;", out);
                break;
            case '&':
                fputs("&amp;", out);
                break;
            case '\'':
                fputs("&apos;", out);
                break;
            case '<':
                fputs("&lt;", out);
                break;
            case '>':
                fputs("&gt;", out);
                break;
            default:
                fputc(c < 0x20 ? ' ' : c, out);
                break;
        }
    }
}

void WriteAttribute(FILE* out, const char* name, const char* value, bool escaped) {
    fprintf(out, " %s=\"", name);
    if (escaped) {
        WriteXmlEscaped(out, value);
    } else {
        fputs(value, out);
    }
    fputc('"', out);
}

void WriteNumber(FILE* out, const char* name, unsigned long value) {
    fprintf(out, " %s=\"%lu\"", name, value);
}

void WriteTermOptions(FILE* out, const TermAttributes& o, bool only_given) {
    auto given = [&](uint8_t bit) { return !only_given || (o.presence & bit) != 0; };
    if (given(0x40))
        WriteNumber(out, "weight", o.weight);
    if (given(0x01) && o.language != 0) {
        const char* code = LanguageCode(o.language);
        WriteAttribute(out, "lang", code != nullptr ? code : "??", true);
    }
    if (given(0x02))
        WriteAttribute(out, "strict", (o.flags & 0x1000) != 0 ? "true" : "false", true);
    if (given(0x04))
        WriteAttribute(out, "suppl", (o.flags & 0x2000) != 0 ? "true" : "false", true);
    if (given(0x08)) {
        const char* morph = (o.flags & 0x30) == 0x30 ? "any" : (o.flags & 0x20) != 0 ? "dict" : "none";
        WriteAttribute(out, "morph", morph, true);
    }
    if (given(0x10)) {
        const char* where = (o.flags & 0xF00) == 0xF00 ? "all"
                            : (o.flags & 0x400) != 0   ? "url"
                            : (o.flags & 0x200) != 0   ? "subject"
                                                       : "body";
        WriteAttribute(out, "where", where, true);
    }
    static const char* const kCaps[] = {"any", "native", "first", "word", "all", "no"};
    if (given(0x20) && (o.flags & 0x7) < 6)
        WriteAttribute(out, "caps", kCaps[o.flags & 0x7], true);
}

struct TermCursor {
    uint16_t category_id;
    int level;
    CatalogueCategory* category;
    FILE* out;
    bool only_given;
    bool opened;
};

int CFDocWriteTerms(const TermAttributes* attributes, const char* text, void* context) {
    auto* cursor = static_cast<TermCursor*>(context);
    if (cursor == nullptr)
        return -1;
    CategoryInfo* info = cf_category_info(cursor->category);
    if (info == nullptr)
        return -1;
    if (attributes->category != cursor->category_id)
        return 0;
    if (!cursor->opened) {
        TermAttributes defaults;
        memcpy(&defaults, &info->termDefaults, sizeof defaults);
        Indent(cursor->out, cursor->level);
        fputs("<Terms", cursor->out);
        WriteTermOptions(cursor->out, defaults, cursor->only_given);
        fputs(">\n", cursor->out);
        cursor->opened = true;
    }
    Indent(cursor->out, cursor->level + 1);
    fputs("<Term", cursor->out);
    WriteAttribute(cursor->out, "text", text, true);
    WriteTermOptions(cursor->out, *attributes, cursor->only_given);
    fputs(" />\n", cursor->out);
    return 0;
}

}  // namespace

// Sample texts keep their line feeds; after each one the indentation of the text follows. The
// markup characters are escaped so that the document stays well-formed.
int64_t CFDocWriteIndentedText(void* context, const char* bytes, size_t length) {
    auto* sink = static_cast<TextSink*>(context);
    for (size_t i = 0; i < length; ++i) {
        switch (bytes[i]) {
            case '&':
                fputs("&amp;", sink->out);
                break;
            case '<':
                fputs("&lt;", sink->out);
                break;
            case '>':
                fputs("&gt;", sink->out);
                break;
            case '\n':
                fputc('\n', sink->out);
                Indent(sink->out, sink->level);
                break;
            default:
                fputc(bytes[i], sink->out);
                break;
        }
    }
    return ferror(sink->out) != 0 ? -1 : static_cast<int64_t>(length);
}

namespace {

bool HasKey(const uint8_t* key) {
    if (key == nullptr)
        return false;
    for (int i = 0; i < 16; ++i) {
        if (key[i] != 0)
            return true;
    }
    return false;
}

void WriteSamples(FilterDatabase* db, CatalogueCategory* category, int level, FILE* out) {
    if (db->sigdb->sampleCount == 0)
        return;
    SampleIterator* it = SampleIterator::Create(db->sample_index);
    if (it == nullptr)
        return;
    const uint64_t id = cf_category_id(category);
    bool opened = false;
    do {
        if (it->Category() != id)
            continue;
        if (!opened) {
            Indent(out, level + 1);
            fputs("<Samples compressed=\"yes\">\n", out);
            opened = true;
        }
        Indent(out, level + 2);
        fputs("<Sample", out);
        if (const char* primary = LanguageCode(it->PrimaryLanguage())) {
            WriteAttribute(out, "lang", primary, false);
            if (const char* secondary = LanguageCode(it->SecondaryLanguage())) {
                WriteAttribute(out, "lang_secondary", secondary, false);
            }
        }
        if (HasKey(it->Key())) {
            fputs(" id=\"", out);
            for (int i = 0; i < 16; ++i)
                fprintf(out, "%02x", it->Key()[i]);
            fputc('"', out);
        }
        fputs(">\n", out);
        Indent(out, level + 3);
        fputs("<Subject />\n", out);
        Indent(out, level + 3);
        fputs("<Body>\n", out);
        Indent(out, level + 4);
        TextSink sink{out, level + 4};
        it->WriteText(CFDocWriteIndentedText, &sink);
        fputc('\n', out);
        Indent(out, level + 3);
        fputs("</Body>\n", out);
        Indent(out, level + 2);
        fputs("</Sample>\n", out);
    } while (it->Next() == 0);
    SampleIterator::Free(it);
    if (opened) {
        Indent(out, level + 1);
        fputs("</Samples>\n", out);
    }
}

void CFDocWriteCategory(FilterDatabase* db, CatalogueCategory* first, int level, bool only_given, FILE* out);

void WriteOneCategory(FilterDatabase* db, CatalogueCategory* c, int level, bool only_given, FILE* out) {
    const CategoryInfo* info = cf_category_info(c);
    Indent(out, level);
    fputs("<Category", out);
    WriteAttribute(out, "ID", cf_category_name(c) != nullptr ? cf_category_name(c) : "", true);
    if (cf_category_text(c) != nullptr)
        WriteAttribute(out, "title", cf_category_text(c), true);
    auto given = [&](uint32_t bit) { return !only_given || (info->flags & bit) != 0; };
    if (given(CFDOC_CATEGORY_HIDDEN_GIVEN)) {
        WriteAttribute(out, "hidden", (info->flags & CFDOC_CATEGORY_HIDDEN) != 0 ? "true" : "false", false);
    }
    if (given(CFDOC_CATEGORY_RELLIMIT_GIVEN))
        WriteNumber(out, "rellimit", info->rellimit);
    if (given(CFDOC_CATEGORY_DIFFLIMIT_GIVEN))
        WriteNumber(out, "difflimit", info->difflimit);
    if (given(CFDOC_CATEGORY_SWALLOW_GIVEN)) {
        WriteAttribute(out, "swallow", (info->flags & CFDOC_CATEGORY_SWALLOW) != 0 ? "true" : "false", false);
    }
    fputs(">\n", out);
    TermCursor cursor{cf_category_id(c), level + 2, c, out, only_given, false};
    zel_terms_base_enum(db->terms, CFDocWriteTerms, &cursor, 1);
    if (cursor.opened) {
        Indent(out, level + 2);
        fputs("</Terms>\n", out);
    }
    WriteSamples(db, c, level, out);
    CFDocWriteCategory(db, cf_category_first_child(c), level + 1, only_given, out);
    Indent(out, level);
    fputs("</Category>\n", out);
}

void CFDocWriteCategory(FilterDatabase* db, CatalogueCategory* first, int level, bool only_given, FILE* out) {
    for (CatalogueCategory* c = first; c != nullptr; c = cf_category_next(c)) {
        WriteOneCategory(db, c, level, only_given, out);
    }
}

// The stream's outcome: every write error shows in ferror or in the closing flush.
int Close(FILE* out, int code) {
    const bool write_failed = ferror(out) != 0;
    const bool close_failed = fclose(out) != 0;
    if (code == CFDOC_OK && (write_failed || close_failed))
        return CFDOC_CANNOT_SAVE;
    return code;
}

}  // namespace

int CFDocExport(const VEXAllocator* allocator, const FilterDbOwner* owner, const char* database_path,
                int only_given, const char* output_path) {
    if (database_path == nullptr || output_path == nullptr)
        return CFDOC_INVALID_ARGUMENT;
    FILE* out = fopen(output_path, "w");
    if (out == nullptr)
        return CFDOC_CANNOT_CREATE;
    FilterDatabase* db = filterdb_open_shared(allocator, owner, database_path);
    if (db == nullptr)
        return Close(out, CFDOC_CANNOT_OPEN);
    int code = CFDOC_OK;
    if ((db->flags & FILTERDB_EXPORT_DENIED) != 0) {
        code = CFDOC_EXPORT_DENIED;
    } else if ((db->sample_index = sigdb_sample_list(db->sigdb)) == nullptr) {
        code = CFDOC_PROCESSING_FAILED;
    } else {
        const bool utf8 = db->lingproc != nullptr && db->lingproc->processor->IsUtf8Mode();
        fprintf(out, "<?xml version=\"1.0\" encoding=\"%s\"?>\n\n", utf8 ? "utf-8" : "windows-1251");
        fputs("<CFDoc", out);
        WriteAttribute(out, "xmlns", kCFDocNamespace, false);
        fputc(' ', out);
        WriteAttribute(out, "exported", "yes", false);
        if (db->catalogue->title != nullptr && db->catalogue->title[0] != 0) {
            WriteAttribute(out, "title", db->catalogue->title, true);
        }
        fputs(">\n\n\n<!-- exported by CFLib 3.0 exporter -->\n\n\n", out);
        CFDocWriteCategory(db, cf_catalogue_first(db->catalogue), 1, only_given != 0, out);
        fputs("</CFDoc>\n", out);
    }
    filterdb_close(db);
    return Close(out, code);
}
