/*
 * Declares the abstract interfaces and plain records that form the binary contract between the
 * host and this module. An engine loads a database, and the database creates sessions and user
 * lists; the base compiler stands beside them with its own start-up call. The host calls through
 * method tables, so the order of the virtual functions is part of the contract, as are the field
 * order of the records and the id values. The numbered namespaces form one chain, 531, 550, 580
 * and 590, each deriving from the one before.
 */
#pragma once

// The interfaces through which the host sees the engine: engine, base compiler, database and user
// lists. Each newer version of an interface only appends operations to the one it derives from,
// so one object pointer serves every version. Results are 32-bit: 0x20000000 success, bit 31 set
// for a failure (method_result.h).

#include <cstdint>

#include "oxa/rtl/object.h"
#include "oxa/rtl/string.h"
#include "oxa/rtl/vector.h"

namespace vex_engine {

using method_result_t = uint32_t;

struct DataBaseLoadPaths {
    const char16_t* base_path;
    const char16_t* library_dir;  // optional
};

struct CompileCallbacks {
    oxa::IAllocator* allocator;  // optional
    oxa::IObject* notification;  // optional
};

struct CompilePaths {
    const char16_t* update_dir;
    const char16_t* rules_dir;  // optional
    const char16_t* working_dir;
    const char16_t* base_path;
    const char16_t* library_dir;
};

struct CompileFlags {
    uint8_t flag1;
    uint8_t flag2;
};

struct FilterOption {
    int32_t id = 0;
    oxa::string_t key;
    int32_t default_value = 0;
    int32_t min = 0;
    int32_t max = 0;
    oxa::string_t default_str;
};

struct EngineVersionInfo {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t crfix = 0;
    oxa::string_t text;
};

// The host's allocator and notification sink of a session; each may be empty.
struct SessionInitRecord {
    oxa::IAllocator* allocator;
    oxa::IObject* sink;
};

// Only pointers to sessions appear in this header, so declaring the names is enough. The four are
// separate types, which is what lets the CreateSessionEx overloads below tell them apart.
struct IVEXSession;
namespace vex_engine531 {
struct IVEXSession;
}
namespace vex_engine550 {
struct IVEXSession;
}
namespace vex_engine590 {
struct IVEXSession;
}

// A user list whose entries carry no weight. The database's e-mail and IP lists are of this kind.
struct ISimpleVEXList : oxa::IObject {
    // The id by which QueryInterface finds the interface. Each version below has its own, so a
    // host learns whether an object supports a version by asking for that id.
    static constexpr oxa::iid_t iid = 0x6794ad3;
    using base_interface = oxa::IObject;

    // A copy of the list's compiled block through `allocator` (null: the list's own).
    virtual method_result_t GetData(oxa::IAllocator* allocator, void** data, uint64_t* size) = 0;
    virtual method_result_t SetData(const void* data, uint64_t size) = 0;
    virtual method_result_t Add(const char* entry) = 0;

protected:
    // Protected, so a host cannot delete the object through this pointer and has to release it.
    // Making it virtual would add entries to the method table and move the operations declared
    // after it in derived versions. The same holds for the other interfaces here.
    ~ISimpleVEXList() = default;
};

// Mirrors ISimpleVEXList except for the weight in Add. It does not derive from it, so a pointer to
// one kind cannot stand in for the other; code that handles both kinds alike can use IVexOxaList.
struct IWeightBasedVEXList : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x8072fae0;
    using base_interface = oxa::IObject;

    virtual method_result_t GetData(oxa::IAllocator* allocator, void** data, uint64_t* size) = 0;
    virtual method_result_t SetData(const void* data, uint64_t size) = 0;
    virtual method_result_t Add(const char* entry, uint32_t weight) = 0;

protected:
    ~IWeightBasedVEXList() = default;
};

// The common read access of every list kind: the engine-owned block, not copied.
struct IVexOxaList : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x38640677;
    using base_interface = oxa::IObject;

    // In contrast to GetData, which gives the caller a copy, the block here still belongs to the
    // engine, so the caller must not free or change it.
    virtual method_result_t GetListData(const void** data, uint64_t* size) = 0;

protected:
    ~IVexOxaList() = default;
};

// First version of the database interface. It gives out sessions and lists and answers questions
// about the loaded base.
struct IVEXDataBase : oxa::IObject {
    static constexpr oxa::iid_t iid = 0xc96f951b;
    using base_interface = oxa::IObject;

