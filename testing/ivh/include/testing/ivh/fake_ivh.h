#pragma once

// Stand-ins of the image-signature library's bases for the tests of its callers, until those
// land. Image data is the real library's; the fake records what data creation was handed. Its
// bases answer searches from their storage: section S of the base lists, one per line in
// lower-case hexadecimal, the signatures a searcher of S finds.

#include <cstdint>
#include <string>
#include <vector>

#include "DIdavo/DynamicContext.h"
#include "IVHLibrary.h"

namespace ivhtest {

class FakeIVHBase : public IVHBase {
public:
    FakeIVHBase(fstorage* storage, const VEXAllocator* allocator) : storage_(storage), allocator_(allocator) {}
    ~FakeIVHBase() override;

    int Load(int, int) override { return load_code; }
    int FillConfig(IVHConfig* config) override;
    int GetSearcher(uint32_t section_id, IVHSectionSearcher** searcher) override;
    const VEXAllocator* GetAllocator() override { return allocator_; }
    fstorage* GetStorage() override { return storage_; }

    int load_code = 0;
    int fill_code = 0;
    uint32_t big_image_size = 1000;
    uint32_t big_image_limit = 10;
    int search_code = 0;
    // The sections asked for, in order.
    std::vector<uint32_t> searched;

private:
    class Searcher;
    fstorage* storage_;
    const VEXAllocator* allocator_;
    std::vector<Searcher*> searchers_;
};

class FakeIVHLibrary : public IVHLibraryInterface {
public:
    FakeIVHLibrary(const VEXAllocator* allocator, dynamic_context_t* context) : IVHLibraryInterface(allocator, context) {}
    ~FakeIVHLibrary() override {}

    IVHConfig* CreateConfig(const VEXAllocator* allocator) override;
    IVHData* CreateDataFromBuffer(const VEXAllocator* allocator, const uint8_t* bytes, uint64_t length,
                                  void* data_argument, IVHConfig* config, int* code) override;
    IVHData* CreateDataFromContainer(const VEXAllocator* allocator, IImageContainer* container, void* data_argument,
                                     IVHConfig* config, int* code) override;
    int IVHSignature2TXT(const VEXAllocator* allocator, const uint8_t* bytes, uint64_t length, char** text) override;
    int SignatureToText(const VEXAllocator* allocator, const IVHFoundSignature* signature, char** text) override;
    IVHBase* CreateBase(fstorage* storage, const VEXAllocator* allocator, int mode) override;
    void DestroyBase(IVHBase* base) override;
    int MakeIVHSignatureFromString(const VEXAllocator* allocator, const char* text, int kind,
                                   IVHSignatureEntry* signature) override;

    int config_fails = 0;  // CreateConfig gives null
    int data_code = 0;     // when set, data creation reports it instead of making data
    int render_code = 0;
    // What data creation was handed.
    struct Call {
        const uint8_t* bytes;
        std::string copy;
        IVHConfig config;
        bool from_container;
    };
    std::vector<Call> calls;
    int bases_made = 0;
    int bases_destroyed = 0;
};

// Registers a FakeIVHLibrary under 205020000 in a context made by CreateDynamicContext; gives it.
FakeIVHLibrary* RegisterFakeIVHLibrary(dynamic_context_t* context);

}  // namespace ivhtest
