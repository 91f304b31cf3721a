/*
 * Reads a stored terms base in place: a trie of word ids whose nodes refer to terms and sets of
 * terms, or a compact transfer form that holds terms alone. Open loads the sections, checks every
 * reference the lookups follow and only then sets state to 1 for the full form or 2 for the
 * transfer form. The lookups rely on those checks and do not repeat most of them. Term texts are
 * built by asking the language processor for each word id, both for single terms and for the
 * enumeration that also serves the dump. PrepareText and WordIdsAt turn an analysed text into
 * region bounds and word ids for matching.
 */
#include "FltTermsBaseRO.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "DIdavo/vex_log.h"
#include "DIdavo/VexMemory.h"
#include "FltCommon.h"
#include "fstorage.h"

using flt::LoadLe32;
using flt::LoadLe64;

namespace {

// A block through the base's allocator that frees itself.
template <typename T>
class Scratch {
public:
    Scratch(const VEXAllocator* allocator, uint64_t n) : allocator_(allocator) {
        // Zero items and requests of about 2^40 bytes or more leave the pointer null. Callers read
        // null as out of memory, so they ask for count + 1 to keep an empty collection from
        // looking like a failure.
        if (n != 0 && n < (uint64_t{1} << 40) / sizeof(T)) {
            items_ = vex::NewZeroedArray<T>(allocator, n);
        }
    }
    ~Scratch() {
        if (items_ != nullptr) {
            VEXFree(allocator_, items_);
        }
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    T* get() { return items_; }

private:
    const VEXAllocator* allocator_;
    T* items_ = nullptr;
};

// Alignment 0 means packed objects. With alignment 16, 20 becomes 32 and 32 stays 32.
uint64_t RoundUp(uint64_t v, uint64_t alignment) { return alignment == 0 ? v : (v + alignment - 1) / alignment * alignment; }

// Walks `count` objects of a section from offset 0; each must lie wholly inside. Fills their
// offsets (ascending by construction).
bool WalkObjects(const uint8_t* data, uint64_t size, uint64_t count, uint64_t headerSize, uint64_t elementSize,
                 uint64_t alignment, uint64_t* offsets) {
    uint64_t off = 0;
    for (uint64_t i = 0; i < count; ++i) {
        // Rounding can carry the offset past the end, so that is tested before the subtraction,
        // which would otherwise wrap.
        if (off > size || size - off < 4 + headerSize) {
            return false;
        }
        const uint64_t n = LoadLe32(data + off);
        // Dividing the remaining space avoids an overflow in n * elementSize for a huge stored
        // count.
        if ((size - off - 4 - headerSize) / elementSize < n) {
            return false;
        }
        offsets[i] = off;
        // A term with a 12-byte header and three 4-byte words ends at 28, so with alignment 8 the
        // next one starts at 32. Padding missing after the last object is accepted.
        off = RoundUp(off + 4 + headerSize + n * elementSize, alignment);
    }
    return true;
}

// The number of the object at an offset, or -1 when no object starts there.
int64_t ObjectNumber(const uint64_t* offsets, uint64_t count, uint64_t offset) {
    const uint64_t* end = offsets + count;
    const uint64_t* it = std::lower_bound(offsets, end, offset);
    return it != end && *it == offset ? it - offsets : -1;
}

}  // namespace

// Reads up to byte 192, so the caller must have checked the length. Bytes 22 and 23 are skipped,
// which puts the alignment at 24.
void TermsBaseHeader::Read(const uint8_t* b) {
    magic = LoadLe32(b);
    for (int i = 0; i < 4; ++i) {
        version[i] = LoadLe32(b + 4 + 4 * i);
    }
    transfer = b[20];
    exportDenied = b[21];
    alignment = LoadLe64(b + 24);
    for (int i = 0; i < 16; ++i) {
        roots[i] = LoadLe64(b + 32 + 8 * i);
    }
    indexCount = LoadLe64(b + 160);
    setCount = LoadLe64(b + 168);
    termCount = LoadLe64(b + 176);
    termsAdded = LoadLe64(b + 184);
}

void TermsBaseHeader::Write(uint8_t* b) const {
    // Clearing first gives the unused bytes a fixed value, so equal headers produce equal bytes.
    std::memset(b, 0, kSize);
    flt::StoreLe32(b, magic);
    for (int i = 0; i < 4; ++i) {
        flt::StoreLe32(b + 4 + 4 * i, version[i]);
    }
    b[20] = transfer;
    b[21] = exportDenied;
    flt::StoreLe64(b + 24, alignment);
    for (int i = 0; i < 16; ++i) {
        flt::StoreLe64(b + 32 + 8 * i, roots[i]);
    }
    flt::StoreLe64(b + 160, indexCount);
    flt::StoreLe64(b + 168, setCount);
    flt::StoreLe64(b + 176, termCount);
    flt::StoreLe64(b + 184, termsAdded);
}

// Drops the section pointers without freeing them, as they point into data obtained from the
// storage. The allocator is left as it is, so the base can be opened again.
void FltTermsBaseRO::Reset() {
    processor = nullptr;
    std::memset(&header, 0, sizeof header);
    roots = index = sets = terms = nullptr;
    rootsSize = indexSize = setsSize = termsSize = 0;
    skipTable = nullptr;
    state = 0;
    reentrancy = 0;
}

namespace {

int LoadSection(fstorage* storage, uint32_t id, const uint8_t** data, uint64_t* size, uint64_t minimum = 0) {
    fstorage_section* section = fstorage_find_section(storage, id);
    if (section == nullptr || fstorage_section_load(section) != 0) {
        return CF_ERR_FSTORAGE;
    }
    *size = fstorage_section_get_size(section);
    *data = static_cast<const uint8_t*>(fstorage_section_get_data(section));
    // A null data pointer passes only for an empty section where the caller set no minimum.
    if (*size < minimum || (*data == nullptr && (*size != 0 || minimum != 0))) {
        return CF_ERR_FSTORAGE;
    }
    return 0;
}

}  // namespace

// Keeps pointers into the loaded sections, not copies, so the storage has to keep them available
// while the base is used. Every failure after the header is read ends in Reset, so a refused base
// has state 0.
int FltTermsBaseRO::Open(LingPort* proc, fstorage* storage) {
    Reset();
    if (proc == nullptr || storage == nullptr) {
        return CF_ERR_INVALID_ARG;
    }
    processor = proc;
    if (fstorage_get_mode(storage) == 0) {
        return CF_ERR_MODE;
    }
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    if (LoadSection(storage, kSectionTermsHeader, &data, &size, TermsBaseHeader::kSize) != 0) {
        Reset();
        return CF_ERR_FSTORAGE;
    }
    header.Read(data);
    int code = 0;
    if (header.magic != TERMS_MAGIC) {
        code = CF_ERR_FORMAT;
    } else if (header.transfer == 0) {
        // The two forms are versioned separately: the full form checks version[0], the transfer
        // form version[2].
        if (header.version[0] != 1) {
            code = CF_ERR_FORMAT;
        } else if (LoadSection(storage, kSectionTermsRoots, &roots, &rootsSize) != 0 ||
                   LoadSection(storage, kSectionTermsIndex, &index, &indexSize) != 0 ||
                   LoadSection(storage, kSectionTermsSets, &sets, &setsSize) != 0) {
            code = CF_ERR_FSTORAGE;
        }
    } else if (header.version[2] != 1) {
        code = CF_ERR_FORMAT;
    }
    if (code == 0 && LoadSection(storage, kSectionTermsTerms, &terms, &termsSize) != 0) {
        code = CF_ERR_FSTORAGE;
    }
    // The transfer form has no trie and needs no skip table, so it is finished here. If its check
    // fails, the code set here bypasses the remaining steps and reaches the Reset below.
    if (code == 0 && header.transfer != 0) {
        code = ValidateTransfer();
        if (code == 0) {
            state = 2;
            return 0;
        }
    }
    uint64_t skipSize = 0;
    if (code == 0 && LoadSection(storage, kSectionTermsSkip, &skipTable, &skipSize, 256) != 0) {
        code = CF_ERR_FSTORAGE;
    }
    if (code == 0) {
        code = Validate();
    }
    if (code != 0) {
        Reset();
        return code;
    }
    state = 1;
    return 0;
}

// Everything the walks follow: the 16 roots at the offsets the header names, every index, set
// and term object inside its section, every reference naming the start of an object of its kind,
// the trie a tree reached from the roots, and every cross link leading to a shallower node so
// that a chain of cross links always ends.
int FltTermsBaseRO::Validate() {
    const uint64_t align = header.alignment;
    // The divisors 12, 4 and 16 are the sizes of an index, a set and a term with no elements.
    // Limiting the counts by the real section sizes also bounds the scratch arrays allocated from
    // them.
    if (align > 32 || header.indexCount > indexSize / 12 || header.setCount > setsSize / 4 ||
        header.termCount > termsSize / 16) {
        return CF_ERR_FORMAT;
    }
    uint64_t rootOffsets[16];
    // Roots are laid out with a fixed alignment of 32, whatever the header's alignment says.
    if (!WalkObjects(roots, rootsSize, 16, 8, 8, 32, rootOffsets)) {
        return CF_ERR_FORMAT;
    }
    for (int i = 0; i < 16; ++i) {
        if (rootOffsets[i] != header.roots[i]) {
            return CF_ERR_FORMAT;
        }
    }
    const uint64_t ni = header.indexCount, ns = header.setCount, nt = header.termCount;
    Scratch<uint64_t> indexOffsets(allocator, ni + 1), setOffsets(allocator, ns + 1), termOffsets(allocator, nt + 1);
    // Zero means not reached yet. Roots have depth 0 but are not numbered here, so every index
    // node that is reached gets at least 1.
    Scratch<uint32_t> depth(allocator, ni + 1);
    Scratch<uint64_t> stack(allocator, ni + 1);
    if (indexOffsets.get() == nullptr || setOffsets.get() == nullptr || termOffsets.get() == nullptr ||
        depth.get() == nullptr || stack.get() == nullptr) {
        return CF_ERR_NO_MEMORY;
    }
    if (!WalkObjects(index, indexSize, ni, 8, 8, align, indexOffsets.get()) ||
        !WalkObjects(sets, setsSize, ns, 0, 4, align, setOffsets.get()) ||
        !WalkObjects(terms, termsSize, nt, 12, 4, align, termOffsets.get())) {
        return CF_ERR_FORMAT;
    }
    // A node or element may end in a term or a set; the reference value must be the exact offset
    // where such an object starts.
    auto validFinal = [&](uint32_t ref) {
        if (tidx_ref_kind(ref) == TIDX_TERM) {
            return ObjectNumber(termOffsets.get(), nt, tidx_ref_value(ref)) >= 0;
        }
        if (tidx_ref_kind(ref) == TIDX_SET) {
            return ObjectNumber(setOffsets.get(), ns, tidx_ref_value(ref)) >= 0;
        }
        return false;
    };
    uint64_t visited = 0;
    uint64_t top = 0;
    // Checks one node's ref and elements; children go on the stack with their depth.
    auto visit = [&](const uint8_t* node, uint32_t nodeDepth) {
        const uint32_t ref = LoadLe32(node + 4);
        if (ref != 0 && !validFinal(ref)) {
            return false;
        }
        const uint64_t n = LoadLe32(node);
        uint32_t previous = 0;
        for (uint64_t e = 0; e < n; ++e) {
            const uint32_t id = LoadLe32(node + 12 + 8 * e);
            const uint32_t r = LoadLe32(node + 16 + 8 * e);
            // Ids must rise strictly, because FindInIndex does a binary search over them and a
            // duplicate would hide one of the entries.
            if (e != 0 && id <= previous) {
                return false;
            }
            previous = id;
            // An element without a target is allowed.
            if (r == 0) {
                continue;
            }
            if (tidx_ref_kind(r) == TIDX_INDEX) {
                const int64_t child = ObjectNumber(indexOffsets.get(), ni, tidx_ref_value(r));
                if (child < 0 || depth.get()[child] != 0) {
                    return false;  // a dangling reference, or a node reached twice
                }
                // Marking the depth when the child is pushed, not when it is popped, means a node
                // enters the stack at most once, so ni + 1 slots are enough.
                depth.get()[child] = nodeDepth + 1;
                stack.get()[top++] = static_cast<uint64_t>(child);
            } else if (!validFinal(r)) {
                return false;
            }
        }
        return true;
    };
    for (int i = 0; i < 16; ++i) {
        const uint8_t* root = roots + rootOffsets[i];
        // A root must have no cross link, since no node is shallower than a root.
        if (LoadLe32(root + 8) != 0 || !visit(root, 0)) {
            return CF_ERR_FORMAT;
        }
        while (top != 0) {
            const uint64_t node = stack.get()[--top];
            ++visited;
            if (!visit(index + indexOffsets.get()[node], depth.get()[node])) {
                return CF_ERR_FORMAT;
            }
        }
    }
    // Nodes that no root reaches are refused. Without this they would keep depth 0 and pass as
    // valid cross link targets below.
    if (visited != ni) {
        return CF_ERR_FORMAT;
    }
    for (uint64_t i = 0; i < ni; ++i) {
        const uint32_t cross = LoadLe32(index + indexOffsets.get()[i] + 8);
        if (cross == 0) {
            continue;
        }
        const int64_t target = tidx_ref_kind(cross) == TIDX_INDEX
                                   ? ObjectNumber(indexOffsets.get(), ni, tidx_ref_value(cross))
                                   : -1;
        // Each hop must lower the depth, so a chain from depth 5 has at most 4 hops. A node at
        // depth 1 can have no cross link, as no index node has depth 0.
        if (target < 0 || depth.get()[target] >= depth.get()[i]) {
            return CF_ERR_FORMAT;
        }
    }
    for (uint64_t i = 0; i < ns; ++i) {
        const uint8_t* set = sets + setOffsets.get()[i];
        const uint64_t n = LoadLe32(set);
        for (uint64_t e = 0; e < n; ++e) {
            // Set elements are plain term offsets without a kind tag, so they are looked up
            // directly.
            if (ObjectNumber(termOffsets.get(), nt, LoadLe32(set + 4 + 4 * e)) < 0) {
                return CF_ERR_FORMAT;
            }
        }
    }
    for (uint64_t i = 0; i < nt; ++i) {
        const uint8_t* term = terms + termOffsets.get()[i];
        if ((LoadLe32(term + 4) & TERM_LINKED) == 0) {
            continue;
        }
        // A linked term stores one element, the offset of the term that holds its words. That term
        // must not be linked itself, because TermWordCount and TermWords follow a single hop.
        if (LoadLe32(term) != 1) {
            return CF_ERR_FORMAT;
        }
        const int64_t target = ObjectNumber(termOffsets.get(), nt, LoadLe32(term + 16));
        if (target < 0 || (LoadLe32(terms + termOffsets.get()[target] + 4) & TERM_LINKED) != 0) {
            return CF_ERR_FORMAT;
        }
    }
    return 0;
}

// The transfer form carries terms alone; each must lie inside and a link name a plain term.
int FltTermsBaseRO::ValidateTransfer() {
    uint64_t count = 0;
    for (uint64_t off = 0; off < termsSize; ++count) {
        // A record is a count byte, 12 bytes of big-endian attributes and 4 bytes per word, so
        // three words take 13 + 12 = 25 bytes. The length is tested before the count byte is read.
        if (termsSize - off < 13 || (termsSize - off - 13) / 4 < terms[off]) {
            return CF_ERR_FORMAT;
        }
        off += 13 + 4 * uint64_t{terms[off]};
    }
    Scratch<uint64_t> offsets(allocator, count + 1);
    if (offsets.get() == nullptr) {
        return CF_ERR_NO_MEMORY;
    }
    uint64_t k = 0;
    // The first pass has shown that every record fits, so this one can step through the same
    // records without testing again.
    for (uint64_t off = 0; off < termsSize; off += 13 + 4 * uint64_t{terms[off]}) {
        offsets.get()[k++] = off;
    }
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* term = terms + offsets.get()[i];
        if ((flt::LoadBe32(term + 1) & TERM_LINKED) == 0) {
            continue;
        }
        if (term[0] != 1) {
            return CF_ERR_FORMAT;
        }
        const int64_t target = ObjectNumber(offsets.get(), count, flt::LoadBe32(term + 13));
        if (target < 0) {
            return CF_ERR_FORMAT;
        }
        const uint8_t* t = terms + offsets.get()[target];
        // The target's count byte is read as signed, so a term of 128 or more words cannot be
        // linked to.
        if (static_cast<int8_t>(t[0]) < 0 || (flt::LoadBe32(t + 1) & TERM_LINKED) != 0) {
            return CF_ERR_FORMAT;
        }
    }
    return 0;
}

