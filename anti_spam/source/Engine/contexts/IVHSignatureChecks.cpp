/*
 * Searches a message for IVH signatures: negative checkers are asked first and veto a signature,
 * then the first hit of a positive checker ends the search. IVHCheck walks the signatures of the
 * loaded records, while IvhCheckCustomSignature tests a single one converted from text. Both get
 * their lists from InitChecker, which wraps each checker in a reference-counted holder. A checker
 * picks the section for the signature's kind, runs its base's searcher over it, logs the hit and
 * copies it out. The last hit of IVHCheck stays in found_ and found_kind_, from which
 * PrintFoundSignature makes its text.
 */
#include <cstdio>
#include <cstring>
#include <new>

#include "DIdavo/EString.h"
#include "IVHSections.h"
#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "DIdavo/VexMemory.h"
#include "IVHCheckContext.h"
#include "IVHDescription.h"

using ivh_description::SectionReader;

namespace {

constexpr uint32_t kDescriptionKind10 = 0x5B0022;
constexpr uint32_t kDescriptionKind12 = 0x5B0023;
constexpr uint32_t kDescriptionKind13 = 0x5B0024;
// Read for kinds 12 and 13 only; kind 10 is described from its own section alone.
constexpr uint32_t kNamesSection = 0x5B0025;

const char* SourceName(uint32_t source) {
    switch (source) {
        case IVHChecker::kCurrent:
            return "big";
        case IVHChecker::kLantrelPositive:
            return "lantrel positive";
        case IVHChecker::kLantrelNegative:
            return "lantrel negative";
        default:
            return "unknown";
    }
}

// Leaves the reader untouched when the result is false, so a reader that starts empty stays empty.
// A null storage, an absent section and a section without data all count as not found.
bool SectionBytes(fstorage* storage, uint32_t id, SectionReader* reader) {
    fstorage_section* section = storage != nullptr ? fstorage_find_section(storage, id) : nullptr;
    if (section == nullptr) return false;
    const void* data = fstorage_section_get_data(section);
    if (data == nullptr) return false;
    *reader = SectionReader(static_cast<const uint8_t*>(data), fstorage_section_get_size(section));
    return true;
}

}  // namespace

// Negative kinds give 0, which Check treats as an unknown kind. Without the test the cast would
// turn -1 into 4294967295 before the lookup.
uint32_t IvhSectionOfKind(int kind) {
    return kind < 0 ? 0 : ivh::SectionOfKind(static_cast<uint32_t>(kind));
}

// On success the text is owned by the caller, who frees it with the same allocator, as
// LogFoundSignature does.
int PrintIvhSignature(const VEXAllocator* allocator, dynamic_context_t* context, IVHBase* base, int kind,
                      const IVHFoundSignature& found, char** text) {
    *text = nullptr;
    auto* library = static_cast<IVHLibraryInterface*>(context_find_interface(context, kIVHInterfaceId));
    if (library == nullptr) {
        vex_log_error_indication("Engine/IVHSignatureChecks.cpp", 862);
        return VEX_ERROR_ENGINE_INIT;
    }
    fstorage* storage = base != nullptr ? base->GetStorage() : nullptr;
    SectionReader records(nullptr, 0);
    SectionReader names(nullptr, 0);
    // Stays false for kinds without a description. Kinds 12 and 13 need both of their sections, so
    // a base that has descriptions but no names falls back to the plain text below and does not
    // fail.
    bool described = false;
    if (kind == 10) {
        described = SectionBytes(storage, kDescriptionKind10, &records);
    } else if (kind == 12 || kind == 13) {
        described = SectionBytes(storage, kind == 12 ? kDescriptionKind12 : kDescriptionKind13, &records) &&
                    SectionBytes(storage, kNamesSection, &names);
    }
    if (described)
        return PrintIvhDescription(library, allocator, kind, records.At(0), records.size(), names.At(0), names.size(),
                                   found, text);
    // The library's text is duplicated and then released, with a null turned into an empty string.
    // A null result after that therefore means that memory ran out.
    char* plain = nullptr;
    if (library->SignatureToText(allocator, &found, &plain) != 0) return VEX_ERROR_IVH;
    *text = VEXStrdup(allocator, plain != nullptr ? plain : "");
    VEXFree(allocator, plain);
    return *text != nullptr ? VEX_OK : VEX_ERROR_NO_MEMORY;
}

