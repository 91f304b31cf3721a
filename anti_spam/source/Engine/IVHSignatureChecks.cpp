/*
 * Searches IVH signatures in pattern bases and turns found ones into text. InitChecker fills a
 * positive and a negative list with reference-counted checkers; IVHCheck and
 * IvhCheckCustomSignature ask the negative list first, and a signature counts only if no negative
 * checker matches and a positive one does. Each checker maps the signature kind to a section, runs
 * that section's searcher and copies the result into the caller's allocator. Found data is
 * rendered through description sections of the base when they exist, otherwise directly by the
 * library.
 */
#include <cstdio>
#include <cstring>
#include <new>

#include "DIdavo/EString.h"
#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "IVHCheckContext.h"

namespace {

// The description sections that PrintIvhSignature reads for kinds 10, 12 and 13. They are separate
// from the sections IvhSectionOfKind returns, which are used for searching.
constexpr uint32_t kDescriptionKind10 = 0x5B0022;
constexpr uint32_t kDescriptionKind12 = 0x5B0023;
constexpr uint32_t kDescriptionKind13 = 0x5B0024;
constexpr uint32_t kNamesSection = 0x5B0025;
// Bytes before the first record; FindRecord skips them in the names section as well as in the
// description sections.
constexpr uint64_t kDescriptionHeader = 24;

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

// A bounded reader over one section's bytes; every read that would pass the end fails.
class SectionReader {
public:
    // Borrows the bytes and never frees them, so the section memory must outlive the reader.
    SectionReader(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}

    bool ReadU32(uint64_t* at, uint32_t* value) const {
        // Testing the position first keeps the unsigned subtraction from wrapping. On failure
        // neither the position nor the value changes.
        if (*at > size_ || size_ - *at < 4) return false;
        // Records have variable lengths, so a word may start at an unaligned offset; memcpy reads
        // it without an aligned pointer.
        std::memcpy(value, data_ + *at, 4);
        *at += 4;
        return true;
    }
    // Skips `count` items of `width` bytes.
    bool Skip(uint64_t* at, uint64_t count, uint64_t width) const {
        // Divides the remaining bytes instead of multiplying, so a huge count cannot overflow.
        // With 10 bytes left and width 4, at most 10 / 4 = 2 items fit and a count of 3 fails.
        if (*at > size_ || (width != 0 && count > (size_ - *at) / width)) return false;
        *at += count * width;
        return true;
    }
    // Does no bounds check: callers pass an offset that ReadU32 or Skip has already moved past
    // successfully.
    const uint8_t* At(uint64_t at) const { return data_ + at; }

