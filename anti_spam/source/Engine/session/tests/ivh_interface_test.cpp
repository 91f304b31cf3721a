/*
 * Pins two things other libraries depend on: the position of each listed operation in the virtual
 * table and the version the library reports. SlotOf turns a pointer to a virtual member into its
 * table index, and the first test compares these indexes with fixed numbers.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "DIdavo/VEXAllocator.h"
#include "IVHLibrary.h"

namespace {

// Other libraries call the image-signature operations by their position in the table, so a
// reordered declaration breaks them without a compile error. A pointer to a virtual member holds
// its table offset plus one (the Itanium C++ ABI).
template <typename Member>
size_t SlotOf(Member member) {
    // Such a pointer is two words, the encoded offset and an adjustment of this; the assertion
    // stops the build where the size differs.
    struct Raw {
        uintptr_t pointer;
        ptrdiff_t adjustment;
    };
    static_assert(sizeof(Member) == sizeof(Raw));
    Raw raw;
    std::memcpy(&raw, &member, sizeof(raw));
    // With 8-byte pointers slot 4 is stored as 4 * 8 + 1 = 33, and (33 - 1) / 8 gives 4 again.
    // This works only for virtual members, as others hold a code address.
    return (raw.pointer - 1) / sizeof(void*);
}

TEST(IVHLibraryInterface, OperationsKeepTheirSlots) {
    using I = IVHLibraryInterface;
    // Slots without a row, such as 3 and 22 to 24, are not checked here.
    const struct {
        size_t slot;
        size_t expected;
    } cases[] = {
        {SlotOf(&I::GetAllocator), 2},
        {SlotOf(&I::CreateLibrary), 4},
        {SlotOf(&I::DestroyLibrary), 5},
        {SlotOf(&I::CreateConfig), 6},
        {SlotOf(&I::DestroyConfig), 7},
        {SlotOf(&I::SerializeConfig), 8},
        {SlotOf(&I::CreateDataFromBuffer), 9},
        {SlotOf(&I::CreateDataFromContainer), 10},
        {SlotOf(&I::DestroyData), 11},
        {SlotOf(&I::CreateBase), 12},
        {SlotOf(&I::DestroyBase), 13},
        {SlotOf(&I::IVHCompilerCreate), 14},
        {SlotOf(&I::DestroyCompiler), 15},
        {SlotOf(&I::IVHSignature2TXT), 16},
        {SlotOf(&I::CompareIVHSignatures), 17},
        {SlotOf(&I::GetExtendedIVHSignatureFromFile), 18},
        {SlotOf(&I::SignatureToText), 19},
        {SlotOf(&I::IsImage), 20},
        {SlotOf(&I::LibraryVersionMajor), 21},
        {SlotOf(&I::LibraryVersionString), 25},
        {SlotOf(&I::MakeIVHSignatureFromString), 26},
        {SlotOf(&I::CreateMD5Compiler), 27},
    };
    // EXPECT lets the loop go on, so one run shows every moved operation. The row printed is the
    // index in this list, not the slot: row 0 is slot 2.
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cases[i].slot, cases[i].expected) << "row " << i;
}

// The four numbers and the text are separate answers and have to change together.
TEST(IVHLibraryInterface, VersionPartAnswersTheLibraryVersion) {
    IVHLibraryInterface library(vex_default_allocator(), nullptr);
    VersionInterface* version = PluginVersionPart(&library);
    EXPECT_EQ(version->Major(), 6u);
    EXPECT_EQ(version->Minor(), 1u);
    EXPECT_EQ(version->CrFix(), 1u);
    EXPECT_EQ(version->Build(), 27u);
    EXPECT_STREQ(version->Text(), "6.1.1.27");
}

}  // namespace
