/*
 * Opens, queries and frees rules databases, passes work to their local message bases, and reports
 * the engine's version. A caller holds a database as a cell with an untyped pointer: DataBaseOpen
 * fills it, the query and local base operations turn it back into a Database through DatabaseOf,
 * and DataBaseFree closes the object and empties the cell. The operations here store nothing about
 * the database in the interface itself, so the cell is the one link to it. An empty handle is an
 * argument error for the queries, but the local base operations count it as nothing to do and
 * answer VEX_OK.
 */
#include "EngineInterface.h"

#include <exception>
#include <new>

#include "DIdavo/VEXBoundary.h"
#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "Database.h"
#include "db_compiler.h"
#include "DIdavo/VexMemory.h"

namespace {

// The database a handle leads to, or null.
Database* DatabaseOf(void** handle) {
    // The cell is read as a plain Database pointer, so it must hold what DataBaseOpen stored
    // there. The answer comes from Self(), which is why callers test the result again even when
    // the cell was not empty.
    if (handle == nullptr || *handle == nullptr) return nullptr;
    return static_cast<Database*>(*handle)->Self();
}

// Close() has to come first, while the object still exists. The allocator must be the one the
// database was made with, since vex::Delete gives the memory back to it.
void DestroyDatabase(Database* database, const VEXAllocator* allocator) {
    database->Close();
    vex::Delete(allocator, database);
}

}  // namespace

EngineInterface::EngineInterface(const VEXAllocator* allocator, dynamic_context_t* context)
    : EngineVersionSource(allocator, context) {}

EngineInterface::~EngineInterface() {}

// The text is not copied: the caller gets the context's own pointer. Without a context the call
// still succeeds and hands back null.
int EngineInterface::GetPluginsVersion(const char** text) {
    if (text == nullptr) return VEX_ERROR_INVALID_DATA;
    dynamic_context_t* context = GetContext();
    *text = context != nullptr ? context->version_text : nullptr;
    return VEX_OK;
}

int EngineInterface::DataBaseCompile(void* parameters, const char* update_folder, const char* rules_folder,
                                     const char* output_folder, const char* base_path, const int32_t* flags,
                                     uint8_t flag) {
    return CompileDataBase(GetContext(), static_cast<const DataBaseCompileParameters*>(parameters), update_folder,
                           rules_folder, output_folder, base_path, flags, flag);
}

// The cell is emptied at the start and filled after the last step that can fail, so a caller sees
// either an opened database or null.
int EngineInterface::DataBaseOpen(const VEXAllocator* allocator, const char* path, void** cell) {
    // Nowhere to put the database, or nothing to make it with.
    if (cell == nullptr) return VEX_ERROR_INVALID_ARGUMENT;
    *cell = nullptr;
    if (allocator == nullptr || path == nullptr) return VEX_ERROR_INVALID_ARGUMENT;
    // Declared outside the try so that the handler can tell whether construction got as far as an
    // object that needs destroying.
    Database* database = nullptr;
    try {
        database = vex::NewOrThrow<Database>(allocator, GetContext(), allocator);
        dwc::VersionInfoWithBuild version;
        int rc = GetVersion(&version.VersionMajor, &version.VersionMinor, &version.VersionCrFix,
                            &version.VersionBuild, nullptr);
        if (rc != VEX_OK) {
            vex_log_error("Can't get engine version");
            // Thrown rather than returned, so that a failed step after construction goes through
            // the same handler that destroys the database.
            throw VEXErrorException(rc);
        }
        rc = database->OpenExternal(path, version);
        if (rc != VEX_OK) {
            vex_log_error("Error during database opening");
            throw VEXErrorException(rc);
        }
        *cell = database;
        return VEX_OK;
    } catch (...) {
        // If NewOrThrow itself threw, the pointer is still null and there is nothing to close.
        if (database != nullptr) DestroyDatabase(database, allocator);
        return VEXExceptionCode("DataBaseLoad", VEX_ERROR_UNSPECIFIED);
    }
}

// The allocator is read from the database before it is destroyed. Emptying the cell makes a second
// call with it return at the null test.
void EngineInterface::DataBaseFree(void** cell) {
    Database* database = DatabaseOf(cell);
    if (database == nullptr) return;
    DestroyDatabase(database, database->GetAllocator());
    *cell = nullptr;
}