// Serves the log only: when the signature can't be printed, one error line is written and the hit
// still counts for the caller.
void LogFoundSignature(dynamic_context_t* context, uint32_t source, IVHBase* base, const IVHSignatureEntry& signature,
                       const IVHFoundSignature& found) {
    if (found.data == nullptr || found.length == 0) return;
    // The context's allocator is the fallback for a missing base or a base without an allocator.
    // The text is made and freed with whichever was chosen.
    const VEXAllocator* allocator = base != nullptr ? base->GetAllocator() : nullptr;
    if (allocator == nullptr && context != nullptr) allocator = context->allocator;
    char* text = nullptr;
    if (PrintIvhSignature(allocator, context, base, static_cast<int>(signature.kind), found, &text) != VEX_OK) {
        vex_log_error("%hs Can't print signature: (ivh type %d ). BuildLength=%u", "PrintIvhSignature",
                      static_cast<int>(signature.kind), static_cast<unsigned>(signature.length));
        return;
    }
    vex_log_debug("IVH signature found in %hs update (ivh type %d ). BuildLength=%u, FoundLength=%u, Found (%hs)",
                  SourceName(source), static_cast<int>(signature.kind), static_cast<unsigned>(signature.length), found.length,
                  text);
    VEXFree(allocator, text);
}

// ---- checkers ----

IVHChecker::IVHChecker(dynamic_context_t* context, IVHBase* base, int kind, uint32_t source)
    : context_(context),
      allocator_(context != nullptr ? context->allocator : nullptr),
      base_(base),
      kind_(kind),
      source_(source) {}

// The section follows the signature's own kind, not the kind_ given to the constructor. False
// stands for a failure as well as for no match, so a missing base or section just adds no hit. A
// null found is allowed; otherwise its data must be null or come from the given allocator, because
// a hit frees it.
bool IVHChecker::Check(const IVHSignatureEntry& signature, const VEXAllocator* allocator, IVHFoundSignature* found) {
    if (base_ == nullptr) {
        vex_log_debug("%hs: no base(where=%d)", "FindSignature", static_cast<int>(source_));
        return false;
    }
    const int kind = static_cast<int>(signature.kind);
    const uint32_t section = IvhSectionOfKind(kind);
    if (section == 0) {
        vex_log_error("%hs. Unknown ivh type specified:%d", "FindSignature", kind);
        return false;
    }
    IVHSectionSearcher* searcher = nullptr;
    int rc = base_->GetSearcher(section, &searcher);
    if (rc != 0 || searcher == nullptr) {
        vex_log_debug("%hs. Error while getting section with id=%u(signature type:%d) Error code:%d", "FindSignature",
                      section, kind, rc);
        return false;
    }
    bool is_found = false;
    IVHFoundSignature record;
    rc = searcher->Search(signature, &is_found, &record);
    const VEXAllocator* base_allocator = base_->GetAllocator();
    if (rc != 0) {
        vex_log_error("%hs. Error while searching ivh signature. Type=%d. Section id=%u. Error code:%d",
                      "FindSignature", kind, section, rc);
        // Released on this path as well, in case the search had filled the record before it
        // failed.
        VEXFree(base_allocator, record.data);
        return false;
    }
    if (is_found) {
        LogFoundSignature(context_, source_, base_, signature, record);
        if (found != nullptr) {
            VEXFree(allocator, found->data);
            *found = record;
            // The assignment copied the pointer too. Clearing it keeps found from sharing a buffer
            // that belongs to the base's allocator and is freed below.
            found->data = nullptr;
            if (record.data != nullptr && record.length != 0) {
                // If this allocation fails the hit is still reported, but with null data and
                // length 0, so the length does not promise bytes that are absent.
                found->data = static_cast<uint8_t*>(VEXMalloc(allocator, record.length));
                if (found->data != nullptr) std::memcpy(found->data, record.data, record.length);
                else found->length = 0;
            }
        }
    }
    VEXFree(base_allocator, record.data);
    return is_found;
}

