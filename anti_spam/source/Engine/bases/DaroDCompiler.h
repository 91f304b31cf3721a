#pragma once

// Collects DaroD signatures: their Lua parts into one rule table compiled into section 0x800000,
// their image signatures into one compiler per kind, their shingles into a search writer.

#include <cstdint>
#include <map>
#include <memory>

#include "DIdavo/EString.h"
#include "DIdavo/VexStdAllocator.h"
#include "IVHLibrary.h"
#include "cloud_records/DaroDSignature.h"
#include "fstorage.h"
#include "oxa_engine_rt/shingles_searcher.h"

namespace darod {

constexpr uint32_t kDaroDRulesSection = 0x800000;
constexpr uint32_t kNoBaseSection = 0xffffffff;

enum ShinglesOpCode : int32_t { kShinglesAdd = 1, kShinglesRemove = 2 };

// What Init takes: the writer (may be null) and what shingle parts do with it.
struct SearchWriterHolder {
    ISearchWriter* writer;
    int32_t op_code;
};

struct DaroDRules {
    const void* data;
    uint64_t size;
};

class IDaroDCompiler {
public:
    virtual ~IDaroDCompiler() {}
    virtual int Init(const char* const* rules_name, const SearchWriterHolder& holder) = 0;
    virtual int AddFeature(const dwc::DaroDSignature& signature) = 0;
    virtual int CompileTo(fstorage* storage) = 0;
};

class DaroDCompiler : public IDaroDCompiler {
public:
    // Throws VEXErrorException (28) without either.
    DaroDCompiler(IVHLibraryInterface* ivh, const VEXAllocator* allocator);
    ~DaroDCompiler() override;
    DaroDCompiler(const DaroDCompiler&) = delete;
    DaroDCompiler& operator=(const DaroDCompiler&) = delete;

    // rules_name points at the name; 0, 1 for a null name, or 255.
    int Init(const char* const* rules_name, const SearchWriterHolder& holder) override;
    // 0 or the code of the failing part; the parts before it stay added.
    int AddFeature(const dwc::DaroDSignature& signature) override;
    // 0, or the first failing step's code; 29 when the rule table does not compile.
    int CompileTo(fstorage* storage) override;

    static bool HasDaroDRules(fstorage* storage);
    // Null and 0 when the storage has no rule table.
    static int GetDaroDRules(fstorage* storage, DaroDRules* rules);
    static uint32_t GetBaseSection(uint32_t ivh_type);

    const TEString<char>& RulesText() const { return rules_; }

private:
    void AddShingles(const dwc::DaroDSignaturePart& part, uint32_t signature_id);
    void AddIvhSignature(const dwc::DaroDSignaturePart& part);
    int CompileLua(fstorage* storage);
    void CompileNodes(fstorage* storage);
    void CompileShingles();

    using CompilerPtr = std::shared_ptr<IVHCompiler>;
    using CompilerMap = std::map<uint32_t, CompilerPtr, std::less<uint32_t>,
                                 VexStdAllocator<std::pair<const uint32_t, CompilerPtr>>>;

    const VEXAllocator* allocator_;
    TEString<char> rules_;
    TEString<char> name_;
    CompilerMap compilers_;
    IVHLibraryInterface* ivh_;
    ISearchWriter* writer_ = nullptr;
    bool has_lua_rules_ = false;
    bool shingles_changed_ = false;
    int32_t op_code_ = kShinglesAdd;
};

}  // namespace darod
