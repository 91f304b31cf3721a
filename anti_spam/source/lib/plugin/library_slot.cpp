/*
 * Finds a library's entry in a context by id, or appends a zero-filled one to the array of
 * pointers. Entries are blocks of their own, so pointers handed out earlier stay good when the
 * array grows.
 */
#include "plugin/PluginInterface.h"

#include <string.h>

#include "DIdavo/vex_log.h"
#include "DIdavo/VexMemory.h"

LibraryEntry* context_get_library_slot(dynamic_context_t* context, uint32_t library_id) {
    if (context == nullptr || context->allocator == nullptr) return nullptr;
    if (context->libraries != nullptr) {
        for (uint32_t i = 0; i < context->library_count; ++i) {
            LibraryEntry* entry = context->libraries[i];
            if (entry != nullptr && entry->library_id == library_id) return entry;
        }
    }
    const uint32_t count = context->libraries == nullptr ? 0 : context->library_count;
    LibraryEntry** grown = vex::ResizeArray(context->allocator, context->libraries, count + size_t{1});
    if (grown == nullptr) {
        vex_log_error("Not enough memory");
        return nullptr;
    }
    // Array and count are stored before the entry is allocated: if that allocation fails, the
    // table still shows its old entries and the spare slot lies past library_count.
    context->libraries = grown;
    context->library_count = count;
    auto* entry = static_cast<LibraryEntry*>(VEXCalloc(context->allocator, sizeof(LibraryEntry)));
    if (entry == nullptr) {
        vex_log_error("Not enough memory");
        return nullptr;
    }
    entry->library_id = library_id;
    grown[count] = entry;
    context->library_count = count + 1;
    return entry;
}
