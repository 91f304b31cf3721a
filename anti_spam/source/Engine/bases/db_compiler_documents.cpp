// The stages that read XML documents of an update: DaroD rule files and term documents.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include "CFDoc.h"
#include "CFLibraryInterface.h"
#include "DIdavo/VEXError.h"
#include "DIdavo/file_utils.h"
#include "DIdavo/squeeze.h"
#include "DIdavo/vex_log.h"
#include "DaroDCompiler.h"
#include "ParsXMLFile.h"
#include "db_compiler.h"
#include "mime_decoders.h"

namespace {

// The filtration library is another library's object in the context: its calls go through the
// table alone, without the type checks that would need its type information here.
struct FiltrationCalls {
    // The static_cast is unchecked, so the object passed in must be the one registered under
    // kFiltrationInterfaceId; any other object would have its table called as if it were this
    // library's.
    __attribute__((no_sanitize("vptr"))) explicit FiltrationCalls(PluginInterface* object)
        : library(static_cast<CFLibraryInterface*>(object)) {}

    CFLibraryInterface* library;

    __attribute__((no_sanitize("vptr"))) int Compile(const VEXAllocator* allocator,
                                                     dynamic_context_t* context, fstorage* storage,
                                                     const CFDocBuildOptions& options,
                                                     CFDocReport* report, const CFDocBufferSource* documents,
                                                     size_t count) const {
        return library->CompileDatabaseIntoStorage(allocator, context, storage, &options, report, documents,
                                                   count);
    }
    // Turns the report filled by a failed Compile into readable text. Both text pointers come
    // straight from the library, and ProceedTrb replaces a null one with an empty string before
    // logging.
    __attribute__((no_sanitize("vptr"))) void Describe(const CFDocReport& report, char* message, size_t size,
                                                       const char** code_text, const char** sub_text) const {
        library->FormatCFDocMessage(&report.status, message, size, 0);
        *code_text = library->CFDocErrorText(report.status.code);
        *sub_text = library->CFDocIssueText(report.status.detail);
    }
};

// Lets ProceedDarodFeature step over a bare element such as <rule/> before it looks for the id, so
// an empty placeholder is not rejected for lacking one.
bool IsEmptyElement(const XMLTag& tag) {
    return tag.text.Length() == 0 && tag.attributes.empty() && tag.ChildCount() == 0;
}

// Hexadecimal, with or without "0x", after leading blanks; text that is no number, or one beyond
// 32 bits, reads as 0 (and then fails the id comparison).
uint32_t ReadHexId(const TEString<char>& text) {
    const char* p = text.Data();
    const char* end = p + text.Length();
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
        ++p;
    // The prefix is dropped when at least one character follows it: "0x1F" goes on as "1F". A bare
    // "0x" keeps its zero as a digit, stops at the x and also gives 0.
    if (end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
        p += 2;
    uint64_t id = 0;
    const char* digits = p;
    for (; p < end; ++p) {
        const char c = *p;
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        // Reading ends at the first character that is not a hexadecimal digit, so trailing blanks
        // do no harm and "12G" reads as 18.
        if (digit < 0)
            break;
        // The sum is 64 bits wide and tested after each digit, so it is at most UINT32_MAX before
        // the next multiplication and cannot wrap. "100000000" reaches 4294967296 on its ninth
        // digit and returns 0, while leading zeros cost nothing: "00000000FF" gives 255.
        id = id * 16 + static_cast<uint64_t>(digit);
        if (id > UINT32_MAX)
            return 0;
    }
    return p == digits ? 0 : static_cast<uint32_t>(id);
}

}  // namespace

// Decodes one signature, checks it against the id given in the XML and hands it to darod_. Nothing
// reaches the storage here; ProceedDarodFeature writes the collected features with CompileTo once
// all files are read.
void DBCompiler::CompileDarodFeature(const uint8_t* blob, size_t size, uint32_t id) {
    vex_log_flood("%hs started", "compile_darod_feature");
    dwc::DaroDSignature signature(allocator_);
    const dwc::CodecResult decoded = signature.Decode(blob, static_cast<int64_t>(size));
    if (decoded.status != 0) {
        vex_log_error("%hs: can't decode darod buffer(%d)", "compile_darod_feature", decoded.status);
        throw VEXErrorException(VEX_ERROR_INVALID_DATA);
    }
    // The id stands both in the XML attribute and inside the blob, and the two must agree. An
    // attribute that ReadHexId could not read arrives as 0 and is refused here unless the blob's
    // own id is 0 too.
    if (signature.SignatureId != id) {
        vex_log_error("%hs: Mismatch signature id in xml (%u) and blob: (%u)", "compile_darod_feature", id,
                      signature.SignatureId);
        throw VEXErrorException(VEX_ERROR_INVALID_DATA);
    }
    const int rc = darod_->AddFeature(signature);
    if (rc != VEX_OK)
        throw VEXErrorException(rc);
    vex_log_flood("%hs finished", "compile_darod_feature");
}

// Unpacks each listed archive, parses its files as XML and feeds every usable rule to
// CompileDarodFeature. One bad file or rule throws and ends the whole stage; a list without a
// matching line returns before CompileTo, so this stage then writes nothing.
void DBCompiler::ProceedDarodFeature(fstorage* storage, const TEString<char>& list) {
    if (allocator_ == nullptr || list.Length() == 0 || storage == nullptr) {
        vex_log_error("DAROD configuration: invalid data");
        throw VEXErrorException(VEX_ERROR_INVALID_ARGUMENT);
    }
    static const char kLookupFailure[] = "%hs: something happened while iterating over technologies file(%d)";
    TEString<char> value(allocator_);
    int64_t at = NextTypeListEntry(list, "torvik_rules ", 0, &value, kLookupFailure);
    if (at < 0)
        return;
    // The search resumes one character past the tag just found, because a search from the same
    // offset would return the same line again: a tag at 40 is followed by a search from 41.
    for (; at >= 0; at = NextTypeListEntry(list, "torvik_rules ", at + 1, &value, kLookupFailure)) {
        vex_log_debug("Processing DAROD file: %hs\n", value.Data());
        // Declared inside the loop, so the unpacked files of one list line are released before the
        // next is read. That works because each rule is decoded and added while its file is still
        // held.
        SharedEStringArray files(allocator_);
        UnsqueezeUpdateFile(value, files);
        for (int64_t f = 0; f < files.Count(); ++f) {
            const SqueezeEntry& file = files[f];
            const char* name = file.name.Data() != nullptr ? file.name.Data() : "";
            XMLTag root(allocator_);
            TEString<char> error(allocator_);
            if (ParseXmlBuffer(allocator_, nullptr, file.data.data(), file.data.size(), &root, &error, 0) !=
                0) {
                vex_log_error("DAROD configuration: %hs parsing failed: %hs", name,
                              error.Data() != nullptr ? error.Data() : "");
                throw VEXErrorException(VEX_ERROR_INVALID_DATA);
            }
            if (root.name.Compare("rules") != 0) {
                vex_log_error(
                    "DAROD configuration: %hs has wrong feature xml schema: expecting features tag on root.",
                    name);
                throw VEXErrorException(VEX_ERROR_INVALID_DATA);
            }
            for (int64_t i = 0; i < root.ChildCount(); ++i) {
                const XMLTag& rule = *root.ChildAt(i);
                // Empty children and those with another name are skipped quietly, but a rule
                // element that has content and no id fails the stage.
                if (IsEmptyElement(rule) || rule.name.Compare("rule") != 0)
                    continue;
                const TEString<char>* id = rule.GetAttribute("id");
                if (id == nullptr || id->Length() == 0) {
                    vex_log_error(
                        "DAROD configuration: %hs has wrong feature xml schema: missing or empty id "
                        "attribute in feature tag.",
                        name);
                    throw VEXErrorException(VEX_ERROR_INVALID_DATA);
                }
                // Base64 turns four characters into at most three bytes, so a buffer as long as
                // the text has room for the result: 8 characters need 6 bytes at most.
                const size_t length = static_cast<size_t>(rule.text.Length());
                std::vector<char, VexStdAllocator<char>> blob(length, 0, VexStdAllocator<char>(allocator_));
                Base64State state{0, 0};
                size_t stop = 0;
                const size_t decoded = length > 0 ? Base64DecodeStream(blob.data(), length, rule.text.Data(),
                                                                       length, &state, &stop)
                                                  : 0;
                CompileDarodFeature(reinterpret_cast<const uint8_t*>(blob.data()), decoded, ReadHexId(*id));
            }
        }
    }
    // Runs once, after the last list line, so the features of all archives are compiled together.
    const int rc = darod_->CompileTo(storage);
    if (rc != VEX_OK) {
        vex_log_error("%hs: something happened while compiling darod", "proceed_darod_feature", rc);
        throw VEXErrorException(rc);
    }
}

// Gathers the term documents of every listed archive and of the rule folder, then compiles them in
// one library call. Without a terms line in the list it returns early, and the rule folder is not
// looked at either.
void DBCompiler::ProceedTrb(fstorage* storage, const TEString<char>& list, bool flag1, bool flag2) {
    if (allocator_ == nullptr || list.Length() == 0 || storage == nullptr) {
        vex_log_error("LCF configuration: invalid data");
        throw VEXErrorException(VEX_ERROR_INVALID_ARGUMENT);
    }
    try {
        TEString<char> value(allocator_);
        int64_t at = NextTypeListEntry(list, kTagTerms, 0, &value);
        if (at < 0)
            return;
        // The documents point into these files and names until the compile is over.
        SharedEStringArray files(allocator_);
        TEString<char> path(allocator_);
        for (; at >= 0; at = NextTypeListEntry(list, kTagTerms, at + 1, &value)) {
            // The two parts are joined as they stand, with no separator added here, so
            // update_folder_ has to end with its own. NextTypeListEntry has already refused values
            // that point outside the folder.
            path.AssignOrThrow(update_folder_);
            path.AppendOrThrow(value.Data(), value.Length());
            vex_sqz::VEXSqueezeTracer tracer;
            if (vex_sqz::unsqueeze_file(allocator_, path.Data(), files, &tracer) != 0) {
                vex_log_error("LCF configuration: unsqueeze %s failed", path.Data());
                throw VEXErrorException(VEX_ERROR_BASE_READ);
            }
        }
        // This is the last append to the array. It has to come before the loop below takes
        // pointers into the entries, since growing the array later could move what they point to.
        LoadRuleFolderFiles("terms", VEX_ERROR_INVALID_ARGUMENT, files);
        std::vector<CFDocBufferSource, VexStdAllocator<CFDocBufferSource>> documents{
            VexStdAllocator<CFDocBufferSource>(allocator_)};
        // Documents are added in the order of the files, one for one, so a source_index in the
        // report leads back to the name of the file at fault.
        for (int64_t i = 0; i < files.Count(); ++i) {
            const SqueezeEntry& file = files[i];
            documents.push_back({file.data.data(), static_cast<uint64_t>(file.data.size()), CFDOC_SOURCE_DOCUMENT,
                                 file.name.Data() != nullptr ? file.name.Data() : ""});
        }
        PluginInterface* found =
            context_ != nullptr ? context_find_interface(context_, kFiltrationInterfaceId) : nullptr;
        if (found == nullptr)
            throw VEXErrorException(VEX_ERROR_ENGINE_INIT);
        const FiltrationCalls filtration(found);
        CFDocBuildOptions options{0, 10000.0};
        if (flag1)
            options.flags |= CFDOC_BUILD_KEEP_UTF8;
        if (flag2)
            options.flags |= CFDOC_BUILD_STORE_TEXTS;
        // ReadCFConfig sets this member from the rule scripts, so the Lua stage must run before
        // this one for a script's choice to count; otherwise the default of true applies.
        if (break_words_on_hieroglyphs_)
            options.flags |= CFDOC_BUILD_CJK;
        CFDocReport report{};
        const int rc = filtration.Compile(allocator_, context_, storage, options, &report, documents.data(),
                                          documents.size());
        if (rc != 0) {
            char message[4096];
            const char* code_text = nullptr;
            const char* sub_text = nullptr;
            filtration.Describe(report, message, sizeof(message), &code_text, &sub_text);
            // The index is tested before use because a failure need not belong to a document: with
            // 3 documents, an index of 3 or more logs an empty name.
            const char* document =
                report.source_index < documents.size() ? documents[report.source_index].name : "";
            vex_log_error(
                "Error XML parsing: file = (%hs), line=%d, column=%d, errCode=%d(%hs), errSubCode=%d(%hs), "
                "desc=%s",
                document, static_cast<int>(report.status.line), static_cast<int>(report.status.column),
                report.status.code, code_text != nullptr ? code_text : "", report.status.detail,
                sub_text != nullptr ? sub_text : "", message);
            // The library's own code goes to the log alone; the caller gets VEX_ERROR_CF whatever
            // the cause.
            vex_log_error("LCF configuration -- cfdata_compile failed: %d", rc);
            throw VEXErrorException(VEX_ERROR_CF);
        }
    } catch (...) {
        // Adds a log line and rethrows the same exception, so the original error code is kept.
        vex_log_error("%hs. Exception was thrown", "proceed_trb");
        throw;
    }
}
