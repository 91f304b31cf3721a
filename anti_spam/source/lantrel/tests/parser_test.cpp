// Received items as compiler entries: attribute records, DaroD decoding and the duplicate rule.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "lantrel/compiler/EngineSlots.h"
#include "lantrel/compiler/ServerBasesParser.h"
#include "mime_decoders.h"
#include "test_items.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"

namespace lantrel {
namespace {

// Feeds received items to ServerBasesParser and checks the queue entries it fills, then compares
// pairs of items with SameBaseItem. The parser needs a filtration object for language codes, so a
// fake one with a hand-made operation table is bound to it in the fixture. Terms end up as an
// attribute record, DaroD blobs as a decoded signature, and image signatures pass with no record
// at all. Failures are told apart by the text they write to the log. The last test needs neither
// the parser nor the fixture.
constexpr uint32_t kRussianLcid = 0x419;

// The filtration interface as this library sees it: a table of operations reached by position.
uint32_t FakeLanguageCodeToLcid(void*, const char* code) {
    // A code other than ru gives 0, the same language value that a record without a language
    // attribute holds.
    return std::strcmp(code, "ru") == 0 ? kRussianLcid : 0;
}

struct FakeFiltration {
    // The table is filled by slot number, so the fake follows the library's own constant if the
    // position moves.
    FakeFiltration() { table[kLanguageCodeToLcidSlot] = reinterpret_cast<void*>(&FakeLanguageCodeToLcid); }
    // The result is the address of a pointer to the table, the shape of an object whose first word
    // leads to its operations.
    void* Object() { return &table_pointer; }

    // The table must be longer than the slot in use. The other entries are null, so a call through
    // one of them would crash the test instead of passing unnoticed.
    void* table[68] = {};
    // This points into the object itself, so a copied fake would still lead to the table of the
    // one it was copied from.
    void** table_pointer = table;
};

// Sink for Encode: the context is the string that grows. Returning the full count reports that
// every byte was taken.
int64_t Append(const void* bytes, int64_t count, void* context) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(bytes), count);
    return count;
}

std::string Base64(const std::string& bytes) {
    // The string is first sized for the whole encoding, then cut to the length Base64Encode
    // reports, so no padding zeros from the buffer stay at the end.
    std::string text(Base64EncodedLength(bytes.size()), '\0');
    text.resize(Base64Encode(bytes.data(), bytes.size(), text.data()));
    return text;
}

class Parser : public testing::Test {
protected:
    // The parser is given pointers to two fixture members. Both are declared before it, so they
    // are built earlier and destroyed later than the parser that refers to them.
    Parser() { parser_.Bind(filtration_.Object(), &codepage_); }

    vextest::CountingAllocator alloc_;
    FakeFiltration filtration_;
    int codepage_ = 0;
    ServerBasesParser parser_{alloc_};
};

