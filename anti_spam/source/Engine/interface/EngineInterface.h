#pragma once

// The engine library's interface object, registered under 1605020200. Hosts call it by slot
// number, so the order of the virtual operations below is binding: after the destructors (0, 1)
// and the primary part's GetAllocator (2) and SetLogLevel (3) come slots 4 to 82 in declaration
// order; the version part's operations come last, after every slot. Handles are the addresses of
// cells that hold the object (database, session).

#include <stdint.h>

#include "DIdavo/DynamicContext.h"
#include "plugin/PluginInterface.h"

constexpr uint32_t kEngineInterfaceId = 1605020200;
constexpr uint32_t kEngineLibraryId = 16;

struct DatabaseOption;
struct EngineCheckResult;
struct EngineServiceResult;
struct DmarcAuthResult;
struct MimeInfoRecord;
struct MimePartRecord;
struct ChecksumRecord;
struct PartPath;
struct UrlList;
class ContentEntity;
struct SpfAuthResult;
struct DkimAuthResults;
struct DomainList;
struct EngineText;
struct IVHSignatureText;

// The options table of a base as the engine hands it out; the entries stay the database's.
struct DatabaseOptionList {
    DatabaseOption* entries;
    uint32_t count;
};

// The version part of the engine interface, which the layers below the sessions read from the
// library context: the highest version of the context's interfaces. The engine interface derives
// from it, so the slot order stays. It declares nothing else: an overrider of the version part
// declared here would take a slot of its own ahead of the engine's.
class EngineVersionSource : public PluginInterface {
public:
    EngineVersionSource(const VEXAllocator* allocator, dynamic_context_t* context) : PluginInterface(allocator, context) {}

    virtual int GetVersion(uint32_t* major, uint32_t* minor, uint32_t* crfix, uint32_t* build, const char** text);  // 4
};

class EngineInterface : public EngineVersionSource, public INonCopyable {
public:
    EngineInterface(const VEXAllocator* allocator, dynamic_context_t* context);
    ~EngineInterface() override;

