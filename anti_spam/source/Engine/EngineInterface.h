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

// The options table of a base as the engine hands it out; the entries stay the database's.
struct DatabaseOptionList {
    DatabaseOption* entries;
    uint32_t count;
};

class EngineInterface : public PluginInterface, public INonCopyable {
public:
    EngineInterface(const VEXAllocator* allocator, dynamic_context_t* context);
    ~EngineInterface() override;

    virtual int GetVersion(uint32_t* major, uint32_t* minor, uint32_t* crfix, uint32_t* build, const char** text);  // 4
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
    virtual int SrvGetMIMEInfoFromLastCheck();
    virtual int SrvGetMIMEInfoFromMIME();
    virtual int SrvGetPQMChecksumsFromSample();
    virtual int SrvSendPQMChecksums();
    virtual int SrvGetMimeEntitiesFromLastCheck();
    virtual int SrvGetMimeEntitiesFromMIME();
    virtual int SrvGetMIMEInfoFromMimeEntity();
    virtual int SrvGetDataUrlInfoFromMimeEntity();
    virtual int SrvGetPqm2InfoFromMimeEntity();
    virtual int SrvGetVisibleTextFromMimeEntity();
    virtual int SrvGetPartPathFromMimeEntity();
    virtual int SrvGetMIMEUrlsFromLastCheck();
    virtual int SrvGetPrimaryMimeEntityFromLastCheck();
    virtual int SrvGetOutQuarantineContextFromLastCheck();
    virtual int FreeMimePartsInfo();
    virtual int FreeMimeEntities();
    virtual int FreeMIMEUrls();
    virtual int FreePartPath();
    // 41 to 43: authentication results.
    virtual int GetDmarcAuthResult();
    virtual int GetSpfAuthResult();
    virtual int GetDkimAuthResults();
    // 44 to 63: user lists.
    virtual int DNSBLListCreate();
    virtual int DNSBLListAdd();
    virtual int DNSBLGetData();
    virtual int DNSBLSetData();
    virtual int DNSBLListDestroy();
    virtual int PhraseListCreate();
    virtual int PhraseListAdd();
    virtual int PhraseGetData();
    virtual int PhraseSetData();
    virtual int PhraseListDestroy();
    virtual int IPListCreate();
    virtual int IPListAdd();
    virtual int IPGetData();
    virtual int IPSetData();
    virtual int IPListDestroy();
    virtual int EMailListCreate();
    virtual int EMailListAdd();
    virtual int EMailGetData();
    virtual int EMailSetData();
    virtual int EMailListDestroy();
    virtual int GetExtractedDomains();  // 64
    virtual int GetLuaStatisticsInfo();  // 65
    virtual int CompareIVHSignatures();  // 66
    virtual int IVHSignatureEx();  // 67
    virtual int LemmatizeText();  // 68
    virtual int OpenLocalBase();  // 69
    virtual int LocalBaseAddMime(void** database, const void* data, uint32_t size, uint64_t* id);  // 70
    virtual int LocalBaseRemoveMime(void** database, uint64_t id);  // 71
    virtual int LocalBaseSetLimits(void** database, uint64_t count_limit, uint64_t max_age_seconds,
                                   int32_t match_percentage);  // 72
    virtual int UseMassMail(void** session, uint8_t enabled);  // 73
    virtual int SetSpamProbability();  // 74
    virtual uint32_t VersionMajor();  // 75
    virtual uint32_t VersionMinor();  // 76
    virtual uint32_t VersionCrFix();  // 77
    virtual uint32_t VersionBuild();  // 78
    virtual const char* VersionString();  // 79
    virtual int CreateDaroDCompiler();  // 80
    virtual int DestroyDaroDCompiler();  // 81
    virtual int CheckReputation();  // 82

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