// Returns the matching 8-byte element, with the id first and its reference 4 bytes on, or null. On
// a miss the position is where the id would be inserted: for 25 among 10, 20 and 30 the search
// moves low to 2, then high to 2, and reports 2.
const uint8_t* FltTermsBaseRO::FindInIndex(const uint8_t* node, uint32_t id, uint64_t* position) {
    uint64_t low = 0;
    uint64_t high = LoadLe32(node);
    const uint8_t* elements = node + 12;
    while (low < high) {
        const uint64_t mid = (low + high) / 2;
        const uint32_t v = LoadLe32(elements + 8 * mid);
        if (v == id) {
            if (position != nullptr) {
                *position = mid;
            }
            return elements + 8 * mid;
        }
        if (v > id) {
            high = mid;
        } else {
            low = mid + 1;
        }
    }
    if (position != nullptr) {
        *position = low;
    }
    return nullptr;
}

// Gives the count of the words that TermWords points to, so the two must be used together. For a
// linked term both read the target; a linked term without exactly one element gives 0 here and
// null there.
uint64_t FltTermsBaseRO::TermWordCount(const uint8_t* term) const {
    if ((LoadLe32(term + 4) & TERM_LINKED) == 0) {
        return LoadLe32(term);
    }
    if (LoadLe32(term) != 1) {
        return 0;
    }
    return LoadLe32(terms + LoadLe32(term + 16));
}