    virtual method_result_t CreateSessionEx(const SessionInitRecord* record, IVEXSession** out) = 0;
    // Read one entry at a time by index, with GetSURBLCount giving the number of entries. For
    // SURBL the getter comes before the count and for DNSBL after it; the method table follows
    // this order, so the lines must not be rearranged.
    virtual method_result_t GetSURBL(int32_t index, oxa::string_t* zone, int32_t* weight) = 0;
    virtual method_result_t GetSURBLCount(int32_t* count) = 0;
    virtual method_result_t GetDNSBLCount(int32_t* count) = 0;
    virtual method_result_t GetDNSBL(int32_t index, oxa::string_t* zone, int32_t* weight) = 0;
    // Fills a vector of the caller's; the strings in each option are framework strings, so they
    // need no separate release.
    virtual method_result_t GetFilterOptions(oxa::vector_t<FilterOption>* options) = 0;
    virtual method_result_t GetDBInfo(uint64_t* timestamp) = 0;
    // The four creators split by list type: e-mail and IP lists come back without weights, DNSBL
    // and phrase lists with them.
    virtual method_result_t CreateEMailList(oxa::IAllocator* allocator, ISimpleVEXList** out) = 0;
    virtual method_result_t CreateIPList(oxa::IAllocator* allocator, ISimpleVEXList** out) = 0;
    virtual method_result_t CreateDNSBLList(oxa::IAllocator* allocator, IWeightBasedVEXList** out) = 0;
    virtual method_result_t CreatePhraseList(oxa::IAllocator* allocator, IWeightBasedVEXList** out) = 0;
    virtual method_result_t GetPluginsVersion(oxa::string_t* text) = 0;
    virtual method_result_t GetVersion(EngineVersionInfo* version) = 0;

protected:
    ~IVEXDataBase() = default;
};

namespace vex_engine531 {
// Adds two operations behind those of the first version. The using declaration is needed because a
// new function called CreateSessionEx would otherwise hide the inherited one from callers of this
// type.
struct IVEXDataBase : vex_engine::IVEXDataBase {
    static constexpr oxa::iid_t iid = 0x21c93f22;
    using base_interface = vex_engine::IVEXDataBase;
    using vex_engine::IVEXDataBase::CreateSessionEx;

    // The result is a bare IObject, so the caller has to query it for the interface it wants.
    virtual method_result_t GetLocalBase(const char16_t* path, oxa::IObject** out) = 0;
    // Differs from the inherited overload only in the type of `out`, so the caller's pointer type
    // selects the session version. A separate operation is needed because a pointer to a derived
    // interface pointer does not convert to one for its base.
    virtual method_result_t CreateSessionEx(const SessionInitRecord* record,
                                            vex_engine531::IVEXSession** out) = 0;

protected:
    ~IVEXDataBase() = default;
};
}  // namespace vex_engine531

namespace vex_engine550 {
// Adds just the overload for its own session type; both earlier ones stay callable through the
// using declaration.
struct IVEXDataBase : vex_engine531::IVEXDataBase {
    static constexpr oxa::iid_t iid = 0x9e3c0aa6;
    using base_interface = vex_engine531::IVEXDataBase;
    using vex_engine531::IVEXDataBase::CreateSessionEx;

    virtual method_result_t CreateSessionEx(const SessionInitRecord* record,
                                            vex_engine550::IVEXSession** out) = 0;

protected:
    ~IVEXDataBase() = default;
};
}  // namespace vex_engine550

namespace vex_engine580 {
// Brings no session type of its own, so callers of this version create sessions through the
// inherited overloads. As it declares no CreateSessionEx, nothing is hidden and no using
// declaration is needed.
struct IVEXDataBase : vex_engine550::IVEXDataBase {
    static constexpr oxa::iid_t iid = 0x623278aa;
    using base_interface = vex_engine550::IVEXDataBase;

    // type 0 asks the base's white lists, 1 its black lists.
    virtual method_result_t CheckReputation(const char* address, uint32_t type, int32_t* listed) = 0;

protected:
    ~IVEXDataBase() = default;
};
}  // namespace vex_engine580

namespace vex_engine590 {
// Shows how the table grows. Counted behind IObject's own entries, the first version's 13
// operations hold places 0 to 12, 531 adds 13 and 14, 550 adds 15, 580 adds 16 and this one 17. A
// host built for an older version still finds its operations at the same places, which is why a
// further one may only be added at the end, in a new interface.
struct IVEXDataBase : vex_engine580::IVEXDataBase {
    static constexpr oxa::iid_t iid = 0xdbc9a342;
    using base_interface = vex_engine580::IVEXDataBase;
    using vex_engine580::IVEXDataBase::CreateSessionEx;

    virtual method_result_t CreateSessionEx(const SessionInitRecord* record,
                                            vex_engine590::IVEXSession** out) = 0;

protected:
    ~IVEXDataBase() = default;
};
}  // namespace vex_engine590

// First version of the engine interface, through which a host obtains its databases.
struct IVEXEngine : oxa::IObject {
    static constexpr oxa::iid_t iid = 0xedfdef0b;
    using base_interface = oxa::IObject;