    // The offset of record `number` (from 1; 0 counts as 1) of records made of a u32 count and
    // count items of `width` bytes, or (width 0) ceil(count / 2) bytes.
    bool FindRecord(uint32_t number, uint64_t width, uint64_t* offset) const {
        if (number == 0) number = 1;
        uint64_t at = kDescriptionHeader;
        if (at > size_) return false;
        for (uint32_t i = 1; i < number; ++i) {
            uint32_t count = 0;
            if (!ReadU32(&at, &count)) return false;
            // The count is widened before adding 1, so 0xFFFFFFFF does not wrap to zero. A count
            // of 5 at width 0 skips 3 bytes.
            if (!(width == 0 ? Skip(&at, (uint64_t{count} + 1) / 2, 1) : Skip(&at, count, width))) return false;
        }
        *offset = at;
        // Success only means that the earlier records fit. The offset may equal the section size,
        // so callers still have to check their read of the count.
        return true;
    }

private:
    const uint8_t* data_;
    uint64_t size_;
};

// Points the reader at the section's own memory without copying. A null storage, a missing section
// or missing data gives false and leaves the reader as it was.
bool SectionBytes(fstorage* storage, uint32_t id, SectionReader* reader) {
    fstorage_section* section = storage != nullptr ? fstorage_find_section(storage, id) : nullptr;
    if (section == nullptr) return false;
    const void* data = fstorage_section_get_data(section);
    if (data == nullptr) return false;
    *reader = SectionReader(static_cast<const uint8_t*>(data), fstorage_section_get_size(section));
    return true;
}

// Appends name `number` with its length word.
bool AppendName(const SectionReader& names, uint32_t number, wobl::array<uint8_t>& out) {
    uint64_t at = 0;
    if (!names.FindRecord(number, 1, &at)) return false;
    const uint64_t start = at;
    uint32_t length = 0;
    if (!names.ReadU32(&at, &length) || !names.Skip(&at, length, 1)) return false;
    return out.Append(names.At(start), static_cast<int64_t>(at - start)) == VEX_OK;
}

// The library allocates the text from the given allocator, so it is freed here whether or not the
// append worked. A null result with a zero code counts as empty text.
int Render(IVHLibraryInterface* library, const VEXAllocator* allocator, const wobl::array<uint8_t>& bytes,
           TEString<char>& text) {
    char* rendered = nullptr;
    if (library->BytesToText(allocator, bytes.data(), static_cast<uint64_t>(bytes.size()), &rendered) != 0)
        return VEX_ERROR_IVH;
    const int rc = text.Append(rendered != nullptr ? rendered : "", -1);
    VEXFree(allocator, rendered);
    return rc;
}

int RenderKind10(IVHLibraryInterface* library, const VEXAllocator* allocator, const SectionReader& records,
                 uint32_t number, TEString<char>& text) {
    uint64_t at = 0;
    uint32_t count = 0;
    if (!records.FindRecord(number, 0, &at) || !records.ReadU32(&at, &count)) return VEX_ERROR_IVH;
    // Taken after the count was read, so the library gets only the packed bytes, without the count
    // word. A count of 5 passes on 3 bytes.
    const uint64_t start = at;
    if (!records.Skip(&at, (uint64_t{count} + 1) / 2, 1)) return VEX_ERROR_IVH;
    wobl::array<uint8_t> bytes(allocator);
    if (bytes.Append(records.At(start), static_cast<int64_t>(at - start)) != VEX_OK) return VEX_ERROR_NO_MEMORY;
    return Render(library, allocator, bytes, text);
}

// The record is a list of name numbers. Each is resolved in the names section and the
// length-prefixed names are joined in record order; one unresolvable number fails the whole
// rendering.
int RenderKind12(IVHLibraryInterface* library, const VEXAllocator* allocator, const SectionReader& records,
                 const SectionReader& names, uint32_t number, TEString<char>& text) {
    uint64_t at = 0;
    uint32_t count = 0;
    if (!records.FindRecord(number, 4, &at) || !records.ReadU32(&at, &count)) return VEX_ERROR_IVH;
    wobl::array<uint8_t> bytes(allocator);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t name = 0;
        if (!records.ReadU32(&at, &name) || !AppendName(names, name, bytes)) return VEX_ERROR_IVH;
    }
    return Render(library, allocator, bytes, text);
}

int RenderKind13(IVHLibraryInterface* library, const VEXAllocator* allocator, const SectionReader& records,
                 const SectionReader& names, uint32_t number, TEString<char>& text) {
    uint64_t at = 0;
    uint32_t count = 0;
    // Width 12 because each item is three 32-bit words: a, b and the name number.
    if (!records.FindRecord(number, 12, &at) || !records.ReadU32(&at, &count)) return VEX_ERROR_IVH;
    wobl::array<uint8_t> bytes(allocator);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t a = 0, b = 0, name = 0;
        if (!records.ReadU32(&at, &a) || !records.ReadU32(&at, &b) || !records.ReadU32(&at, &name) ||
            !AppendName(names, name, bytes))
            return VEX_ERROR_IVH;
        // The output order differs from the stored one: the name record goes first, then a and b.
        // A name of 3 characters thus gives 4 + 3 + 8 = 15 bytes per item.
        if (bytes.Append(reinterpret_cast<const uint8_t*>(&a), 4) != VEX_OK ||
            bytes.Append(reinterpret_cast<const uint8_t*>(&b), 4) != VEX_OK)
            return VEX_ERROR_NO_MEMORY;
    }
    return Render(library, allocator, bytes, text);
}