    virtual int GetPluginsVersion(const char** text);  // 5
    virtual int SessionCreate(void** database, void* parameters, void** session);  // 6
    virtual int SessionDestroy(void** session);  // 7
    virtual int Check(void* envelope, const void* data, uint32_t size, uint8_t last_part, void** session,
                      void* check_options, void* option_pairs, void* user_lists, void* string_list,
                      const char* check_text);  // 8
    virtual int CheckNext(const void* data, uint32_t size, uint8_t last_part, void** session);  // 9
    virtual int IsCheckNextNeeded(void** session, int32_t* needed);  // 10
    virtual int Recheck(void** session, void* check_options, void* option_pairs, void* user_lists,
                        void* string_list, const char* check_text);  // 11
    virtual int GetResult(void** session, EngineCheckResult** result);  // 12
    virtual int SrvGetResult(void** session, EngineServiceResult** result);  // 13
    virtual int DataBaseCompile(void* parameters, const char* update_folder, const char* rules_folder,
                                const char* output_folder, const char* base_path, const int32_t* flags,
                                uint8_t flag);  // 14
    virtual int DataBaseOpen(const VEXAllocator* allocator, const char* path, void** database);  // 15
    virtual void DataBaseFree(void** database);  // 16
    virtual int GetDBInfo(void** database, uint64_t* timestamp);  // 17
    virtual int GetFilterOptions(void** database, DatabaseOptionList* options);  // 18
    virtual int GetDNSBLCount(void** database, int32_t* count);  // 19
    virtual int GetDNSBL(void** database, uint32_t index, const char** zone, int32_t* weight);  // 20
    virtual int GetSURBLCount(void** database, int32_t* count);  // 21
    virtual int GetSURBL(void** database, uint32_t index, const char** zone, int32_t* weight);  // 22
    // 23 to 40: MIME information and entities of a checked message.
    virtual int SrvGetMIMEInfoFromLastCheck(void** session, MimeInfoRecord** info);
    virtual int SrvGetMIMEInfoFromMIME(void** session, const void* data, uint32_t size, MimeInfoRecord** info);
    // The sample goes to the filtration library's normaliser as its first text, body as its second.
    virtual int SrvGetPQMChecksumsFromSample(void** session, const void* data, int32_t size, const void* body,
                                             uint64_t body_size, ChecksumRecord** items, uint32_t* count);
    virtual int SrvSendPQMChecksums(void** session, const ChecksumRecord* items, uint32_t count, int32_t timeout_seconds,
                                    int32_t kind, uint16_t* value);
    virtual int SrvGetMimeEntitiesFromLastCheck(void** session, ContentEntity*** entities, uint32_t* count);
    virtual int SrvGetMimeEntitiesFromMIME(void** session, const void* data, uint32_t size, ContentEntity*** entities,
                                           uint32_t* count);
    virtual int SrvGetMIMEInfoFromMimeEntity(void** session, ContentEntity* entity, MimePartRecord** parts,
                                             uint32_t* count);
    virtual int SrvGetDataUrlInfoFromMimeEntity(void** session, ContentEntity* entity, MimePartRecord** parts,
                                                uint32_t* count);
    virtual int SrvGetPqm2InfoFromMimeEntity(void** session, ContentEntity* entity, MimePartRecord** parts,
                                             uint32_t* count);
    virtual int SrvGetVisibleTextFromMimeEntity(void** session, ContentEntity* entity, MimePartRecord* part);
    virtual int SrvGetPartPathFromMimeEntity(void** session, ContentEntity* entity, PartPath* path);
    virtual int SrvGetMIMEUrlsFromLastCheck(void** session, UrlList* urls);
    virtual int SrvGetPrimaryMimeEntityFromLastCheck(void** session, ContentEntity** entity);
    virtual int SrvGetOutQuarantineContextFromLastCheck(void** session, const char** context);
    virtual int FreeMimePartsInfo(const VEXAllocator* allocator, MimePartRecord* parts, uint64_t count);
    virtual int FreeMimeEntities(void** session, ContentEntity** entities, uint32_t count);
    virtual int FreeMIMEUrls(void** session, UrlList* urls);
    virtual int FreePartPath(void** session, PartPath* path);
    // 41 to 43: authentication results.
    virtual int GetDmarcAuthResult(void** session, DmarcAuthResult* result);
    virtual int GetSpfAuthResult(void** session, SpfAuthResult* result);
    virtual int GetDkimAuthResults(void** session, DkimAuthResults* results);
    // 44 to 63: user lists.
    virtual void* DNSBLListCreate(const VEXAllocator* allocator);
    virtual int DNSBLListAdd(void* list, const char* zone, uint32_t weight);
    virtual int DNSBLGetData(void* list, const void** data, size_t* size);
    virtual int DNSBLSetData(void* list, const void* data, size_t size);
    virtual void DNSBLListDestroy(void* list);
    virtual void* PhraseListCreate(const VEXAllocator* allocator);
    virtual int PhraseListAdd(void* list, const char* phrase, uint32_t weight);
    virtual int PhraseGetData(void* list, const void** data, size_t* size);
    virtual int PhraseSetData(void* list, const void* data, size_t size);
    virtual void PhraseListDestroy(void* list);
    virtual void* IPListCreate(const VEXAllocator* allocator);
    virtual int IPListAdd(void* list, const char* address);
    virtual int IPGetData(void* list, const void** data, size_t* size);
    virtual int IPSetData(void* list, const void* data, size_t size);
    virtual void IPListDestroy(void* list);
    virtual void* EMailListCreate(const VEXAllocator* allocator);
    virtual int EMailListAdd(void* list, const char* address);
    virtual int EMailGetData(void* list, const void** data, size_t* size);
    virtual int EMailSetData(void* list, const void* data, size_t size);
    virtual void EMailListDestroy(void* list);
    virtual int GetExtractedDomains(void** session, DomainList* domains);  // 64
    virtual int GetLuaStatisticsInfo(void** session, EngineText* text);  // 65
    virtual int CompareIVHSignatures(const IVHSignatureText* first, const IVHSignatureText* second,
                                     int32_t* result);  // 66
    // The image-signature library's extended signature of image data.
    virtual int IVHSignatureEx(const VEXAllocator* allocator, const uint8_t* bytes, uint64_t length, void** frames,
                               uint64_t* count);  // 67
    virtual int LemmatizeText(const VEXAllocator* allocator, dynamic_context_t* context, const char* text,
                              char** normal, size_t* length, int pairs, int fold, int utf8, uint32_t lcid,
                              int extra);  // 68
    virtual int OpenLocalBase(void** database, const char* path);  // 69
    virtual int LocalBaseAddMime(void** database, const void* data, uint32_t size, uint64_t* id);  // 70
    virtual int LocalBaseRemoveMime(void** database, uint64_t id);  // 71
    virtual int LocalBaseSetLimits(void** database, uint64_t count_limit, uint64_t max_age_seconds,
                                   int32_t match_percentage);  // 72
    virtual int UseMassMail(void** session, uint8_t enabled);  // 73
    virtual int SetSpamProbability(void** session, uint8_t probability, const int32_t* rule_ids,
                                   uint32_t count);  // 74
    virtual uint32_t VersionMajor();  // 75
    virtual uint32_t VersionMinor();  // 76
    virtual uint32_t VersionCrFix();  // 77
    virtual uint32_t VersionBuild();  // 78
    virtual const char* VersionString();  // 79
    virtual void* CreateDaroDCompiler();  // 80
    virtual void DestroyDaroDCompiler(void* compiler);  // 81
    virtual int CheckReputation(void** database, const char* text, int32_t type, int32_t* found);  // 82

    // The version part.
    uint32_t Major() override { return 6; }
    uint32_t Minor() override { return 1; }
    uint32_t CrFix() override { return 1; }
    uint32_t Build() override { return 27; }
    const char* Text() override { return "6.1.1.27"; }
};

// Creates EngineInterface in the context under 1605020200: 1 on success, also when it is already
// there; 0 on failure. A refused allocation of the object itself throws VEXErrorException (3).
int RegisterEngineInterface(dynamic_context_t* context);