const uint8_t* FltTermsBaseRO::TermWords(const uint8_t* term) const {
    if ((LoadLe32(term + 4) & TERM_LINKED) == 0) {
        return term + 16;
    }
    if (LoadLe32(term) != 1) {
        return nullptr;
    }
    return terms + LoadLe32(term + 16) + 16;
}

int FltTermsBaseRO::WordText(uint32_t id, char* buffer, size_t size) {
    const int n = processor->LemmaText(id, buffer, size);
    if (n < 0) {
        return CF_ERR_LINGPROC;
    }
    // A length equal to the size is already too long, as it leaves no room for the terminator.
    return static_cast<size_t>(n) >= size ? CF_ERR_RANGE : 0;
}

namespace {

// Appends the texts of word ids (little- or big-endian) to a growing output.
int JoinWords(LingPort* processor, const VEXAllocator* allocator, char** text, size_t* capacity, const uint8_t* words,
              uint64_t count, bool bigEndian) {
    // Starts with a stack buffer so that ordinary words need no allocation. The output buffer
    // belongs to the caller, may move when it grows and stays allocated after a failure, so one
    // buffer can serve many terms.
    char local[512];
    size_t used = 0;
    if (*text == nullptr || *capacity == 0) {
        *capacity = 2000;
        *text = static_cast<char*>(VEXMalloc(allocator, *capacity));
        if (*text == nullptr) {
            *capacity = 0;
            return CF_ERR_NO_MEMORY;
        }
    }
    (*text)[0] = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const uint32_t id = bigEndian ? flt::LoadBe32(words + 4 * i) : LoadLe32(words + 4 * i);
        char* buffer = local;
        size_t size = sizeof local;
        int n = processor->LemmaText(id, buffer, size);
        char* grown = nullptr;
        // The processor reported a length that does not fit, so the word is fetched again into a
        // heap block of that length plus 2.
        if (n >= 0 && static_cast<size_t>(n) >= size) {
            size = static_cast<size_t>(n) + 2;
            grown = static_cast<char*>(VEXMalloc(allocator, size));
            if (grown == nullptr) {
                return CF_ERR_NO_MEMORY;
            }
            buffer = grown;
            n = processor->LemmaText(id, buffer, size);
        }
        if (n < 0) {
            if (grown != nullptr) {
                VEXFree(allocator, grown);
            }
            return CF_ERR_LINGPROC;
        }
        const size_t len = std::strlen(buffer);
        // The two extra bytes are for the separating space and the terminator.
        const size_t needed = used + len + 2;
        if (needed > *capacity) {
            // Doubling keeps the number of copies low over a long term: with capacity 2000 and
            // 2100 needed it becomes 4000. A single very long word takes exactly what it needs.
            const size_t bigger = std::max(needed, *capacity * 2);
            char* t = static_cast<char*>(VEXRealloc(allocator, *text, bigger));
            if (t == nullptr) {
                if (grown != nullptr) {
                    VEXFree(allocator, grown);
                }
                return CF_ERR_NO_MEMORY;
            }
            *text = t;
            *capacity = bigger;
        }
        // The space goes before each word but the first, so the text has no trailing space.
        if (i != 0) {
            (*text)[used++] = ' ';
        }
        std::memcpy(*text + used, buffer, len);
        used += len;
        (*text)[used] = 0;
        if (grown != nullptr) {
            VEXFree(allocator, grown);
        }
    }
    return 0;
}

}  // namespace

