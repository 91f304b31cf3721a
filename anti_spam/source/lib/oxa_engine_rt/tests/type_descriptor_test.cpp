/*
 * Builds type descriptors from small hand-written byte bodies and checks that values copied and
 * destroyed through them behave like the C++ types they describe. A typical test makes a
 * descriptor, calls CopyValue into raw Storage, compares the copy with its source and then calls
 * DestroyValue on the copy. Ownership is checked by counting: CountingAllocator reports the blocks
 * still live, and the reference count of a Counted object shows how interface pointers are
 * treated. Sources that own blocks live in an inner scope, so they are gone before balanced() is
 * asked.
 */
#include "oxa_engine_rt/type_descriptor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "oxa/rtl/string.h"
#include "oxa/rtl/vector.h"
#include "testing/oxa/counting_allocator.h"
#include "testing/oxa/host_object.h"

namespace oxa {
namespace {

// The size is written as a single byte into the bodies below, where the library reads it as a
// varint. A value of 0x80 or more would have the continuation bit set, and the reader would take
// the next body byte as part of the size.
constexpr uint8_t kStringSize = sizeof(string_t);
static_assert(kStringSize < 0x80, "one varint byte");

// Kind 1 is a built-in type and 7 selects string_t, so a copy runs that class's copy constructor.
const uint8_t kStringBody[] = {1, 7};

TypeDescriptor StringDescriptor() {
    return MakeTypeDescriptor(nullptr, 0, kStringSize, kStringBody, 2);
}

// Raw storage for values built in place by the operations under test.
struct alignas(16) Storage {
    // Nothing here runs a constructor or destructor for the contents, so a value built in these
    // bytes has to be destroyed by hand.
    uint8_t bytes[256];
};

class Counted : public vextest::oxa::HostObject<IObject> {};

TEST(TypeDescriptorTest, ParsesAnEntryAndKeepsLongBodiesInIt) {
    const uint8_t entry[] = {4, 0x1E, 4, 1, 21};
    TypeRecord record{entry, nullptr};
    TypeDescriptor descriptor = ParseTypeRecord(record);
    EXPECT_EQ(descriptor.flags, 0x1E);
    EXPECT_EQ(descriptor.size, 4u);
    ASSERT_EQ(descriptor.body.size(), 2u);
    EXPECT_EQ(descriptor.body.data()[1], 21);

    uint8_t long_entry[20] = {19, 0, 0x81, 0x01, 2};  // size 129 in two varint bytes, 16-byte body
    TypeDescriptor long_descriptor = ParseTypeRecord({long_entry, nullptr});
    EXPECT_EQ(long_descriptor.size, 129u);
    EXPECT_EQ(long_descriptor.body.size(), 16u);
    // A body over the inline limit is not copied; the descriptor points into the entry, past the
    // length, the flags and two size bytes: 1 + 1 + 2 = 4.
    EXPECT_EQ(long_descriptor.body.data(), long_entry + 4);
}

TEST(TypeDescriptorTest, BoxedIntegerCopiesToAnIndependentBlock) {
    // The block comes from malloc because the BoxedValue destructor hands it to std::free.
    void* block = std::malloc(4);
    uint32_t seven = 7;
    std::memcpy(block, &seven, 4);
    BoxedValue original(UInt32Descriptor(BuiltInKind::UInt32), block, 21);
    BoxedValue copy(original);
    ASSERT_NE(copy.data(), nullptr);
    EXPECT_NE(copy.data(), original.data());
    EXPECT_EQ(*static_cast<uint32_t*>(copy.data()), 7u);
    EXPECT_EQ(copy.tag(), 21);
    EXPECT_EQ(copy.descriptor().flags, 0x1E);
    *static_cast<uint32_t*>(original.data()) = 8;
    EXPECT_EQ(*static_cast<uint32_t*>(copy.data()), 7u);
}

TEST(TypeDescriptorTest, StructureCopiesEachFieldItsOwnWay) {
    struct Pair {
        int32_t number;
        int32_t padding;
        string_t text;
    };
    static_assert(offsetof(Pair, text) == 8);
    // After the kind comes the byte length of the field list, 8 + 8 = 16. A field is a name
    // length, the name, an offset, the length of its descriptor, then flags, size and body: for
    // 'n' that is offset 0 and the four bytes 0x1E, 4, 1, 21.
    const uint8_t body[] = {4, 16,                                   // structure, 16 bytes of fields
                            1, 'n', 0, 4, 0x1E, 4,           1, 21,  // bytewise integer at 0
                            1, 't', 8, 4, 0,    kStringSize, 1, 7};  // string at 8
    TypeDescriptor descriptor = MakeTypeDescriptor(nullptr, 0, sizeof(Pair), body, sizeof(body));

    vextest::oxa::CountingAllocator allocator;
    {
        Pair source{42, 0, string_t("a text longer than the inline buffer", &allocator)};
        Storage storage;
        std::memset(&storage, 0xAB, sizeof(storage));
        CopyValue(descriptor, &storage, &source);
        auto* copy = reinterpret_cast<Pair*>(&storage);
        EXPECT_EQ(copy->number, 42);
        EXPECT_EQ(copy->text.str(), source.text.str());
        EXPECT_NE(copy->text.data(), source.text.data());
        EXPECT_EQ(allocator.live_blocks(), 2u);
        DestroyValue(descriptor, copy);
        EXPECT_EQ(allocator.live_blocks(), 1u);
        EXPECT_EQ(copy->number, 42) << "the integer needs no destruction";
    }
    EXPECT_TRUE(allocator.balanced());
}

TEST(TypeDescriptorTest, OptionalValueCopiesOnlyWhatIsPresent) {
    // Kind 8 is followed by the element's flags, size and body. The presence byte sits right
    // behind the element, at offset kStringSize, which is why the whole value takes kStringSize +
    // 1 bytes.
    const uint8_t body[] = {8, 0, kStringSize, 1, 7};
    TypeDescriptor descriptor = MakeTypeDescriptor(nullptr, 0, kStringSize + 1, body, sizeof(body));

    Storage absent;
    // The element bytes stay uninitialised, so an absent value must be recognised from the
    // presence byte alone.
    absent.bytes[kStringSize] = 0;
    Storage target;
    std::memset(&target, 0xAB, sizeof(target));
    CopyValue(descriptor, &target, &absent);
    EXPECT_EQ(target.bytes[kStringSize], 0);
    for (size_t i = 0; i < kStringSize; ++i) {
        ASSERT_EQ(target.bytes[i], 0xAB) << "element storage touched at " << i;
    }
    DestroyValue(descriptor, &target);  // absent: nothing to destroy

    Storage present;
    new (&present) string_t("present value");
    present.bytes[kStringSize] = 1;
    CopyValue(descriptor, &target, &present);
    EXPECT_EQ(target.bytes[kStringSize], 1);
    EXPECT_EQ(reinterpret_cast<string_t*>(&target)->str(), "present value");
    DestroyValue(descriptor, &target);
    DestroyValue(descriptor, &present);
}

TEST(TypeDescriptorTest, FailedRangeCopyLeavesNoCopyAlive) {
    vextest::oxa::CountingAllocator allocator;
    {
        std::vector<string_t> sources;
        for (const char* text :
             {"first text beyond sixteen", "second text beyond sixteen", "third text beyond sixteen"}) {
            sources.emplace_back(text, &allocator);
        }
        EXPECT_EQ(allocator.live_blocks(), 3u);
        Storage storage;
        allocator.FailAt(3);
        EXPECT_THROW(CopyRange(StringDescriptor(), sources.data(), sources.data() + 3, &storage),
                     std::bad_alloc);
        // These three blocks are the sources' own, so any copy finished before the failure was
        // destroyed again by CopyRange.
        EXPECT_EQ(allocator.live_blocks(), 3u);
    }
    EXPECT_TRUE(allocator.balanced());
}

TEST(TypeDescriptorTest, FixedArrayOfStringsCopiesAndDestroysEveryElement) {
    // Kind 3 stores no element count; it follows from the sizes, 3 * kStringSize / kStringSize =
    // 3.
    const uint8_t body[] = {3, 0, kStringSize, 1, 7};
    TypeDescriptor descriptor = MakeTypeDescriptor(nullptr, 0, 3 * kStringSize, body, sizeof(body));
    vextest::oxa::CountingAllocator allocator;
    {
        string_t sources[3] = {string_t("one string of some length", &allocator),
                               string_t("two strings of some length", &allocator),
                               string_t("three strings of some length", &allocator)};
        Storage storage;
        CopyValue(descriptor, &storage, sources);
        auto* copies = reinterpret_cast<string_t*>(&storage);
        EXPECT_EQ(copies[2].str(), "three strings of some length");
        EXPECT_EQ(allocator.live_blocks(), 6u);
        DestroyValue(descriptor, &storage);
        EXPECT_EQ(allocator.live_blocks(), 3u);
    }
    EXPECT_TRUE(allocator.balanced());
}

TEST(TypeDescriptorTest, WideCharacterStringsCopyLikeTheFrameworkStrings) {
    const uint8_t body[] = {1, 9};
    TypeDescriptor descriptor = MakeTypeDescriptor(nullptr, 0, sizeof(U32StringValue), body, sizeof(body));
    vextest::oxa::CountingAllocator allocator;
    {
        U32StringValue source{nullptr, 5, 5, &allocator, {}};
        // The source is assembled by hand, so it needs an allocator reference of its own:
        // DestroyValue later frees its block and releases that reference.
        allocator.AddRef();
        source.data = static_cast<char32_t*>(allocator.Allocate(6 * sizeof(char32_t)));
        std::memcpy(source.data, U"w\U0001F600rds", 6 * sizeof(char32_t));
        Storage storage;
        CopyValue(descriptor, &storage, &source);
        auto* copy = reinterpret_cast<U32StringValue*>(&storage);
        EXPECT_NE(copy->data, source.data);
        EXPECT_EQ(std::u32string(copy->data, copy->length), U"w\U0001F600rds");
        EXPECT_EQ(copy->capacity, 5u);
        EXPECT_EQ(copy->allocator, &allocator);
        EXPECT_EQ(allocator.live_blocks(), 2u);
        DestroyValue(descriptor, copy);
        DestroyValue(descriptor, &source);

        U32StringValue short_text{nullptr, 2, U32StringValue::kInlineCapacity, nullptr, {U'o', U'k', 0, 0}};
        // Inline text is marked by data pointing at the object's own buffer, so a copy must point
        // at its own buffer and not at the source's.
        short_text.data = short_text.inline_buffer;
        CopyValue(descriptor, &storage, &short_text);
        EXPECT_EQ(copy->data, copy->inline_buffer);
        EXPECT_EQ(std::u32string(copy->data), U"ok");
        DestroyValue(descriptor, copy);
    }
    EXPECT_TRUE(allocator.balanced());
}

TEST(TypeDescriptorTest, VectorCopyTakesTheSourceAllocator) {
    // Kind 7 is followed by the element: flags 0x1E, size 4, built-in 21. The bytewise flag lets
    // the 3 * 4 = 12 bytes go over in one memcpy.
    const uint8_t body[] = {7, 0x1E, 4, 1, 21};
    TypeDescriptor descriptor =
        MakeTypeDescriptor(nullptr, 0, sizeof(vector_t<uint32_t>), body, sizeof(body));
    vextest::oxa::CountingAllocator allocator;
    {
        vector_t<uint32_t> source(&allocator);
        source.append(uint32_t{5}, 3);
        Storage storage;
        CopyValue(descriptor, &storage, &source);
        auto* copy = reinterpret_cast<vector_t<uint32_t>*>(&storage);
        ASSERT_EQ(copy->size(), 3u);
        EXPECT_NE(copy->data(), source.data());
        EXPECT_EQ(copy->at(2), 5u);
        EXPECT_EQ(copy->allocator(), &allocator);
        EXPECT_EQ(allocator.live_blocks(), 2u);
        DestroyValue(descriptor, copy);
        EXPECT_EQ(allocator.live_blocks(), 1u);
    }
    EXPECT_TRUE(allocator.balanced());
}

TEST(TypeDescriptorTest, InterfacePointersAreCountedOnlyWhenTheyAreInterfaces) {
    const uint8_t interface_entry[] = {3, 0, 8, 6};
    const uint8_t integer_entry[] = {4, 0, 8, 1, 23};
    const TypeRecord interface_record{interface_entry, nullptr};
    const TypeRecord integer_record{integer_entry, nullptr};
    const TypeRecord* table[] = {&interface_record, &integer_record};
    // Kind 9 names its target by table index: 0 is the interface entry, 1 the integer entry.
    const uint8_t typed_interface[] = {9, 0};
    const uint8_t typed_integer[] = {9, 1};
    const uint8_t plain_interface[] = {6};

    Counted object;
    IObject* source = &object;
    for (const auto& [body, counted] : {std::pair{typed_interface, true}, std::pair{plain_interface, true}}) {
        // The arrays have decayed to pointers in the pair, so the body length is chosen by
        // comparing addresses.
        TypeDescriptor descriptor = MakeTypeDescriptor(table, 0, 8, body, body == plain_interface ? 1 : 2);
        IObject* copy = nullptr;
        CopyValue(descriptor, &copy, &source);
        EXPECT_EQ(copy, &object);
        EXPECT_EQ(object.references(), counted ? 1 : 0);
        DestroyValue(descriptor, &copy);
        EXPECT_EQ(object.references(), 0);
    }

    // The referenced entry is an integer, so both operations do nothing: the destination stays
    // null and the object's count stays 0.
    TypeDescriptor not_interface = MakeTypeDescriptor(table, 0, 8, typed_integer, 2);
    IObject* untouched = nullptr;
    CopyValue(not_interface, &untouched, &source);
    EXPECT_EQ(untouched, nullptr);
    DestroyValue(not_interface, &source);
    EXPECT_EQ(object.references(), 0);
}

}  // namespace
}  // namespace oxa
