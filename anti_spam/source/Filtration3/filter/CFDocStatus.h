#pragma once

// Outcome records of database builds, document reading and export, with their texts.

#include <stddef.h>
#include <stdint.h>

struct CFDocStatus {
    int32_t code;    // status code, CFDocErrorString
    int32_t module;  // 1 system, 2 catalog, 3 sigdb, 4 terms, 5 upack, 6 xml_parser, 7 expat
    int32_t detail;  // issue code, expat error code or errno, by module
    uint32_t line;
    uint32_t column;
    char file[512];
    char text[512];

    // Copy at most 511 characters; a null status or text changes nothing.
    static void SetFile(CFDocStatus* status, const char* name);
    static void SetText(CFDocStatus* status, const char* text);
};

struct CFDocReport {
    void* user;  // the caller's, never touched
    CFDocStatus status;
    uint64_t source_index;
    uint64_t input_size;
    uint64_t input_done;
    int (*on_issue)(CFDocReport* report, const CFDocStatus* issue);  // non-zero: treat as an error
    void (*on_source)(CFDocReport* report, const char* name);
    void (*on_progress)(CFDocReport* report, int percent);
    int (*cancelled)(CFDocReport* report);
};

enum : int32_t {
    CFDOC_MODULE_NONE = 0,
    CFDOC_MODULE_SYSTEM = 1,
    CFDOC_MODULE_CATALOG = 2,
    CFDOC_MODULE_SIGDB = 3,
    CFDOC_MODULE_TERMS = 4,
    CFDOC_MODULE_UPACK = 5,
    CFDOC_MODULE_XML = 6,
    CFDOC_MODULE_EXPAT = 7,
};

const char* CFDocErrorString(int32_t code);
const char* CFDocIssueString(int32_t issue);  // null for 0
int CFDocIssueSeverity(int32_t issue);
const char* FormatCFDocError(const CFDocStatus* status, char* buffer, size_t size, int with_file);