int FltTermsBaseRO::TermText(char** text, size_t* capacity, const uint8_t* term) {
    // The counter is raised while the processor is being called and lowered again on success and
    // failure alike.
    ++reentrancy;
    const uint8_t* words = TermWords(term);
    // When the words cannot be resolved, the count is 0 and the result is an empty string; the
    // substitute pointer is not read.
    const int code = JoinWords(processor, allocator, text, capacity, words != nullptr ? words : term + 16,
                               words != nullptr ? TermWordCount(term) : 0, false);
    --reentrancy;
    return code;
}

// Walks the stored terms in order and passes each one's attributes and joined text to the
// callback. The text buffer is reused for the next term and freed at the end, so a callback must
// copy what it keeps. A nonzero result from the callback ends the walk with CF_BREAK.
int FltTermsBaseRO::EnumTerms(TermsEnumCallback callback, void* user, bool checkExport, bool passWords) {
    if (callback == nullptr) {
        return CF_ERR_INVALID_ARG;
    }
    if (state != 1 && state != 2) {
        return CF_ERR_MODE;
    }
    if (checkExport && header.exportDenied != 0) {
        return CF_ERR_PERMISSION;
    }
    size_t capacity = 2000;
    char* text = static_cast<char*>(VEXMalloc(allocator, capacity));
    if (text == nullptr) {
        return CF_ERR_NO_MEMORY;
    }
    int code = 0;
    TermWordList pair{};
    // Has room for the 255 words a count byte can express, after 16 bytes that stand for the term
    // header.
    uint8_t local[16 + 4 * 255];
    uint64_t off = 0;
    // The full form ends by the header's term count, since padding may follow the last term; the
    // packed transfer form ends with its section.
    for (uint64_t k = 0; code == 0 && (state == 1 ? k < header.termCount : off < termsSize); ++k) {
        TermAttributes attributes;
        uint32_t idWord;
        const uint8_t* words;
        uint64_t count;
        if (state == 1) {
            const uint8_t* term = terms + off;
            idWord = LoadLe32(term + 4);
            // The 8 stored bytes are copied unchanged, so the members of TermAttributes must lie
            // in memory as they do in the section.
            std::memcpy(&attributes, term + 8, 8);
            words = TermWords(term);
            count = words != nullptr ? TermWordCount(term) : 0;
            // Steps by the term's own stored count, which is 1 for a linked term, and not by the
            // count of the words it borrows.
            off = off + 16 + 4 * uint64_t{LoadLe32(term)};
            if (header.alignment != 0) {
                off = (off + header.alignment - 1) / header.alignment * header.alignment;
            }
        } else {
            const uint8_t* term = terms + off;
            count = term[0];
            idWord = flt::LoadBe32(term + 1);
            attributes.category = flt::LoadBe16(term + 5);
            attributes.flags = flt::LoadBe16(term + 7);
            attributes.language = flt::LoadBe16(term + 9);
            attributes.presence = term[11];
            attributes.weight = term[12];
            const uint8_t* source = term + 13;
            // The words come from the target record while the attributes stay those of the linking
            // term. The flag is then cleared, because the words are now at hand.
            if ((idWord & TERM_LINKED) != 0) {
                if (count != 1) {
                    code = CF_ERR_BAD_DATA;
                    break;
                }
                const uint8_t* target = terms + flt::LoadBe32(term + 13);
                if (static_cast<int8_t>(target[0]) < 0) {
                    code = CF_ERR_RANGE;
                    break;
                }
                count = target[0];
                source = target + 13;
                idWord &= ~TERM_LINKED;
            } else if (count == 0 && (idWord & TERM_LINKED) != 0) {
                code = CF_ERR_BAD_DATA;
                break;
            }
            for (uint64_t i = 0; i < count; ++i) {
                // Words are converted to little-endian so that JoinWords and the callback's word
                // list work the same way for both forms. They lie in a local buffer and hold only
                // until the next term.
                flt::StoreLe32(local + 16 + 4 * i, flt::LoadBe32(source + 4 * i));
            }
            words = local + 16;
            off += 13 + 4 * uint64_t{term[0]};
        }
        // The offset has already been advanced above, so skipping a second variant cannot stall
        // the walk.
        if ((idWord & TERM_SECOND_VARIANT) != 0) {
            continue;
        }
        ++reentrancy;
        code = JoinWords(processor, allocator, &text, &capacity, words != nullptr ? words : local, count, false);
        --reentrancy;
        if (code != 0) {
            break;
        }
        pair.words = words;
        pair.count = words != nullptr ? count : 0;
        // With passWords the callback gets the word list in place of the user pointer, so it
        // cannot receive both.
        if (callback(&attributes, text, passWords ? static_cast<void*>(&pair) : user) != 0) {
            code = CF_BREAK;
        }
    }
    VEXFree(allocator, text);
    return code;
}

