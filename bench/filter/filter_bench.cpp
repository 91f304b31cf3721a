// The per-message work of the category tree: evaluating the touched categories of a run and
// merging the reached ones into the message's result, over a catalogue of 300 categories
// (30 top-level, each with 9 children). Also reading a small XML document into a tree.
#include <benchmark/benchmark.h>

#include <string>

#include "CategoryCatalogue.h"
#include "ParsXMLFile.h"
#include "WorkListCatalogue.h"

namespace {

// Owns a catalogue and the work list created over it. The constructor fills the catalogue
// completely before it asks for the list, and the destructor releases the two in the opposite
// order.
struct Tree {
    CategoryCatalogue* catalogue = nullptr;
    WorkList* list = nullptr;

    Tree() {
        CatalogueDescription description;
        InitCatalogueDefaults(&description);
        catalogue = cf_catalogue_create(vex_default_allocator(), &description);
        CategoryInfo info{};
        info.rellimit = 40;
        info.difflimit = 95;
        std::string name;
        // The same info record serves every add, with only its name pointer moved. A root named
        // "top4" is added first because its returned pointer is the parent for "top4.0" to
        // "top4.8".
        for (int top = 0; top < 30; ++top) {
            name = "top" + std::to_string(top);
            info.name = name.c_str();
            CatalogueCategory* parent = cf_catalogue_add_root(catalogue, &info);
            for (int child = 0; child < 9; ++child) {
                std::string child_name = name + "." + std::to_string(child);
                info.name = child_name.c_str();
                cf_category_add_child(parent, &info);
            }
        }
        list = work_list_create(vex_default_allocator(), catalogue);
    }
    ~Tree() {
        work_list_free(list);
        cf_catalogue_free(catalogue);
    }
};

void BM_EvaluateAndMerge(benchmark::State& state) {
    Tree tree;
    // The result starts with no items and is reused by all iterations, so its item storage is
    // released once, after the loop, through the same allocator.
    ContentFilterResult result{nullptr, 0, 0, 0, 0, 0, vex_default_allocator()};
    for (auto _ : state) {
        work_list_reset(tree.list);
        // A run that touched every third category with some weight.
        for (uint64_t i = 0; i < tree.list->count; i += 3) {
            // Weights cycle through 0 to 96: entry 96 gets 96, entry 99 gets 2. Entries 0 and 291
            // get weight 0 but are still marked as touched.
            WorkListEntry& e = tree.list->entries[i];
            e.treeWeight = static_cast<double>(i % 97);
            e.state = 1;
        }
        // The second pass marks the parent of each touched entry, so it must follow the loop that
        // marks the touched ones. The && order matters: facts is uninitialised until the lookup
        // succeeds, and a parent of 0 means there is nothing above to mark.
        for (uint64_t i = 0; i < tree.list->count; ++i) {
            WorkListEntry& e = tree.list->entries[i];
            CategoryFacts facts;
            if (e.state == 1 && tree.list->catalogue.facts(tree.catalogue, e.categoryId, &facts) && facts.parent != 0)
                work_list_entry(tree.list, facts.parent)->state = 1;
        }
        result_apply_matched(tree.list, 0);
        result_merge_categories(tree.list, &result, 1);
        benchmark::DoNotOptimize(result.count);
    }
    VEXFree(vex_default_allocator(), result.items);
    // One iteration stands for one message, so the reported items per second are messages per
    // second.
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("messages");
}
BENCHMARK(BM_EvaluateAndMerge);

void BM_ParseXmlBuffer(benchmark::State& state) {
    std::string xml = "<CFDoc>";
    for (int i = 0; i < 100; ++i)
        xml += "<Category ID=\"c" + std::to_string(i) + "\"><Term text=\"word " + std::to_string(i) + "\"/></Category>";
    xml += "</CFDoc>";
    for (auto _ : state) {
        // The root is built inside the loop, so each parse fills an empty tree and the time
        // includes tearing that tree down.
        XMLTag root(vex_default_allocator());
        benchmark::DoNotOptimize(
            ParseXmlBuffer(vex_default_allocator(), nullptr, xml.data(), static_cast<int64_t>(xml.size()), &root,
                           nullptr, 0));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_ParseXmlBuffer);

}  // namespace