TEST_F(Parser, AttributesBuildTheRecordALaterOneOverriding) {
    struct Case {
        const char* name;
        std::vector<Attr> attrs;
        uint16_t flags;
        uint16_t language;
        uint8_t weight;
    };
    // The numbers after the attributes are the expected flags, language and weight. Attributes
    // apply in list order: strict 2 sets 0x1000 and a following strict 1 takes it away again,
    // which leaves 0. A weight of 0x1ff does not fit its single byte and becomes 0xff.
    const std::vector<Case> cases = {
        {"caps 2 then 6", {{6, 2, nullptr}, {6, 6, nullptr}}, 3, 0, 0},
        {"caps 7 keeps the mode", {{6, 2, nullptr}, {6, 7, nullptr}}, 4, 0, 0},
        {"where 1", {{8, 1, nullptr}}, 0x0F00, 0, 0},
        {"where 7", {{8, 7, nullptr}}, 0, 0, 0},
        {"where 3", {{8, 3, nullptr}}, 0x0200, 0, 0},
        {"strict 1", {{3, 1, nullptr}}, 0, 0, 0},
        {"strict 2", {{3, 2, nullptr}}, 0x1000, 0, 0},
        {"strict 2 then 1", {{3, 2, nullptr}, {3, 1, nullptr}}, 0, 0, 0},
        {"suppl 2", {{4, 2, nullptr}}, 0x2000, 0, 0},
        {"lang ru", {{2, 0, "ru"}}, 0, kRussianLcid, 0},
        {"weight keeps its low byte", {{7, 0x1ff, nullptr}}, 0, 0, 0xff},
        {"encoding and morph change nothing", {{1, 0, "utf-8"}, {5, 1, nullptr}}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new entry, so flags from one case cannot show up in the next.
        CompilerQueueEntry entry(alloc_);
        ASSERT_EQ(parser_.ParseSignature(77, MakeTerm(alloc_, "cheap", c.attrs), entry), 0);
        const TermAttributeRecord record = entry.Attributes();
        EXPECT_EQ(record.flags, c.flags);
        EXPECT_EQ(record.language_id, c.language);
        EXPECT_EQ(record.weight, c.weight);
        // None of the attributes in the table touches the category, so it stays 0 in each case.
        EXPECT_EQ(record.category_id, 0);
        EXPECT_EQ(entry.timestamp, 77u);
        ASSERT_NE(entry.item.Get_PlainTerm(), nullptr);
        EXPECT_STREQ(entry.item.Get_PlainTerm()->TermValue.Text(), "cheap");
    }
}

TEST_F(Parser, AnUnboundParserRefusesTerms) {
    vextest::LogCapture log;
    // This parser shares the allocator with the fixture's one but never gets a Bind call, and so
    // has no filtration object to ask.
    ServerBasesParser unbound(alloc_);
    CompilerQueueEntry entry(alloc_);
    EXPECT_NE(unbound.ParseSignature(1, MakeTerm(alloc_, "x", {}), entry), 0);
    EXPECT_TRUE(log.Contains("Class is not correctly initialized. ParseTerm"));
}

TEST_F(Parser, DaroDBlobsDecodeOrFailWithTheirResult) {
    dwc::DaroDSignature signature(alloc_);
    signature.SignatureId = 4242;
    dwc::DaroDSignaturePart& part = signature.SignatureElements.EmplaceBack(alloc_);
    // The alternative is selected before its value is fetched, because Get_LuaCode is dereferenced
    // at once.
    part.Select(dwc::DaroDSignaturePart::kLuaCode);
    part.Get_LuaCode()->Assign("return 1", -1);
    std::string encoded;
    ASSERT_EQ(signature.Encode(&Append, &encoded).status, 0);

    {
        // The good blob is parsed first, which proves that the encoded bytes are valid before the
        // cases below damage them.
        CompilerQueueEntry entry(alloc_);
        ASSERT_EQ(parser_.ParseSignature(5, MakeDaroD(alloc_, Base64(encoded)), entry), 0);
        EXPECT_EQ(entry.signature.SignatureId, 4242u);
        ASSERT_EQ(entry.signature.SignatureElements.size(), 1);
    }
    struct Case {
        const char* name;
        std::string blob;
        const char* message;
    };
    // Three bytes are cut off before the Base64 step, so the text is still well-formed and the
    // failure comes from decoding the record. The expected message stops before the consumed
    // count, which keeps the test independent of that number.
    const std::vector<Case> cases = {
        {"empty", "", "ParseSignature:Can't parse empty darod item."},
        {"truncated", Base64(encoded.substr(0, encoded.size() - 3)),
         "ParseSignature:Can't parse darod item. Parse result = 1, consumed = "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vextest::LogCapture log;
        CompilerQueueEntry entry(alloc_);
        EXPECT_NE(parser_.ParseSignature(5, MakeDaroD(alloc_, c.blob), entry), 0);
        EXPECT_TRUE(log.Contains(c.message));
    }
}

TEST_F(Parser, ImageSignaturesPassAndOtherKindsFail) {
    dwc::BaseItem ivh(alloc_);
    ivh.Select(dwc::BaseItem::kPlainIVH);
    ivh.Get_PlainIVH()->IVHType = 8;
    CompilerQueueEntry entry(alloc_);
    EXPECT_EQ(parser_.ParseSignature(9, ivh, entry), 0);
    EXPECT_EQ(entry.timestamp, 9u);
    // An image signature carries no term attributes, so no record is allocated and the box stays
    // null.
    EXPECT_EQ(entry.AttributesBox(), nullptr);

    vextest::LogCapture log;
    // A configuration item is a valid base item but not a signature. The 3 in the message is the
    // number of its kind.
    dwc::BaseItem config(alloc_);
    config.Select(dwc::BaseItem::kClientConfig);
    EXPECT_NE(parser_.ParseSignature(9, config, entry), 0);
    EXPECT_TRUE(log.Contains("ParseSignature.Parsing item of this type(3) not supported"));
}

TEST_F(Parser, CopiesShareTheRecordUntilOneIsRewritten) {
    CompilerQueueEntry entry(alloc_);
    ASSERT_EQ(parser_.ParseSignature(1, MakeTerm(alloc_, "x", {{7, 5, nullptr}}), entry), 0);
    // Copying an entry copies the reference to the record and not the record, which the equal box
    // pointers show.
    CompilerQueueEntry copy = entry;
    EXPECT_EQ(copy.AttributesBox(), entry.AttributesBox());
    TermAttributeRecord changed = copy.Attributes();
    changed.category_id = 12;
    // Writing gives the copy a box of its own, so the first entry keeps category 0. The weight 5
    // survives because the whole record was read, changed in one field and written back.
    copy.SetAttributes(changed);
    EXPECT_NE(copy.AttributesBox(), entry.AttributesBox());
    EXPECT_EQ(entry.Attributes().category_id, 0);
    EXPECT_EQ(copy.Attributes().category_id, 12);
    EXPECT_EQ(copy.Attributes().weight, 5);
}

TEST(SameBaseItem, ComparesKindValueTtlAndAttributesInOrder) {
    vextest::CountingAllocator alloc;
    const std::vector<Attr> caps_then_where = {{6, 2, nullptr}, {8, 1, nullptr}};
    const std::vector<Attr> where_then_caps = {{8, 1, nullptr}, {6, 2, nullptr}};
    // This is the reference for the term cases. Each unequal term differs from it in one respect
    // only, so a failing case names the part of the comparison that broke.
    const dwc::BaseItem queued = MakeTerm(alloc, "cheap", caps_then_where, 10);
    dwc::BaseItem ivh(alloc);
    ivh.Select(dwc::BaseItem::kPlainIVH);
    ivh.Get_PlainIVH()->IVHType = 1;
    dwc::BaseItem other_ivh(alloc);
    other_ivh.Select(dwc::BaseItem::kPlainIVH);
    other_ivh.Get_PlainIVH()->IVHType = 10;
    struct Case {
        const char* name;
        dwc::BaseItem a;
        dwc::BaseItem b;
        bool same;
    };
    // The same two attributes in swapped order make a different item, so the lists are compared
    // position by position and not as sets. Image types 1 and 10 are also told apart.
    const std::vector<Case> cases = {
        {"the same term", queued, MakeTerm(alloc, "cheap", caps_then_where, 10), true},
        {"another TTL", queued, MakeTerm(alloc, "cheap", caps_then_where, 11), false},
        {"attributes in another order", queued, MakeTerm(alloc, "cheap", where_then_caps, 10), false},
        {"another text", queued, MakeTerm(alloc, "cheaper", caps_then_where, 10), false},
        {"another value", queued, MakeTerm(alloc, "cheap", {{6, 3, nullptr}, {8, 1, nullptr}}, 10), false},
        {"another kind", queued, ivh, false},
        {"the same image signature", ivh, ivh, true},
        {"another image type", ivh, other_ivh, false},
        {"the same DaroD blob", MakeDaroD(alloc, "QUJD"), MakeDaroD(alloc, "QUJD"), true},
        {"another DaroD blob", MakeDaroD(alloc, "QUJD"), MakeDaroD(alloc, "QUJE"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SameBaseItem(c.a, c.b), c.same);
    }
}

}  // namespace
}  // namespace lantrel
