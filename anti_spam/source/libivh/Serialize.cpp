/*
 * Moves a serializable object into and out of one section of a storage file. The calls narrow step
 * by step: a path becomes an open storage, the storage yields the section with section_id_, and
 * the section's bytes go to the subclass's Serialize or Deserialize. Saving an object without data
 * succeeds with nothing written. storage_ holds at most one storage, which DropStorage releases
 * before another is opened.
 */
#include "Serialize.h"

#include <fcntl.h>

#include "DIdavo/vex_log.h"

namespace ivh {

SimpleSerializableClass::~SimpleSerializableClass() {
    DropStorage();
}

void SimpleSerializableClass::DropStorage() {
    if (storage_ != nullptr) {
        fstorage_close(storage_);
        fstorage_destroy(storage_);
        storage_ = nullptr;
    }
}

int SimpleSerializableClass::SaveToFile(const char* path) {
    if (path == nullptr) {
        vex_log_error("Wrong filename specified");
        return 1;
    }
    if (!HasData())
        return 0;
    DropStorage();
    storage_ = fstorage_create(allocator_);
    if (storage_ == nullptr)
        return 3;
    vex_log_flood("Saving tree into file %s", path);
    // The first try needs an existing file and does not truncate it, so its other sections are not
    // wiped; only when that fails is the file created or emptied.
    if (fstorage_connect(storage_, path, O_RDWR, 0644, 2, nullptr) != 0) {
        vex_log_info("Couldn't connect to storage %s,trying to create it", path);
        if (fstorage_connect(storage_, path, O_RDWR | O_CREAT | O_TRUNC, 0644, 2, nullptr) != 0) {
            vex_log_error("Couldn't create fstorage %s", path);
            fstorage_destroy(storage_);
            storage_ = nullptr;
            return 5;
        }
    }
    const int result = Save(storage_);
    if (result != 0)
        return result;
    fstorage_close(storage_);
    fstorage_destroy(storage_);
    storage_ = nullptr;
    return 0;
}

int SimpleSerializableClass::Save(fstorage* storage) {
    if (storage == nullptr) {
        vex_log_error("Wrong fstorage pointer specified");
        return 1;
    }
    if (!HasData())
        return 0;
    return SaveToSection(fstorage_get_section(storage, section_id_));
}

int SimpleSerializableClass::SaveToSection(fstorage_section* section) {
    if (section == nullptr) {
        vex_log_error("Wrong fstorage section pointer specified");
        return 1;
    }
    if (!HasData())
        return 0;
    const int64_t size = GetSerializedSize();
    // The size is tested before the cast, since -1 as a size_t would ask for a huge section.
    if (size <= 0 || fstorage_section_realloc(section, static_cast<size_t>(size)) != 0) {
        vex_log_error("Can't allocate space for tree serialization");
        return 3;
    }
    // The data pointer is fetched only after the realloc, which may move the section's bytes.
    const int64_t written = Serialize(fstorage_section_get_data(section));
    if (written == 0 || written == -1) {
        vex_log_error("Internal error occured");
        return 16;
    }
    return 0;
}

int SimpleSerializableClass::OpenFile(const char* path) {
    if (path == nullptr) {
        vex_log_error("Wrong filename specified");
        return 1;
    }
    vex_log_flood("Opening base file %s", path);
    DropStorage();
    storage_ = fstorage_create(allocator_);
    if (storage_ == nullptr || fstorage_connect(storage_, path, O_RDONLY, 0644, 1, nullptr) != 0) {
        vex_log_error("Couldn't create storage %s", path);
        // The storage did not connect, so it is destroyed without a close; clearing storage_ keeps
        // DropStorage from releasing it again.
        if (storage_ != nullptr)
            fstorage_destroy(storage_);
        storage_ = nullptr;
        return 4;
    }
    return Open(storage_);
}

int SimpleSerializableClass::Open(fstorage* storage) {
    if (storage == nullptr) {
        vex_log_error("Wrong fstorage pointer specified");
        return 1;
    }
    return OpenSection(fstorage_find_section(storage, section_id_));
}

int SimpleSerializableClass::OpenSection(fstorage_section* section) {
    if (section == nullptr) {
        vex_log_error("Wrong fstorage section pointer specified");
        return 1;
    }
    const size_t size = fstorage_section_get_size(section);
    const void* data = fstorage_section_get_data(section);
    // A section without data counts as 0 bytes read and so ends in the same error 16 as a failed
    // Deserialize.
    const int64_t read = data == nullptr ? 0 : Deserialize(data, size);
    if (read == 0 || read == -1) {
        vex_log_error("Internal error occured");
        return 16;
    }
    return 0;
}

}  // namespace ivh