int EngineInterface::GetDBInfo(void** handle, uint64_t* timestamp) {
    Database* database = DatabaseOf(handle);
    return database != nullptr ? database->GetDBInfo(timestamp) : VEX_ERROR_INVALID_ARGUMENT;
}

int EngineInterface::GetFilterOptions(void** handle, DatabaseOptionList* options) {
    Database* database = DatabaseOf(handle);
    return database != nullptr ? database->GetFilterOptions(options) : VEX_ERROR_INVALID_ARGUMENT;
}

int EngineInterface::GetDNSBLCount(void** handle, int32_t* count) {
    Database* database = DatabaseOf(handle);
    return database != nullptr ? database->GetDNSBLCount(count) : VEX_ERROR_INVALID_ARGUMENT;
}

int EngineInterface::GetDNSBL(void** handle, uint32_t index, const char** zone, int32_t* weight) {
    Database* database = DatabaseOf(handle);
    return database != nullptr ? database->GetDNSBL(index, zone, weight) : VEX_ERROR_INVALID_ARGUMENT;
}

int EngineInterface::GetSURBLCount(void** handle, int32_t* count) {
    Database* database = DatabaseOf(handle);
    return database != nullptr ? database->GetSURBLCount(count) : VEX_ERROR_INVALID_ARGUMENT;
}

int EngineInterface::GetSURBL(void** handle, uint32_t index, const char** zone, int32_t* weight) {
    Database* database = DatabaseOf(handle);
    return database != nullptr ? database->GetSURBL(index, zone, weight) : VEX_ERROR_INVALID_ARGUMENT;
}

// The image-signature operations answer that the engine lacks them until the image library is in.
int EngineInterface::CompareIVHSignatures(const IVHSignatureText*, const IVHSignatureText*, int32_t*) {
    return VEX_ERROR_ENGINE_INIT;
}

int EngineInterface::IVHSignatureEx(const VEXAllocator*, const uint8_t*, uint64_t, void**, uint64_t*) {
    return VEX_ERROR_ENGINE_INIT;
}

// The handle is tested before the data, so an empty handle gives VEX_OK even with null data, and
// the id is then left unwritten.
int EngineInterface::LocalBaseAddMime(void** handle, const void* data, uint32_t size, uint64_t* id) {
    if (handle == nullptr || *handle == nullptr) return VEX_OK;
    if (data == nullptr || size == 0) return VEX_ERROR_INVALID_ARGUMENT;
    Database* database = DatabaseOf(handle);
    // Reached when the cell holds a pointer but its Self() answers null, a different case from the
    // empty handle above.
    if (database == nullptr) return VEX_ERROR_INVALID_DATA;
    return database->GetLocalBase()->AddMime(data, size, id);
}

int EngineInterface::LocalBaseRemoveMime(void** handle, uint64_t id) {
    if (handle == nullptr || *handle == nullptr) return VEX_OK;
    Database* database = DatabaseOf(handle);
    if (database == nullptr) return VEX_ERROR_INVALID_DATA;
    return database->GetLocalBase()->RemoveMime(id);
}

int EngineInterface::LocalBaseSetLimits(void** handle, uint64_t count_limit, uint64_t max_age_seconds,
                                        int32_t match_percentage) {
    if (handle == nullptr || *handle == nullptr) return VEX_OK;
    Database* database = DatabaseOf(handle);
    if (database == nullptr) return VEX_ERROR_INVALID_DATA;
    vex_engine::local_db::LocalDb* local = database->GetLocalBase();
    local->SetMaxMimes(count_limit);
    local->SetMaxAge(max_age_seconds);
    local->SetMatchThreshold(static_cast<uint32_t>(match_percentage));
    return VEX_OK;
}

uint32_t EngineInterface::VersionMajor() { return 6; }
uint32_t EngineInterface::VersionMinor() { return 1; }
uint32_t EngineInterface::VersionCrFix() { return 1; }
uint32_t EngineInterface::VersionBuild() { return 27; }
// Must spell the four numbers above it, joined by dots: 6, 1, 1 and 27 give 6.1.1.27.
const char* EngineInterface::VersionString() { return "6.1.1.27"; }
