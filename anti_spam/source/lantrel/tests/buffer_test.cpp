// The in-memory file a compiled storage is written into, and the storage's round trip through it.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fstorage.h"
#include "lantrel/compiler/LantrelBuffer.h"
#include "testing/engine/counting_allocator.h"

namespace lantrel {
namespace {

// The steps build on one another: each expected position and size follows from the calls before
// it, so a step cannot be moved or dropped alone.
TEST(LantrelBuffer, SeeksReadsAndWritesWithinItsSize) {
    vextest::CountingAllocator alloc;
    LantrelBuffer buffer(alloc);
    EXPECT_EQ(buffer.IsEmpty(), 1);
    ASSERT_EQ(buffer.Write("0123456789", 10), 10);
    EXPECT_EQ(buffer.Seek(4, 0), 4);
    EXPECT_EQ(buffer.Seek(0, 2), 10);
    EXPECT_EQ(buffer.Write("abc", 3), 3);
    EXPECT_EQ(buffer.GetSize(), 13u);
    // Both refused seeks must leave the position at 13, which the relative seek further down
    // starts from.
    EXPECT_EQ(buffer.Seek(0, 7), -1);
    EXPECT_EQ(buffer.Seek(-1, 0), -1);

    // A write past the end fills the gap with zeros.
    EXPECT_EQ(buffer.Seek(2, 1), 15);
    EXPECT_EQ(buffer.Write("z", 1), 1);
    // The length is given explicitly because the text contains zero bytes: 13 characters, two
    // zeros and the final z make 16.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetSize()),
              std::string("0123456789abc\0\0z", 16));

    char out[8] = {};
    EXPECT_EQ(buffer.Seek(12, 0), 12);
    // From position 12 of 16 only 4 of the 8 requested bytes remain; the next read finds the end
    // and gives 0.
    EXPECT_EQ(buffer.Read(out, 8), 4);
    EXPECT_EQ(buffer.Read(out, 8), 0);
    EXPECT_EQ(buffer.ReadAt(1, out, 2), 2);
    EXPECT_EQ(std::memcmp(out, "12", 2), 0);
    // Still 16, which shows that ReadAt did not move the shared position.
    EXPECT_EQ(buffer.Seek(0, 1), 16);

    void* address = nullptr;
    EXPECT_EQ(buffer.SeekEx(3, 0, &address), 3);
    EXPECT_EQ(address, buffer.GetData() + 3);
    EXPECT_EQ(buffer.Truncate(4), 1);
    EXPECT_EQ(buffer.GetSize(), 4u);
    // Truncating to 4 also moved the position there, from the 3 that SeekEx had left.
    EXPECT_EQ(buffer.Seek(0, 1), 4);
    EXPECT_EQ(buffer.IsEmpty(), 0);
}

TEST(LantrelBuffer, AStorageWithoutSectionsGivesNoBytesAndOneWithSectionsReadsBack) {
    vextest::CountingAllocator alloc;
    {
        LantrelBuffer buffer(alloc);
        fstorage* storage = CreateFStorageFromBuf(alloc, &buffer);
        ASSERT_NE(storage, nullptr);
        CompiledUpdate empty;
        // Nothing is appended for a storage without sections, so the same storage can be given one
        // and compiled again below.
        EXPECT_EQ(ToCompilerBase(storage, &buffer, 5, &empty), 0);
        EXPECT_EQ(empty.size, 0u);
        EXPECT_EQ(empty.data, nullptr);
        EXPECT_EQ(empty.timestamp, 5u);

        fstorage_section* section = fstorage_section_create(storage, 0x400041);
        ASSERT_NE(section, nullptr);
        const uint8_t version[] = {6, 1, 1, 27};
        ASSERT_EQ(fstorage_section_set_data(section, version, sizeof version), 0);
        CompiledUpdate update;
        ASSERT_EQ(ToCompilerBase(storage, &buffer, 7, &update), 0);
        EXPECT_EQ(update.timestamp, 7u);
        // The result holds the storage's own structure as well as the section, so it must be
        // larger than the 4 data bytes.
        ASSERT_GT(update.size, sizeof version);
        // The bytes are copied out of the buffer, so the second storage is read from them alone.
        // The copy has to outlive that storage, which is connected to its memory.
        const std::string bytes(reinterpret_cast<const char*>(update.data), update.size);
        fstorage_close(storage);
        fstorage_destroy(storage);

        fstorage* reread = fstorage_create(alloc);
        ASSERT_EQ(fstorage_connect_memory_shared(reread, bytes.data(), bytes.size(), nullptr), 0);
        fstorage_section* found = fstorage_find_section(reread, 0x400041);
        ASSERT_NE(found, nullptr);
        ASSERT_EQ(fstorage_section_get_size(found), sizeof version);
        EXPECT_EQ(std::memcmp(fstorage_section_get_data(found), version, sizeof version), 0);
        fstorage_close(reread);
        fstorage_destroy(reread);
    }
    // Checked outside the inner scope, once the buffer has been destroyed and has given back its
    // memory.
    EXPECT_EQ(alloc.live_blocks(), 0u);
}

}  // namespace
}  // namespace lantrel
