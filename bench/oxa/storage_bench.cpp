// The tree storages on state-like documents of about 1 MB: XML LoadText and Flush, text tree
// parse and print (MB/s), and the values-free adapter's OpenNodeByIndex on a node of 10,000
// children, with its cache and with a fresh adapter for every call (µs per call).
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "oxa/serialization/text_tree.h"
#include "oxa/serialization/values_free_storage_adapter.h"
#include "oxa/serialization/xml_storage.h"
#include "testing/oxa/memory_io.h"
#include "testing/oxa/plain_host.h"

namespace {

// Times the XML storage, the text tree and the values-free adapter on generated documents. The
// text builders append numbered entries until the size passes 1 MiB, so a document exceeds it by
// no more than one entry and the closing text. The benchmarks share one lazily built host that
// holds the loader and the factories. Parsing benchmarks take the text anew on each pass, while
// writing ones prepare the document once and repeat the output. The adapter pair opens children of
// one wide node, with the adapter either kept across passes or made for each.
std::string StateXml() {
    std::string xml = "<root unique_id=\"96\" version=\"3\">\n";
    for (int i = 0; xml.size() < (1 << 20); ++i) {
        xml += "    <file name=\"bases/file" + std::to_string(i) + ".dat\" size=\"" + std::to_string(i * 131) +
               "\" when=\"133500000000000000\" digest=\"00AB10FF00AB10FF00AB10FF00AB10FF\">sum " +
               std::to_string(i) + "</file>\n";
    }
    return xml + "</root>\n";
}

std::string StateJson() {
    std::string json = "{\n  \"unique_id\": 96,\n  \"files\": [\n";
    // The size test comes before each entry, and the closing brackets are added after the loop.
    // Entry 2, for example, is file2.dat with size 262.
    for (int i = 0; json.size() < (1 << 20); ++i) {
        // The separator goes in front of each entry but the first, so the list ends without a
        // trailing comma, which JSON forbids.
        if (i) json += ",\n";
        json += "    {\"name\": \"bases/file" + std::to_string(i) + ".dat\", \"size\": " + std::to_string(i * 131) +
                ", \"when\": \"2024-01-02 03:04:05.000006\", \"digest\": \"00 ab 10 ff 00 ab 10 ff\"}";
    }
    return json + "\n  ]\n}";
}

struct Host {
    // Declared before the pointers and so destroyed after them: the objects they hold were created
    // with this host.
    vextest::oxa::PlainHost host;
    oxa::RefPtr<oxa::IXmlStorageLoader> loader;
    oxa::RefPtr<oxa::IXmlStorageFactory> factory;
    oxa::RefPtr<oxa::IValuesFreeStorageAdapterFactory> adapters;
    Host() {
        oxa::CreateXmlStorageLoader(&host, oxa::IXmlStorageLoader::iid, loader.OutVoid());
        oxa::CreateXmlStorageFactory(&host, oxa::IXmlStorageFactory::iid, factory.OutVoid());
        oxa::CreateValuesFreeStorageAdapterFactory(&host, oxa::IValuesFreeStorageAdapterFactory::iid,
                                                   adapters.OutVoid());
    }
};

// Built on the first call and kept until the process exits, so its construction is paid once for
// all the benchmarks here.
Host& TheHost() {
    static Host host;
    return host;
}

void BM_XmlLoadText(benchmark::State& state) {
    const std::string xml = StateXml();
    for (auto _ : state) {
        // The pointer goes out of scope in each pass, so releasing the loaded document is part of
        // the time.
        oxa::RefPtr<oxa::IStorage> storage;
        // SkipWithError does not leave the pass by itself; the rest of the body still runs and the
        // loop ends at its next test.
        if (TheHost().loader->LoadText(xml.c_str(), storage.Out()) != 0) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(storage.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_XmlLoadText)->Unit(benchmark::kMillisecond);

void BM_XmlFlush(benchmark::State& state) {
    vextest::oxa::MemoryIo io(StateXml());
    oxa::RefPtr<oxa::IStorage> storage;
    // Opened once outside the loop; the passes flush the same document again without changing it.
    TheHost().factory->OpenDocument(&io, false, storage.Out());
    for (auto _ : state) {
        if (storage->Flush() != 0) state.SkipWithError("flush failed");
    }
    // The rate uses the size of what the file object holds after the run, not that of the
    // generated text.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * io.bytes().size()));
}
BENCHMARK(BM_XmlFlush)->Unit(benchmark::kMillisecond);

void BM_TextTreeParse(benchmark::State& state) {
    const std::string json = StateJson();
    for (auto _ : state) {
        // The source is read through as the parser advances, so each pass needs a new one. It
        // points into the JSON string, which must outlive it.
        oxa::MemoryTextSource source(json.data(), json.data() + json.size());
        oxa::TextTreeNode* root = nullptr;
        if (oxa::ParseTextTree(&source, &root, TheHost().host.allocator()) != 0) state.SkipWithError("parse failed");
        // The caller owns the tree. The pointer starts as null, so the delete also holds when a
        // failed parse leaves it untouched.
        delete root;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_TextTreeParse)->Unit(benchmark::kMillisecond);

void BM_TextTreePrint(benchmark::State& state) {
    const std::string json = StateJson();
    oxa::MemoryTextSource source(json.data(), json.data() + json.size());
    oxa::TextTreeNode* root = nullptr;
    oxa::ParseTextTree(&source, &root, TheHost().host.allocator());
    const oxa::TextTreeLayout layout;
    size_t printed = 0;
    for (auto _ : state) {
        // A new string on each pass, so its growth is timed along with the printing.
        oxa::string_t text;
        oxa::NarrowTextSink sink(&text);
        root->Write(&sink, false, 0, &layout);
        // The tree and the layout stay the same, so the last pass's length stands for each of
        // them; the rate is in printed bytes rather than JSON bytes.
        printed = text.size();
    }
    delete root;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * printed));
}
BENCHMARK(BM_TextTreePrint)->Unit(benchmark::kMillisecond);

oxa::RefPtr<oxa::IStorage> WideNode() {
    std::string xml = "<root>";
    // The 10000 here must match the divisor in the two adapter benchmarks: with fewer children
    // their higher indexes would fail to open.
    for (int i = 0; i < 10000; ++i) xml += "<item empty=\"1\" n=\"" + std::to_string(i) + "\"/>";
    xml += "</root>";
    oxa::RefPtr<oxa::IStorage> storage;
    TheHost().loader->LoadText(xml.c_str(), storage.Out());
    return storage;
}

void BM_AdapterOpenNodeByIndexCached(benchmark::State& state) {
    oxa::RefPtr<oxa::IStorage> xml = WideNode();
    oxa::RefPtr<oxa::IStorage> adapter;
    // One adapter serves the whole loop, so what it remembers from one call can help the next.
    TheHost().adapters->CreateAdapter(xml.get(), adapter.Out());
    uint32_t i = 0;
    for (auto _ : state) {
        oxa::RefPtr<oxa::IStorage> child;
        // The index climbs by one a pass and wraps: pass 9999 opens the last child and pass 10000
        // opens child 0 again.
        if (adapter->OpenNodeByIndex(i++ % 10000, child.Out()) != 0) state.SkipWithError("open failed");
    }
}
BENCHMARK(BM_AdapterOpenNodeByIndexCached)->Unit(benchmark::kMicrosecond);

void BM_AdapterOpenNodeByIndexFresh(benchmark::State& state) {
    oxa::RefPtr<oxa::IStorage> xml = WideNode();
    uint32_t i = 0;
    for (auto _ : state) {
        // A new adapter starts with nothing remembered. Its creation and release are timed too, so
        // the figure is more than the bare look-up.
        oxa::RefPtr<oxa::IStorage> adapter, child;
        TheHost().adapters->CreateAdapter(xml.get(), adapter.Out());
        if (adapter->OpenNodeByIndex(i++ % 10000, child.Out()) != 0) state.SkipWithError("open failed");
    }
}
BENCHMARK(BM_AdapterOpenNodeByIndexFresh)->Unit(benchmark::kMicrosecond);

}  // namespace
