/*
 * Keeps the header fields of each MIME entity in hash tables and gives their values as UTF-8.
 * Build walks the entity tree and makes one VEXHeaders per entity, whose parsed fields are
 * converted only when a value is first asked for. Headers added later go into all_ and also into
 * added_, which lets GetNewHeader report them alone. Both tables point at the same value objects,
 * and all_ is the one that owns them. Lookups and walks share a position that SetIteratorStart
 * rewinds.
 */
#include "VEXHeaders.h"

#include <cstring>
#include <new>

#include "DIdavo/VEXError.h"
#include "DIdavo/pcommon/convert.h"
#include "DIdavo/vex_log.h"
#include "DIdavo/VexMemory.h"
#include "mime_entity.h"
#include "mime_parser.h"

namespace {

constexpr const char kSourcePath[] = "Engine/VEXHeaders";

TrivialStringsHashKeysAccessor key_accessor;

unsigned char AsciiLower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

// strcasecmp's ASCII rule, whatever the locale.
int CompareNames(const char* a, const char* b) {
    // Ends at the first difference or at a common terminator. A name that is a prefix of the other
    // differs at its terminator: "To" against "Topic" gives 0 - 'p' = -112.
    for (;; ++a, ++b) {
        const unsigned char x = AsciiLower(static_cast<unsigned char>(*a));
        const unsigned char y = AsciiLower(static_cast<unsigned char>(*b));
        if (x != y || x == 0) return x - y;
    }
}

// Folds more than CompareNames does, which is harmless in a hash: 0xC0 and 0xE0 land on the same
// hash value but still compare as different names. The reverse would break lookups, since names
// that compare equal must hash equal.
unsigned char Cp1251Lower(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDF)) return static_cast<unsigned char>(c + 32);
    if (c == 0xA8) return 0xB8;
    return c;
}

void DestroyValue(const VEXAllocator* allocator, VEXHeaderData* value) {
    if (value == nullptr) {
        VEX_LOG_ERROR_INDICATION(kSourcePath);
        return;
    }
    DestroyAndFreeObjects(allocator, value, 1);
}

}  // namespace

VEXHeaderDataSimple::VEXHeaderDataSimple(const VEXAllocator* allocator, const char* name, const char* value)
    : allocator_(allocator), value_(allocator, value, -1), name_(VEXStrdup(allocator, name)) {
    // AddHeader gives this copy to the tables as their key, so a value object without a name must
    // not come into being.
    if (name_ == nullptr) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
}

VEXHeaderDataSimple::~VEXHeaderDataSimple() { VEXFree(allocator_, name_); }

const char* VEXHeaderDataSimple::GetValue(int) { return value_.Data() != nullptr ? value_.Data() : ""; }

// The raw bytes are referenced, not copied, so they must outlive this object. A null pointer or a
// negative length becomes an empty value.
VEXHeaderDataMime::VEXHeaderDataMime(const VEXAllocator* allocator, const dynamic_context_t* context,
                                     const char* raw, int32_t length, std::shared_ptr<DecWordsIterator> words)
    : allocator_(allocator),
      context_(context),
      raw_(raw),
      length_(raw != nullptr && length > 0 ? length : 0),
      words_(std::move(words)),
      cache_(Cache::key_compare(), Cache::allocator_type(allocator)) {}

// Converts once per requested code page and answers later calls from the cache. The key is the
// number as requested, so 0 and CP_KOI8_R get separate entries with the same text. Null means that
// the cache entry could not be made; an empty value gives "".
const char* VEXHeaderDataMime::GetValue(int code_page) {
    auto found = cache_.find(code_page);
    if (found == cache_.end()) {
        try {
            found = cache_.emplace(std::piecewise_construct, std::forward_as_tuple(code_page),
                                   std::forward_as_tuple(allocator_))
                        .first;
        } catch (...) {
            VEX_LOG_ERROR_INDICATION(kSourcePath);
            return nullptr;
        }
        // The entry is already in the cache here, so a conversion that stops early keeps the text
        // made so far and is not repeated.
        Fill(code_page == 0 ? CP_KOI8_R : static_cast<uint32_t>(code_page), found->second);
    }
    const char* text = found->second.Data();
    return text != nullptr ? text : "";
}

