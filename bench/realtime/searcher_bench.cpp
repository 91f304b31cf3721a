/*
 * Times the whole life of one searcher: the module hands out a class factory, the factory creates
 * the searcher, the searcher gives its storage interface, a reader is opened, and the pointers are
 * released. The host side is a locator that picks its allocator or its tracer by interface id. The
 * locator lives outside the timed loop, so an iteration pays for the engine's objects and not for
 * setting up the host.
 */
#include <atomic>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "oxa_engine_rt/shingles_searcher.h"

namespace {

// Host services as the engine's host hands them out: counted, never destroyed by Release.
template <typename I>
class HostService : public I {
public:
    uint32_t AddRef() override { return ++references_; }
    uint32_t Release() override { return --references_; }
    oxa::result_t QueryInterface(oxa::iid_t id, void** out) override {
        if (id == 0 || id == I::iid) {
            *out = static_cast<I*>(this);
            // A successful query hands the caller a counted reference, which the caller owes one
            // Release.
            AddRef();
            return 0;
        }
        *out = nullptr;
        return oxa::result::InterfaceNotSupported;
    }

private:
    std::atomic<uint32_t> references_{0};
};

class HeapAllocator : public HostService<oxa::IAllocator> {
public:
    void* Allocate(size_t size) override { return std::malloc(size); }
    void* Reallocate(void* block, size_t size) override { return std::realloc(block, size); }
    void Free(void* block) override { std::free(block); }
};

class SilentTracer : public HostService<oxa::ITracer> {
public:
    // The out parameters are left untouched, so a caller has to go by the result code.
    oxa::result_t OpenRecord(int32_t, char**, size_t) override { return oxa::result::NotSupported; }
    void CommitRecord(char*, size_t) override {}
};

class HostLocator : public HostService<oxa::IServiceLocator> {
public:
    oxa::result_t GetInterface(oxa::iid_t id, oxa::clsid_t, void** out) override {
        // The class id plays no part. The member's QueryInterface matches the same id and takes
        // the reference for the caller.
        if (id == oxa::IAllocator::iid)
            return allocator_.QueryInterface(id, out);
        if (id == oxa::ITracer::iid)
            return tracer_.QueryInterface(id, out);
        *out = nullptr;
        return oxa::result::InterfaceNotSupported;
    }

private:
    HeapAllocator allocator_;
    SilentTracer tracer_;
};

// What every engine session does: searcher through the factory, its storage interface, the reader.
void BM_CreateShinglesSearcher(benchmark::State& state) {
    HostLocator locator;
    for (auto _ : state) {
        oxa::IObjectFactory* factory = nullptr;
        darod::ShinglesSearcherModule::GetObjectFactory(&locator, darod::kShinglesSearcherClassId,
                                                        reinterpret_cast<void**>(&factory));
        darod::ISearcher* searcher = nullptr;
        factory->CreateInstance(&locator, darod::ISearcher::iid, reinterpret_cast<void**>(&searcher));
        // Each pointer gained in an iteration is given back within it, the factory as soon as the
        // instance has been asked for.
        factory->Release();
        darod::ISerializable* storage = nullptr;
        searcher->QueryInterface(darod::ISerializable::iid, reinterpret_cast<void**>(&storage));
        storage->OpenReader(u"/var/bases/lucene");
        storage->Release();
        searcher->Release();
    }
}
BENCHMARK(BM_CreateShinglesSearcher)->Unit(benchmark::kMicrosecond);

}  // namespace
