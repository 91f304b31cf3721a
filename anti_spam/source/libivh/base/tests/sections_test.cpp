/*
 * Checks how digest sections are written, loaded, searched and merged, against a real storage file
 * in a temporary directory. Most cases build a section through the fixture's List, then read it
 * back through a second section object or as raw bytes, so what is compared has gone through the
 * storage. The raw layout they rely on is a 24-byte header, with magic, big-endian count and MD5
 * of the payload, followed by 16-byte entries. The table of signature kinds at the end needs no
 * storage.
 */
#include <fcntl.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "IVHCompilers.h"
#include "IVHSections.h"
#include "testing/engine/log_capture.h"
#include "testing/temp_dir.h"

namespace {

using namespace ivh;
using Digest = std::array<uint8_t, 16>;

// Entries compare bytewise, so the first byte sets the order. A non-zero fill gives a near miss:
// D(2, 1) shares its first byte with D(2) but sorts after it and before D(3).
Digest D(uint8_t first, uint8_t fill = 0) {
    Digest d;
    d.fill(fill);
    d[0] = first;
    return d;
}

std::string Hex(const Digest& d) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : d) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// A storage file of the test's own, opened for writing (which reads too).
class Storage {
public:
    // The file is truncated, so each test starts without sections. EXPECT is used because gtest's
    // ASSERT macros return from the function and cannot stand in a constructor.
    explicit Storage(const std::string& path) : path_(path) {
        storage_ = fstorage_create(vex_default_allocator());
        EXPECT_EQ(fstorage_connect(storage_, path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644, FSTORAGE_MODE_WRITE,
                                   nullptr),
                  0);
    }
    ~Storage() {
        fstorage_close(storage_);
        fstorage_destroy(storage_);
    }
    fstorage* get() const { return storage_; }
    // A section that is missing or cannot be loaded gives an empty string, the same as one without
    // bytes; callers that care check the size.
    std::string Bytes(uint32_t id) const {
        fstorage_section* s = fstorage_find_section(storage_, id);
        if (s == nullptr || fstorage_load_section(storage_, id) != 0) return "";
        return std::string(static_cast<const char*>(fstorage_section_get_data(s)), fstorage_section_get_size(s));
    }
    // Replaces the raw bytes without touching the header fields in them, which is how damaged
    // sections are made.
    void SetBytes(uint32_t id, const std::string& bytes) {
        fstorage_section* s = fstorage_get_section(storage_, id);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(fstorage_section_set_data(s, bytes.data(), bytes.size()), 0);
    }

private:
    std::string path_;
    fstorage* storage_;
};

class Sections : public ::testing::Test {
protected:
    std::unique_ptr<IVHBaseMD5Section> Md5(uint32_t id = 0x5b0000, uint32_t access = kAccessRead | kAccessWrite) {
        return std::make_unique<IVHBaseMD5Section>(vex_default_allocator(), storage_.get(), id, access);
    }
    // A digest section holding these entries, in this order.
    std::unique_ptr<IVHBaseMD5Section> List(uint32_t id, const std::vector<Digest>& entries) {
        // The entries are appended as given, neither sorted nor made unique, so callers that
        // search with sorted set must pass them in ascending order. The header goes last because
        // it carries the count and checksum of what was appended.
        auto section = Md5(id);
        EXPECT_EQ(section->Create(), 0);
        for (const Digest& d : entries) EXPECT_EQ(section->Append(d.data(), 1), 0);
        EXPECT_EQ(section->WriteHeader(), 0);
        return section;
    }
    std::vector<Digest> Entries(const IVHBaseMD5Section& section) {
        std::vector<Digest> out(section.count());
        for (uint32_t i = 0; i < section.count(); ++i) std::memcpy(out[i].data(), section.entry(i), 16);
        return out;
    }

    // The order matters: storage_ opens a file inside dir_, so dir_ must be built first and is
    // destroyed after the storage has been closed.
    vextest::TempDir dir_;
    Storage storage_{(dir_ / "base.fs").string()};
    vextest::LogCapture log_;
};