int FirstWord(const IVHFoundSignature& found, uint32_t* word) {
    if (found.data == nullptr || found.length < 4) return VEX_ERROR_IVH;
    std::memcpy(word, found.data, 4);
    return VEX_OK;
}

}  // namespace

// Returns 0 for a kind without a section, which the caller must treat as an error. Kinds 21 to 29
// map in a row: 21 gives 0x5B0030 and 29 gives 0x5B0038.
uint32_t IvhSectionOfKind(int kind) {
    switch (kind) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 7:
            return 0x5B0000;
        case 8:
            return 0x5B0004;
        case 9:
            return 0x5B0007;
        case 10:
            return 0x5B0019;
        case 11:
            return 0x5B0011;
        case 12:
            return 0x5B0020;
        case 13:
            return 0x5B0017;
        default:
            return kind >= 21 && kind <= 29 ? 0x5B001B + static_cast<uint32_t>(kind) : 0;
    }
}

// On VEX_OK the caller owns the text and frees it with the same allocator; on every error the text
// stays null, so there is nothing to free.
int PrintIvhSignature(const VEXAllocator* allocator, dynamic_context_t* context, IVHBase* base, int kind,
                      const IVHFoundSignature& found, char** text) {
    *text = nullptr;
    auto* library = static_cast<IVHLibraryInterface*>(context_find_interface(context, kIVHInterfaceId));
    if (library == nullptr) {
        vex_log_error("VEX_ERROR_INDICATION at %hs:%d", "Engine/IVHSignatureChecks.cpp", 862);
        return VEX_ERROR_ENGINE_INIT;
    }
    fstorage* storage = base != nullptr ? base->GetStorage() : nullptr;
    SectionReader records(nullptr, 0);
    SectionReader names(nullptr, 0);
    bool described = false;
    if (kind == 10) {
        described = SectionBytes(storage, kDescriptionKind10, &records);
    } else if (kind == 12 || kind == 13) {
        // Kinds 12 and 13 need both sections. If either is absent the signature takes the plain
        // path below instead of failing.
        described = SectionBytes(storage, kind == 12 ? kDescriptionKind12 : kDescriptionKind13, &records) &&
                    SectionBytes(storage, kNamesSection, &names);
    }

    TEString<char> rendered(allocator);
    int rc = VEX_OK;
    if (!described) {
        char* plain = nullptr;
        if (library->SignatureToText(allocator, &found, &plain) != 0) return VEX_ERROR_IVH;
        rc = rendered.Append(plain != nullptr ? plain : "", -1);
        VEXFree(allocator, plain);
    } else if (kind == 10 || kind == 12) {
        uint32_t number = 0;
        rc = FirstWord(found, &number);
        if (rc == VEX_OK)
            rc = kind == 10 ? RenderKind10(library, allocator, records, number, rendered)
                            : RenderKind12(library, allocator, records, names, number, rendered);
    } else {
        // Kind 13 data is a row of 8-byte pairs, a record number and a signed value, each printed
        // as "{description,value}". A length of 20 gives 2 pairs and the last 4 bytes are ignored;
        // no pairs give empty text.
        const uint32_t pairs = found.data != nullptr ? found.length / 8 : 0;
        for (uint32_t i = 0; i < pairs && rc == VEX_OK; ++i) {
            uint32_t number = 0;
            int32_t value = 0;
            std::memcpy(&number, found.data + 8 * i, 4);
            std::memcpy(&value, found.data + 8 * i + 4, 4);
            // Large enough for the longest value: ",-2147483648}" takes 13 characters and the
            // terminator.
            char tail[24];
            std::snprintf(tail, sizeof(tail), ",%d}", value);
            rc = rendered.Append("{", 1);
            if (rc == VEX_OK) rc = RenderKind13(library, allocator, records, names, number, rendered);
            if (rc == VEX_OK) rc = rendered.Append(tail, -1);
        }
    }
    if (rc != VEX_OK) return rc;
    *text = VEXStrdup(allocator, rendered.Data() != nullptr ? rendered.Data() : "");
    return *text != nullptr ? VEX_OK : VEX_ERROR_NO_MEMORY;
}

