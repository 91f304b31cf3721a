#pragma once

// What every stored object of the image-signature bases implements, and the base that keeps
// such an object in one section of a storage file.

#include <stddef.h>
#include <stdint.h>

#include "DIdavo/VEXAllocator.h"
#include "fstorage.h"

namespace ivh {

class ISerialize {
public:
    virtual ~ISerialize() = default;
    // Bytes written, 0 or -1 on failure.
    virtual int64_t Serialize(void* buffer) = 0;
    // Bytes consumed from the size bytes at buffer, 0 or -1 on failure. Stored images come from
    // update packages, so no reader goes past size.
    virtual int64_t Deserialize(const void* buffer, size_t size) = 0;
    virtual int64_t GetSerializedSize() = 0;
    virtual bool HasData() = 0;
};

// Codes: 0, 1 missing path, storage or section, 3 no room, 4 storage not opened for reading,
// 5 storage not opened or created for writing, 16 nothing written or read.
class SimpleSerializableClass : public ISerialize {
public:
    SimpleSerializableClass(const VEXAllocator* allocator, uint32_t section_id)
        : allocator_(allocator), section_id_(section_id) {}
    ~SimpleSerializableClass() override;
    SimpleSerializableClass(const SimpleSerializableClass&) = delete;
    SimpleSerializableClass& operator=(const SimpleSerializableClass&) = delete;

    virtual int SaveToFile(const char* path);
    virtual int Save(fstorage* storage);
    virtual int SaveToSection(fstorage_section* section);
    // The storage stays open in the object: what is read points into its section.
    virtual int OpenFile(const char* path);
    virtual int Open(fstorage* storage);
    virtual int OpenSection(fstorage_section* section);
    virtual uint32_t GetSectionId() const { return section_id_; }
    virtual const VEXAllocator* GetAllocator() const { return allocator_; }

protected:
    const VEXAllocator* allocator_;

private:
    void DropStorage();

    uint32_t section_id_;
    fstorage* storage_ = nullptr;
};

}  // namespace ivh
