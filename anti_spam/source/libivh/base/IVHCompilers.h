#pragma once

// Compilers collect the signatures of one kind and write them as the content of one base section.

#include <stdint.h>

#include "IVHTrieTree.h"
#include "Serialize.h"
#include "wobl/array.h"

namespace ivh {

class IVHCompiler : public SimpleSerializableClass, public ISearch {
public:
    using SimpleSerializableClass::SimpleSerializableClass;

    // The contour classifier of the kind-12 and kind-13 compilers, to share with the next one.
    virtual IVHTrieTree<ZAR::segment_info>* GetClassifier() { return nullptr; }
    // 0 or a number on success, -1 on refusal or failure.
    virtual int32_t AddSignature(const char* text) = 0;
    virtual int32_t FindSignature(const char* text) = 0;
};

// Digests of 32 hexadecimal digits, written sorted and without repeats.
class IVHMD5Compiler : public IVHCompiler {
public:
    IVHMD5Compiler(const VEXAllocator* allocator, uint32_t section_id)
        : IVHCompiler(allocator, section_id), digests_(allocator) {}

    int64_t Serialize(void* buffer) override;
    int64_t Deserialize(const void* buffer, size_t size) override { return -1; }
    int64_t GetSerializedSize() override;
    bool HasData() override;

    int32_t AddSignature(const char* text) override;
    int32_t FindSignature(const char* text) override;
    virtual int32_t AddSignature(const SearchEntry& entry);
    virtual int32_t FindSignature(const SearchEntry& entry);

    int32_t Insert(const SearchEntry& entry) override { return AddSignature(entry); }
    int32_t Search(const SearchEntry& entry) override { return FindSignature(entry); }

    uint32_t count() { Finish(); return static_cast<uint32_t>(digests_.size()); }

private:
    struct Digest {
        uint8_t bytes[16];
    };
    void Finish();

    wobl::array<Digest> digests_;
    bool sorted_ = true;
};

}  // namespace ivh