void LogFoundSignature(dynamic_context_t* context, uint32_t source, IVHBase* base, const IVHSignature& signature,
                       const IVHFoundSignature& found) {
    if (found.data == nullptr || found.length == 0) return;
    const VEXAllocator* allocator = base != nullptr ? base->GetAllocator() : nullptr;
    // The base's allocator is preferred; the context's serves when there is no base or it has
    // none.
    if (allocator == nullptr && context != nullptr) allocator = context->allocator;
    char* text = nullptr;
    if (PrintIvhSignature(allocator, context, base, static_cast<int>(signature.kind), found, &text) != VEX_OK) {
        vex_log_error("%hs Can't print signature: (ivh type %d ). BuildLength=%u", "PrintIvhSignature",
                      static_cast<int>(signature.kind), signature.build_length);
        return;
    }
    vex_log_debug("IVH signature found in %hs update (ivh type %d ). BuildLength=%u, FoundLength=%u, Found (%hs)",
                  SourceName(source), static_cast<int>(signature.kind), signature.build_length, found.length, text);
    VEXFree(allocator, text);
}

// ---- checkers ----

IVHChecker::IVHChecker(dynamic_context_t* context, IVHBase* base, int kind, uint32_t source)
    : context_(context),
      allocator_(context != nullptr ? context->allocator : nullptr),
      base_(base),
      kind_(kind),
      source_(source) {}

// True only on a hit. The found record is replaced on a hit alone, so a miss keeps the earlier
// one; its data must be null or come from the given allocator, because it is freed before being
// replaced.
bool IVHChecker::Check(const IVHSignature& signature, const VEXAllocator* allocator, IVHFoundSignature* found) {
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
    // The searcher's record is released with the base's allocator, which may differ from the
    // caller's, so every path after the search frees it here and the caller gets a copy.
    const VEXAllocator* base_allocator = base_->GetAllocator();
    if (rc != 0) {
        vex_log_error("%hs. Error while searching ivh signature. Type=%d. Section id=%u. Error code:%d",
                      "FindSignature", kind, section, rc);
        VEXFree(base_allocator, record.data);
        return false;
    }
    if (is_found) {
        LogFoundSignature(context_, source_, base_, signature, record);
        if (found != nullptr) {
            VEXFree(allocator, found->data);
            *found = record;
            // The struct assignment also copied the record's pointer. Clearing it keeps the caller
            // from holding memory that is freed below.
            found->data = nullptr;
            if (record.data != nullptr && record.length != 0) {
                found->data = static_cast<uint8_t*>(VEXMalloc(allocator, record.length));
                // If the copy cannot be allocated, the length drops to 0 to match the null data,
                // yet the result is still a hit.
                if (found->data != nullptr) std::memcpy(found->data, record.data, record.length);
                else found->length = 0;
            }
        }
    }
    VEXFree(base_allocator, record.data);
    return is_found;
}

bool LantrelIVHChecker::Check(const IVHSignature& signature, const VEXAllocator* allocator, IVHFoundSignature* found) {
    const bool is_found = IVHChecker::Check(signature, allocator, found);
    // The flag is only ever raised here; IVHCheck and IvhCheckCustomSignature clear it before they
    // start.
    if (is_found && flag_ != nullptr) *flag_ = true;
    return is_found;
}

