/*
 * Tests how records are walked by their class descriptions, using binary serializers: where a
 * class is looked up, how field type codes, optional values, variants and pointed-to records are
 * written and read, and what a failed read leaves behind. Most tests write a record with the
 * fixture's Write and read it back with Read, and compare exact bytes where the format matters.
 * Lookups, traces and allocations are seen through the fixture's log, tracer and allocator.
 */
#include "oxa/serialization/serializer_base.h"

#include <gtest/gtest.h>

#include "serializer_fixture.h"

namespace serialization_test {
namespace {

namespace tr = vextest::oxa;
namespace classes = vextest::oxa::classes;

class SerializerBaseTest : public SerializerFixture {
protected:
    // Reads with no record and no class: the class comes from the stream's unique_id.
    oxa::result_t ReadNew(oxa::IBinarySerializerEx* serializer, const Bytes& stream) {
        oxa::OwnedObjectRef ref{nullptr, nullptr, nullptr};
        oxa::BinaryFlagsAndVersion flags{0, 0};
        oxa::ConstByteRange range{stream.data(), stream.data() + stream.size()};
        const oxa::result_t r = serializer->Deserialize(&ref, &flags, &range, nullptr);
        // A record handed out comes with a counted reference to its allocator. The record is freed
        // first, because that still uses the allocator, and the reference is released after it.
        if (ref.object) {
            FreeRecord(ref.object, ref.cls, ref.allocator);
            ref.allocator->Release();
        }
        return r;
    }
};

TEST_F(SerializerBaseTest, UnknownClassAsksProviderThenRegistryAndTracesOnce) {
    locator.Provide(oxa::IClassDescriptionRegistry::iid, &registry);
    // Both sources are on: the provider is passed in, and the 1 turns on the locator's registry.
    auto serializer = Binary(&provider, 1);
    // After the four leading bytes comes the class id, 0x2A or 42, which neither source knows.
    // Both are asked, yet a single line is traced.
    EXPECT_EQ(ReadNew(serializer.get(), FromHex("01 00 00 00 2A")), oxa::result::MetaInformationNotFound);
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"provider 42", "registry 42"}));
    ASSERT_EQ(tracer.lines().size(), 1u);
    EXPECT_EQ(tracer.lines()[0].level, 500);
    EXPECT_EQ(tracer.lines()[0].text, "SerializerBase::GetMetaInfo: result is oxa::eMetaInfoNotFound for object id - 42");
}

TEST_F(SerializerBaseTest, WithoutAClassSourceNothingIsDone) {
    tr::Derived r;
    // No provider, and a registry flag without a registry in the locator.
    for (uint8_t use_registry : {0, 1}) {
        // Making a serializer with no class source succeeds. The lack shows only when it is first
        // used.
        auto serializer = Binary(nullptr, use_registry);
        const oxa::ObjectRef ref{&r, &classes::kDerived};
        uint32_t size = 0;
        EXPECT_EQ(serializer->GetSerializedSize(&ref, nullptr, &size, nullptr), oxa::result::NotInitialized);
        // The id 0x40 is 64, that of kDerived, so the failure comes from the missing source and
        // not from an unknown class.
        EXPECT_EQ(ReadNew(serializer.get(), FromHex("01 00 00 00 40")), oxa::result::NotInitialized);
    }
}

TEST_F(SerializerBaseTest, FieldTypeCodes) {
    tr::TwoWords r{1, 2};
    oxa::result_t rc = 0;
    // Write returns an empty stream on failure, so the code has to be taken through rc.
    Write(&r, &classes::kBadType, 0, &rc);
    EXPECT_EQ(rc, oxa::result::InvalidType);

    // Codes 37 and 70 are passed over both ways.
    const Bytes stream = Write(&r, &classes::kSkipped);
    // Numbers are written in groups of 7 bits, highest first, with the top bit set on every byte
    // but the last. The id bytes 81 31 are thus 1 * 128 + 0x31 = 177, and 01 02 are the two words,
    // with nothing in between for the skipped fields.
    EXPECT_EQ(Hex(stream), "01 00 00 00 81 31 01 02");
    tr::TwoWords back;
    EXPECT_EQ(Read(stream, &back, &classes::kSkipped), 0);
    EXPECT_EQ(back.first, 1u);
    EXPECT_EQ(back.second, 2u);
}

TEST_F(SerializerBaseTest, CompanionBytesAndVariant) {
    tr::Options r;
    r.counter.value = -7;
    r.counter.enabled = 1;
    r.after = 21;
    // counter, counter_enabled, note_initialized alone, variant_type 0, after.
    EXPECT_EQ(Hex(Write(&r, &classes::kOptions)), "01 00 00 00 81 00 8F FF FF FF 79 01 00 00 15");

    tr::FillOptions(r);
    const Bytes stream = Write(&r, &classes::kOptions);
    // The variant: _type 15, then the string of 7 units.
    EXPECT_NE(Hex(stream).find("0F 07 76 61 72 69 61 6E 74"), std::string::npos);

    tr::Options back;
    // The count is taken after `back` is made, so the one construct seen is that of the note's
    // value, built when its flag is read as set.
    const int64_t constructed = tr::ValueCounts().constructs.load();
    ASSERT_EQ(Read(stream, &back, &classes::kOptions), 0);
    EXPECT_EQ(tr::ValueCounts().constructs.load(), constructed + 1);
    ASSERT_EQ(back.note.initialized, 1);
    EXPECT_EQ(back.note.get(), "noted");
    ASSERT_EQ(back.variant.type, oxa::value_type::WString);
    EXPECT_EQ(back.variant.As<oxa::u16string_t>(), oxa::u16string_t(u"variant"));
    EXPECT_EQ(back.counter.value, -7);
    EXPECT_EQ(back.after, 21u);

    // A clear flag read over a set one destroys the value.
    tr::Options cleared;
    // Writing `cleared` destroys no value, as its note holds none, so the one destroy counted is
    // that of the note held by `back`.
    const int64_t destroyed = tr::ValueCounts().destroys.load();
    ASSERT_EQ(Read(Write(&cleared, &classes::kOptions), &back, &classes::kOptions), 0);
    EXPECT_EQ(back.note.initialized, 0);
    EXPECT_EQ(tr::ValueCounts().destroys.load(), destroyed + 1);
}

