/*
 * Checks how a tagged Value owns its payload: what assignment frees, what copying clones and what
 * destruction releases. Payloads are built on a CountingAllocator, with strings too long for
 * inline storage, so leaks and double frees upset its balance. Values that use it sit in inner
 * scopes or are destroyed explicitly, because the balance counts only once they are gone.
 * By-reference values own nothing and share their target.
 */
#include "oxa/serialization/value.h"

#include <gtest/gtest.h>

#include "testing/oxa/counting_allocator.h"
#include "testing/oxa/test_records.h"

namespace {

using vextest::oxa::CountingAllocator;

TEST(ValueTest, StringOverWStringFreesTheUtf16BlockAndCopiesIndependently) {
    CountingAllocator allocator;
    {
        oxa::Value value;
        oxa::AssignWString(value, oxa::u16string_t(u"a UTF-16 text longer than inline", &allocator));
        EXPECT_EQ(allocator.live_blocks(), 1u);

        oxa::string_t source("a narrow text longer than inline", &allocator);
        oxa::AssignString(value, source);
        EXPECT_EQ(value.type, oxa::value_type::String);
        EXPECT_EQ(allocator.live_blocks(), 2u);  // source and copy; the UTF-16 block is gone
        // Changing the source afterwards proves that the copy has its own characters. It also
        // keeps the source's allocator.
        source[0] = 'X';
        EXPECT_EQ(value.As<oxa::string_t>(), "a narrow text longer than inline");
        EXPECT_EQ(value.As<oxa::string_t>().allocator(), &allocator);
    }
    EXPECT_TRUE(allocator.balanced());
}

TEST(ValueTest, ByReferenceValueWritesThroughAndCopiesKeepThePointer) {
    int32_t target = 1;
    oxa::Value value;
    // The combined tag is 0x4005. The value stores just the address, so datum() leads straight to
    // target, which must outlive the value and its copies.
    oxa::AssignReference(value, oxa::value_type::ValueByRef | oxa::value_type::Int32, &target);
    *static_cast<int32_t*>(value.datum()) = 7;
    EXPECT_EQ(target, 7);

    oxa::Value copy(value);
    EXPECT_EQ(copy.type, 0x4005u);
    EXPECT_EQ(copy.datum(), &target);
}

TEST(ValueTest, CopiedRecordIsACloneThatOutlivesTheSource) {
    CountingAllocator allocator;
    {
        oxa::Value copy;
        {
            auto* record = static_cast<vextest::oxa::Derived*>(
                vextest::oxa::classes::kDerived.operations->Create(nullptr, &allocator));
            vextest::oxa::FillDerived(*record);
            // The RecordRef gives up one allocator reference when source is destroyed, so one is
            // added here. The fields are set by hand, which makes source the owner of this very
            // record and not of a clone.
            allocator.AddRef();
            oxa::Value source;
            source.type = oxa::value_type::Record;
            source.As<oxa::RecordRef>() = oxa::RecordRef{record, &vextest::oxa::classes::kDerived, &allocator};
            copy = source;
            ASSERT_EQ(copy.type, oxa::value_type::Record);
            EXPECT_NE(copy.As<oxa::RecordRef>().record, record);
        }
        // By now source has destroyed its record, so these reads work only on a deep copy.
        const auto* clone = static_cast<const vextest::oxa::Derived*>(copy.As<oxa::RecordRef>().record);
        EXPECT_EQ(clone->base.base_value, 77u);
        EXPECT_EQ(clone->label, "derived");
    }
    EXPECT_TRUE(allocator.balanced());
}

TEST(ValueTest, CreateEmptyValue) {
    oxa::Value value;
    oxa::AssignInt32(value, 5);
    EXPECT_EQ(oxa::CreateEmptyValue(oxa::value_type::ByteVector, value), 0);
    EXPECT_EQ(value.type, oxa::value_type::ByteVector);
    EXPECT_TRUE(value.As<oxa::byte_vector_t>().empty());
    EXPECT_EQ(oxa::CreateEmptyValue(oxa::value_type::UInt64, value), 0);
    EXPECT_EQ(value.type, oxa::value_type::UInt64);
    EXPECT_EQ(value.As<uint64_t>(), 0u);

    // Starting from 5 each round shows that a refused tag still clears the old value to Empty.
    // 0x4005 is the by-reference Int32 tag used above.
    for (uint32_t refused : {0xDu, 0x10u, 0x3000u, 0x4005u, 0x12u}) {
        oxa::AssignInt32(value, 5);
        EXPECT_EQ(oxa::CreateEmptyValue(refused, value), oxa::result::NotSupported) << refused;
        EXPECT_EQ(value.type, oxa::value_type::Empty);
    }
}

// An object that counts its references, for the Object tag.
struct CountedObject : oxa::IObject {
    uint32_t AddRef() override { return ++refs; }
    // Nothing is deleted at zero, so the object can live on the stack and its count can be read
    // after the last release.
    uint32_t Release() override { return --refs; }
    oxa::result_t QueryInterface(oxa::iid_t, void**) override { return oxa::result::InterfaceNotSupported; }
    uint32_t refs = 0;
};

TEST(ValueTest, DestroyValueReleasesEveryOwningTag) {
    CountingAllocator allocator;
    CountedObject object;
    const uint8_t bytes[40] = {1, 2, 3};
    oxa::byte_vector_t vector(&allocator);
    vector.append(bytes, sizeof(bytes));
    auto* record = vextest::oxa::classes::kSmall.operations->Create(nullptr, &allocator);
    // Pays for the reference held in ref; the Release near the end gives it back.
    allocator.AddRef();
    const oxa::RecordRef ref{record, &vextest::oxa::classes::kSmall, &allocator};

    std::vector<oxa::Value> values(5);
    oxa::AssignObject(values[0], &object);
    oxa::AssignString(values[1], oxa::string_t("long enough to leave the inline buffer", &allocator));
    oxa::AssignWString(values[2], oxa::u16string_t(u"long enough to leave the inline buffer", &allocator));
    // The value gets a clone: the test still has to destroy its own record below.
    oxa::AssignRecord(values[3], ref);
    oxa::AssignByteVector(values[4], vector);
    EXPECT_EQ(object.refs, 1u);
    for (oxa::Value& v : values) {
        oxa::DestroyValue(v);
        EXPECT_EQ(v.type, oxa::value_type::Empty);
    }
    EXPECT_EQ(object.refs, 0u);

    // What the test itself made is all that is left.
    vextest::oxa::classes::kSmall.operations->Destroy(record);
    // Destroy ends the record's contents and Free returns its block, so the order matters. The
    // vector then drops its 40 bytes before the balance is read.
    allocator.Free(record);
    allocator.Release();
    vector = oxa::byte_vector_t();
    EXPECT_TRUE(allocator.balanced());
}

TEST(ValueTest, FailedStringCopyLeavesEmpty) {
    CountingAllocator allocator;
    oxa::string_t source("long enough to leave the inline buffer", &allocator);
    oxa::Value value;
    oxa::AssignInt32(value, 3);
    // Armed after source is built, so the copy's allocation is the one that fails. The old 3 is
    // not restored: the value ends up Empty.
    allocator.FailAt(1);
    EXPECT_THROW(oxa::AssignString(value, source), std::bad_alloc);
    EXPECT_EQ(value.type, oxa::value_type::Empty);
}

}  // namespace
