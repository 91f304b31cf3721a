#pragma once

// The wrapper's C functions over the engine interface: each takes the handle the engine made (a
// database, session or list cell), passes its arguments unchanged to one engine operation
// through the dispatcher, logs the outcome under its own name and returns the engine error code.
// Internal to the wrapper; nothing here is exported.

#include <cstddef>
#include <cstdint>

#include "DIdavo/DynamicContext.h"
#include "DIdavo/VEXAllocator.h"
#include "EngineInterface.h"
#include "EngineRecords.h"

// Filled by VexGetAuthResults, one member per engine query, in this order.
struct VexAuthResults {
    DmarcAuthResult dmarc;
    SpfAuthResult spf;
    DkimAuthResults dkim;
};

// Sessions and checks.
int VEXSessionCreate(void** database, void* parameters, void** session);
int VEXSessionDestroy(void** session);
int VEXSessionDestroyChecked(void** session);
int VEXCheck(void* envelope, const void* data, uint32_t size, uint8_t last_part, void** session,
             void* check_options, void* option_pairs, void* user_lists, void* string_list,
             const char* check_text);
int VEXCheckNext(const void* data, uint32_t size, uint8_t last_part, void** session);
int VEXIsCheckNextNeeded(void** session, int32_t* needed);
int VEXRecheck(void** session, void* check_options, void* option_pairs, void* user_lists, void* string_list,
               const char* check_text);
int VEXGetResult(void** session, EngineCheckResult** result);
int VEXSrvGetResult(void** session, EngineServiceResult** result);

// MIME information and entities of a session.
int VEXSrvGetMIMEInfoFromMIME(void** session, const void* data, uint32_t size, MimeInfoRecord** info);
int VEXSrvGetMIMEInfoFromLastCheck(void** session, MimeInfoRecord** info);
int VEXSrvGetMimeEntitiesFromLastCheck(void** session, ContentEntity*** entities, uint32_t* count);
int VEXSrvGetMimeEntitiesFromMIME(void** session, const void* data, uint32_t size, ContentEntity*** entities,
                                  uint32_t* count);
int VEXSrvGetMIMEInfoFromMimeEntity(void** session, ContentEntity* entity, MimePartRecord** parts,
                                    uint32_t* count);
int VEXSrvGetDataUrlInfoFromMimeEntity(void** session, ContentEntity* entity, MimePartRecord** parts,
                                       uint32_t* count);
int VEXSrvGetPqm2InfoFromMimeEntity(void** session, ContentEntity* entity, MimePartRecord** parts,
                                    uint32_t* count);
int VEXSrvGetVisibleTextFromMimeEntity(void** session, ContentEntity* entity, MimePartRecord* part);
int VEXSrvGetPartPathFromMimeEntity(void** session, ContentEntity* entity, PartPath* path);
int VEXSrvGetMIMEUrlsFromLastCheck(void** session, UrlList* urls);
int VEXSrvGetPrimaryMimeEntityFromLastCheck(void** session, ContentEntity** entity);
int VEXSrvGetOutQuarantineContextFromLastCheck(void** session, const char** context);

// Releasing what the engine handed out. FreeMimePartsInfo hands the engine the allocator of the
// handle's object in place of the handle.
int FreeMimeEntities(void** session, ContentEntity** entities, uint32_t count);
int FreePartPath(void** session, PartPath* path);
int FreeMIMEUrls(void** session, UrlList* urls);
int FreeMimePartsInfo(void** handle, MimePartRecord* parts, uint64_t count);

// Database information and zones.
int VEXGetDBInfo(void** database, uint64_t* timestamp);
int VEXGetFilterOptions(void** database, DatabaseOptionList* options);
int VEXGetDNSBLCount(void** database, int32_t* count);
int VEXGetDNSBL(void** database, uint32_t index, const char** zone, int32_t* weight);
int VEXGetSURBLCount(void** database, int32_t* count);
int VEXGetSURBL(void** database, uint32_t index, const char** zone, int32_t* weight);