// Keeps a pointer to the analysed text, which must outlive the result. A text without a subject or
// body leaves the matching bounds at 0.
int FltTermsBaseRO::PrepareText(const LingResult* text, MatchText* out) {
    std::memset(out, 0, sizeof *out);
    out->text = text;
    out->wordCount = text->WordCount();
    out->primaryLanguage = text->primaryLanguage;
    out->secondaryLanguage = text->secondaryLanguage;
    // 1049 and 1033 are the Windows language ids of Russian and English.
    out->ruWithEn = out->primaryLanguage == 1049 && out->secondaryLanguage == 1033;
    out->enWithRu = out->primaryLanguage == 1033 && out->secondaryLanguage == 1049;
    const int k1 = processor->DictionaryKindOf(out->primaryLanguage);
    const int k2 = processor->DictionaryKindOf(out->secondaryLanguage);
    // The kind moves into the top four bits to compare directly with the bits WordIdsAt masks out:
    // kind 3 becomes 0x30000000. The all-ones value for a missing dictionary can never match,
    // because a masked id has its low 28 bits clear.
    out->primaryKind = k1 > 0 ? static_cast<uint32_t>(k1) << 28 : 0xFFFFFFFFu;
    out->secondaryKind = k2 > 0 ? static_cast<uint32_t>(k2) << 28 : 0xFFFFFFFFu;
    const LingRegion* subject = nullptr;
    const LingRegion* body = nullptr;
    for (int64_t i = 0; i < text->regions.size(); ++i) {
        const LingRegion& r = text->regions.data()[i];
        if (r.type == 2) {
            if (subject != nullptr) {
                // A second region of the same type would make the bounds ambiguous, so the text is
                // refused.
                return CF_ERR_BAD_DATA;
            }
            subject = &r;
        } else if (r.type == 1) {
            if (body != nullptr) {
                return CF_ERR_BAD_DATA;
            }
            body = &r;
        }
    }
    if (subject != nullptr) {
        if (subject->firstWord != 0) {
            return CF_ERR_BAD_DATA;
        }
        out->subjectEnd = std::min(out->wordCount, subject->wordCount);
    }
    if (body != nullptr) {
        // Subject and body must be adjacent, with the subject starting at word 0. A subject of 10
        // words requires a body that begins at word 10.
        if (subject != nullptr && body->firstWord != subject->firstWord + subject->wordCount) {
            return CF_ERR_BAD_DATA;
        }
        out->bodyStart = std::min(out->wordCount, body->firstWord);
        // The length is compared with the words remaining, which avoids adding first. With 100
        // words and a body of 200 starting at 10, 200 exceeds 90 and the end becomes 100.
        out->bodyEnd = body->wordCount > out->wordCount - out->bodyStart ? out->wordCount
                                                                          : body->firstWord + body->wordCount;
    }
    return 0;
}