// Converts into a temporary first, so a piece that fails to convert adds nothing to out. An empty
// piece counts as success.
bool VEXHeaderDataMime::AppendConverted(const char* bytes, int64_t length, uint32_t code_page, TEString<char>& out) {
    if (length <= 0) return true;
    TEString<char> converted(allocator_);
    if (!cp_convert(context_, bytes, length, code_page, &converted, CP_UTF8, true)) return false;
    return converted.Length() == 0 || out.Append(converted.Data(), converted.Length()) == VEX_OK;
}

// Converts each word with its own charset and the text around the words with code_page. With
// length_ 12, one leading blank and a word of 4 bytes at offset 5, bytes 1-4 go by code_page, 5-8
// by the word's charset and 9-11 by code_page again.
void VEXHeaderDataMime::Fill(uint32_t code_page, TEString<char>& out) {
    // The blanks after the colon belong to the field, not to its value.
    int32_t done = 0;
    while (done < length_ && (raw_[done] == ' ' || raw_[done] == '\t')) ++done;
    if (words_) {
        int32_t word_length = 0;
        const char* charset = nullptr;
        for (int offset = words_->First(&word_length, &charset); offset >= 0;
             offset = words_->Next(&word_length, &charset)) {
            // Offsets come from the parser; a word outside the value ends the conversion.
            if (offset < done || offset > length_) break;
            if (!AppendConverted(raw_ + done, offset - done, code_page, out)) {
                VEX_LOG_ERROR_INDICATION(kSourcePath);
                return;
            }
            // Clips a word that is negative in length or runs past the value: with length_ 20,
            // offset 15 and word_length 10, 10 > 5 and end is 20. Comparing with the remainder
            // keeps offset + word_length from overflowing.
            const int32_t end = word_length < 0 || word_length > length_ - offset ? length_ : offset + word_length;
            uint32_t word_page = charset != nullptr ? CPname2i(context_, charset) : 0;
            // A word without a charset, or with one that maps to 0, is read like the text around
            // it.
            if (word_page == 0) word_page = code_page;
            if (!AppendConverted(raw_ + offset, end - offset, word_page, out)) {
                VEX_LOG_ERROR_INDICATION(kSourcePath);
                return;
            }
            done = end;
        }
    }
    // Converts what follows the last word, the whole value when there are no words, and the
    // remainder after a word that ended the loop.
    if (done < length_ && !AppendConverted(raw_ + done, length_ - done, code_page, out))
        VEX_LOG_ERROR_INDICATION(kSourcePath);
}

// Packs the first four folded bytes, lowest first: "To" gives 0x6F74. Longer names with the same
// start, such as "Received" and "Received-SPF", share a hash and are told apart by CompareNames.
uint32_t VEXHeaders::NameHash(const char* name) {
    uint32_t hash = 0;
    for (int i = 0; i < 4 && name[i] != '\0'; ++i)
        hash |= static_cast<uint32_t>(Cp1251Lower(static_cast<unsigned char>(name[i]))) << (8 * i);
    return hash;
}

VEXHeaders::VEXHeaders(const VEXAllocator* allocator, const dynamic_context_t* context)
    : allocator_(allocator), context_(context) {
    StringsHash::InitWithHashFunction(&all_, allocator, 4, NameHash, &key_accessor, CompareNames);
    try {
        StringsHash::InitWithHashFunction(&added_, allocator, 2, NameHash, &key_accessor, CompareNames);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the first table has to be
        // released here.
        StringsHash::Destroy(&all_);
        throw;
    }
    SetIteratorStart();
}

VEXHeaders::~VEXHeaders() {
    StringsHashCursor cursor;
    StringsHash::ResetCursor(&cursor);
    void* value = nullptr;
    // Values are destroyed through all_ alone; added_ holds some of the same pointers, and walking
    // it too would free them twice.
    while (StringsHash::Next(&all_, nullptr, &value, &cursor))
        DestroyValue(allocator_, static_cast<VEXHeaderData*>(value));
    StringsHash::Destroy(&added_);
    StringsHash::Destroy(&all_);
}