// User lists: a creating function gives the new list handle or null, a destroying one nothing.
void* VEXPhraseListCreate(void** database, const VEXAllocator* allocator);
int VEXPhraseListAdd(void* list, const char* phrase, uint32_t weight);
int VEXPhraseGetData(void* list, const void** data, size_t* size);
int VEXPhraseSetData(void* list, const void* data, size_t size);
void VEXPhraseListDestroy(void* list);
void* VEXDNSBLListCreate(void** database, const VEXAllocator* allocator);
int VEXDNSBLListAdd(void* list, const char* zone, uint32_t weight);
int VEXDNSBLGetData(void* list, const void** data, size_t* size);
int VEXDNSBLSetData(void* list, const void* data, size_t size);
void VEXDNSBLListDestroy(void* list);
void* VEXIPListCreate(void** database, const VEXAllocator* allocator);
int VEXIPListAdd(void* list, const char* address);
int VEXIPGetData(void* list, const void** data, size_t* size);
int VEXIPSetData(void* list, const void* data, size_t size);
void VEXIPListDestroy(void* list);
void* VEXEMailListCreate(void** database, const VEXAllocator* allocator);
int VEXEMailListAdd(void* list, const char* address);
int VEXEMailGetData(void* list, const void** data, size_t* size);
int VEXEMailSetData(void* list, const void* data, size_t size);
void VEXEMailListDestroy(void* list);

// Session extras: a result line only for a failure.
int VexUseMassMail(void** session, uint8_t enabled);
int VexSetSpamProbability(void** session, uint8_t probability, const int32_t* rule_ids, uint32_t count);
int VexGetExtractedDomains(void** session, DomainList* domains);
int VexGetLuaStatisticsInfo(void** session, EngineText* text);
int VexCheckReputation(void** database, const char* text, int32_t type, int32_t* found);
// 0 when all three queries succeed, else 16; each failure is logged and the others still run.
int VexGetAuthResults(void** session, VexAuthResults* results);

// Image signatures, cloud checksums and text.
int VEXSrvTermlikeLemmatizeText(void** handle, const char* text, char** normal, size_t* length, int pairs,
                                int fold, int utf8, uint32_t lcid, int extra);
int VEXSrvGetPQMChecksumsFromSample(void** session, const void* data, int32_t size, const void* body,
                                    uint64_t body_size, ChecksumRecord** items, uint32_t* count);
int VEXSrvSendPQMChecksums(void** session, const ChecksumRecord* items, uint32_t count,
                           int32_t timeout_seconds, int32_t kind, uint16_t* value);
int VEXSrvGetExtendedIVHSignatureFromFileEx(void** handle, const VEXAllocator* allocator,
                                            const uint8_t* bytes, uint64_t length, void** frames,
                                            uint64_t* count);
int VEXSrvCompareIVHSignaturesEx(void** handle, const IVHSignatureText* first, const IVHSignatureText* second,
                                 int32_t* result);
// Refusals of this build: 2, without an engine call.
int VEXSrvCompareIVHSignatures(const IVHSignatureText* first, const IVHSignatureText* second,
                               int32_t* result);
int VEXSrvGetExtendedIVHSignatureFromFile(const VEXAllocator* allocator, const uint8_t* bytes,
                                          uint64_t length, void** frames, uint64_t* count);

// Databases and versions. A database handle is a cell made by VEXDataBaseLoad and freed by
// VEXDataBaseFree, over a library context of its own.
int VEXDataBaseLoad(const VEXAllocator* allocator, const char* base_path, const char* working_dir,
                    void* user_data, void*** database);
void VEXDataBaseFree(void** database);
int VEXGetDBFileInfo(const char* base_path, uint64_t* timestamp);
int VEXEngineGetVersion(void** database, uint32_t* major, uint32_t* minor, uint32_t* crfix,
                        const char** text);
int VEXEngineGetPluginsVersion(void** database, const char** text);
// Compiles an update folder into the base file; `flags` is the pair of compile flags. 1 for a
// missing argument, else the compilation's code.
int VEXDataBaseCompile(void* environment, const char* update_dir, const char* rules_dir, const char* working_dir,
                       const char* base_path, const char* library_dir, const uint32_t* flags);
bool InitEngineLibrary(dynamic_context_t* context, const VEXAllocator* allocator, PluginLocation* locations,
                       uint32_t count);

// The context's interfaces' version texts joined by ", ", at most 99 characters; a text that
// would not fit is left out.
void BuildOverallVersionText(const dynamic_context_t* context, char (&text)[100]);
