/*
 * Checks the category catalogue by building small trees, saving them to a storage file and opening
 * them again. Some tests compare section bytes or overwrite them at fixed offsets, so they pin the
 * stored layout as well as the calls. Others cover how ids are handed out, which names clash, when
 * a rate limit is reached and how one catalogue merges into another. All share a counting
 * allocator, and the fixture fails a test that leaves a block allocated, so each test must free
 * its catalogues on every normal path.
 */
#include <gtest/gtest.h>

#include <string>

#include "CategoryCatalogue.h"
#include "FltCommon.h"
#include "terms_test_support.h"

namespace {

// Zeroes the structure first, so fields not named here are 0. The name and text are kept as
// pointers, not copied, so the strings must outlive the returned value.
CategoryInfo Info(const char* name, const char* text = nullptr, uint32_t difflimit = 95) {
    CategoryInfo info{};
    info.name = name;
    info.text = text;
    info.rellimit = 40;
    info.difflimit = difflimit;
    info.termDefaults = {0, 0x0F30, 1049, 0, 10};
    return info;
}

class CatalogueTest : public ::testing::Test {
protected:
    // Runs after the locals of the test body are gone, so storages opened there no longer count; a
    // catalogue that was not freed does.
    void TearDown() override { EXPECT_EQ(allocator.live_blocks(), 0u) << allocator.LeakReport(); }

    // Returns a catalogue the caller must free. The input storage closes on return, so the tests
    // that use the result also show that it does not depend on the open storage.
    CategoryCatalogue* SaveAndOpen(const CategoryCatalogue* c) {
        {
            // The inner scope closes the written file before it is opened for reading. EXPECT is
            // used because ASSERT returns without a value and cannot stand in a function that
            // returns a pointer.
            termstest::Storage out(allocator, dir / "c.fs", true);
            EXPECT_EQ(cf_catalogue_save(c, out.get()), 0);
        }
        termstest::Storage in(allocator, dir / "c.fs", false);
        return cf_catalogue_open(allocator, in.get(), 1);
    }

    vextest::CountingAllocator allocator;
    vextest::TempDir dir;
};

TEST_F(CatalogueTest, EmptyCatalogueSavesItsHeadersAndKeepsRootId) {
    CatalogueDescription d;
    InitCatalogueDefaults(&d);
    CategoryCatalogue* c = cf_catalogue_create(allocator, &d);
    c->rootId = 7;
    {
        termstest::Storage out(allocator, dir / "c.fs", true);
        ASSERT_EQ(cf_catalogue_save(c, out.get()), 0);
        EXPECT_EQ(cf_catalogue_save(c, out.get()), -1);  // sections exist now
    }
    termstest::Storage in(allocator, dir / "c.fs", false);
    const auto head = in.Section(0x1400010);
    // The length is given because the text holds zero bytes that would end a C string. The bytes
    // add up as 4 for the tag, 2, 2 and 12 for the title, 20 in all; octal 14 is 12, the title's
    // length in big-endian form.
    EXPECT_EQ(std::string(head.begin(), head.end()), std::string("CCC1\0\1\0\14CF Catalogue", 20));
    const auto records = in.Section(0x1400011);
    // With no categories the section is just its fixed head: the count sits in the last four
    // bytes, at 10, so the first record would start at 14.
    ASSERT_EQ(records.size(), 14u);
    EXPECT_EQ(std::string(records.begin(), records.begin() + 4), "CAT1");
    EXPECT_EQ(flt::LoadBe32(records.data() + 10), 0u);
    CategoryCatalogue* back = cf_catalogue_open(allocator, in.get(), 1);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->rootId, 7);
    EXPECT_STREQ(back->title, "CF Catalogue");
    cf_catalogue_free(back);
    cf_catalogue_free(c);
}