// Takes over the checker, even on failure: it is destroyed and freed before the throw. The new
// holder starts with one reference, which belongs to the caller.
IVHCheckerHolder* IVHCheckerHolder::Make(const VEXAllocator* allocator, IVHChecker* checker) {
    void* memory = VEXMalloc(allocator, sizeof(IVHCheckerHolder));
    if (memory == nullptr) {
        checker->~IVHChecker();
        VEXFree(allocator, checker);
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
    return new (memory) IVHCheckerHolder{allocator, 1, checker};
}

void IVHCheckerHolder::Release() {
    if (--count > 0) return;
    // The allocator is a member of the holder, so it is saved before the holder's own memory is
    // freed.
    const VEXAllocator* own = allocator;
    checker->~IVHChecker();
    VEXFree(own, checker);
    VEXFree(own, this);
}

// The list takes its own reference and gives it back if storing fails, so the caller's reference
// is unaffected either way.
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
    void* memory = VEXMalloc(allocator, sizeof(Checker));
    if (memory == nullptr) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    return IVHCheckerHolder::Make(allocator, new (memory) Checker(args...));
}

// Hands the creator's reference over to the list. After success the count goes 1, 2, 1; after a
// failed append this release is the last and destroys the checker.
int AppendHeld(IVHCheckerList& list, IVHCheckerHolder* holder) {
    const int rc = list.Append(holder);
    holder->Release();
    return rc;
}

}  // namespace

int IVHCheckContext::InitChecker(IVHCheckerList& positive, IVHCheckerList& negative, int kind, bool* flag) {
    try {
        // The checker for the main base goes in first, so its hit wins over a lantrel one. It gets
        // no flag, which leaves the flag telling of lantrel hits alone.
        int rc = AppendHeld(positive, MakeChecker<IVHChecker>(allocator_, context_, base_, kind,
                                                              uint32_t{IVHChecker::kCurrent}));
        if (rc != VEX_OK) {
            vex_log_error("%hs:error(%d)", "InitChecker", rc);
            return rc;
        }
        // When the lantrel base is unavailable this is no error: the negative list stays empty and
        // only the main base is searched.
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
        // The allocation failures thrown while making checkers end here as return codes, so
        // callers handle one kind of error.
        vex_log_error("%hs:error(%d)", "InitChecker", e.code);
        return e.code;
    }
}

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
        for (uint32_t s = 0; s < data->signature_count; ++s) {
            const IVHSignature& signature = data->signatures[s];
            if (static_cast<int>(signature.kind) != type) continue;
            bool negated = false;
            for (int64_t n = 0; n < negative.size() && !negated; ++n)
                negated = negative[n]->Check(signature, allocator_, nullptr);
            // A negative hit rules out this one signature, not the message; the search goes on
            // with the next. Negative checkers share the flag, so it can be true even when the
            // result is false.
            if (negated) continue;
            for (int64_t p = 0; p < positive.size(); ++p) {
                if (positive[p]->Check(signature, allocator_, &found_)) {
                    // Stored along with found_, because PrintFoundSignature needs the kind to
                    // choose how to render the data.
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
    IVHSignature signature;
    if (const int rc = library_->MakeIVHSignatureFromString(allocator_, text, type, &signature); rc != VEX_OK) {
        vex_log_error("%hs: can't convert str to ivh sig. Error code = %d", "IvhCheckCustomSignature", rc);
        // Frees whatever the failed conversion may have left in the signature.
        VEXFree(allocator_, signature.data);
        return false;
    }
    bool result = false;
    bool negated = false;
    for (int64_t n = 0; n < negative.size() && !negated; ++n)
        negated = negative[n]->Check(signature, allocator_, nullptr);
    if (!negated) {
        // A local record keeps found_ untouched, so PrintFoundSignature still reports the last hit
        // of IVHCheck.
        IVHFoundSignature local;
        for (int64_t p = 0; p < positive.size() && !result; ++p) result = positive[p]->Check(signature, allocator_, &local);
        VEXFree(allocator_, local.data);
    }
    VEXFree(allocator_, signature.data);
    return result;
}

int IVHCheckContext::PrintFoundSignature(const VEXAllocator* allocator, char** text) {
    return PrintIvhSignature(allocator, context_, base_, found_kind_, found_, text);
}
