/*
 * Reads one section of a finished base file for the tests by opening the base afresh and copying
 * the bytes out before the storage is destroyed.
 */
#include "compiler_fixture.h"

#include "fstorage.h"

namespace compilertest {

std::string SectionOf(const std::string& base, uint32_t id, bool* present) {
    fstorage* storage = fstorage_create(vex_default_allocator());
    std::string bytes;
    bool found = false;
    if (fstorage_connect_shared(storage, base.c_str(), nullptr) == 0) {
        fstorage_section* section = fstorage_find_section(storage, id);
        if (section != nullptr) {
            found = true;
            const void* data = fstorage_section_get_data(section);
            if (data != nullptr)
                bytes.assign(static_cast<const char*>(data), fstorage_section_get_size(section));
        }
    }
    fstorage_destroy(storage);
    // An absent section, an empty one and an unreadable base all return an empty string; only this
    // flag sets a found section apart.
    if (present != nullptr)
        *present = found;
    return bytes;
}

}  // namespace compilertest