TEST_F(Sections, CompilerWritesSortedUniqueDigestsUnderACheckedHeader) {
    IVHMD5Compiler compiler(vex_default_allocator(), 0x5b0000);
    // An empty compiler succeeds without creating a section, so a caller cannot take 0 to mean
    // that the section exists.
    EXPECT_EQ(compiler.Save(storage_.get()), 0);  // nothing to write
    EXPECT_EQ(fstorage_find_section(storage_.get(), 0x5b0000), nullptr);
    EXPECT_EQ(compiler.AddSignature(Hex(D(2)).c_str()), 0);
    EXPECT_EQ(compiler.Insert(SearchEntry{Hex(D(1)).data(), 32}), 0);
    EXPECT_EQ(compiler.AddSignature(Hex(D(2)).c_str()), 0);
    // Dropping one digit leaves 31, which is refused and logged; the two-entry result below shows
    // that nothing of it was kept.
    EXPECT_EQ(compiler.AddSignature(Hex(D(3)).substr(1).c_str()), -1);
    EXPECT_TRUE(log_.Contains("Lantrel: IVHMD5Compiler invalid signature: size=31"));
    EXPECT_EQ(compiler.FindSignature("x"), -1);
    ASSERT_EQ(compiler.Save(storage_.get()), 0);

    const std::string bytes = storage_.Bytes(0x5b0000);
    // Three accepted inputs, 2, 1 and 2 again, leave two entries: 24 bytes of header plus 2 * 16.
    ASSERT_EQ(bytes.size(), 24u + 32u);
    // The explicit length 8 is needed because the literal contains zero bytes, at which a plain
    // conversion to string would stop.
    EXPECT_EQ(bytes.substr(0, 8), std::string("\xAF\x76\x14\x19\x00\x00\x00\x02", 8));
    const std::string file = (dir_ / "section.bin").string();
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the command reads them.
    std::ofstream(file, std::ios::binary) << bytes;
    // tail counts from 1, so +25 skips the 24 header bytes. The digest comes from another MD5
    // implementation, so a mistake in the library's own cannot hide itself.
    const std::string command = "tail -c +25 '" + file + "' | openssl md5 -binary > '" + file + ".md5'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::stringstream md5;
    md5 << std::ifstream(file + ".md5", std::ios::binary).rdbuf();
    EXPECT_EQ(md5.str(), bytes.substr(8, 16));

    auto section = Md5();
    ASSERT_EQ(section->Load(true), 0);
    EXPECT_EQ(Entries(*section), (std::vector<Digest>{D(1), D(2)}));
}

TEST_F(Sections, DamagedSectionsAreRefusedWhenLoaded) {
    // The returned object is dropped at once; the section's bytes stay in the storage, where the
    // cases below overwrite them.
    List(0x5b0000, {D(1), D(2)});
    const std::string good = storage_.Bytes(0x5b0000);
    // Each case breaks one thing. Offset 30 is the seventh byte of the first entry, offset 7 is
    // the low byte of the count, and 23 bytes are one fewer than the header needs.
    struct Case {
        const char* name;
        std::string bytes;
        const char* line;
    } cases[] = {
        {"payload byte", good.substr(0, 30) + "\x55" + good.substr(31),
         "Invalid md5 checksum for data in section 0x5b0000. Data corrupted"},
        {"magic", "\xAE" + good.substr(1), "Wrong magic number for section 0x5b0000. Data corrupted."},
        {"count", good.substr(0, 7) + "\x03" + good.substr(8), "Wrong entry count 3"},
        {"short", good.substr(0, 23), nullptr},
    };
    for (const Case& c : cases) {
        // Without this, a line logged by an earlier case could satisfy a later one.
        log_.Clear();
        storage_.SetBytes(0x5b0000, c.bytes);
        EXPECT_EQ(Md5()->Load(true), kSectionDamaged) << c.name;
        if (c.line != nullptr) EXPECT_TRUE(log_.Contains(c.line)) << c.name;
    }
    EXPECT_EQ(Md5(0x5b0004)->Load(true), kSectionAbsent);
    // The section still holds the 23 bytes of the last case, so this result shows that access is
    // checked before content.
    EXPECT_EQ(Md5(0x5b0000, kAccessWrite)->Load(true), kSectionNotReadable);
    EXPECT_EQ(Md5(0x5b0004, kAccessRead)->Create(), kSectionNotWritable);
    // The refused Create must not leave an empty section behind.
    EXPECT_EQ(fstorage_find_section(storage_.get(), 0x5b0004), nullptr);
}

TEST_F(Sections, EmptySectionLoadsAndFindsNothing) {
    List(0x5b0000, {});
    auto section = Md5(0x5b0000, kAccessRead);
    ASSERT_EQ(section->Load(true), 0);
    EXPECT_EQ(section->size(), 0u);
    EXPECT_FALSE(section->IsLoaded());  // no entries
    const Digest key = D(1);
    IVHSignatureEntry request{const_cast<uint8_t*>(key.data()), 16, 1, 0};
    // Starts as true so that the test fails if Search returns 0 without writing its answer.
    bool found = true;
    EXPECT_EQ(section->Search(&request, &found, nullptr, true), 0);
    EXPECT_FALSE(found);
}

