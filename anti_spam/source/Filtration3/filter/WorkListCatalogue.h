#pragma once

// The work list over a filter database's category catalogue.

#include "CategoryCatalogue.h"
#include "WorkList.h"

// The catalogue as the work list sees it.
CatalogueView catalogue_view(const CategoryCatalogue* catalogue);

// One entry per category, sorted by id; each category's user slot then holds its 1-based index.
// Null when memory runs out or a user slot is already taken (a second list over one catalogue).
WorkList* work_list_create(const VEXAllocator* allocator, CategoryCatalogue* catalogue);
