/*
 * Builds update storages by hand, compiles them into a new base through UpdateByDiffs and checks
 * what the reopened base finds. Payloads are written byte by byte in the record layouts the
 * section readers expect, then put under a section header. The fixture owns the compiled storage,
 * so one test can open it several times with different access rights. Other tests cover
 * configuration, duplicated and kept sections, and damaged updates, where both the return code and
 * the log text are checked.
 */
#include <fcntl.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DIdavo/digest_utils.h"
#include "IVHBase.h"
#include "IVHTextForms.h"
#include "testing/engine/log_capture.h"
#include "testing/temp_dir.h"

namespace {

using namespace ivh;

// Writes the low byte first, as the section readers expect: 3 becomes 03 00 00 00.
void Put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}

// A section as an update package holds it: the header over the payload.
std::string Section(const std::string& payload, uint32_t count = 0) {
    // The header is made from the payload itself, so it agrees with it even when the records
    // inside are deliberately broken.
    std::string header(kSectionHeaderSize, '\0');
    WriteSectionHeader(reinterpret_cast<uint8_t*>(header.data()), count,
                       reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    return header + payload;
}

std::string Digest(const std::string& text) {
    unsigned char d[16];
    md5_buffer(text.data(), text.size(), d);
    // The length is given because the digest is raw bytes and may contain zeros.
    return std::string(reinterpret_cast<char*>(d), 16);
}

// Owns a storage on a freshly truncated file and closes it before destroying it. The constructor
// uses EXPECT because the ASSERT macros return from the function, which a constructor does not
// allow.
class Storage {
public:
    explicit Storage(const std::string& path) {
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
    void Set(uint32_t id, const std::string& bytes) {
        // Fetches the section by number and replaces its whole content; a failed ASSERT leaves
        // only this helper, not the test that called it.
        fstorage_section* s = fstorage_get_section(storage_, id);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(fstorage_section_set_data(s, bytes.data(), bytes.size()), 0);
    }
    std::string Bytes(uint32_t id) const {
        fstorage_section* s = fstorage_find_section(storage_, id);
        // A missing section and one that cannot be loaded both give an empty string.
        if (s == nullptr || fstorage_load_section(storage_, id) != 0) return "";
        return std::string(static_cast<const char*>(fstorage_section_get_data(s)), fstorage_section_get_size(s));
    }

private:
    fstorage* storage_;
};

class Bases : public ::testing::Test {
protected:
    // The update's image part compiled into a new base, which is then opened as the engine does.
    std::unique_ptr<IVHBase> Compile(Storage& update, uint8_t keep = 0, int* code = nullptr) {
        // The source stands for the update and the target for the base being built. Both are
        // loaded before UpdateByDiffs, and the base handed back is a third, read-only one over the
        // same storage, so searches go through what was stored.
        IVHBase source(update.get(), vex_default_allocator(), kAccessRead | kAccessWrite);
        EXPECT_EQ(source.LoadMD5Sections(false, 0), 0);
        IVHBase target(compiled_.get(), vex_default_allocator(), kAccessRead | kAccessWrite);
        EXPECT_EQ(target.LoadMD5Sections(true, 0), 0);
        IVHBase* updates[] = {&source};
        const int rc = target.UpdateByDiffs(updates, 1, keep);
        // The code is handed out instead of checked, so a caller that passes no pointer sees a
        // failed update only through later searches.
        if (code != nullptr) *code = rc;
        auto base = std::make_unique<IVHBase>(compiled_.get(), vex_default_allocator(), kAccessRead);
        EXPECT_EQ(base->LoadMD5Sections(false, 1), 0);
        return base;
    }
    bool Find(IVHBase& base, uint32_t kind, const std::string& signature) {
        IVHAbstractSection* section = nullptr;
        // A section the base does not have counts as not found, not as a test failure.
        if (base.GetSection(SectionOfKind(kind), &section) != 0) return false;
        IVHSignatureEntry request{reinterpret_cast<uint8_t*>(const_cast<char*>(signature.data())), signature.size(),
                                  kind, 0};
        // Starts out empty so that the free below gets a null pointer when the search stores
        // nothing; otherwise the bytes came from the default allocator and go back to it.
        IVHSignatureEntry result{};
        bool found = false;
        EXPECT_EQ(section->Search(&request, &found, &result, true), 0);
        VEXFree(vex_default_allocator(), result.data);
        return found;
    }

    // The directory must be declared before the storage, whose path is built from it; members are
    // also destroyed in reverse, so the storage closes first.
    vextest::TempDir dir_;
    Storage compiled_{(dir_ / "compiled.fs").string()};
    vextest::LogCapture log_;
};

TEST_F(Bases, DigestsAndTextsCompileAndAreFound) {
    Storage update((dir_ / "update.fs").string());
    std::string digests = Digest("one") + Digest("two");
    // Which of the two hashes is smaller is not known beforehand, so they are swapped when needed
    // to stand in ascending order.
    if (digests.substr(16) < digests.substr(0, 16)) digests = digests.substr(16) + digests.substr(0, 16);
    update.Set(0x5b0000, Section(digests, 2));
    // Kind 10: {n digits, packed}; "abc" is 3 digits in AB C0.
    std::string texts;
    Put32(texts, 3);
    texts += "\xAB\xC0";
    Put32(texts, 4);
    texts += "\x12\x34";
    update.Set(0x5b0019, Section(texts));
    auto base = Compile(update);

    // Only one digest section was filled, and kinds 1 and 4 are both answered from it.
    EXPECT_TRUE(Find(*base, 1, Digest("one")));
    EXPECT_TRUE(Find(*base, 4, Digest("two")));
    EXPECT_FALSE(Find(*base, 1, Digest("three")));
    EXPECT_FALSE(Find(*base, 8, Digest("one")));  // kind 8 lives in a section this base has not
    EXPECT_TRUE(Find(*base, 10, "abc"));
    EXPECT_TRUE(Find(*base, 10, "1234"));
    EXPECT_FALSE(Find(*base, 10, "zzzzzzzz"));
    IVHAbstractSection* section = nullptr;
    EXPECT_EQ(base->GetSection(0x5b0007, &section), kSectionNotFound);
}

TEST_F(Bases, ContourKindsCompileThroughTheClassifier) {
    Storage update((dir_ / "update.fs").string());
    // Classes 1 and 2: contours "SE" and "CA-45".
    std::string classes;
    // This count is in bytes, one for each segment code, whereas the count in the kind-12 record
    // below is in 4-byte class numbers.
    Put32(classes, 2);
    classes += "\x01\x02";
    Put32(classes, 2);
    classes += "\x03\x89";
    update.Set(kClassifierSection, Section(classes));
    // The numbers 1 and 2 refer to the contours above by their order of insertion.
    std::string sequences;  // one kind-12 signature: classes 1, 2
    Put32(sequences, 2);
    Put32(sequences, 1);
    Put32(sequences, 2);
    update.Set(0x5b0020, Section(sequences));
    auto base = Compile(update);

    // Builds the request form Search reads: for each contour its length and then its codes, here 6
    // bytes for a contour of two.
    auto request = [](std::vector<std::string> contours) {
        std::string out;
        for (const std::string& c : contours) {
            Put32(out, static_cast<uint32_t>(c.size()));
            out += c;
        }
        return out;
    };
    EXPECT_TRUE(Find(*base, 12, request({"\x01\x02", "\x03\x89"})));
    // The same two classes in reverse give {2, 1}, which is another key.
    EXPECT_FALSE(Find(*base, 12, request({"\x03\x89", "\x01\x02"})));
    EXPECT_FALSE(Find(*base, 12, request({"\x02\x02\x02"})));  // unknown contours search {-1}
}

TEST_F(Bases, ConfigurationDuplicatesAndKeptCopies) {
    IVHConfig config{};
    IVHBase empty(compiled_.get(), vex_default_allocator(), kAccessRead | kAccessWrite);
    EXPECT_FALSE(empty.HasConfig());
    ASSERT_EQ(empty.ReadConfig(&config), 0);
    // Both blocks start zeroed, because memcmp also compares bytes that no field assignment
    // writes.
    IVHConfig defaults{};
    SetIVHConfigDefaults(&defaults);
    EXPECT_EQ(std::memcmp(&config, &defaults, sizeof config), 0);

    // A longer configuration section on a writable storage is cut to the block.
    config.kind13_tolerance = 9;
    ASSERT_EQ(empty.WriteConfig(&config), 0);
    fstorage_section* stored = fstorage_find_section(compiled_.get(), kConfigSection);
    // Four bytes are added to the stored 176; reading must still give the saved tolerance and
    // bring the section back to 176.
    ASSERT_EQ(fstorage_section_realloc(stored, 180), 0);
    IVHConfig read{};
    ASSERT_EQ(empty.ReadConfig(&read), 0);
    EXPECT_EQ(read.kind13_tolerance, 9);
    EXPECT_EQ(fstorage_section_get_size(stored), 176u);

    Storage one((dir_ / "one.fs").string()), two((dir_ / "two.fs").string());
    std::string texts;
    Put32(texts, 2);
    // Two digits fit in one byte, so the record is 5 bytes long.
    texts += "\xAB";
    one.Set(0x5b0019, Section(texts));
    two.Set(0x5b0019, Section(texts));
    IVHBase a(one.get(), vex_default_allocator(), 3), b(two.get(), vex_default_allocator(), 3);
    ASSERT_EQ(a.LoadMD5Sections(false, 0), 0);
    ASSERT_EQ(b.LoadMD5Sections(false, 0), 0);
    IVHBase target(compiled_.get(), vex_default_allocator(), 3);
    ASSERT_EQ(target.LoadMD5Sections(true, 0), 0);
    // Taken before the refused update, to show that the duplicate is noticed before the target's
    // section changes.
    const std::string before = compiled_.Bytes(0x5b0019);
    IVHBase* both[] = {&a, &b};
    EXPECT_EQ(target.UpdateByDiffs(both, 2, 0), kSectionDamaged);
    EXPECT_TRUE(log_.Contains("Updates have duplicated section. Data is incorect. Compilation cannot be continued"));
    EXPECT_EQ(compiled_.Bytes(0x5b0019), before);

    // With the keep flag the update's raw section is kept; a second kind-10 update cannot be kept.
    IVHBase* first[] = {&a};
    ASSERT_EQ(target.UpdateByDiffs(first, 1, 1), 0);
    // The raw update section lands under its own number, next to the compiled one, byte for byte
    // as it was in the update.
    EXPECT_EQ(compiled_.Bytes(0x5b0022), one.Bytes(0x5b0019));
    IVHBase* second[] = {&b};
    EXPECT_EQ(target.UpdateByDiffs(second, 1, 1), kSectionStorageFailed);

    IVHBase write_only(compiled_.get(), vex_default_allocator(), kAccessWrite);
    IVHAbstractSection* section = nullptr;
    // Without the read right, both fetching a section and loading the sections are refused.
    EXPECT_EQ(write_only.GetSection(0x5b0019, &section), kSectionNotReadable);
    EXPECT_EQ(write_only.LoadMD5Sections(false, 1), kSectionNotReadable);
}

TEST_F(Bases, DamagedUpdateSections) {
    Storage update((dir_ / "update.fs").string());
    // Ten equal bytes form no valid section, yet loading the source succeeds; the damage comes to
    // light only when the update is compiled.
    update.Set(0x5b0019, std::string(10, 'x'));
    IVHBase source(update.get(), vex_default_allocator(), 3);
    ASSERT_EQ(source.LoadMD5Sections(false, 0), 0);
    IVHBase target(compiled_.get(), vex_default_allocator(), 3);
    ASSERT_EQ(target.LoadMD5Sections(true, 0), 0);
    IVHBase* updates[] = {&source};
    EXPECT_EQ(target.UpdateByDiffs(updates, 1, 0), kSectionStorageFailed);
    EXPECT_TRUE(log_.Contains("Section corrupted"));

    Storage cut((dir_ / "cut.fs").string());
    std::string texts;
    // Twenty digits need (20 + 1) / 2 = 10 bytes. The section header is valid, so this case gets
    // past the check above and fails in the record reader.
    Put32(texts, 20);  // twenty digits, but only six bytes follow
    texts += "\xAB\xCD";
    texts += std::string(4, '\0');
    cut.Set(0x5b0019, Section(texts));
    IVHBase cut_source(cut.get(), vex_default_allocator(), 3);
    ASSERT_EQ(cut_source.LoadMD5Sections(false, 0), 0);
    IVHBase* cut_updates[] = {&cut_source};
    EXPECT_EQ(target.UpdateByDiffs(cut_updates, 1, 0), kSectionStorageFailed);
    EXPECT_TRUE(log_.Contains("Error while compiling from section"));
}

}  // namespace