TEST_F(CatalogueTest, IdsCountUpAndNamesAreUniquePerLevel) {
    CategoryCatalogue* c = cf_catalogue_create(allocator, nullptr);
    const CategoryInfo spam = Info("spam"), ads = Info("ads"), porn = Info("porn");
    // Ids run through the whole catalogue, not through one level: the child added between the two
    // roots takes 2 and the second root gets 3.
    CatalogueCategory* a = cf_catalogue_add_root(c, &spam);
    CatalogueCategory* b = cf_category_add_child(a, &porn);
    CatalogueCategory* d = cf_catalogue_add_root(c, &ads);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(a->id, 1);
    EXPECT_EQ(b->id, 2);
    EXPECT_EQ(d->id, 3);
    EXPECT_EQ(cf_catalogue_add_root(c, &spam), nullptr);
    // The refused duplicate must leave the catalogue unchanged, so the count is still 3.
    EXPECT_EQ(c->count, 3u);
    EXPECT_NE(cf_category_add_child(d, &porn), nullptr);  // another level
    // The search covers only the siblings of the given category and the category itself; "ads"
    // exists, but as a root, one level above.
    EXPECT_EQ(cf_category_find_same_level(b, "ads"), nullptr);
    EXPECT_EQ(cf_category_find_same_level(b, "porn"), b);
    EXPECT_EQ(cf_category_parent(b), a);

    c->items[c->count - 1]->id = 65535;  // as if ids were used up
    // A name not used before, so the refusal can only come from the ids: the one after 65535 would
    // no longer fit in 16 bits.
    const CategoryInfo more = Info("more");
    EXPECT_EQ(cf_catalogue_add_root(c, &more), nullptr);
    cf_catalogue_free(c);
}

TEST_F(CatalogueTest, RoundTripAndRateReached) {
    CategoryCatalogue* c = cf_catalogue_create(allocator, nullptr);
    const CategoryInfo parent = Info("spam", "Spam", 80), child = Info("pills", nullptr, 50);
    // 50 characters over the limit; after the round trip exactly 10000 must be left, so a long
    // name is cut and not refused.
    const std::string longName(10050, 'n');
    const CategoryInfo longOne = Info(longName.c_str());
    CatalogueCategory* p = cf_catalogue_add_root(c, &parent);
    cf_category_add_child(p, &child);
    cf_catalogue_add_root(c, &longOne);
    CategoryCatalogue* back = SaveAndOpen(c);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->count, 3u);
    EXPECT_STREQ(cf_catalogue_get(back, 1)->info.text, "Spam");
    EXPECT_EQ(cf_catalogue_get(back, 2)->parentId, 1);
    EXPECT_EQ(std::strlen(cf_catalogue_get(back, 3)->info.name), 10000u);
    const CategoryInfo x = Info("x");
    EXPECT_EQ(cf_catalogue_add_root(back, &x), nullptr);  // read-only
    // Category 2 has a limit of 50 but its parent has 80. A rate of 0.6 would pass the child's own
    // limit and is still not reached, so the parent's counts too; 0.8 equals 80 percent and is
    // reached, so the limit itself is included.
    const CategoryRateQuery low{2, 0.6}, high{2, 0.8};
    EXPECT_EQ(CategoryRateReached(back, &low), 0);
    EXPECT_EQ(CategoryRateReached(back, &high), 1);
    cf_catalogue_free(back);
    cf_catalogue_free(c);
}

TEST_F(CatalogueTest, LongTitleIsRefused) {
    // Longer than 65535, the most that the two-byte title length in the header section can hold.
    const std::string title(70000, 't');
    const CatalogueDescription d{title.c_str(), "id"};
    CategoryCatalogue* c = cf_catalogue_create(allocator, &d);
    termstest::Storage out(allocator, dir / "c.fs", true);
    EXPECT_EQ(cf_catalogue_save(c, out.get()), -1);
    // The refusal must come before anything is stored: a failed save may not leave a header
    // section behind.
    EXPECT_EQ(fstorage_find_section(out.get(), 0x1400010), nullptr);
    cf_catalogue_free(c);
}