bool VEXHeaders::AddHeader(const char* name, const char* value) {
    if (name == nullptr || value == nullptr) {
        vex_log_error("VEXHeaders::AddHeader: invalid parameters %hs, %hs", name ? name : "(null)",
                      value ? value : "(null)");
        return false;
    }
    auto* data = vex::NewOrThrow<VEXHeaderDataSimple>(allocator_, allocator_, name, value);
    if (!StringsHash::Insert(&all_, data->Name(), data)) {
        DestroyValue(allocator_, data);
        VEX_LOG_ERROR_INDICATION(kSourcePath);
        return false;
    }
    // all_ already owns the value at this point, so a failure here must not destroy it. The header
    // then stays in all_ but GetNewHeader does not report it.
    if (!StringsHash::Insert(&added_, data->Name(), data)) {
        VEX_LOG_ERROR_INDICATION(kSourcePath);
        return false;
    }
    return true;
}

bool VEXHeaders::SetHeader(const char* name, const char* value) {
    if (name == nullptr || value == nullptr) {
        vex_log_error("VEXHeaders::SetHeader: invalid parameters %hs, %hs", name ? name : "(null)",
                      value ? value : "(null)");
        return false;
    }
    // The texts may be those of a header about to be deleted.
    const TEString<char> name_copy(allocator_, name, -1);
    const TEString<char> value_copy(allocator_, value, -1);
    const char* kept_name = name_copy.Data() != nullptr ? name_copy.Data() : "";
    // Removes parsed and added headers of this name alike, so the new one does not end up beside
    // an old one.
    DelHeader(kept_name);
    const bool added = AddHeader(kept_name, value_copy.Data() != nullptr ? value_copy.Data() : "");
    if (!added) VEX_LOG_ERROR_INDICATION(kSourcePath);
    return added;
}

void VEXHeaders::DelHeader(const char* name) {
    if (name == nullptr) {
        vex_log_error("VEXHeaders::DelHeader: invalid parameter %hs", "(null)");
        return;
    }
    while (StringsHash::Remove(&added_, name, 0)) {
    }
    // The names of added headers live in their values, so the values go only after the entries
    // that point at those names.
    std::vector<VEXHeaderData*, VexStdAllocator<VEXHeaderData*>> doomed{VexStdAllocator<VEXHeaderData*>(allocator_)};
    void* value = nullptr;
    // Gathers the pointers before the removal below, which does not hand them back. With three
    // matches n finds 0, 1 and 2 and stops at 3.
    for (int n = 0; StringsHash::Find(&all_, name, n, nullptr, &value); ++n)
        doomed.push_back(static_cast<VEXHeaderData*>(value));
    while (StringsHash::Remove(&all_, name, 0)) {
    }
    for (VEXHeaderData* data : doomed) DestroyValue(allocator_, data);
}

bool VEXHeaders::HasHeader(const char* name) {
    if (name == nullptr) {
        vex_log_error("VEXHeaders::HasHeader: invalid parameter %hs", "(null)");
        return false;
    }
    return StringsHash::Find(&all_, name, 0, nullptr, nullptr) != 0;
}

const char* VEXHeaders::GetHeaderValue(const char* name, int code_page) {
    if (name == nullptr) {
        vex_log_error("VEXHeaders::GetHeaderValue: invalid parameter %hs", "(null)");
        return nullptr;
    }
    // The counter serves all names and advances even on a miss. Repeated calls with one name give
    // its occurrences in turn, but after one call for "To" a call for "From" looks for its second
    // occurrence unless SetIteratorStart comes between.
    const int n = counter_++;
    void* value = nullptr;
    if (!StringsHash::Find(&all_, name, n, nullptr, &value) || value == nullptr) return nullptr;
    return static_cast<VEXHeaderData*>(value)->GetValue(code_page);
}

// Rewinds the occurrence counter and both table walks together, so restarting one restarts the
// others.
void VEXHeaders::SetIteratorStart() {
    counter_ = 0;
    StringsHash::ResetCursor(&all_cursor_);
    StringsHash::ResetCursor(&added_cursor_);
}

// The outputs are written only on success. Code page 0 makes parsed values use the KOI8-R default.
bool VEXHeaders::Next(StringsHash* table, StringsHashCursor* cursor, const char* who, const char** name,
                      const char** value) {
    if (name == nullptr || value == nullptr) {
        vex_log_error("VEXHeaders::%hs: invalid parameters %p, %p", who, static_cast<const void*>(name),
                      static_cast<const void*>(value));
        return false;
    }
    const char* key = nullptr;
    void* data = nullptr;
    if (!StringsHash::Next(table, &key, &data, cursor)) return false;
    if (data == nullptr) {
        VEX_LOG_ERROR_INDICATION(kSourcePath);
        return false;
    }
    *name = key;
    *value = static_cast<VEXHeaderData*>(data)->GetValue(0);
    return true;
}

