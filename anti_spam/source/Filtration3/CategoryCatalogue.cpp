/*
 * Keeps a tree of categories in one array sorted by id, and can save it, load it and merge it into
 * another catalogue. Tree links are 16-bit ids, with 0 for no link, and walks resolve them through
 * the binary search in cf_catalogue_get. New categories go through cf_category_new, which gives
 * them the id after the last one, so the array stays sorted by itself. cf_catalogue_open checks
 * the stored records and rebuilds the parent links, which are not stored. cf_catalogue_merge
 * matches categories by name and fills a map from source ids to destination ids.
 */
#include "CategoryCatalogue.h"

#include <algorithm>
#include <cstring>

#include "DIdavo/VexMemory.h"
#include "FltCommon.h"
#include "filter_limits.h"
#include "fstorage.h"

using flt::LoadBe16;
using flt::LoadBe32;
using flt::StoreBe16;
using flt::StoreBe32;

namespace {

// The destroy hook runs first, while the name and text can still be read. It is called for any
// category freed while the hook is set, even one whose create hook returned 0 or never ran, so it
// must cope with a user value of 0.
void FreeCategory(CatalogueCategory* c) {
    CategoryCatalogue* owner = c->catalogue;
    if (owner != nullptr && owner->hooks.destroy != nullptr) {
        owner->hooks.destroy(c, c->user);
    }
    VEXFree(c->allocator, const_cast<char*>(c->info.name));
    VEXFree(c->allocator, const_cast<char*>(c->info.text));
    VEXFree(c->allocator, c);
}

bool SameText(const char* a, const char* b) {
    // A null text equals only another null.
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    return std::strcmp(a, b) == 0;
}

// The first category of the level a category stands on.
CatalogueCategory* LevelFirst(const CatalogueCategory* c) {
    // Levels are singly linked, so the start of a level can be found only from above: through the
    // parent's childId, or through the root id when there is no parent.
    if (c->parentId != 0) {
        CatalogueCategory* parent = cf_catalogue_get(c->catalogue, c->parentId);
        return parent != nullptr ? cf_catalogue_get(c->catalogue, parent->childId) : nullptr;
    }
    return cf_catalogue_first(c->catalogue);
}

// Parents from the tree, walked without recursion; false when a category is reached twice (the
// links then do not form a tree and a recursive walk would never end).
bool SetParents(CategoryCatalogue* catalogue) {
    if (catalogue->count == 0) {
        return true;
    }
    // Both arrays have 65536 entries, so any 16-bit id can index visited without a range check.
    auto* visited = static_cast<uint8_t*>(VEXCalloc(catalogue->allocator, 65536));
    auto* stack = vex::NewArray<uint16_t>(catalogue->allocator, 65536);
    bool ok = visited != nullptr && stack != nullptr;
    size_t top = 0;
    if (ok && catalogue->rootId != 0) {
        stack[top++] = catalogue->rootId;
        // A stack entry is the first category of a level; its parent is already set in it.
        CatalogueCategory* root = cf_catalogue_get(catalogue, catalogue->rootId);
        ok = root != nullptr;
        if (ok) {
            root->parentId = 0;
        }
    }
    // Take root 1 with next 2 and child 3. Popping 1 gives the level parent 0; visiting 1 sets the
    // parent of 3 to 1 and pushes 3; the walk goes on to 2, also with parent 0. Popping 3 then
    // finds parent 1 already stored in it.
    while (ok && top != 0) {
        const uint16_t first = stack[--top];
        CatalogueCategory* c = cf_catalogue_get(catalogue, first);
        // Read once from the first category and given to all its siblings, since a level shares
        // one parent.
        const uint16_t parent = c != nullptr ? c->parentId : 0;
        while (ok && c != nullptr) {
            if (visited[c->id] != 0) {
                ok = false;
                break;
            }
            visited[c->id] = 1;
            c->parentId = parent;
            if (c->childId != 0) {
                CatalogueCategory* child = cf_catalogue_get(catalogue, c->childId);
                // A child id that matches no category makes the whole catalogue invalid.
                if (child == nullptr || top >= 65536) {
                    ok = false;
                    break;
                }
                child->parentId = c->id;
                stack[top++] = child->id;
            }
            // A next id without a category is an error and must not pass for the end of the level,
            // which only a next id of 0 marks.
            if (c->nextId != 0 && cf_catalogue_get(catalogue, c->nextId) == nullptr) {
                ok = false;
                break;
            }
            c = c->nextId != 0 ? cf_catalogue_get(catalogue, c->nextId) : nullptr;
        }
    }
    VEXFree(catalogue->allocator, visited);
    VEXFree(catalogue->allocator, stack);
    return ok;
}

// Stored texts carry a length and no terminator, so a zero byte is added here. The caller must
// have checked that n bytes can be read.
char* CopyText(const VEXAllocator* allocator, const uint8_t* bytes, size_t n) {
    char* s = static_cast<char*>(VEXMalloc(allocator, n + 1));
    if (s != nullptr) {
        std::memcpy(s, bytes, n);
        s[n] = 0;
    }
    return s;
}

}  // namespace

