#pragma once

// Compilers collect the signatures of one kind and write them as the content of one base section.

#include <stdint.h>

#include <vector>

#include "DIdavo/VexMemory.h"
#include "FiniteMachine.h"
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

// A searchable structure as a section: its image after the section header.
class IVHSearchStructuresCompiler : public IVHCompiler {
public:
    // Takes the structure when owned.
    IVHSearchStructuresCompiler(const VEXAllocator* allocator, uint32_t section_id, ISearch* structure,
                                ISerialize* serialised, bool owned);
    ~IVHSearchStructuresCompiler() override;

    int64_t Serialize(void* buffer) override;
    int64_t Deserialize(const void* buffer, size_t size) override;
    int64_t GetSerializedSize() override;
    bool HasData() override;

    int32_t AddSignature(const char* text) override;
    int32_t FindSignature(const char* text) override;
    int32_t Insert(const SearchEntry& entry) override;
    int32_t Search(const SearchEntry& entry) override;

protected:
    ISearch* structure_;
    ISerialize* serialised_;
    bool owned_;
};

// A compiler whose signatures are contours, numbered by a contour classifier it may share.
class IVHOSRClassifiersCompiler : public IVHSearchStructuresCompiler {
public:
    // Without a classifier it makes and saves its own.
    IVHOSRClassifiersCompiler(const VEXAllocator* allocator, uint32_t section_id, ISearch* structure,
                              ISerialize* serialised, IVHTrieTree<ZAR::segment_info>* classifier);
    ~IVHOSRClassifiersCompiler() override;

    IVHTrieTree<ZAR::segment_info>* GetClassifier() override { return classifier_; }
    int Save(fstorage* storage) override;
    int Open(fstorage* storage) override;

protected:
    // The contour's class, added when the classifier does not know it; -1 when it cannot be.
    int32_t ClassOf(const std::vector<uint8_t>& codes);

    IVHTrieTree<ZAR::segment_info>* classifier_;
    bool save_classifier_;
    IVHSearchStructuresCompiler classifier_compiler_;
};

class IVH12Compiler : public IVHOSRClassifiersCompiler {
public:
    IVH12Compiler(const VEXAllocator* allocator, IVHTrieTree<ZAR::segment_info>* classifier);
    // A kind-12 text: the number of its class sequence, -1 when refused.
    int32_t AddSignature(const char* text) override;
    int32_t FindSignature(const char*) override { return -1; }
    int32_t Insert(const SearchEntry& entry) override;
    int32_t Search(const SearchEntry&) override { return -1; }
};

class IVH13FiniteMachineCompiler : public IVHOSRClassifiersCompiler {
public:
    IVH13FiniteMachineCompiler(const VEXAllocator* allocator, IVHTrieTree<ZAR::segment_info>* classifier);
    // A kind-13 text: 0, -1 when refused; VEXErrorException 16 for a group without its position.
    int32_t AddSignature(const char* text) override;
    int32_t FindSignature(const char*) override { return -1; }
    int32_t Insert(const SearchEntry& entry) override;
    int32_t Search(const SearchEntry&) override { return -1; }
};

// The compiler of a kind (1, 10, 11, 12, 13), or null; VEXErrorException 3 without memory.
IVHCompiler* CreateCompiler(const VEXAllocator* allocator, int kind, IVHTrieTree<ZAR::segment_info>* classifier);
IVHCompiler* CreateMD5Compiler(const VEXAllocator* allocator, uint32_t section_id);
void DestroyCompiler(IVHCompiler* compiler);

}  // namespace ivh
