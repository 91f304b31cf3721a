#include "Sections.h"

namespace ling {

uint8_t* SectionData(fstorage* storage, uint32_t id, size_t min_size, size_t* size_out) {
    if (storage == nullptr) {
        return nullptr;
    }
    fstorage_section* section = fstorage_find_section(storage, id);
    if (section == nullptr || fstorage_section_load(section) != FSTORAGE_OK) {
        return nullptr;
    }
    // The size is read after the data: getting the data may settle the section's length.
    auto* data = static_cast<uint8_t*>(fstorage_section_get_data(section));
    uint64_t size = fstorage_section_get_size(section);
    // A section emptied in this handle still reports its stored size; its range tells the truth.
    if (size != 0 && fstorage_section_get_range(section, 0, static_cast<size_t>(size)) == nullptr) {
        size = 0;
    }
    if (data == nullptr || size < min_size) {
        return nullptr;
    }
    if (size_out != nullptr) {
        *size_out = static_cast<size_t>(size);
    }
    return data;
}

uint8_t* PrepareSection(fstorage* storage, uint32_t id, size_t size, const uint8_t** table) {
    fstorage_section* section = fstorage_get_section(storage, id);
    if (section == nullptr) {
        return nullptr;
    }
    const auto* old = static_cast<const uint8_t*>(fstorage_section_get_data(section));
    if (fstorage_section_realloc(section, size) != FSTORAGE_OK) {
        return nullptr;
    }
    auto* data = static_cast<uint8_t*>(fstorage_section_get_data(section));
    if (data == nullptr && size != 0) {
        return nullptr;
    }
    if (table != nullptr && old != nullptr && *table == old) {
        *table = data;
    }
    return data;
}

}  // namespace ling