// The strings are literals that the description only points to. cf_catalogue_create copies the
// title and does not use the id.
void InitCatalogueDefaults(CatalogueDescription* description) {
    description->title = "CF Catalogue";
    description->id = "CFCTID";
}

// Memory comes zeroed, so a new catalogue has no root, no hooks, no flags and no items array.
// Without a description the title stays null, which cf_catalogue_read_header relies on to put in
// its own.
CategoryCatalogue* cf_catalogue_create(const VEXAllocator* allocator, const CatalogueDescription* description) {
    auto* c = static_cast<CategoryCatalogue*>(VEXCalloc(allocator, sizeof(CategoryCatalogue)));
    if (c == nullptr) {
        return nullptr;
    }
    c->allocator = allocator;
    if (description != nullptr && description->title != nullptr) {
        c->title = VEXStrdup(allocator, description->title);
        if (c->title == nullptr) {
            VEXFree(allocator, c);
            return nullptr;
        }
    }
    return c;
}

int cf_catalogue_free(CategoryCatalogue* catalogue) {
    if (catalogue == nullptr) {
        return 0;
    }
    // Categories go before the catalogue itself, because FreeCategory reads the destroy hook from
    // it.
    for (uint64_t i = 0; i < catalogue->count; ++i) {
        if (catalogue->items[i] != nullptr) {
            FreeCategory(catalogue->items[i]);
        }
    }
    VEXFree(catalogue->allocator, catalogue->items);
    VEXFree(catalogue->allocator, catalogue->title);
    VEXFree(catalogue->allocator, catalogue);
    return 0;
}

int cf_catalogue_set_hooks(CategoryCatalogue* catalogue, const CatalogueHooks* hooks) {
    if (catalogue == nullptr) {
        return -1;
    }
    // Null clears the hooks. The create hook is not run for categories that already exist, but the
    // new destroy hook will be called for them when they are freed.
    catalogue->hooks = hooks != nullptr ? *hooks : CatalogueHooks{};
    return 0;
}

int cf_catalogue_get_hooks(const CategoryCatalogue* catalogue, CatalogueHooks* hooks) {
    if (catalogue == nullptr || hooks == nullptr) {
        return -1;
    }
    *hooks = catalogue->hooks;
    return 0;
}

