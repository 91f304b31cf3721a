/*
 * Turns a CFDocStatus into one line of readable text. FormatCFDocError picks a layout by status
 * code, takes its wording from the tables here, from expat or from strerror, and joins the pieces
 * through Writer, which stops at the end of the caller's buffer. The meaning of detail depends on
 * module, so the two have to be set together. SetFile and SetText fill the strings that the
 * formatter later tests for emptiness.
 */
#include "CFDocStatus.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <expat.h>

namespace {

// The 512 includes the closing zero and has to match the file and text arrays in CFDocStatus. A
// 600-character input keeps its first 511.
void Copy511(char* out, const char* in) {
    snprintf(out, 512, "%s", in);
}

// A null result must not be printed: FormatCFDocError either tests for it or asks only for modules
// from 2 up.
const char* ModuleName(int32_t module) {
    switch (module) {
        case 0: return nullptr;
        case 1: return nullptr;  // the system: its error text is used instead
        case 2: return "catalog";
        case 3: return "sigdb";
        case 4: return "terms";
        case 5: return "upack";
        case 6: return "xml_parser";
        case 7: return "expat";
        default: return "unknown";
    }
}

// Appends within the buffer, truncating at its end.
class Writer {
public:
    // Needs a size of at least 1, because the first byte is cleared at once. Add finds its place
    // with strlen, so old content would otherwise stay in front of the message.
    Writer(char* buffer, size_t size) : buffer_(buffer), size_(size) { buffer_[0] = 0; }
    void Add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        size_t used = strlen(buffer_);
        // One byte is kept for the closing zero. With size 8 and 5 characters used, vsnprintf gets
        // 3 bytes and adds at most 2 characters; with 7 used, nothing is added.
        if (used + 1 >= size_) return;
        va_list args;
        va_start(args, format);
        vsnprintf(buffer_ + used, size_ - used, format, args);
        va_end(args);
    }

private:
    char* buffer_;
    size_t size_;
};

}  // namespace

void CFDocStatus::SetFile(CFDocStatus* status, const char* name) {
    if (status != nullptr && name != nullptr) Copy511(status->file, name);
}

void CFDocStatus::SetText(CFDocStatus* status, const char* text) {
    if (status != nullptr && text != nullptr) Copy511(status->text, text);
}

const char* CFDocErrorString(int32_t code) {
    switch (code) {
        case 0: return "No error";
        case 1: return "Requested action not implemented";
        case 2: return "Invalid function argument";
        case 3: return "Couldn't create file";
        case 4: return "Couldn't open file";
        case 5: return "Couldn't read file";
        case 6: return "Couldn't save file";
        case 7: return "No memory";
        case 8: return "Data processing failed";
        case 9: return "Invalid data";
        case 10: return "Data export is prohibited";
        case 100: return "Internal error";
        default: return "Unknown error";
    }
}

// The sign gives the class: positive issues are warnings, negative ones errors. An unlisted 42
// yields "Unknown warning", -42 "Unknown error".
const char* CFDocIssueString(int32_t issue) {
    switch (issue) {
        case 0: return nullptr;
        case 1: return "Category is empty";
        case 2: return "Conflicting category attributes";
        case 3: return "Duplicated terms";
        case 4: return "Term is empty";
        case 5: return "Invalid term text";
        case 6: return "Conflicting term attributes";
        case 7: return "Invalid chars";
        case 8: return "Unsupported format";
        case -1: return "Unknown tag";
        case -2: return "Unexpected tag";
        case -3: return "Invalid attribute";
        case -4: return "Invalid attribute value";
        case -5: return "Invalid reference";
        case -6: return "Missing category id";
        case -7: return "Repeated category id";
        case -8: return "Missing 'text' attribute";
        case -9: return "Encoding error";
        default: return issue > 0 ? "Unknown warning" : "Unknown error";
    }
}

// Ranks warnings only: 1 gives 3, 3 gives 2, other positive issues give 1. Errors and 0 share the
// result 0, so a low value does not mean a mild issue.
int CFDocIssueSeverity(int32_t issue) {
    if (issue == 1) return 3;
    if (issue == 3) return 2;
    return issue > 0 ? 1 : 0;
}

const char* FormatCFDocError(const CFDocStatus* status, char* buffer, size_t size, int with_file) {
    // Here the result is a constant empty string and the buffer stays unwritten, so callers should
    // use the returned pointer rather than the buffer.
    if (status == nullptr || buffer == nullptr || size == 0) return "";
    Writer out(buffer, size);
    bool file = with_file != 0 && status->file[0] != 0;
    const int32_t code = status->code;
    if (code >= 3 && code <= 6) {
        out.Add("%s", CFDocErrorString(code));
        if (file) out.Add(" %s", status->file);
        // For the system module detail is an errno value. Code 4 with file a.xml and ENOENT gives
        // "Couldn't open file a.xml" followed by the strerror text in brackets.
        if (status->module == CFDOC_MODULE_SYSTEM) {
            out.Add(" (%s)", strerror(status->detail));
        } else if (status->module >= 2) {
            out.Add(" (module: %s)", ModuleName(status->module));
        }
    } else if (code == 0 || code == 10) {
        out.Add("%s", CFDocErrorString(code));
    } else if (code == 9) {
        if (file) out.Add("File %s: ", status->file);
        const char* what;
        if (status->module == CFDOC_MODULE_EXPAT) {
            what = XML_ErrorString(static_cast<XML_Error>(status->detail));
            if (what == nullptr) what = CFDocErrorString(code);
        } else {
            what = status->detail == 0 ? CFDocErrorString(code) : CFDocIssueString(status->detail);
        }
        out.Add("%s", what);
        if (status->text[0] != 0) {
            if (status->line != 0) {
                out.Add(" ('%s', line %u)", status->text, status->line);
            } else {
                out.Add(" ('%s')", status->text);
            }
        } else if (status->line != 0) {
            out.Add(" (line %u)", status->line);
        }
    } else {
        // Only code 8 names the file in this branch. With file a.xml and module 3 the result is
        // "File a.xml: Data processing failed (module: sigdb)".
        if (code == 8 && file) out.Add("File %s: ", status->file);
        out.Add("%s", CFDocErrorString(code));
        const char* module = ModuleName(status->module);
        if (module != nullptr) out.Add(" (module: %s)", module);
    }
    return buffer;
}