// Raises the flag and leaves lowering it to the callers, which clear it when they start.
// InitChecker hands the same flag to the positive and the negative Lantrel checker, so a veto
// raises it too.
bool LantrelIVHChecker::Check(const IVHSignatureEntry& signature, const VEXAllocator* allocator, IVHFoundSignature* found) {
    const bool is_found = IVHChecker::Check(signature, allocator, found);
    if (is_found && flag_ != nullptr) *flag_ = true;
    return is_found;
}

// Takes over the checker at once: if the holder can't be allocated the checker is deleted before
// the throw, and the caller has nothing to clean up. The first reference belongs to the caller.
IVHCheckerHolder* IVHCheckerHolder::Make(const VEXAllocator* allocator, IVHChecker* checker) {
    auto* holder = vex::New<IVHCheckerHolder>(allocator, allocator, 1, checker);
    if (holder == nullptr) {
        vex::Delete(allocator, checker);
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
    return holder;
}

void IVHCheckerHolder::Release() {
    if (--count > 0) return;
    // Copied out because the allocator is needed while the holder that stores it is being freed.
    // The checker goes first, as the holder has the pointer to it.
    const VEXAllocator* own = allocator;
    vex::Delete(own, checker);
    VEXFree(own, this);
}

// The list takes a reference of its own and gives it back when the append fails, so the caller's
// reference is unaffected either way.
int IVHCheckerList::Append(IVHCheckerHolder* holder) {
    holder->AddRef();
    const int rc = items_.Append(&holder, 1);
    if (rc != VEX_OK) holder->Release();
    return rc;
}

void IVHCheckerList::Clear() {
    for (int64_t i = 0; i < items_.size(); ++i) items_.data()[i]->Release();
    items_.Clear();
}

// ---- the rule operations ----

namespace {

template <class Checker, class... Args>
IVHCheckerHolder* MakeChecker(const VEXAllocator* allocator, Args... args) {
    return IVHCheckerHolder::Make(allocator, vex::NewOrThrow<Checker>(allocator, args...));
}

// Hands a new holder over to the list. The count goes 1, 2, 1 when the append works, which leaves
// the list as the sole owner, and 1, 2, 1, 0 when it fails, which destroys the checker here.
int AppendHeld(IVHCheckerList& list, IVHCheckerHolder* holder) {
    const int rc = list.Append(holder);
    holder->Release();
    return rc;
}

}  // namespace

// The checker for base_ goes in first, so it is asked before the Lantrel one. Exceptions from the
// allocations end here as error codes. On failure the lists may be partly filled, and the callers
// give up without using them.
int IVHCheckContext::InitChecker(IVHCheckerList& positive, IVHCheckerList& negative, int kind, bool* flag) {
    try {
        int rc = AppendHeld(positive, MakeChecker<IVHChecker>(allocator_, context_, base_, kind,
                                                              uint32_t{IVHChecker::kCurrent}));
        if (rc != VEX_OK) {
            vex_log_error("%hs:error(%d)", "InitChecker", rc);
            return rc;
        }
        // Having no Lantrel base is not an error: the lists then hold one positive checker and no
        // negative one. If just one of the two bases is null, its checker is still made and
        // answers false.
        if (lantrel_ != nullptr && GetNewLantrelBase() == VEX_OK) {
            rc = AppendHeld(positive,
                            MakeChecker<LantrelIVHChecker>(allocator_, context_, lantrel_->GetIvhBase(0), kind,
                                                           uint32_t{IVHChecker::kLantrelPositive}, flag));
            if (rc == VEX_OK)
                rc = AppendHeld(negative,
                                MakeChecker<LantrelIVHChecker>(allocator_, context_, lantrel_->GetIvhBase(1), kind,
                                                               uint32_t{IVHChecker::kLantrelNegative}, flag));
            if (rc != VEX_OK) {
                vex_log_error("%hs:error(%d)", "InitChecker", rc);
                return rc;
            }
        }
        return VEX_OK;
    } catch (const VEXErrorException& e) {
        vex_log_error("%hs:error(%d)", "InitChecker", e.code);
        return e.code;
    }
}

// The flag is cleared before the early exits, so no old value survives them. It can be true beside
// a false result, when the Lantrel negative base vetoed a signature and no other one matched.
bool IVHCheckContext::IVHCheck(int type, bool* flag) {
    if (flag != nullptr) *flag = false;
    if (!IsIVHEnabled()) return false;
    if (IVHProcessMessageImages(false) != VEX_OK) return false;
    IVHCheckerList positive(allocator_);
    IVHCheckerList negative(allocator_);
    if (const int rc = InitChecker(positive, negative, type, flag); rc != VEX_OK) {
        vex_log_error("%hs: can't init ivh checkers(%d)", "IVHCheck", rc);
        return false;
    }
    for (int64_t r = 0; r < records_.size(); ++r) {
        const IVHData* data = records_.data()[r].data;
        if (data == nullptr) continue;
        for (uint32_t s = 0; s < data->count; ++s) {
            const IVHSignatureEntry& signature = data->entries[s];
            if (static_cast<int>(signature.kind) != type) continue;
            bool negated = false;
            // One negative hit drops this signature only, and the next entries are still tried.
            // Passing null for the record keeps a veto from overwriting found_.
            for (int64_t n = 0; n < negative.size() && !negated; ++n)
                negated = negative[n]->Check(signature, allocator_, nullptr);
            if (negated) continue;
            for (int64_t p = 0; p < positive.size(); ++p) {
                if (positive[p]->Check(signature, allocator_, &found_)) {
                    // Set together with found_, because PrintFoundSignature uses the two as a
                    // pair.
                    found_kind_ = type;
                    return true;
                }
            }
        }
    }
    return false;
}

bool IVHCheckContext::IvhCheckCustomSignature(const char* text, int type, bool* flag) {
    if (flag != nullptr) *flag = false;
    if (!IsIVHEnabled() || context_find_interface(context_, kIVHInterfaceId) == nullptr) return false;
    IVHCheckerList positive(allocator_);
    IVHCheckerList negative(allocator_);
    if (const int rc = InitChecker(positive, negative, type, flag); rc != VEX_OK) {
        vex_log_error("%hs: can't init ivh checkers(%d)", "IvhCheckCustomSignature", rc);
        return false;
    }
    // Zeroed so that data is null until the conversion sets it, which lets the failure path free
    // it without a test.
    IVHSignatureEntry signature{};
    if (const int rc = library_->MakeIVHSignatureFromString(allocator_, text, type, &signature); rc != VEX_OK) {
        vex_log_error("%hs: can't convert str to ivh sig. Error code = %d", "IvhCheckCustomSignature", rc);
        VEXFree(allocator_, signature.data);
        return false;
    }
    bool result = false;
    bool negated = false;
    for (int64_t n = 0; n < negative.size() && !negated; ++n)
        negated = negative[n]->Check(signature, allocator_, nullptr);
    if (!negated) {
        // A local record keeps found_ and found_kind_ describing the last hit of IVHCheck.
        IVHFoundSignature local;
        for (int64_t p = 0; p < positive.size() && !result; ++p) result = positive[p]->Check(signature, allocator_, &local);
        VEXFree(allocator_, local.data);
    }
    VEXFree(allocator_, signature.data);
    return result;
}

// Meaningful once IVHCheck has returned true, since that is where the kind and the bytes are
// stored.
int IVHCheckContext::PrintFoundSignature(const VEXAllocator* allocator, char** text) {
    return PrintIvhSignature(allocator, context_, base_, found_kind_, found_, text);
}
