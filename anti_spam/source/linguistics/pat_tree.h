#pragma once

// Word sets: NUL-terminated words to 32-bit ids (from 1; 0 means none) and back. A set has a
// loaded half, read in place from a "BSW1" image, and an added half that numbers new words after
// the loaded ones; only the added half is ever written. No function lets an exception out: each
// logs "<function>: <reason>" and answers null, 0 or -1.

#include <stddef.h>
#include <stdint.h>

#include "DIdavo/VEXAllocator.h"
#include "fstorage.h"

namespace zel {
class BSWords;
class BSWordsBuilder;
}  // namespace zel

struct __pat_tree {
    const VEXAllocator* allocator;
    zel::BSWords* loaded;
    zel::BSWordsBuilder* added;
};

__pat_tree* pat_tree_create(const VEXAllocator* allocator);
// The image must stay valid and unchanged while the set lives.
__pat_tree* pat_tree_create_ro(const VEXAllocator* allocator, const void* image, size_t size);
// Reads the section in place: the storage must stay open while the set lives.
__pat_tree* pat_tree_fs_open_ro(const VEXAllocator* allocator, fstorage* storage, uint32_t section_id);
// The match mode is not used.
uint32_t pat_tree_lookup(__pat_tree* set, const char* word, int match_mode);
const char* pts_find_id(__pat_tree* set, uint32_t id);
uint32_t pat_tree_append(__pat_tree* set, const char* word);
uint32_t pts_items_count(__pat_tree* set);
size_t pat_tree_data_size(__pat_tree* set);
int pat_tree_save(__pat_tree* set, void* buffer, size_t size);
// The flag byte does not change the image.
int pat_tree_fs_save(__pat_tree* set, fstorage* storage, uint32_t section_id, uint8_t flag);
int pat_tree_free(__pat_tree* set);

// Words in the added half (0 for a null set), and forgetting all of them: a set that learns
// from outside text can be brought back to its loaded half.
uint32_t pat_tree_added_count(const __pat_tree* set);
void pat_tree_drop_added(__pat_tree* set);
