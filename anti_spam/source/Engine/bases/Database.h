#pragma once

// One compiled base opened for checking, shared by every session on it. The slot order of the
// virtual operations is binding (the engine interface turns a handle into the database through
// slot 4); the rule scripts see the IDatabaseToLua part as the global "Database".

#include <stddef.h>
#include <stdint.h>

#include "DIdavo/DynamicContext.h"
#include "DIdavo/EString.h"
#include "DIdavo/Mutex.h"
#include "EngineInterface.h"
#include "LocalDb.h"
#include "cloud_records/VersionInfo.h"
#include "fstorage.h"
#include "plugin/PluginInterface.h"
#include "wobl/array.h"
#include "BaseLayout.h"

struct lua_State;
class IPListIndex;
class StringListIndex;
class IVHLibraryInterface;
class IVHBase;

namespace IpAnalyzer {
class IIpAnalyzer;
}

constexpr uint64_t kImageSignatureInterfaceId = 205020000;

struct DatabaseOption {
    int32_t id;
    char* key;
    int32_t default_value;
    int32_t min;
    int32_t max;
    char* default_text;
};

struct DatabaseZone {
    int32_t weight;
    char* zone;
};

struct DataBuffer {
    const void* data;
    size_t size;
};

// A reference-counted holder of one reputation index; only the database holds these, from one
// thread at a time, so the count is a plain integer.
template <class T>
class SharedHolder {
public:
    explicit SharedHolder(const VEXAllocator* allocator) : allocator_(allocator) {}
    ~SharedHolder() { Release(); }
    SharedHolder(const SharedHolder&) = delete;
    SharedHolder& operator=(const SharedHolder&) = delete;

    T* get() const { return block_ != nullptr ? block_->object : nullptr; }
    // Takes over an allocator-made object; the previous one is released. A refused allocation
    // destroys the object and throws VEXErrorException (3).
    void Assign(T* object);
    void Release();

private:
    struct Block {
        const VEXAllocator* allocator;
        int count;
        T* object;
    };
    const VEXAllocator* allocator_;
    Block* block_ = nullptr;
};

class IDatabaseToLua : public INonCopyable {
public:
    virtual const char* GetTimestamp() = 0;
    virtual bool CheckReputation(const char* text, int32_t type) = 0;
};

enum ReputationType : int32_t { REPUTATION_WHITE = 0, REPUTATION_BLACK = 1 };

class Database : public AbstractInterfaceImpl, public IDatabaseToLua {
public:
    Database(dynamic_context_t* context, const VEXAllocator* allocator);
    ~Database() override;

    virtual Database* Self() { return this; }                                                 // 4
    virtual int OpenExternal(const char* path, const dwc::VersionInfoWithBuild& engine_version);  // 5
    virtual int Open(fstorage* storage);                                                      // 6
    virtual int Close();                                                                      // 7
    virtual IVHBase* GetIVHBase() { return ivh_base_; }                                       // 8
    virtual int GetDBInfo(uint64_t* timestamp);                                               // 9
    virtual int ReadVersion(dwc::VersionInfoWithBuild* version);                              // 10
    virtual int GetFilterOptions(DatabaseOptionList* options);                                // 11
    virtual int GetDNSBLCount(int32_t* count);                                                // 12
    virtual int GetDNSBL(uint32_t index, const char** zone, int32_t* weight);                 // 13
    virtual int GetSURBLCount(int32_t* count);                                                // 14
    virtual int GetSURBL(uint32_t index, const char** zone, int32_t* weight);                 // 15
    virtual void* GetAuxiliary() { return nullptr; }                                          // 16
    virtual fstorage* GetStorage() { return storage_; }                                       // 17
    const char* GetTimestamp() override;                                                      // 18
    bool CheckReputation(const char* text, int32_t type) override;                            // 19
    virtual int OpenLocalBase(const char* path);                                              // 20
    virtual vex_engine::local_db::LocalDb* GetLocalBase() { return &local_base_; }           // 21
    virtual const void* GetIpAnalyzerData(size_t* size);                                      // 22

    // The rule-script chunks of the base in their running order, the compiled rules last.
    size_t GetLuaChunkCount() const { return static_cast<size_t>(chunks_.size()); }
    DataBuffer GetLuaChunk(size_t index) const { return chunks_.data()[index]; }

    // Options and zones read from the first rule chunk.
    int LoadOptionsFromLuaBuffer(const void* data, size_t size);
    // Queues a finished session's counts for the merge at close; 0 or 3.
    int AddSessionIpStatistics(IpAnalyzer::IIpAnalyzer* analyzer);

private:
    struct ZoneList {
        explicit ZoneList(const VEXAllocator* allocator) : zones(allocator) {}
        wobl::array<DatabaseZone> zones;
        bool loaded = false;
    };

    int LoadZones(int32_t type, ZoneList& list);
    int ZoneCount(int32_t type, ZoneList& list, int32_t* count);
    int ZoneAt(int32_t type, ZoneList& list, uint32_t index, const char** zone, int32_t* weight);
    void FreeZones(ZoneList& list);
    void FreeOptions();
    int AttachReputationLists();

    // The statistics file beside the bases.
    int OpenIpAnalyzerDB(const char* path, int lock);
    int ReadIpAnalyzerFile(DataBuffer* buffer);
    int LoadIpAnalyzerData();
    int MergeIpAnalyzerData();
    int CloseIpAnalyzerDb();
    void CloseIpAnalyzerStorage();
    int AppendPending(const DataBuffer& buffer);
    bool IpAnalyzerPath(TEString<char>& path) const;

    const VEXAllocator* allocator_;
    dynamic_context_t* dynamic_context_;
    fstorage* storage_ = nullptr;
    IVHBase* ivh_base_ = nullptr;
    IVHLibraryInterface* ivh_interface_ = nullptr;
    wobl::array<DataBuffer> chunks_;
    DatabaseOptionList* options_ = nullptr;
    DataBuffer first_chunk_{nullptr, 0};
    ZoneList dnsbl_;
    ZoneList surbl_;
    vex_engine::local_db::LocalDb local_base_;
    fstorage* ip_storage_ = nullptr;
    MutexHolder pending_mutex_;
    wobl::array<DataBuffer> pending_;
    DataBuffer ip_file_data_{nullptr, 0};
    TEString<char> timestamp_text_;
    SharedHolder<IPListIndex> white_addresses_;
    SharedHolder<IPListIndex> black_addresses_;
    SharedHolder<StringListIndex> white_names_;
    SharedHolder<StringListIndex> black_names_;
    // One lazy load at a time: sessions on every scan thread share the database.
    MutexHolder load_mutex_;
};

// Registers the Lua module "database" (a registration function for the rule session's services).
int tolua_database_register(lua_State* L);
// Opens the module in protected mode; 1, or 0 after logging the failure.
int OpenDatabaseLuaModule(lua_State* L);
