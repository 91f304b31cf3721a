#pragma once

// The parts of a filter database that reading documents writes into. The database handle owns
// them; the reader only borrows them for one input.

#include <stdint.h>
#include <stdio.h>

#include "CFDoc.h"
#include "FilterDatabase.h"
#include "terms/TermsBase.h"

// Category flag bits of the catalogue that documents set.
enum : uint32_t {
    CFDOC_CATEGORY_HIDDEN = 0x01,
    CFDOC_CATEGORY_HIDDEN_GIVEN = 0x02,
    CFDOC_CATEGORY_RELLIMIT_GIVEN = 0x04,
    CFDOC_CATEGORY_DIFFLIMIT_GIVEN = 0x08,
    CFDOC_CATEGORY_SWALLOW = 0x10,
    CFDOC_CATEGORY_SWALLOW_GIVEN = 0x20,
};

struct CFDocTarget {
    const VEXAllocator* allocator;
    const dynamic_context_t* context;
    CFLingProc* lingproc;
    SignatureDatabase* sigdb;
    CategoryCatalogue* catalogue;
    TermsBase* terms;
    SamplesDatabase* samples;
    uint32_t flags;
    double threshold;  // duplicate-sample threshold
};

struct CFDocSampleInfo {
    int32_t type;  // 0 text/x-outlook-plain, 3 text/xml, 5 text/plain
    uint8_t id[16];
    char encoding[40];
    uint8_t base64;
    uint8_t base64_subject;
    uint8_t base64_body;
    uint8_t compressed;
    uint32_t language;
    uint32_t secondary_language;
};

struct CFDocCategoryMarks {
    uint32_t terms_seen;
    uint32_t declared;
    CFDocSampleInfo sample_defaults;
    uint16_t has_content;
};

CFDocTarget CFDocTargetOf(FilterDatabase* database, double threshold);

// The category-marks hooks a build installs on the catalogue it fills.
uintptr_t CFDocMarksCreate(CatalogueCategory* category);
void CFDocMarksDestroy(CatalogueCategory* category, uintptr_t user);
void CFDocInstallMarksHooks(CategoryCatalogue* catalogue);

int CFDocReadFileInto(CFDocTarget* target, const char* path, CFDocReport* report, int keep_text);
int CFDocReadBufferInto(CFDocTarget* target, const CFDocBufferSource* document, CFDocReport* report,
                        int keep_text);

// The export's writer of a stored sample text at an indentation level.
struct TextSink {
    FILE* out;
    int level;
};
int64_t CFDocWriteIndentedText(void* sink, const char* bytes, size_t length);

// Writes status code, module and detail into the report's record unless it already holds a code.
void CFDocRecordStatus(CFDocReport* report, int32_t code, int32_t module, int32_t detail, const char* file);