// Needs the items sorted by ascending id. With ids 1, 4 and 9, a search for 9 looks at 4 first,
// moves low past it and then finds 9. An id of 0 gives null at once, so callers can pass an unset
// link without testing it.
CatalogueCategory* cf_catalogue_get(const CategoryCatalogue* catalogue, uint16_t id) {
    if (catalogue == nullptr || id == 0) {
        return nullptr;
    }
    uint64_t low = 0, high = catalogue->count;
    while (low < high) {
        const uint64_t mid = (low + high) / 2;
        const uint16_t v = catalogue->items[mid]->id;
        if (v == id) {
            return catalogue->items[mid];
        }
        if (v < id) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return nullptr;
}

CatalogueCategory* cf_catalogue_first(const CategoryCatalogue* catalogue) {
    return catalogue != nullptr ? cf_catalogue_get(catalogue, catalogue->rootId) : nullptr;
}
CatalogueCategory* cf_category_next(const CatalogueCategory* c) {
    return c != nullptr ? cf_catalogue_get(c->catalogue, c->nextId) : nullptr;
}
CatalogueCategory* cf_category_first_child(const CatalogueCategory* c) {
    return c != nullptr ? cf_catalogue_get(c->catalogue, c->childId) : nullptr;
}
CatalogueCategory* cf_category_parent(const CatalogueCategory* c) {
    return c != nullptr ? cf_catalogue_get(c->catalogue, c->parentId) : nullptr;
}
const char* cf_category_name(const CatalogueCategory* c) { return c != nullptr ? c->info.name : nullptr; }
const char* cf_category_text(const CatalogueCategory* c) { return c != nullptr ? c->info.text : nullptr; }
// Null gives 0, which is not a valid category id.
uint16_t cf_category_id(const CatalogueCategory* c) { return c != nullptr ? c->id : 0; }
int cf_category_hidden(const CatalogueCategory* c) { return c != nullptr ? int(c->info.flags & 1) : -1; }
int64_t cf_category_rellimit(const CatalogueCategory* c) { return c != nullptr ? int64_t{c->info.rellimit} : -1; }
int64_t cf_category_difflimit(const CatalogueCategory* c) { return c != nullptr ? int64_t{c->info.difflimit} : -1; }
uintptr_t cf_category_user(const CatalogueCategory* c) { return c != nullptr ? c->user : 0; }
int cf_category_set_user(CatalogueCategory* c, uintptr_t value) {
    if (c == nullptr) {
        return -1;
    }
    c->user = value;
    return 0;
}
// Gives direct access to the live record. Name and text belong to the category and are freed with
// its allocator, so a caller that replaces them here must keep to that; cf_category_set_text does
// it for the text.
CategoryInfo* cf_category_info(CatalogueCategory* c) { return c != nullptr ? &c->info : nullptr; }

int cf_category_set_text(CatalogueCategory* c, const char* text) {
    if (c == nullptr) {
        return -1;
    }
    char* copy = nullptr;
    // The copy is made before the old text is freed, so a failed allocation leaves the category as
    // it was, and the argument may be the category's own current text. A null argument removes the
    // text.
    if (text != nullptr && (copy = VEXStrdup(c->allocator, text)) == nullptr) {
        return -1;
    }
    VEXFree(c->allocator, const_cast<char*>(c->info.text));
    c->info.text = copy;
    return 0;
}

// Creates a category and appends it to the array, but links it nowhere; the add functions set its
// place in the tree. Returns null for a read-only catalogue, a missing name, a failed allocation,
// a refusing hook or used-up ids.
CatalogueCategory* cf_category_new(CategoryCatalogue* catalogue, const CategoryInfo* info) {
    if (catalogue == nullptr || (catalogue->flags & CATALOGUE_READ_ONLY) != 0 || info == nullptr ||
        info->name == nullptr) {
        return nullptr;
    }
    const VEXAllocator* a = catalogue->allocator;
    auto* c = static_cast<CatalogueCategory*>(VEXCalloc(a, sizeof(CatalogueCategory)));
    if (c == nullptr) {
        return nullptr;
    }
    c->allocator = a;
    c->catalogue = catalogue;
    // This copies the caller's name and text pointers too. Both are replaced on the next lines,
    // before any path can reach FreeCategory, which would otherwise free the caller's strings.
    c->info = *info;
    c->info.name = VEXStrdup(a, info->name);
    c->info.text = info->text != nullptr ? VEXStrdup(a, info->text) : nullptr;
    bool ok = c->info.name != nullptr && (info->text == nullptr || c->info.text != nullptr);
    // Room is made before the hook runs, so no allocation is left to fail after the hook has
    // attached its value.
    if (ok && catalogue->count == catalogue->capacity) {
        auto* items = vex::ResizeArray(a, catalogue->items, catalogue->capacity + 256);
        ok = items != nullptr;
        if (ok) {
            catalogue->items = items;
            catalogue->capacity += 256;
        }
    }
    if (ok) {
        if (catalogue->hooks.create != nullptr) {
            // The hook sees a category that has its info but no id or links yet. A return of 0
            // counts as a refusal, so a hook must return something nonzero to succeed.
            c->user = catalogue->hooks.create(c);
            ok = c->user != 0;
        }
    }
    if (ok) {
        // The id follows that of the last item: after 12 comes 13, and the first one is 1. After
        // 65535 the next value would wrap to 0, the mark for no category, so creation fails there.
        const uint16_t last = catalogue->count == 0 ? 0 : catalogue->items[catalogue->count - 1]->id;
        ok = last != 65535;
        c->id = static_cast<uint16_t>(last + 1);
    }
    if (!ok) {
        FreeCategory(c);
        return nullptr;
    }
    catalogue->items[catalogue->count++] = c;
    return c;
}

// Appends to the end of the level that the given category stands on, wherever in that level it is.
// Returns null if the level already has the name, so names stay unique among siblings added this
// way.
CatalogueCategory* cf_category_add_sibling(CatalogueCategory* category, const CategoryInfo* info) {
    if (category == nullptr || info == nullptr || info->name == nullptr) {
        return nullptr;
    }
    CatalogueCategory* c = LevelFirst(category);
    if (c == nullptr) {
        return nullptr;
    }
    for (;;) {
        // Each sibling is compared while the walk looks for the last one, so one pass does both
        // jobs.
        if (std::strcmp(c->info.name, info->name) == 0) {
            return nullptr;
        }
        CatalogueCategory* next = cf_category_next(c);
        if (next == nullptr) {
            break;
        }
        c = next;
    }
    const uint16_t lastId = c->id;
    const uint16_t parent = c->parentId;
    CatalogueCategory* made = cf_category_new(category->catalogue, info);
    if (made == nullptr) {
        return nullptr;
    }
    // Linking comes only after creation has succeeded, so a failure leaves the level unchanged.
    cf_catalogue_get(made->catalogue, lastId)->nextId = made->id;
    made->parentId = parent;
    return made;
}

CatalogueCategory* cf_catalogue_add_root(CategoryCatalogue* catalogue, const CategoryInfo* info) {
    if (catalogue == nullptr) {
        return nullptr;
    }
    // Once a root exists, a further top-level category becomes its sibling; rootId keeps naming
    // the first one.
    if (catalogue->rootId != 0) {
        return cf_category_add_sibling(cf_catalogue_first(catalogue), info);
    }
    CatalogueCategory* made = cf_category_new(catalogue, info);
    if (made != nullptr) {
        catalogue->rootId = made->id;
    }
    return made;
}

CatalogueCategory* cf_category_add_child(CatalogueCategory* category, const CategoryInfo* info) {
    if (category == nullptr) {
        return nullptr;
    }
    const uint16_t id = category->id;
    CategoryCatalogue* catalogue = category->catalogue;
    // If there are children already, the new one joins the end of their level, which also brings
    // the duplicate name check. Otherwise it becomes the first child and childId must be set here.
    if (category->childId != 0) {
        CatalogueCategory* made = cf_category_add_sibling(cf_category_first_child(category), info);
        if (made != nullptr) {
            made->parentId = id;
        }
        return made;
    }
    CatalogueCategory* made = cf_category_new(catalogue, info);
    if (made != nullptr) {
        cf_catalogue_get(catalogue, id)->childId = made->id;
        made->parentId = id;
    }
    return made;
}

CatalogueCategory* cf_category_find_same_level(const CatalogueCategory* category, const char* name) {
    if (category == nullptr || name == nullptr) {
        return nullptr;
    }
    for (CatalogueCategory* c = LevelFirst(category); c != nullptr; c = cf_category_next(c)) {
        if (std::strcmp(c->info.name, name) == 0) {
            return c;
        }
    }
    return nullptr;
}

// A match is returned as it is, and info is then ignored. When a category has to be made, the name
// argument replaces the one in info, so info may come without a name.
CatalogueCategory* cf_catalogue_find_or_add_root(CategoryCatalogue* catalogue, const char* name,
                                                 const CategoryInfo* info) {
    if (catalogue == nullptr || name == nullptr) {
        return nullptr;
    }
    if (CatalogueCategory* found = cf_category_find_same_level(cf_catalogue_first(catalogue), name)) {
        return found;
    }
    CategoryInfo made = info != nullptr ? *info : CategoryInfo{};
    made.name = name;
    return cf_catalogue_add_root(catalogue, &made);
}

CatalogueCategory* cf_category_find_or_add_child(CatalogueCategory* category, const char* name,
                                                 const CategoryInfo* info) {
    if (category == nullptr || name == nullptr) {
        return nullptr;
    }
    // A category without children gives a null first child, for which the search returns null, and
    // the child is then created.
    if (CatalogueCategory* found = cf_category_find_same_level(cf_category_first_child(category), name)) {
        return found;
    }
    CategoryInfo made = info != nullptr ? *info : CategoryInfo{};
    made.name = name;
    return cf_category_add_child(category, &made);
}

int CategoryRateReached(const CategoryCatalogue* catalogue, const CategoryRateQuery* query) {
    if (catalogue == nullptr || query == nullptr) {
        return 0;
    }
    const CatalogueCategory* c = cf_catalogue_get(catalogue, query->category);
    if (c == nullptr) {
        return 0;
    }
    // The rate must reach the limit of the category and of each ancestor; one miss on the way up
    // gives 0. Limits are in hundredths: 250 means 2.5, so 2.4 fails and 2.5 passes. The signed
    // cast makes 0xFFFFFFFF count as -0.01, which a rate of 0 passes.
    for (; c != nullptr; c = cf_category_parent(c)) {
        if (query->rate < static_cast<int32_t>(c->info.difflimit) / 100.0) {
            return 0;
        }
    }
    return 1;
}

// Returns the length the record needs, and writes nothing if the room is too small, so the caller
// can grow its buffer and call again. The name must not be null. Texts longer than
// kMaxCatalogueField are cut.
size_t CatalogueCategory::Serialize(uint8_t* buffer, size_t room) const {
    const size_t t = info.text != nullptr ? std::min(std::strlen(info.text), kMaxCatalogueField) : 0;
    const size_t n = std::min(std::strlen(info.name), kMaxCatalogueField);
    // The 32 fixed bytes are 22 before the text, 2 for the name length and 8 of term defaults.
    // With a text of 5 bytes and a name of 4, the name length is at 27, the name at 29, the
    // defaults at 33, and the record takes 41 bytes.
    const size_t length = 32 + t + n;
    if (room < length) {
        return length;
    }
    StoreBe16(buffer, static_cast<uint16_t>(length));
    StoreBe16(buffer + 2, id);
    StoreBe32(buffer + 4, info.flags);
    StoreBe32(buffer + 8, info.rellimit);
    StoreBe32(buffer + 12, info.difflimit);
    StoreBe16(buffer + 16, nextId);
    StoreBe16(buffer + 18, childId);
    StoreBe16(buffer + 20, static_cast<uint16_t>(t));
    if (t != 0) {
        std::memcpy(buffer + 22, info.text, t);
    }
    StoreBe16(buffer + 22 + t, static_cast<uint16_t>(n));
    std::memcpy(buffer + 24 + t, info.name, n);
    uint8_t* d = buffer + 24 + t + n;
    StoreBe16(d, info.termDefaults.category);
    StoreBe16(d + 2, info.termDefaults.flags);
    StoreBe16(d + 4, info.termDefaults.language);
    d[6] = info.termDefaults.presence;
    d[7] = info.termDefaults.weight;
    return length;
}

// Writes two sections: a header with the title, and the records in id order. An error can come
// after the sections were created, so after -1 the storage may hold an incomplete catalogue.
int cf_catalogue_save(const CategoryCatalogue* catalogue, fstorage* storage) {
    if (catalogue == nullptr || storage == nullptr) {
        return -1;
    }
    const size_t titleLength = catalogue->title != nullptr ? std::strlen(catalogue->title) : 0;
    if (titleLength > 0xFFFF) {
        return -1;  // the length field is 16 bits: a longer title would be stored wrapped
    }
    fstorage_section* head = fstorage_section_create(storage, kSectionCatalogueHeader);
    fstorage_section* records = head != nullptr ? fstorage_section_create(storage, kSectionCatalogueRecords) : nullptr;
    if (records == nullptr || fstorage_section_realloc(head, 8 + titleLength) != 0) {
        return -1;
    }
    auto* h = static_cast<uint8_t*>(fstorage_section_get_data(head));
    if (h == nullptr) {
        return -1;
    }
    std::memcpy(h, "CCC1", 4);
    StoreBe16(h + 4, 1);
    StoreBe16(h + 6, static_cast<uint16_t>(titleLength));
    if (titleLength != 0) {
        std::memcpy(h + 8, catalogue->title, titleLength);
    }

    size_t size = 40860;
    if (fstorage_section_realloc(records, size) != 0) {
        return -1;
    }
    auto* r = static_cast<uint8_t*>(fstorage_section_get_data(records));
    if (r == nullptr) {
        return -1;
    }
    std::memcpy(r, "CAT1", 4);
    StoreBe16(r + 4, 1);
    // The number of header bytes after this field: 2 for the root id and 4 for the count. The
    // reader uses it to find the first record, here at offset 14.
    StoreBe16(r + 6, 6);
    StoreBe16(r + 8, catalogue->rootId);
    StoreBe32(r + 10, static_cast<uint32_t>(catalogue->count));
    size_t used = 14;
    for (uint64_t i = 0; i < catalogue->count; ++i) {
        const CatalogueCategory* c = catalogue->items[i];
        if (c == nullptr) {
            return -1;
        }
        size_t length = c->Serialize(r + used, size - used);
        if (length > size - used) {
            // Grows in steps of 20480 with at least one step to spare. From 40860 with a record of
            // 100 bytes, the sum is 61440, or 3 steps, and one more gives 81920.
            size = ((size + length + 20480) / 20480 + 1) * 20480;
            if (fstorage_section_realloc(records, size) != 0 ||
                (r = static_cast<uint8_t*>(fstorage_section_get_data(records))) == nullptr) {
                return -1;
            }
            if (c->Serialize(r + used, size - used) > size - used) {
                return -1;
            }
        }
        used += length;
    }
    // Cuts the section down to the bytes written, so the spare room is not kept as part of the
    // records.
    return fstorage_section_realloc(records, used) == 0 ? 0 : -1;
}

CategoryCatalogue* cf_catalogue_read_header(const VEXAllocator* allocator, fstorage* storage) {
    fstorage_section* head = storage != nullptr ? fstorage_find_section(storage, kSectionCatalogueHeader) : nullptr;
    if (head == nullptr || fstorage_section_load(head) != 0) {
        return nullptr;
    }
    const uint64_t size = fstorage_section_get_size(head);
    const auto* h = static_cast<const uint8_t*>(fstorage_section_get_data(head));
    // The size test comes first, since the tag and the two numbers after it take 8 bytes. It also
    // keeps the subtraction below from wrapping.
    if (h == nullptr || size < 8 || std::memcmp(h, "CCC1", 4) != 0 || LoadBe16(h + 4) != 1) {
        return nullptr;
    }
    const uint16_t titleLength = LoadBe16(h + 6);
    if (titleLength > size - 8) {
        return nullptr;
    }
    CategoryCatalogue* c = cf_catalogue_create(allocator, nullptr);
    if (c == nullptr) {
        return nullptr;
    }
    if (titleLength != 0 && (c->title = CopyText(allocator, h + 8, titleLength)) == nullptr) {
        cf_catalogue_free(c);
        return nullptr;
    }
    return c;
}

// Returns a complete catalogue or null; a single bad record rejects the whole of it. Mode 1 makes
// the result read-only, and other modes leave it open to additions.
CategoryCatalogue* cf_catalogue_open(const VEXAllocator* allocator, fstorage* storage, int mode) {
    CategoryCatalogue* catalogue = cf_catalogue_read_header(allocator, storage);
    if (catalogue == nullptr) {
        return nullptr;
    }
    auto fail = [&]() -> CategoryCatalogue* {
        cf_catalogue_free(catalogue);
        return nullptr;
    };
    fstorage_section* records = fstorage_find_section(storage, kSectionCatalogueRecords);
    if (records == nullptr || fstorage_section_load(records) != 0) {
        return fail();
    }
    const uint64_t size = fstorage_section_get_size(records);
    const auto* r = static_cast<const uint8_t*>(fstorage_section_get_data(records));
    if (r == nullptr || size < 8 || std::memcmp(r, "CAT1", 4) != 0) {
        return fail();
    }
    const uint64_t extension = LoadBe16(r + 6);
    // At least 6 bytes are needed for the root id and count read below. A longer header is
    // accepted and its extra bytes are skipped.
    if (extension < 6 || extension > size - 8) {
        return fail();
    }
    const uint16_t rootId = LoadBe16(r + 8);
    const uint32_t count = LoadBe32(r + 10);
    // Ids are 16-bit, unique and not 0, so there can be no more than 65535 categories.
    if (count > 65535) {
        return fail();
    }
    if (count != 0) {
        catalogue->items = vex::NewZeroedArray<CatalogueCategory*>(allocator, count);
        if (catalogue->items == nullptr) {
            return fail();
        }
        // The array is exactly full after loading, so the first category added later makes it
        // grow.
        catalogue->capacity = count;
    }
    uint64_t off = 8 + extension;
    for (uint32_t i = 0; i < count; ++i) {
        // The offset starts within the section and moves only by lengths checked against what
        // remains, so this subtraction cannot wrap.
        if (size - off < 2) {
            return fail();
        }
        const uint8_t* p = r + off;
        const uint64_t remaining = size - off;
        const uint64_t length = LoadBe16(p);
        if (length < 32 || length > remaining) {
            return fail();
        }
        const uint64_t t = LoadBe16(p + 20);
        // The record length is at least 32 here, so length - 22 cannot wrap. The test makes sure
        // the name length that follows the text lies inside the record before it is read.
        if (t + 2 > length - 22) {
            return fail();
        }
        const uint64_t n = LoadBe16(p + 22 + t);
        // An empty name is refused. A record may be longer than its fields need; the offset moves
        // by the stored length, which skips the rest.
        if (n == 0 || 32 + t + n > length) {
            return fail();
        }
        auto* c = static_cast<CatalogueCategory*>(VEXCalloc(allocator, sizeof(CatalogueCategory)));
        if (c == nullptr) {
            return fail();
        }
        c->allocator = allocator;
        c->catalogue = catalogue;
        // The category joins the catalogue before its texts are copied, so from here on fail()
        // frees it with the others. The count rises with each one and covers only filled slots.
        catalogue->items[catalogue->count++] = c;
        c->id = LoadBe16(p + 2);
        c->info.flags = LoadBe32(p + 4);
        c->info.rellimit = LoadBe32(p + 8);
        c->info.difflimit = LoadBe32(p + 12);
        c->nextId = LoadBe16(p + 16);
        c->childId = LoadBe16(p + 18);
        c->info.text = t != 0 ? CopyText(allocator, p + 22, t) : nullptr;
        c->info.name = CopyText(allocator, p + 24 + t, n);
        const uint8_t* d = p + 24 + t + n;
        c->info.termDefaults = {LoadBe16(d), LoadBe16(d + 2), LoadBe16(d + 4), d[6], d[7]};
        if (c->info.name == nullptr || (t != 0 && c->info.text == nullptr)) {
            return fail();
        }
        // Lookups are binary searches: ids must be unique and ascending.
        if (c->id == 0 || (i != 0 && catalogue->items[i - 1]->id >= c->id)) {
            return fail();
        }
        off += length;
    }
    catalogue->rootId = rootId;
    // This has to wait until all records are in, because links may point to categories stored
    // later. A catalogue with categories must also have a root that exists.
    if ((count != 0 && cf_catalogue_get(catalogue, rootId) == nullptr) || !SetParents(catalogue)) {
        return fail();
    }
    if (mode == 1) {
        catalogue->flags |= CATALOGUE_READ_ONLY;
    }
    return catalogue;
}

CategoryIdMap* category_id_map_create(const VEXAllocator* allocator) {
    auto* m = static_cast<CategoryIdMap*>(VEXCalloc(allocator, sizeof(CategoryIdMap)));
    if (m != nullptr) {
        m->allocator = allocator;
    }
    return m;
}

int category_id_map_free(CategoryIdMap* map) {
    if (map != nullptr) {
        VEXFree(map->allocator, map->entries);
        VEXFree(map->allocator, map);
    }
    return 0;
}

// Takes the destination first but stores the source first. Pairs are only appended, so they are
// not in lookup order until cf_catalogue_merge sorts them.
int category_id_map_add(CategoryIdMap* map, uint16_t destination, uint16_t source) {
    if (map == nullptr) {
        return -1;
    }
    if (map->count == map->capacity) {
        auto* e = vex::ResizeArray(map->allocator, map->entries, map->capacity + size_t{128});
        if (e == nullptr) {
            return -1;
        }
        map->entries = e;
        map->capacity += 128;
    }
    map->entries[map->count++] = {source, destination};
    return 0;
}

// Needs the entries sorted by source id, as cf_catalogue_merge leaves them. Returns 0 for an
// unknown source, which no real category uses as its id.
uint16_t category_id_map_lookup(const CategoryIdMap* map, uint16_t source) {
    if (map == nullptr) {
        return 0;
    }
    const CategoryIdPair* end = map->entries + map->count;
    const CategoryIdPair* it = std::lower_bound(static_cast<const CategoryIdPair*>(map->entries), end, source,
                                                [](const CategoryIdPair& p, uint16_t s) { return p.source < s; });
    return it != end && it->source == source ? it->destination : 0;
}

namespace {

// The name is left out because both categories were matched by it. Ids and links are left out too,
// as they depend on the catalogue each one is in.
bool Differs(const CatalogueCategory* a, const CatalogueCategory* b) {
    return !SameText(a->info.text, b->info.text) || a->info.flags != b->info.flags ||
           a->info.rellimit != b->info.rellimit || a->info.difflimit != b->info.difflimit ||
           std::memcmp(&a->info.termDefaults, &b->info.termDefaults, sizeof(CategoryTermDefaults)) != 0 ||
           std::memcmp(a->info.extra, b->info.extra, 4) != 0;
}

// 0 to go on, -1 to stop.
int CheckConflict(const CatalogueCategory* existing, const CatalogueCategory* source, CatalogueNotifier* notifier) {
    // Without a callback, differences are accepted silently. In either case the destination keeps
    // its own settings; the source's are not copied over.
    if (!Differs(existing, source) || notifier == nullptr || notifier->callback == nullptr) {
        return 0;
    }
    CatalogueIssue issue{};
    issue.errorCode = 9;
    issue.issueCode = 2;
    issue.value = 2;
    std::strncpy(issue.text, source->info.name, 511);
    // A callback that returns 0 lets the merge go on. Any other value stops it, and the issue is
    // kept in the notifier unless an earlier one is already there.
    if (notifier->callback(notifier->user, &issue) == 0) {
        return 0;
    }
    if (notifier->issue.errorCode == 0) {
        notifier->issue = issue;
    }
    return -1;
}

// Merges a source level into the destination level below `parent` (null: the top level).
int MergeLevel(CategoryCatalogue* d, CatalogueCategory* parent, const CatalogueCategory* first,
               CategoryIdMap* map, CatalogueNotifier* notifier, int depth) {
    // Each level of the tree costs one recursive call, and this limit bounds them.
    if (depth > 65535) {
        return -1;
    }
    for (const CatalogueCategory* s = first; s != nullptr; s = cf_category_next(s)) {
        // Looked up again for each source category, since the level may have been empty until the
        // previous turn added its first member.
        const CatalogueCategory* levelFirst = parent != nullptr ? cf_category_first_child(parent) : cf_catalogue_first(d);
        CatalogueCategory* found = cf_category_find_same_level(levelFirst, s->info.name);
        if (found != nullptr) {
            if (CheckConflict(found, s, notifier) != 0) {
                return -1;
            }
        } else {
            found = parent != nullptr ? cf_category_add_child(parent, &s->info) : cf_catalogue_add_root(d, &s->info);
            if (found == nullptr) {
                return -1;
            }
        }
        // Recorded for matched and new categories alike: if source 7 has the name of destination
        // 3, a later lookup of 7 gives 3.
        if (map != nullptr && category_id_map_add(map, found->id, s->id) != 0) {
            return -1;
        }
        if (s->childId != 0 &&
            MergeLevel(d, found, cf_category_first_child(s), map, notifier, depth + 1) != 0) {
            return -1;
        }
    }
    return 0;
}

}  // namespace

// Changes the destination step by step and does not roll back, so after -1 it may already hold
// some of the source's categories. An empty source counts as success and leaves the map as it was.
int cf_catalogue_merge(CategoryCatalogue* destination, const CategoryCatalogue* source, CategoryIdMap* map,
                       CatalogueNotifier* notifier) {
    if (destination == nullptr || source == nullptr) {
        return -1;
    }
    const CatalogueCategory* first = cf_catalogue_first(source);
    if (first == nullptr) {
        return 0;
    }
    const int code = MergeLevel(destination, nullptr, first, map, notifier, 0);
    if (map != nullptr) {
        // The walk goes down into children before the next sibling, so a source with top-level ids
        // 1 and 2 and a child 3 under 1 gives the order 1, 3, 2. Sorting by source makes the map
        // fit for the binary search, and is done even when the merge failed.
        std::sort(map->entries, map->entries + map->count,
                  [](const CategoryIdPair& a, const CategoryIdPair& b) { return a.source < b.source; });
    }
    return code;
}