TEST_F(CatalogueTest, DamagedRecordsFailTheOpen) {
    CategoryCatalogue* c = cf_catalogue_create(allocator, nullptr);
    const CategoryInfo a = Info("a"), b = Info("b");
    CatalogueCategory* first = cf_catalogue_add_root(c, &a);
    cf_category_add_child(first, &b);
    {
        termstest::Storage out(allocator, dir / "c.fs", true);
        ASSERT_EQ(cf_catalogue_save(c, out.get()), 0);
    }
    cf_catalogue_free(c);
    // The valid sections are read once and serve as the starting point for every damaged variant.
    const auto sections = termstest::ReadSections(allocator, dir / "c.fs", {0x1400010, 0x1400011});
    // Records start at 14: record 1 has no text and a one-byte name (33 bytes), then record 2.
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing. Within a record
        // the offsets used are 0 for its size, 16 and 18 for the sibling and child links and 22
        // for the name length. Record 2 starts at 14 + 33 = 47, so its child link is at 65;
        // writing 1 there makes it the parent of its own parent.
        void (*mutate)(std::vector<uint8_t>&);
    } cases[] = {
        {"name length 0", [](auto& r) { flt::StoreBe16(r.data() + 14 + 22, 0); }},
        {"child cycle", [](auto& r) { flt::StoreBe16(r.data() + 14 + 33 + 18, 1); }},
        {"sibling names itself", [](auto& r) { flt::StoreBe16(r.data() + 14 + 16, 1); }},
        {"link to a missing id", [](auto& r) { flt::StoreBe16(r.data() + 14 + 33 + 16, 9); }},
        {"record past the end", [](auto& r) { flt::StoreBe16(r.data() + 14 + 33, 200); }},
        {"count above 65535", [](auto& r) { flt::StoreBe32(r.data() + 10, 65536); }},
    };
    for (const Case& k : cases) {
        // A fresh copy for each case, so that damages do not add up and a refusal belongs to the
        // named case alone.
        auto mutated = sections;
        k.mutate(mutated[0x1400011]);
        termstest::WriteSections(allocator, dir / "m.fs", mutated);
        termstest::Storage in(allocator, dir / "m.fs", false);
        // The leak check at the end also covers these failed opens: whatever was built before the
        // damage was met has to be freed.
        EXPECT_EQ(cf_catalogue_open(allocator, in.get(), 1), nullptr) << k.name;
    }
}

TEST_F(CatalogueTest, MergeMapsIdsAndReportsConflicts) {
    CategoryCatalogue* d = cf_catalogue_create(allocator, nullptr);
    CategoryCatalogue* s = cf_catalogue_create(allocator, nullptr);
    const CategoryInfo other = Info("other"), spam = Info("spam", "Spam"), spam2 = Info("spam", "Junk"),
                       pills = Info("pills");
    cf_catalogue_add_root(d, &other);
    cf_catalogue_add_root(d, &spam);
    // The source numbers its categories on its own: "spam" is 1 and "pills" is 2 there, while in
    // the destination "other" is 1 and "spam" is 2.
    cf_category_add_child(cf_catalogue_add_root(s, &spam2), &pills);
    CategoryIdMap* map = category_id_map_create(allocator);
    struct Seen {
        int calls = 0;
        std::string text;
    } seen;
    CatalogueNotifier notifier{};
    notifier.user = &seen;
    // The lambda has no captures, so it reaches the counters through the user pointer. Returning 0
    // lets the merge go on after the conflict.
    notifier.callback = [](void* user, const CatalogueIssue* issue) {
        auto* s = static_cast<Seen*>(user);
        ++s->calls;
        s->text = issue->text;
        EXPECT_EQ(issue->errorCode, 9);
        EXPECT_EQ(issue->issueCode, 2);
        return 0;
    };
    ASSERT_EQ(cf_catalogue_merge(d, s, map, &notifier), 0);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.text, "spam");
    // Source 1 finds "spam" by name and maps to the existing 2; source 2 has no counterpart, is
    // added and gets the next id, 3. An id the source never had gives 0, which no category uses.
    EXPECT_EQ(category_id_map_lookup(map, 1), 2);
    EXPECT_EQ(category_id_map_lookup(map, 2), 3);
    EXPECT_EQ(category_id_map_lookup(map, 5), 0);
    // On a conflict the destination keeps its own text, "Spam", and "Junk" is only reported.
    EXPECT_STREQ(cf_catalogue_get(d, 2)->info.text, "Spam");

    // The same conflict arises again because the texts still differ. A nonzero return now stops
    // the merge with -1, and the issue stays readable in the notifier; the id map may be null.
    notifier.callback = [](void*, const CatalogueIssue*) { return 1; };
    EXPECT_EQ(cf_catalogue_merge(d, s, nullptr, &notifier), -1);
    EXPECT_EQ(notifier.issue.issueCode, 2);
    category_id_map_free(map);
    cf_catalogue_free(s);
    cf_catalogue_free(d);
}

}  // namespace