TEST_F(Sections, FindBisectsSortedEntriesAndComparesWhatIsLeft) {
    // An odd and an even number of entries, so that the bisection halves both ways.
    for (const auto& entries : {std::vector<Digest>{D(1), D(2), D(3)}, std::vector<Digest>{D(1), D(3)}}) {
        auto section = List(0x5b0000, entries);
        for (const Digest& d : entries) {
            for (const bool sorted : {true, false}) {
                bool found = false;
                ASSERT_EQ(section->Find(d.data(), &found, sorted), 0);
                EXPECT_TRUE(found) << int(d[0]) << sorted;
            }
        }
        bool found = true;
        EXPECT_EQ(section->Find(D(4).data(), &found, true), 0);
        EXPECT_FALSE(found);
        // Falls between two neighbours and shares its first byte with D(2), so a comparison that
        // stopped early would report a hit in the first list.
        EXPECT_EQ(section->Find(D(2, 1).data(), &found, true), 0);
        EXPECT_FALSE(found);
        fstorage_remove_section(storage_.get(), 0x5b0000);
    }
    // A find copies the request into the result, kind and frame included.
    auto section = List(0x5b0000, {D(7)});
    const Digest key = D(7);
    IVHSignatureEntry request{const_cast<uint8_t*>(key.data()), 16, 3, 5};
    IVHSignatureEntry result{};
    bool found = false;
    ASSERT_EQ(section->Search(&request, &found, &result, true), 0);
    ASSERT_TRUE(found);
    EXPECT_EQ(std::memcmp(result.data, key.data(), 16), 0);
    EXPECT_EQ(result.length, 16u);
    EXPECT_EQ(result.kind, 3u);
    EXPECT_EQ(result.frame_index, 5u);
    // The result's data is a separate allocation that the caller must free with the same
    // allocator.
    VEXFree(vex_default_allocator(), result.data);
}

// Lists are paired by index: removal i applies after addition i and before addition i + 1. With
// add {a}, {a} and remove {a}, the first a is dropped and the second stays; with add {a} and
// remove {}, {a}, the later removal wins.
TEST_F(Sections, MergeTakesEachAddedEntryOnceUnlessALaterRemoveListDropsIt) {
    const Digest a = D(1), b = D(2), c = D(3);
    struct Case {
        const char* name;
        std::vector<std::vector<Digest>> add, remove;
        std::vector<Digest> expected;
    } cases[] = {
        {"union", {{a, c}, {c, b}}, {}, {a, b, c}},
        {"repeats in one list", {{a, a, b}}, {}, {a, b}},
        {"added after the removal", {{a}, {a}}, {{a}}, {a}},
        {"removed after the addition", {{a}}, {{}, {a}}, {}},
        {"removed with its addition", {{a, b}}, {{b}}, {a}},
    };
    // Each input list gets an id of its own, so no list overwrites another or the target.
    uint32_t id = 0x5b0030;
    for (const Case& c : cases) {
        // D(9) appears in no expected result: a merge replaces the target's content instead of
        // adding to it.
        auto target = List(0x5b0000, {D(9)});
        std::vector<std::unique_ptr<IVHBaseMD5Section>> owned;
        std::vector<IVHBaseMD5Section*> add, remove;
        // The comma expression stores the section in owned first and then takes its raw pointer;
        // owned keeps it alive through Merge. The second list of the union case is in descending
        // order, yet the result must be sorted.
        for (const auto& entries : c.add) add.push_back((owned.push_back(List(id++, entries)), owned.back().get()));
        for (const auto& entries : c.remove)
            remove.push_back((owned.push_back(List(id++, entries)), owned.back().get()));
        ASSERT_EQ(target->Merge(remove.data(), static_cast<uint32_t>(remove.size()), add.data(),
                                static_cast<uint32_t>(add.size())),
                  0)
            << c.name;
        EXPECT_EQ(Entries(*target), c.expected) << c.name;
        // The header describes the new content: the section loads again.
        auto reloaded = Md5(0x5b0000, kAccessRead);
        EXPECT_EQ(reloaded->Load(true), 0) << c.name;
        EXPECT_EQ(reloaded->count(), c.expected.size()) << c.name;
        fstorage_remove_section(storage_.get(), 0x5b0000);
    }
    auto target = List(0x5b0000, {});
    std::vector<IVHBaseMD5Section*> many(64, target.get());
    EXPECT_EQ(target->Merge(nullptr, 0, many.data(), 64), kSectionInvalidArgument);
}

TEST(SectionKinds, EachKindHasItsSection) {
    // The index is the kind and 0 means that the kind has no section. Kinds 1 to 4 and 7 share
    // 0x5B0000, while kind 10 gives 0x5B0019.
    std::vector<uint32_t> sections;
    for (uint32_t kind = 0; kind <= 30; ++kind) sections.push_back(SectionOfKind(kind));
    const std::vector<uint32_t> expected = {
        0,        0x5B0000, 0x5B0000, 0x5B0000, 0x5B0000, 0,        0,        0x5B0000, 0x5B0004, 0x5B0007, 0x5B0019,
        0x5B0011, 0x5B0020, 0x5B0017, 0,        0,        0,        0,        0,        0,        0,        0x5B0030,
        0x5B0031, 0x5B0032, 0x5B0033, 0x5B0034, 0x5B0035, 0x5B0036, 0x5B0037, 0x5B0038, 0};
    EXPECT_EQ(sections, expected);
}

}  // namespace