// Sorts a word's lemmas by dictionary kind into three ids, where 0 means there is none. The word
// number is not checked, so it must be below the text's word count.
void FltTermsBaseRO::WordIdsAt(const MatchText& text, uint64_t word, uint32_t* primary, uint32_t* secondary,
                               uint32_t* main) const {
    *primary = *secondary = *main = 0;
    const LingWord& w = text.text->words.data()[word];
    const uint32_t* lemmas = text.text->lemmas.data() + w.firstLemma;
    // A single lemma becomes the main id whatever its kind, and the language fallback below is not
    // applied to it.
    if (w.lemmaCount == 1) {
        *main = flt::FoldLemma(lemmas[0]);
        return;
    }
    // When two lemmas have the same kind, the later one wins.
    for (uint16_t i = 0; i < w.lemmaCount; ++i) {
        const uint32_t c = lemmas[i];
        const uint32_t f = flt::FoldLemma(c);
        const uint32_t kind = c & 0xF0000000u;
        if (kind == 0) {
            *main = f;
        } else if (kind == text.primaryKind) {
            *primary = f;
        } else if (kind == text.secondaryKind) {
            *secondary = f;
        }
    }
    // In both language pairs a missing Russian id takes the English one: here Russian is the
    // primary language, below it is the secondary. A missing English id is not filled from
    // Russian.
    if (*primary == 0 && text.ruWithEn) {
        *primary = *secondary;
    }
    if (*secondary == 0 && text.enWithRu) {
        *secondary = *primary;
    }
}

