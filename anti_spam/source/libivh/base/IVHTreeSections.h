#pragma once

// The sections whose data is a stored search structure, searched in place: the kind-10 text trie,
// the kind-12 trie of contour-class sequences, the kind-13 machine and the contour classifier.
// Their update form is a list of raw signatures that CompileFromSection builds a structure from.

#include <memory>
#include <mutex>

#include "DIdavo/VexMemory.h"
#include "FiniteMachine.h"
#include "IVHSections.h"
#include "IVHTrieTree.h"

namespace ivh {

template <class T>
struct AllocatorDelete {
    const VEXAllocator* allocator;
    void operator()(T* object) const { vex::Delete(allocator, object); }
};
// An object made from an allocator with vex::New, given back to it.
template <class T>
using Owned = std::unique_ptr<T, AllocatorDelete<T>>;

class IVHAbstractClassifySection : public IVHAbstractSection {
public:
    using IVHAbstractSection::IVHAbstractSection;
    // The class number of a contour's segment codes, -1 when it has none.
    virtual int Classify(const uint8_t* codes, uint32_t length, int32_t* number) = 0;
};

class IVHClassifierSection : public IVHAbstractClassifySection {
public:
    IVHClassifierSection(const VEXAllocator* allocator, fstorage* storage, uint32_t id, uint32_t access);

    int Search(const IVHSignatureEntry* request, bool* found, IVHSignatureEntry* result, bool sorted) override;
    int CompileFromSection(IVHAbstractSection* source) override;
    int SetConfig(const IVHConfig* config) override;
    int Classify(const uint8_t* codes, uint32_t length, int32_t* number) override;

private:
    Owned<IVHTrieTree<ZAR::segment_info>> trie_;
    std::once_flag read_once_;  // checking threads may all classify first
    int read_result_ = 0;
};

class IVH10Section : public IVHAbstractSection {
public:
    IVH10Section(const VEXAllocator* allocator, fstorage* storage, uint32_t id, uint32_t access);

    int Load(bool build) override;
    int Search(const IVHSignatureEntry* request, bool* found, IVHSignatureEntry* result, bool sorted) override;
    int CompileFromSection(IVHAbstractSection* source) override;
    int SetConfig(const IVHConfig* config) override;

private:
    Owned<IVHTrieTree<char>> trie_;
    bool loaded_ = false;
};

class IVH12Section : public IVHAbstractSection {
public:
    IVH12Section(const VEXAllocator* allocator, fstorage* storage, uint32_t id, uint32_t access,
                 IVHAbstractClassifySection* classifier);

    int Load(bool build) override;
    int Search(const IVHSignatureEntry* request, bool* found, IVHSignatureEntry* result, bool sorted) override;
    int CompileFromSection(IVHAbstractSection* source) override;
    int SetConfig(const IVHConfig* config) override;

private:
    Owned<IVHTrieTree<int>> trie_;
    IVHAbstractClassifySection* classifier_;  // the base's
    bool loaded_ = false;
};

class IVH13Section : public IVHAbstractSection {
public:
    IVH13Section(const VEXAllocator* allocator, fstorage* storage, uint32_t id, uint32_t access,
                 IVHAbstractClassifySection* classifier);

    int Load(bool build) override;
    int Search(const IVHSignatureEntry* request, bool* found, IVHSignatureEntry* result, bool sorted) override;
    int CompileFromSection(IVHAbstractSection* source) override;
    int SetConfig(const IVHConfig* config) override;

private:
    Owned<IVH13FiniteMachine> machine_;
    IVHAbstractClassifySection* m_classifier;  // the base's
    bool loaded_ = false;
    int32_t tolerance_ = 5;
};

}  // namespace ivh
