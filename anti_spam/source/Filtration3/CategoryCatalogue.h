/*
 * Declares a tree of categories with the calls that create, open, save, walk, extend and merge it.
 * The catalogue holds an array of pointers to its categories; each category gives its sibling,
 * first child and parent as ids and points back to its catalogue, so a walk can go on from a
 * category alone. New categories are described by a CategoryInfo. A merge works with two helpers:
 * an id map pairing source ids with destination ids, and a notifier that carries an issue record
 * and a callback.
 */
#pragma once

// The tree of categories of a filter database: one array ordered by 16-bit id, linked by ids,
// stored in two big-endian sections.

#include <cstddef>
#include <cstdint>

#include "DIdavo/VEXAllocator.h"
#include "BaseLayout.h"

typedef struct fstorage fstorage;

// CATEGORY_HIDDEN and CATALOGUE_READ_ONLY have the same value, 0x01, because they belong to
// different flag words, one in CategoryInfo and one in CategoryCatalogue. Testing a bit against
// the wrong word compiles without complaint.
enum : uint32_t {
    CATEGORY_HIDDEN = 0x01,
    CATEGORY_SWALLOW = 0x10,
    CATALOGUE_READ_ONLY = 0x01,
};

// The members fill 2 + 2 + 2 + 1 + 1 = 8 bytes, widest first, so no padding falls between them.
struct CategoryTermDefaults {
    uint16_t category;
    uint16_t flags;
    uint16_t language;
    uint8_t presence;
    uint8_t weight;
};

struct CategoryInfo {
    const char* name;
    const char* text;
    uint32_t flags;
    uint32_t rellimit;
    uint32_t difflimit;
    CategoryTermDefaults termDefaults;
    uint8_t extra[4];
};

struct CategoryCatalogue;

struct CatalogueCategory {
    CategoryCatalogue* catalogue;
    uint16_t id;
    // Laid out as a CategoryInfo; the strings are owned here.
    CategoryInfo info;
    // The three links are ids and not pointers, so following one means a lookup in the catalogue;
    // the back pointer above makes that possible and is of use only while the catalogue exists.
    uint16_t nextId;
    uint16_t childId;
    uint16_t parentId;
    uintptr_t user;
    const VEXAllocator* allocator;

    // The record length; the record is written only when room allows it.
    size_t Serialize(uint8_t* buffer, size_t room) const;
};

// The value create returns has the type of CatalogueCategory::user, and destroy takes one of the
// same type. Being uintptr_t, it can carry a pointer to the caller's own data.
struct CatalogueHooks {
    uintptr_t (*create)(CatalogueCategory* category);
    void (*destroy)(CatalogueCategory* category, uintptr_t user);
};

struct CategoryCatalogue {
    char* title;
    uint64_t capacity;
    uint64_t count;
    // Holds pointers to categories, so moving entries or growing the array leaves the address of
    // each category unchanged. Ids have 16 bits, so at most 65536 distinct ones exist although
    // count is wider.
    CatalogueCategory** items;
    uint16_t rootId;
    uint32_t flags;
    CatalogueHooks hooks;
    const VEXAllocator* allocator;
};

struct CatalogueDescription {
    const char* title;
    const char* id;
};

void InitCatalogueDefaults(CatalogueDescription* description);
CategoryCatalogue* cf_catalogue_create(const VEXAllocator* allocator, const CatalogueDescription* description);
int cf_catalogue_free(CategoryCatalogue* catalogue);
CategoryCatalogue* cf_catalogue_open(const VEXAllocator* allocator, fstorage* storage, int mode);
CategoryCatalogue* cf_catalogue_read_header(const VEXAllocator* allocator, fstorage* storage);
int cf_catalogue_save(const CategoryCatalogue* catalogue, fstorage* storage);
int cf_catalogue_set_hooks(CategoryCatalogue* catalogue, const CatalogueHooks* hooks);
int cf_catalogue_get_hooks(const CategoryCatalogue* catalogue, CatalogueHooks* hooks);

CatalogueCategory* cf_catalogue_get(const CategoryCatalogue* catalogue, uint16_t id);
CatalogueCategory* cf_catalogue_first(const CategoryCatalogue* catalogue);
CatalogueCategory* cf_category_next(const CatalogueCategory* category);
CatalogueCategory* cf_category_first_child(const CatalogueCategory* category);
CatalogueCategory* cf_category_parent(const CatalogueCategory* category);
const char* cf_category_name(const CatalogueCategory* category);
const char* cf_category_text(const CatalogueCategory* category);
uint16_t cf_category_id(const CatalogueCategory* category);
int cf_category_hidden(const CatalogueCategory* category);
int64_t cf_category_rellimit(const CatalogueCategory* category);
int64_t cf_category_difflimit(const CatalogueCategory* category);
uintptr_t cf_category_user(const CatalogueCategory* category);
int cf_category_set_user(CatalogueCategory* category, uintptr_t value);
CategoryInfo* cf_category_info(CatalogueCategory* category);
int cf_category_set_text(CatalogueCategory* category, const char* text);

CatalogueCategory* cf_category_new(CategoryCatalogue* catalogue, const CategoryInfo* info);
CatalogueCategory* cf_catalogue_add_root(CategoryCatalogue* catalogue, const CategoryInfo* info);
CatalogueCategory* cf_category_add_sibling(CatalogueCategory* category, const CategoryInfo* info);
CatalogueCategory* cf_category_add_child(CatalogueCategory* category, const CategoryInfo* info);
CatalogueCategory* cf_category_find_same_level(const CatalogueCategory* category, const char* name);
CatalogueCategory* cf_catalogue_find_or_add_root(CategoryCatalogue* catalogue, const char* name,
                                                 const CategoryInfo* info);
CatalogueCategory* cf_category_find_or_add_child(CatalogueCategory* category, const char* name,
                                                 const CategoryInfo* info);

struct CategoryRateQuery {
    uint16_t category;
    double rate;
};
// Whether the rate reaches the difference limit of the category and of every ancestor.
int CategoryRateReached(const CategoryCatalogue* catalogue, const CategoryRateQuery* query);

struct CategoryIdPair {
    uint16_t source;
    uint16_t destination;
};
struct CategoryIdMap {
    CategoryIdPair* entries;
    uint64_t capacity;
    uint64_t count;
    const VEXAllocator* allocator;
};
CategoryIdMap* category_id_map_create(const VEXAllocator* allocator);
int category_id_map_free(CategoryIdMap* map);
// The destination comes first here, while CategoryIdPair puts the source first. If source id 5
// becomes 12, the call is add(map, 12, 5); both arguments are uint16_t, so the compiler won't
// notice a swap.
int category_id_map_add(CategoryIdMap* map, uint16_t destination, uint16_t source);
uint16_t category_id_map_lookup(const CategoryIdMap* map, uint16_t source);

// The document import's issue record as far as the merge fills it.
struct CatalogueIssue {
    int32_t errorCode;
    int32_t issueCode;
    int32_t value;
    // Held inline, so an issue owns no separate string; it fits 511 characters and the terminator.
    char text[512];
};
struct CatalogueNotifier {
    CatalogueIssue issue;
    int (*callback)(void* user, const CatalogueIssue* issue);
    void* user;
};
int cf_catalogue_merge(CategoryCatalogue* destination, const CategoryCatalogue* source, CategoryIdMap* map,
                       CatalogueNotifier* notifier);
