/*
 * Checks that opening a terms base verifies its stored sections before any matching takes place. A
 * valid base is built and read into a map from section number to bytes, a test then changes a few
 * bytes in a copy, writes it out and opens the result. The damage covers references, counts,
 * offsets, sizes and alignment, in the normal form and in the transfer form. The positions are
 * tied to the stored layout, so a layout change must be followed here.
 */
#include <gtest/gtest.h>

#include <functional>

#include "FltCommon.h"
#include "terms_test_support.h"

namespace {

using termstest::Attr;
using Sections = std::map<uint32_t, std::vector<uint8_t>>;

// Offsets of the objects of a normal-form section without alignment.
std::vector<size_t> Objects(const std::vector<uint8_t>& s, size_t fixed, size_t element) {
    // The element count is the first field of each object, so an object's size is known only after
    // reading it: an index node with 2 entries takes 12 + 8 * 2 = 28 bytes. Pass valid sections
    // only and a nonzero fixed size; with 0, an object without elements would never advance the
    // loop.
    std::vector<size_t> out;
    for (size_t off = 0; off + 4 <= s.size(); off += fixed + element * flt::LoadLe32(s.data() + off)) {
        out.push_back(off);
    }
    return out;
}

class HostileBaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Cross links ("cheap pills" to "pills"), a set (two categories on one path) and a link.
        termstest::BuildBase(allocator, &lemmatiser, dir / "t.fs",
                             {{Attr(1), "cheap pills"}, {Attr(1), "pills"}, {Attr(2), "pills"},
                              {Attr(1), "casino bonus"}, {Attr(1, 0x1F30), "casino bonus"}});
        sections = termstest::ReadSections(allocator, dir / "t.fs", termstest::kTermSections);
    }
    // Returns the result of the open. The mutation works on a copy, so the valid sections stay
    // intact for the next case. The base is declared after its storage and is therefore destroyed
    // before it.
    int OpenMutated(const std::function<void(Sections&)>& mutate) {
        Sections s = sections;
        mutate(s);
        termstest::WriteSections(allocator, dir / "m.fs", s);
        termstest::Storage in(allocator, dir / "m.fs", false);
        FltTermsBaseRO ro(allocator);
        return ro.Open(&lemmatiser, in.get());
    }

    vextest::CountingAllocator allocator;
    vextest::TestLemmatiser lemmatiser;
    vextest::TempDir dir;
    Sections sections;
};

TEST_F(HostileBaseTest, DamagedReferencesAreRefusedAtOpening) {
    // Unchanged sections must open first; this shows that reading and rewriting them does no harm,
    // so later refusals come from the damage.
    ASSERT_EQ(OpenMutated([](Sections&) {}), 0);
    const struct {
        const char* name;
        // A mutation that finds no fitting object changes nothing; the open then succeeds and the
        // case fails instead of passing unnoticed. The header cases write 64-bit values into
        // 0x1400020: the alignment at 24, the root offset at 32 + 8 * 3 = 56 and the term count at
        // 176.
        std::function<void(Sections&)> mutate;
    } cases[] = {
        {"index reference past the section",
         [](Sections& s) {
             auto& index = s[0x1400022];
             for (size_t off : Objects(index, 12, 8)) {
                 if (flt::LoadLe32(index.data() + off) != 0) {
                     // Entries start at 12 and are 8 bytes long, with the reference in the second
                     // half, hence 16 for the first one. A node without entries has no such field,
                     // so the loop skips it.
                     flt::StoreLe32(index.data() + off + 16, TIDX_INDEX | uint32_t(index.size() + 64));
                     return;
                 }
             }
         }},
        {"cross link to the node itself",
         [](Sections& s) {
             auto& index = s[0x1400022];
             for (size_t off : Objects(index, 12, 8)) {
                 if (flt::LoadLe32(index.data() + off + 8) != 0) {
                     // The cross link is at 8 and is 0 when absent. Pointing a present one at its
                     // own node would make a walk along cross links never end.
                     flt::StoreLe32(index.data() + off + 8, TIDX_INDEX | uint32_t(off));
                     return;
                 }
             }
         }},
        {"cross link to a deeper node",
         [](Sections& s) {
             auto& index = s[0x1400022];
             for (size_t off : Objects(index, 12, 8)) {
                 const uint32_t cross = flt::LoadLe32(index.data() + off + 8);
                 if (cross != 0) {
                     // The target points back: a two-node cycle.
                     flt::StoreLe32(index.data() + tidx_ref_value(cross) + 8, TIDX_INDEX | uint32_t(off));
                     return;
                 }
             }
         }},
        {"linked term naming a non-term",
         [](Sections& s) {
             auto& terms = s[0x1400024];
             for (size_t off : Objects(terms, 16, 4)) {
                 if ((flt::LoadLe32(terms.data() + off + 4) & TERM_LINKED) != 0) {
                     // Replaces the first element, which follows the 16 fixed bytes. Offset 2 can
                     // never be the start of a term, as the first starts at 0 and the next at 16
                     // or later.
                     flt::StoreLe32(terms.data() + off + 16, 2);
                     return;
                 }
             }
         }},
        {"set element past the terms",
         [](Sections& s) { flt::StoreLe32(s[0x1400023].data() + 4, uint32_t(s[0x1400024].size() + 8)); }},
        {"term count larger than the section",
         [](Sections& s) { flt::StoreLe64(s[0x1400020].data() + 176, 1000); }},
        {"root offset moved",
         [](Sections& s) { flt::StoreLe64(s[0x1400020].data() + 32 + 8 * 3, 4); }},
        {"terms section cut", [](Sections& s) { s[0x1400024].resize(s[0x1400024].size() - 3); }},
        {"alignment above 32", [](Sections& s) { flt::StoreLe64(s[0x1400020].data() + 24, 64); }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OpenMutated(c.mutate), CF_ERR_FORMAT) << c.name;
    }
}

TEST_F(HostileBaseTest, DamagedTransferTermsAreRefused) {
    // The final 1 selects the transfer form, whose fields are written in big-endian order, unlike
    // the normal form above.
    termstest::BuildBase(allocator, &lemmatiser, dir / "x.fs",
                         {{Attr(1), "casino bonus"}, {Attr(1, 0x1F30), "casino bonus"}}, 1);
    const Sections valid = termstest::ReadSections(allocator, dir / "x.fs", termstest::kTermSections);
    const struct {
        const char* name;
        // The count is a single byte at the start of a term. The second term starts at 21 and its
        // link lies 13 bytes further, at 34; the value 3 points inside the first term, which takes
        // bytes 0 to 20.
        std::function<void(Sections&)> mutate;
    } cases[] = {
        {"count past the end", [](Sections& s) { s[0x1400024][0] = 200; }},
        {"link to the middle of a term", [](Sections& s) { flt::StoreBe32(s[0x1400024].data() + 21 + 13, 3); }},
    };
    for (const auto& c : cases) {
        Sections s = valid;
        c.mutate(s);
        termstest::WriteSections(allocator, dir / "m.fs", s);
        termstest::Storage in(allocator, dir / "m.fs", false);
        FltTermsBaseRO ro(allocator);
        EXPECT_EQ(ro.Open(&lemmatiser, in.get()), CF_ERR_FORMAT) << c.name;
    }
}

}  // namespace