bool VEXHeaders::GetNewHeader(const char** name, const char** value) {
    return Next(&added_, &added_cursor_, "GetNewHeader", name, value);
}

bool VEXHeaders::GetHeaderFull(const char** name, const char** value) {
    return Next(&all_, &all_cursor_, "GetHeaderFull", name, value);
}

// Enters fields by index until the entity has no more. They go into all_ only, so they do not
// count as new headers. Each field gets its own word iterator, because its value object keeps it
// for later conversion; the one made for the index past the end is simply released.
bool VEXHeaders::Fill(MimeEntity* entity) {
    for (int i = 0;; ++i) {
        std::shared_ptr<DecWordsIterator> words;
        try {
            DecWordsIterator* made = entity->CreateDecWordsIterator(allocator_);
            const VEXAllocator* allocator = allocator_;
            // If the control block cannot be allocated, shared_ptr itself calls the deleter on the
            // iterator, so the catch block has nothing to free.
            words = std::shared_ptr<DecWordsIterator>(
                made, [allocator](DecWordsIterator* p) { DestroyAndFreeObjects(allocator, p, 1); },
                VexStdAllocator<DecWordsIterator>(allocator_));
        } catch (...) {
            VEX_LOG_ERROR_INDICATION(kSourcePath);
            return false;
        }
        int32_t length = 0;
        const char* raw = nullptr;
        const char* name = entity->GetHeaderFieldAt(&length, &raw, words.get(), i);
        if (name == nullptr) return true;
        VEXHeaderDataMime* data = nullptr;
        try {
            data = vex::NewOrThrow<VEXHeaderDataMime>(allocator_, allocator_, context_, raw, length, std::move(words));
        } catch (...) {
            VEX_LOG_ERROR_INDICATION(kSourcePath);
            return false;
        }
        // The key is the entity's own name pointer, while AddHeader uses a copy held by the value.
        if (!StringsHash::Insert(&all_, name, data)) {
            DestroyValue(allocator_, data);
            VEX_LOG_ERROR_INDICATION(kSourcePath);
            return false;
        }
    }
}

VEXFullHeaders::VEXFullHeaders(const VEXAllocator* allocator, const dynamic_context_t* context)
    : allocator_(allocator), context_(context), sets_(VexStdAllocator<std::shared_ptr<VEXHeaders>>(allocator)) {}

// The index follows the order in which Build visited the entities, with the root at 0. The set
// stays owned by this object.
VEXHeaders* VEXFullHeaders::GetHeader(int index) {
    if (index < 0 || static_cast<size_t>(index) >= sets_.size()) return nullptr;
    return sets_[static_cast<size_t>(index)].get();
}

bool VEXFullHeaders::Build(MimeParser* parser) {
    if (parser == nullptr) return false;
    try {
        std::vector<MimeEntity*, VexStdAllocator<MimeEntity*>> stack{VexStdAllocator<MimeEntity*>(allocator_)};
        stack.push_back(parser->GetRootEntity());
        while (!stack.empty()) {
            MimeEntity* entity = stack.back();
            stack.pop_back();
            if (entity == nullptr) continue;
            auto* made = vex::NewOrThrow<VEXHeaders>(allocator_, allocator_, context_);
            const VEXAllocator* allocator = allocator_;
            std::shared_ptr<VEXHeaders> set(
                made, [allocator](VEXHeaders* p) { DestroyAndFreeObjects(allocator, p, 1); },
                VexStdAllocator<VEXHeaders>(allocator_));
            if (!set->Fill(entity)) return false;
            sets_.push_back(std::move(set));
            // The sibling is pushed last and so visited first. For a root with children A and B,
            // where A has a child C, the indexes are root 0, A 1, B 2 and C 3. Null links are
            // pushed too and skipped when popped.
            stack.push_back(entity->FirstChild());
            stack.push_back(entity->NextSibling());
        }
    } catch (...) {
        VEX_LOG_ERROR_INDICATION(kSourcePath);
        return false;
    }
    return true;
}
