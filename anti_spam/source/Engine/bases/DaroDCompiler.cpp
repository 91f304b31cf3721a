/*
 * Gathers the parts of DaroD signatures and writes them out as one compiled result. Init comes
 * first, since it starts the rule table text and takes the search writer; AddFeature then sends
 * Lua text to rules_, image signatures to a compiler per type, and shingles straight to the
 * writer. CompileTo closes the table text in place, so it belongs after the last AddFeature and
 * runs once per Init. The private helpers report failure by throwing, and Guarded turns that into
 * the public methods' return codes.
 */
#include "DaroDCompiler.h"

#include <exception>
#include <new>

#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "IVHSections.h"
#include "db_compiler.h"

namespace darod {

namespace {

struct LuaCloser {
    void operator()(lua_State* L) const { lua_close(L); }
};

// The three ways an operation's exception leaves it, as one code.
template <typename Body>
int Guarded(const char* operation, Body body) {
    try {
        return body();
    } catch (const VEXErrorException& e) {
        vex_log_error("%hs: vex exception caught:%hs(%d)", operation, e.what(), e.code);
        // The thrown code survives as the result, which lets a helper deep in the call pick what
        // the caller sees; other exceptions collapse into VEX_ERROR_UNSPECIFIED.
        return e.code;
    } catch (const std::exception& e) {
        vex_log_error("%hs: std exception caught:%hs", operation, e.what());
        return VEX_ERROR_UNSPECIFIED;
    } catch (...) {
        vex_log_error("%hs: std exception caught", operation);
        return VEX_ERROR_UNSPECIFIED;
    }
}

}  // namespace

// The interface is borrowed: the destructor does not release it, yet the deleters held in
// compilers_ call it, so it must outlive this object.
DaroDCompiler::DaroDCompiler(IVHLibraryInterface* ivh, const VEXAllocator* allocator)
    : allocator_(allocator),
      rules_(allocator),
      name_(allocator),
      compilers_(VexStdAllocator<std::pair<const uint32_t, CompilerPtr>>(allocator)),
      ivh_(ivh) {
    if (ivh == nullptr || allocator == nullptr)
        throw VEXErrorException(VEX_ERROR_ENGINE_INIT);
}

DaroDCompiler::~DaroDCompiler() {
    if (writer_ != nullptr)
        writer_->Release();
}

int DaroDCompiler::Init(const char* const* rules_name, const SearchWriterHolder& holder) {
    return Guarded("Init", [&] {
        if (rules_name == nullptr || *rules_name == nullptr)
            return static_cast<int>(VEX_ERROR_INVALID_ARGUMENT);
        int rc = name_.Assign(*rules_name, -1);
        if (rc != VEX_OK)
            throw VEXErrorException(rc);
        // The text grows into a Lua table constructor. With the name R and the parts a and b,
        // CompileLua ends up with R={, a line break, then a,b,} and Lua accepts the trailing
        // comma.
        rules_.AssignOrThrow(name_);
        rules_.AppendOrThrow("={\r\n", 4);
        op_code_ = holder.op_code;
        // The new reference is taken before the old one is dropped, so passing the writer that is
        // already held cannot destroy it in between.
        if (holder.writer != nullptr)
            holder.writer->AddRef();
        if (writer_ != nullptr)
            writer_->Release();
        writer_ = holder.writer;
        return static_cast<int>(VEX_OK);
    });
}

uint32_t DaroDCompiler::GetBaseSection(uint32_t type) {
    // SectionOfKind answers 0 for a kind without a section; callers get kNoBaseSection instead.
    const uint32_t section = ivh::SectionOfKind(type);
    return section != 0 ? section : kNoBaseSection;
}

int DaroDCompiler::AddFeature(const dwc::DaroDSignature& signature) {
    return Guarded("AddFeature", [&] {
        for (const dwc::DaroDSignaturePart& part : signature.SignatureElements) {
            switch (part.Selector()) {
                case dwc::DaroDSignaturePart::kLuaCode: {
                    const dwc::OctetString& code = *part.Get_LuaCode();
                    if (code.Length() == 0)
                        break;
                    int64_t n = 0;
                    // The copy stops at the first zero byte, so none gets into the Lua source: the
                    // three bytes x, y, 0 give n = 2.
                    while (n < code.Length() && code.Data()[n] != 0)
                        ++n;
                    rules_.AppendOrThrow(code.Data(), n);
                    rules_.AppendOrThrow(",", 1);
                    has_lua_rules_ = true;
                    break;
                }
                case dwc::DaroDSignaturePart::kShingles:
                    AddShingles(part, signature.SignatureId);
                    break;
                case dwc::DaroDSignaturePart::kIVHSignature:
                    AddIvhSignature(part);
                    break;
                default:
                    // An unknown part does not fail the signature; its other parts are still
                    // added.
                    vex_log_info("%hs: unknown element type(%d),skipping", "AddFeature", part.Selector());
                    break;
            }
        }
        return static_cast<int>(VEX_OK);
    });
}

void DaroDCompiler::AddShingles(const dwc::DaroDSignaturePart& part, uint32_t id) {
    // Without a writer the shingles are dropped and the signature still succeeds, so a caller that
    // passed no writer to Init can compile the rest.
    if (writer_ == nullptr) {
        vex_log_info("%hs: no search writer interface provided. Can't perform AddShingles method",
                     "AddShingles");
        return;
    }
    // The operation was fixed in Init and holds for every signature: adding needs the values,
    // removing needs just the id.
    if (op_code_ == kShinglesAdd) {
        ShingleVector shingles;
        const dwc::SequenceOF<uint32_t>& values = *part.Get_Shingles();
        shingles.reserve(static_cast<size_t>(values.size()));
        for (uint32_t value : values)
            shingles.push_back(value);
        const oxa::result_t rc = writer_->AddData(shingles, id);
        if (rc < 0) {
            vex_log_error("%hs: error while adding shingled(id = %d) to shinles base,result = %X",
                          "AddShingles", id, rc);
            throw VEXErrorException(VEX_ERROR_UNSPECIFIED);
        }
    } else if (op_code_ == kShinglesRemove) {
        const oxa::result_t rc = writer_->RemoveData(id);
        if (rc < 0) {
            vex_log_error("%hs: error while removing document(id = %d) from shinles base,result = %X",
                          "AddShingles", id, rc);
            throw VEXErrorException(VEX_ERROR_UNSPECIFIED);
        }
    } else {
        vex_log_error("%hs: unknown op code(%d) provided", "AddShingles", op_code_);
        throw VEXErrorException(VEX_ERROR_INVALID_DATA);
    }
    // Reached only after the writer accepted the change, and it is what makes CompileTo commit the
    // index.
    shingles_changed_ = true;
}

void DaroDCompiler::AddIvhSignature(const dwc::DaroDSignaturePart& part) {
    const dwc::PlainIVHItem& signature = *part.Get_IVHSignature();
    // The first signature of a type creates its compiler; later ones of that type find it in the
    // map.
    auto found = compilers_.find(signature.IVHType);
    if (found == compilers_.end()) {
        IVHLibraryInterface* ivh = ivh_;
        IVHCompiler* made = ivh->CreateMD5Compiler(allocator_, GetBaseSection(signature.IVHType));
        if (made == nullptr)
            throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        // The compiler has to go back to the interface that made it, hence the custom deleter. If
        // shared_ptr cannot allocate its control block it calls the deleter itself, so the
        // compiler does not leak.
        CompilerPtr held(
            made, [ivh](IVHCompiler* c) { ivh->DestroyCompiler(c); },
            VexStdAllocator<IVHCompiler>(allocator_));
        found = compilers_.emplace(signature.IVHType, std::move(held)).first;
    }
    const IVHInformation information{signature.Value.Data(), static_cast<uint32_t>(signature.Value.Length()), 0};
    if (found->second->InsertInformation(information, "") == -1) {
        vex_log_error("%hs: error while calling IVHCompiler::InsertInformation", "AddIvhSignature");
        throw VEXErrorException(VEX_ERROR_IVH);
    }
}

int DaroDCompiler::CompileLua(fstorage* storage) {
    // The brace goes in before the check below, so RulesText is a closed table even when no Lua
    // part was added.
    rules_.AppendOrThrow("}", 1);
    if (!has_lua_rules_)
        return VEX_OK;
    std::unique_ptr<lua_State, LuaCloser> state(luaL_newstate());
    if (!state) {
        vex_log_error("%hs: lua open failed", "CompileLua");
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
    // A rule table that does not compile becomes a return value rather than an exception, which
    // would skip the steps CompileTo runs next.
    try {
        compile_lua_to_fs(storage, kDaroDRulesSection, state.get(), rules_.Data(),
                          static_cast<size_t>(rules_.Length()), "torvik_rules.lua");
    } catch (const VEXErrorException& e) {
        // The other sections are still written; the caller learns of the rule table at the end.
        return e.code;
    }
    return VEX_OK;
}

void DaroDCompiler::CompileNodes(fstorage* storage) {
    for (auto& [type, compiler] : compilers_) {
        // A compiler can exist without data, for instance when its first insertion failed; it gets
        // no section.
        if (!compiler->HasData())
            continue;
        const int rc = compiler->CompileTo(storage);
        if (rc != 0)
            throw VEXErrorException(rc);
    }
}

void DaroDCompiler::CompileShingles() {
    if (writer_ == nullptr) {
        vex_log_error("%hs: No search writer interface provided. Can't compile shingles", "CompileShingles");
        throw VEXErrorException(VEX_ERROR_ENGINE_INIT);
    }
    const oxa::result_t rc = writer_->Commit();
    if (rc < 0) {
        vex_log_error("%hs:failed to perform commit operation on shingles index, error code %X",
                      "CompileShingles", rc);
        throw VEXErrorException(VEX_ERROR_UNSPECIFIED);
    }
}

int DaroDCompiler::CompileTo(fstorage* storage) {
    return Guarded("CompileTo", [&] {
        // The Lua result is held back to the end. If it is 29 and the later steps succeed, the
        // image sections are written, the shingles committed, and 29 is returned; an exception
        // from a later step replaces it.
        const int lua = CompileLua(storage);
        CompileNodes(storage);
        if (shingles_changed_)
            CompileShingles();
        return lua;
    });
}

bool DaroDCompiler::HasDaroDRules(fstorage* storage) {
    return storage != nullptr && fstorage_find_section(storage, kDaroDRulesSection) != nullptr;
}

int DaroDCompiler::GetDaroDRules(fstorage* storage, DaroDRules* rules) {
    rules->data = nullptr;
    rules->size = 0;
    fstorage_section* section =
        storage != nullptr ? fstorage_find_section(storage, kDaroDRulesSection) : nullptr;
    if (section != nullptr) {
        // The pointer refers to the section's own data, with no copy made here, so it is good only
        // as long as the storage keeps that section.
        rules->data = fstorage_section_get_data(section);
        // Size is forced to 0 when the data is null, so callers can test either field.
        rules->size = rules->data != nullptr ? fstorage_section_get_size(section) : 0;
    }
    return VEX_OK;
}

}  // namespace darod