namespace {

void PrintRef(const char* label, uint32_t ref) {
    if (ref == 0) {
        return;
    }
    switch (tidx_ref_kind(ref)) {
        case TIDX_INDEX: std::printf(" %s: ind %lX", label, static_cast<unsigned long>(tidx_ref_value(ref))); break;
        case TIDX_TERM: std::printf(" %s: term %lX", label, static_cast<unsigned long>(tidx_ref_value(ref))); break;
        case TIDX_SET: std::printf(" %s: set %lX", label, static_cast<unsigned long>(tidx_ref_value(ref))); break;
        default: std::printf(" %s: none %lX", label, static_cast<unsigned long>(ref)); break;
    }
}

int DumpTerm(const TermAttributes*, const char* text, void* context) {
    // Works only as a callback of EnumTerms with passWords set, which makes the context a word
    // list. Its words are little-endian in both stored forms.
    const auto* pair = static_cast<const TermWordList*>(context);
    std::printf("%s == ", text);
    for (uint64_t i = 0; i < pair->count; ++i) {
        std::printf("%X ", LoadLe32(pair->words + 4 * i));
    }
    std::printf("\n");
    return 0;
}

}  // namespace

// Prints a root or an index node, as both share one layout: count, reference, cross link, then
// pairs of id and reference from byte 12.
void FltTermsBaseRO::DumpIndex(const uint8_t* node) {
    const uint64_t n = LoadLe32(node);
    std::printf("length: %lu", static_cast<unsigned long>(n));
    PrintRef("ref", LoadLe32(node + 4));
    PrintRef("cross", LoadLe32(node + 8));
    std::printf("\n");
    for (uint64_t e = 0; e < n; ++e) {
        const uint32_t id = LoadLe32(node + 12 + 8 * e);
        const uint32_t r = LoadLe32(node + 16 + 8 * e);
        char text[256];
        // A text that fills the buffer may have been cut, so it is shown as an error like a failed
        // lookup.
        if (processor->LemmaText(id, text, sizeof text) < 0 || std::strlen(text) + 1 >= sizeof text) {
            std::strcpy(text, "ERROR");
        }
        std::printf("%08X (%s) --> ", id, text);
        switch (tidx_ref_kind(r)) {
            case TIDX_INDEX: std::printf("ind %lX", static_cast<unsigned long>(tidx_ref_value(r))); break;
            case TIDX_TERM: std::printf("term %lX", static_cast<unsigned long>(tidx_ref_value(r))); break;
            case TIDX_SET: std::printf("set %lX", static_cast<unsigned long>(tidx_ref_value(r))); break;
            default: std::printf("none %lX", static_cast<unsigned long>(r)); break;
        }
        std::printf("\n");
    }
}