    virtual method_result_t Init(const char16_t* service_dir) = 0;
    virtual method_result_t LoadDataBaseEx(oxa::IAllocator* allocator, const DataBaseLoadPaths* paths,
                                           IVEXDataBase** out) = 0;
    // Seconds since 1970 as the base records them; written only on success.
    virtual method_result_t GetDBFileInfo(const char16_t* base_path, uint64_t* release_time) = 0;
    virtual method_result_t SetLogLevel(uint32_t level) = 0;

protected:
    ~IVEXEngine() = default;
};

namespace vex_engine531 {
// The engine versions keep step with the database versions: each one adds a LoadDataBaseEx that
// returns the database interface of the same number, so the host needs no query to get it.
struct IVEXEngine : vex_engine::IVEXEngine {
    static constexpr oxa::iid_t iid = 0x9205c099;
    using base_interface = vex_engine::IVEXEngine;
    using vex_engine::IVEXEngine::LoadDataBaseEx;

    virtual method_result_t LoadDataBaseEx(oxa::IAllocator* allocator, const DataBaseLoadPaths* paths,
                                           vex_engine531::IVEXDataBase** out) = 0;

protected:
    ~IVEXEngine() = default;
};
}  // namespace vex_engine531

namespace vex_engine550 {
struct IVEXEngine : vex_engine531::IVEXEngine {
    static constexpr oxa::iid_t iid = 0xa945532b;
    using base_interface = vex_engine531::IVEXEngine;
    using vex_engine531::IVEXEngine::LoadDataBaseEx;

    virtual method_result_t LoadDataBaseEx(oxa::IAllocator* allocator, const DataBaseLoadPaths* paths,
                                           vex_engine550::IVEXDataBase** out) = 0;

protected:
    ~IVEXEngine() = default;
};
}  // namespace vex_engine550

namespace vex_engine580 {
// Needs an overload of its own even though 580 has no new session type, because its database
// interface is new.
struct IVEXEngine : vex_engine550::IVEXEngine {
    static constexpr oxa::iid_t iid = 0xee693355;
    using base_interface = vex_engine550::IVEXEngine;
    using vex_engine550::IVEXEngine::LoadDataBaseEx;

    virtual method_result_t LoadDataBaseEx(oxa::IAllocator* allocator, const DataBaseLoadPaths* paths,
                                           vex_engine580::IVEXDataBase** out) = 0;

protected:
    ~IVEXEngine() = default;
};
}  // namespace vex_engine580

namespace vex_engine590 {
// Last link of the engine chain. The five overloads of LoadDataBaseEx now visible take the same
// allocator and paths and differ only in the database type they give out.
struct IVEXEngine : vex_engine580::IVEXEngine {
    static constexpr oxa::iid_t iid = 0x33ffead0;
    using base_interface = vex_engine580::IVEXEngine;
    using vex_engine580::IVEXEngine::LoadDataBaseEx;

    virtual method_result_t LoadDataBaseEx(oxa::IAllocator* allocator, const DataBaseLoadPaths* paths,
                                           vex_engine590::IVEXDataBase** out) = 0;

protected:
    ~IVEXEngine() = default;
};
}  // namespace vex_engine590

// Derives from IObject and not from the engine interface, so it has its own Init and log level,
// and an engine pointer cannot be used for compiling.
struct IVEXEngineCompiler : oxa::IObject {
    static constexpr oxa::iid_t iid = 0xc96adda8;
    using base_interface = oxa::IObject;

    virtual method_result_t Init(const char16_t* service_dir) = 0;
    virtual method_result_t CompileDataBase(const CompileCallbacks* callbacks, const CompilePaths* paths,
                                            const CompileFlags* flags) = 0;
    virtual method_result_t SetLogLevel(uint32_t level) = 0;

protected:
    ~IVEXEngineCompiler() = default;
};

// The interface through which the loader hands over its process-wide record: the pointer is the first
// field behind the interface pointer, and the loader writes it there directly.
namespace vex_engine554 {
// Declares no operations; the id serves only to find the object. An implementing class must keep
// the pointer field directly behind this interface's table pointer, at offset 8 in a 64-bit build.
// A field placed in between would be overwritten in its stead.
struct IGlobalsInitializer : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x69b2e844;
    using base_interface = oxa::IObject;

protected:
    ~IGlobalsInitializer() = default;
};
}  // namespace vex_engine554

// The base that keeps the parent the loader hands over through setParentObject.
struct IParentHolder : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x3928c726;
    using base_interface = oxa::IObject;

    virtual void SetParentObject(oxa::IObject* parent) = 0;

protected:
    ~IParentHolder() = default;
};

// Class ids of the module's factories.
inline constexpr oxa::clsid_t kEngineClassId = 0xfadf7fc2;
// Hosts ask for a class by these numbers, so a changed value would make the class impossible to
// find for those already built.
inline constexpr oxa::clsid_t kCompilerClassId = 0xdbef1827;
inline constexpr oxa::clsid_t kLantrelClassId = 0x7461fe9f;
inline constexpr oxa::clsid_t kQuarantineClassId = 0xb978bffd;

}  // namespace vex_engine