TEST_F(SerializerBaseTest, RecordVariantReadsBackAsAClone) {
    tr::Options r;
    auto* small = static_cast<tr::Small*>(classes::kSmall.operations->Create(nullptr, &allocator));
    small->v = 33;
    // The variant's record reference carries a counted reference to the allocator, which is taken
    // by hand here.
    allocator.AddRef();
    r.variant.type = oxa::value_type::Record;
    r.variant.As<oxa::RecordRef>() = oxa::RecordRef{small, &classes::kSmall, &allocator};
    const Bytes stream = Write(&r, &classes::kOptions);
    tr::Options back;
    ASSERT_EQ(Read(stream, &back, &classes::kOptions), 0);
    ASSERT_EQ(back.variant.type, oxa::value_type::Record);
    const auto& ref = back.variant.As<oxa::RecordRef>();
    ASSERT_NE(ref.record, nullptr);
    // Same value at another address: the record read back is a separate one, not shared with the
    // source.
    EXPECT_NE(ref.record, small);
    EXPECT_EQ(static_cast<tr::Small*>(ref.record)->v, 33);
    EXPECT_EQ(ref.allocator, &allocator);
}

TEST_F(SerializerBaseTest, PointerAndRootFailures) {
    tr::Pointers r;
    auto* small = classes::kSmall.operations->Create(nullptr, &allocator);
    // No class has the id 0x999, so writing fails when it looks up the class of the pointed-to
    // record.
    r.by_id.Set(small, 0x999, &allocator);
    oxa::result_t rc = 0;
    Write(&r, &classes::kPointers, 0, &rc);
    EXPECT_EQ(rc, oxa::result::MetaInformationNotFound);
    r.by_id.id = tr::kSmallId;  // so that the record goes back through its class

    tr::Derived d;
    tr::FillDerived(d);
    tr::Scalars other;
    // The stream names kDerived as its root class, so reading it as kScalars is refused.
    EXPECT_EQ(Read(Write(&d, &classes::kDerived), &other, &classes::kScalars), oxa::result::NotMatched);
}

TEST_F(SerializerBaseTest, PointersReadIntoNullFieldsAndInPlace) {
    tr::Pointers r;
    tr::FillPointers(r, &allocator);
    const Bytes stream = Write(&r, &classes::kPointers);

    // Both pointers start out null, so the read has to create the records itself and note their id
    // or class and their allocator.
    tr::Pointers fresh;
    ASSERT_EQ(Read(stream, &fresh, &classes::kPointers), 0);
    ASSERT_NE(fresh.by_id.record, nullptr);
    EXPECT_EQ(fresh.by_id.id, tr::kSmallId);
    EXPECT_EQ(static_cast<tr::Small*>(fresh.by_id.record)->v, 11);
    ASSERT_NE(fresh.by_class.record, nullptr);
    EXPECT_EQ(fresh.by_class.cls, &classes::kSmall);
    EXPECT_EQ(fresh.by_class.allocator, &allocator);
    EXPECT_EQ(fresh.after, 13u);

    // Held records are filled in place; a stream saying "absent" leaves them.
    void* held = fresh.by_class.record;
    // Zeroed first, so that the 12 below can only have come from the second read.
    static_cast<tr::Small*>(held)->v = 0;
    ASSERT_EQ(Read(stream, &fresh, &classes::kPointers), 0);
    EXPECT_EQ(fresh.by_class.record, held);
    EXPECT_EQ(static_cast<tr::Small*>(held)->v, 12);
    tr::Pointers empty;
    ASSERT_EQ(Read(Write(&empty, &classes::kPointers), &fresh, &classes::kPointers), 0);
    EXPECT_EQ(fresh.by_class.record, held);

    // A stream whose pointed-to record is of another class is not read into the held one.
    tr::Pointers foreign;
    auto* inner = classes::kInner.operations->Create(nullptr, &allocator);
    foreign.by_class.Set(inner, &classes::kInner, &allocator);
    EXPECT_EQ(Read(Write(&foreign, &classes::kPointers), &fresh, &classes::kPointers), oxa::result::NotMatched);
}

TEST_F(SerializerBaseTest, FailedWalkLeavesNothingAllocated) {
    tr::Derived d;
    tr::FillDerived(d);
    Bytes stream = Write(&d, &classes::kDerived);
    stream.resize(stream.size() - 2);  // inside the label
    auto serializer = Binary();
    // Taken after the serializer is made, so that its own blocks are part of the baseline. The
    // record count below likewise includes `d`, which is why both are compared with earlier values
    // and not with zero.
    const size_t live = allocator.live_blocks();
    const int64_t records = tr::RecordCounts().live();
    EXPECT_EQ(ReadNew(serializer.get(), stream), oxa::result::UnspecifiedError);
    EXPECT_EQ(allocator.live_blocks(), live);
    EXPECT_EQ(tr::RecordCounts().live(), records);
}

}  // namespace
}  // namespace serialization_test