void FltTermsBaseRO::DumpInfo(bool dumpIndexes, bool dumpTerms) {
    if (state == 0) {
        return;
    }
    const char* rule = "---------------------\n";
    std::printf("** TERMS DATA INFO **\n%s", rule);
    std::printf("Version: %u.%u.%u.%u\n", header.version[0], header.version[1], header.version[2], header.version[3]);
    std::printf("Transfer mode: %u, Alignement: %u, Export Denied: %u\n", header.transfer,
                static_cast<unsigned>(header.alignment), header.exportDenied);
    std::printf("%s", rule);
    std::printf("ROOTS Sizes: %lu = ", static_cast<unsigned long>(rootsSize));
    if (state == 1) {
        for (int i = 0; i < 16; ++i) {
            // A root's size is the distance to the next root, or to the end of the section for the
            // last, so it includes alignment padding. The number in brackets is its element count.
            const uint64_t end = i < 15 ? header.roots[i + 1] : rootsSize;
            std::printf(i < 15 ? "%lu(%lu), " : "%lu(%lu)\n", static_cast<unsigned long>(end - header.roots[i]),
                        static_cast<unsigned long>(LoadLe32(Root(i))));
            if (i == 3 || i == 7 || i == 11) {
                std::printf("\n               ");
            }
        }
        std::printf("ROOTS Offsets: ");
        for (int i = 0; i < 16; ++i) {
            std::printf(i < 15 ? "%08X, " : "%08X\n", static_cast<unsigned>(header.roots[i]));
            if (i == 3 || i == 7 || i == 11) {
                std::printf("\n               ");
            }
        }
    }
    std::printf("INDEXES number: %lu, size: %lu\n", static_cast<unsigned long>(header.indexCount),
                static_cast<unsigned long>(indexSize));
    std::printf("SETS    number: %lu, size: %lu\n", static_cast<unsigned long>(header.setCount),
                static_cast<unsigned long>(setsSize));
    std::printf("TERMS   number: %lu (%lu), size: %lu\n", static_cast<unsigned long>(header.termCount),
                static_cast<unsigned long>(header.termsAdded), static_cast<unsigned long>(termsSize));
    std::printf("%s", rule);
    // The transfer form has no index section to walk, so the request is ignored for it.
    if (dumpIndexes && state == 1) {
        for (int i = 0; i < 16; ++i) {
            if (LoadLe32(Root(i)) != 0) {
                std::printf("ROOT INDEX %lu\n", static_cast<unsigned long>(i));
                DumpIndex(Root(i));
                std::printf("%s", rule);
            }
        }
        uint64_t off = 0;
        for (uint64_t i = 0; i < header.indexCount; ++i) {
            // The printed offset is the value that index references carry, so a line with "ind"
            // can be matched to its node.
            std::printf("INDEX %lX\n", static_cast<unsigned long>(off));
            DumpIndex(index + off);
            std::printf("%s", rule);
            // Steps as WalkObjects does: a node with two elements takes 12 + 16 = 28 bytes before
            // alignment.
            off += 12 + 8 * uint64_t{LoadLe32(index + off)};
            if (header.alignment != 0) {
                off = (off + header.alignment - 1) / header.alignment * header.alignment;
            }
        }
    }
    if (dumpTerms) {
        // The last argument makes EnumTerms hand DumpTerm the word list instead of the null user
        // pointer.
        EnumTerms(DumpTerm, nullptr, false, true);
    }
}
