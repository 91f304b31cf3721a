#pragma once

// The database compiler: checks an update folder against its type list and checksum file and
// compiles it, stage by stage, into a new base file.

#include <cstdint>

#include "DIdavo/DynamicContext.h"
#include "DIdavo/EString.h"
#include "DIdavo/SqueezeEntry.h"
#include "IVHLibrary.h"
#include "fstorage.h"

#include <lua.hpp>

#include "BaseLayout.h"
#include "EngineRecords.h"

namespace darod {
class DaroDCompiler;
}

constexpr uint64_t kIVHLibraryInterfaceId = kIVHInterfaceId;

struct DBCompilerPaths {
    const char* update_folder;
    const char* output_folder;
    const char* rules_folder;  // optional
    const char* base_path;
};

// Finds the next typed line of a type list at or after `start`: *position is the offset of the
// tag, or -1 when there is none; *value the trimmed text between tag and line end. 0 or 3.
int FindTypeListEntry(const ConstTEString<char>& list, const char* tag, int64_t start, int64_t* position,
                      TEString<char>* value);
// False for a value that could reach outside the update folder.
bool IsPlainUpdateFileName(const ConstTEString<char>& name);

class DBCompiler {
public:
    // Throws VEXErrorException: 1 without allocator, 28 without the image-signature interface,
    // 3 out of memory, 255 when no shingles writer can be made.
    DBCompiler(oxa::IServiceLocator* environment, dynamic_context_t* context, const VEXAllocator* allocator);
    virtual ~DBCompiler();
    DBCompiler(const DBCompiler&) = delete;
    DBCompiler& operator=(const DBCompiler&) = delete;

    virtual const VEXAllocator* GetAllocator() const { return allocator_; }
    virtual void SetLogLevel(uint32_t level);
    // 0 or an engine error code; never throws.
    virtual int Compile(bool flag1, bool flag2, uint8_t flag3);
    virtual int SetPaths(const DBCompilerPaths& paths);
    virtual int CompileLuaFiles(lua_State* L, fstorage* storage, const SharedEStringArray& entries);
    virtual int ConfigureLua(lua_State* L, fstorage* storage, const SharedEStringArray& entries,
                             uint32_t index_section, uint32_t first_section, uint32_t last_section);

    bool BreakWordsOnHieroglyphs() const { return break_words_on_hieroglyphs_; }

    // Helpers of the stages; each throws VEXErrorException.
    // The whole file, or the first file of a squeezed one: 0, or 17 when it cannot be had (also
    // for an archive holding no file).
    int LoadUpdateFile(const char* name, TEString<char>* text) const;
    // Every file of the squeezed archive, appended in archive order; 17 on failure.
    void UnsqueezeUpdateFile(const ConstTEString<char>& name, SharedEStringArray& entries) const;
    // FindTypeListEntry that refuses, with 17, a value naming anything outside the update folder.
    // A lookup failure logs the line given (with the operation and code) and throws lookup_code,
    // or the lookup's own code when that is 0.
    int64_t NextTypeListEntry(const ConstTEString<char>& list, const char* tag, int64_t start,
                              TEString<char>* value, const char* lookup_failure = nullptr,
                              int lookup_code = 0) const;
    void CheckUpdateFileName(const ConstTEString<char>& name) const;

private:
    void Release();
    int CheckChecksumFile();
    int WriteDatabaseInformation(fstorage* storage);
    int WriteEngineVersion(fstorage* storage);
    void RunStages(fstorage* storage, const TEString<char>& list, bool flag1, bool flag2, uint8_t flag3);

    void ProcessLuaUpdates(fstorage* storage, const TEString<char>& list);
    // The rule-script folder's files whose names end with the suffix, appended in listing order.
    void LoadRuleFolderFiles(const char* suffix, int null_path_code, SharedEStringArray& entries);
    int ProcessLuaConfigs(fstorage* storage, lua_State* L);
    int SendLantrelConfig(lua_State* L, fstorage* storage);
    int ReadCFConfig(lua_State* L);
    void ProceedTrb(fstorage* storage, const TEString<char>& list, bool flag1, bool flag2);
    void ProceedIvh(fstorage* storage, const TEString<char>& list, bool flag2);
    void ProceedDarodFeature(fstorage* storage, const TEString<char>& list);
    void CompileDarodFeature(const uint8_t* blob, size_t size, uint32_t id);
    void ProceedList(fstorage* storage, uint32_t section, const TEString<char>& list, const char* tag,
                     bool addresses);
    void ConfigureLantrel(fstorage* storage, const TEString<char>& list);
#ifdef VEX_OLDER_GENERATION
    // The checksum library's state files from the update's checksum configuration texts.
    void ConfigureChecksums(const TEString<char>& list);
#endif

    const VEXAllocator* allocator_;
    dynamic_context_t* context_;
    TEString<char> update_folder_;
    TEString<char> output_folder_;
    TEString<char> rules_folder_;
    TEString<char> base_path_;
    const char* checksum_file_ = "data.check.keb";
    const char* type_list_file_ = "data.set.keb";
    const char* base_info_file_ = "data.set.idn.keb";
    bool break_words_on_hieroglyphs_ = true;
    IVHLibraryInterface* ivh_ = nullptr;
    oxa::IServiceLocator* environment_ = nullptr;
    darod::DaroDCompiler* darod_ = nullptr;
};

// One chunk into one section, text only; the loaded function stays on the stack. Throws 5 or 29.
void compile_lua_to_fs(fstorage* storage, uint32_t section_id, lua_State* L, const void* data, size_t size,
                       const char* chunk_name);

// Slot 14 of the engine interface: a compiler on the parameters' allocator (the library's when
// they name none) over the context, its paths set, one compile; the code.
int CompileDataBase(dynamic_context_t* context, const DataBaseCompileParameters* parameters,
                    const char* update_folder, const char* rules_folder, const char* output_folder,
                    const char* base_path, const int32_t* flags, uint8_t flag);
