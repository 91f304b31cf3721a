/*
 * Checks the containers that hold what was found in a document: HTML tags, errors, special and
 * invisible texts, and data URLs. A factory makes each container from an allocator given in the
 * call; writers fill it, and iterators or indexed getters read it back. The tests also fix how
 * failures show: null or a status code with a log line in some calls, an exception in others.
 * Further checks cover memory going back to its allocator and the scope_free guard.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "DIdavo/VEXError.h"
#include "Features.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"

namespace {

class FeaturesTest : public ::testing::Test {
protected:
    vextest::CountingAllocator allocator_;
    // Made from allocator_, so it has to be declared after it: members are built in this order and
    // destroyed in the reverse one.
    AllocatedObject<Features::IFormatFeaturesFactory> factory_ = CreateFormatFeaturesFactory(allocator_.get());
};

TEST_F(FeaturesTest, NewContainerIsEmpty) {
    auto html = factory_->CreateHtmlFeatures(allocator_.get());
    EXPECT_EQ(html->TagCount() + html->ErrorCount() + html->SpecialTextCount() + html->InvisibleTextCount(), 0u);
    EXPECT_EQ(html->GetTagIterator().GetNext(), nullptr);
    EXPECT_EQ(html->GetErrorIterator().GetNext(), nullptr);
    EXPECT_EQ(html->GetSpecialTextIterator(Features::CommentType).GetNext(), nullptr);
    EXPECT_EQ(html->GetInvisibleTextIterator().GetNext(), nullptr);
}

TEST_F(FeaturesTest, TagsKeepAttributesAndOrder) {
    auto html = factory_->CreateHtmlFeatures(allocator_.get());
    Features::ITagInfoWriter* a = html->AddTag("a", 0);
    // The value is too long for a string's inline room, so it must survive the list moves below
    // together with its separate block.
    a->AddAttribute("href", "http://example.com/with/a/long/enough/path/to/leave/the/inline/room");
    html->AddTag("a", 1);
    // Enough tags to move the list several times.
    for (int i = 0; i < 50; ++i) {
        html->AddTag("p", 0)->AddAttribute("class", "x");
    }
    ASSERT_EQ(html->TagCount(), 52u);
    HtmlTagIterator tags = html->GetTagIterator();
    const Features::ITagInfoReader* first = tags.GetNext();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->GetName(), "a");
    EXPECT_EQ(first->IsClosing(), 0);
    ASSERT_EQ(first->AttributeCount(), 1u);
    HtmlAttributesIterator attrs = first->GetAttributesIterator();
    const Features::IAttributeInfoReader* href = attrs.GetNext();
    ASSERT_NE(href, nullptr);
    EXPECT_STREQ(href->GetName(), "href");
    EXPECT_STREQ(href->GetValue(), "http://example.com/with/a/long/enough/path/to/leave/the/inline/room");
    EXPECT_EQ(attrs.GetNext(), nullptr);
    const Features::ITagInfoReader* second = tags.GetNext();
    EXPECT_EQ(second->IsClosing(), 1);
    EXPECT_EQ(second->AttributeCount(), 0u);
    // Reset goes back to the start of the same list, so the very same object comes out again and
    // not a copy.
    tags.Reset();
    EXPECT_EQ(tags.GetNext(), first);

    vextest::LogCapture log(VEX_LOG_ERROR);
    // An index equal to the count is the first one out of range. Such a call gives null and logs
    // one error instead of throwing; the list below expects one message for each of the five
    // calls, in call order.
    EXPECT_EQ(html->GetTag(html->TagCount()), nullptr);
    EXPECT_EQ(first->GetTagAttribute(1), nullptr);
    EXPECT_EQ(html->GetError(0), nullptr);
    EXPECT_EQ(html->GetSpecialTextReader(0), nullptr);
    EXPECT_EQ(html->GetInvisibleTextReader(0), nullptr);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"Features::ITagInfoReader::GetTag",
                                                      "Features::ITagInfoReader::GetTagAttribute",
                                                      "Features::IErrorInfoReader::GetError",
                                                      "Features::ISpecialTextReader::GetSpecialTextReader",
                                                      "Features::ISpecialTextReader::GetInvisibleTextReader"}));
}

TEST_F(FeaturesTest, SpecialTextIteratorFiltersByType) {
    auto html = factory_->CreateHtmlFeatures(allocator_.get());
    html->AddSpecialText("one", 1);
    html->AddSpecialText("two", 2);
    html->AddSpecialText("three", 1);
    // Only type 1 is wanted, so "two" is passed over between "one" and "three".
    HtmlSpecialTextIterator it = html->GetSpecialTextIterator(1);
    EXPECT_STREQ(it.GetNext()->GetText(), "one");
    EXPECT_STREQ(it.GetNext()->GetText(), "three");
    EXPECT_EQ(it.GetNext(), nullptr);
    // The iterator reads the live container and does not remember having reached the end, so the
    // next call finds the new text.
    html->AddSpecialText("four", 1);  // appended after the end was seen
    EXPECT_STREQ(it.GetNext()->GetText(), "four");
    it.Reset();
    EXPECT_STREQ(it.GetNext()->GetText(), "one");
}

TEST_F(FeaturesTest, ErrorsAndInvisibleTexts) {
    auto html = factory_->CreateHtmlFeatures(allocator_.get());
    // A missing context is allowed and reads back as an empty string, whereas a null tag name or
    // text throws.
    html->AddError(7, nullptr);
    // The highest 32-bit code must come back unchanged; a detour through a signed type would widen
    // it to a different number.
    html->AddError(0xFFFFFFFFu, "ctx");
    const Features::IErrorInfoReader* e = html->GetErrorIterator().GetNext();
    EXPECT_EQ(e->GetCode(), 7u);
    EXPECT_STREQ(e->GetContext(), "");
    EXPECT_EQ(html->GetError(1)->GetCode(), 0xFFFFFFFFull);

    InvisibleTextDetails display_none;
    display_none.display_none = 1;
    display_none.color_difference = 2.5f;
    // 0x100 has a low byte of 0, so IsTagHidden has to answer 0 although the value set is not
    // zero.
    display_none.tag_hidden = 0x100;  // only the low byte counts
    html->AddInvisibleText("hidden", display_none);
    const Features::IInvisibleTextReader* t = html->GetInvisibleTextIterator().GetNext();
    EXPECT_NE(t->IsCssStyleInvisible(), 0);
    EXPECT_EQ(t->IsTextSizeTiny(), 0);
    EXPECT_FLOAT_EQ(t->GetColorDifference(), 2.5f);
    EXPECT_EQ(t->IsTagHidden(), 0);
    EXPECT_STREQ(t->GetText(), "hidden");
}

TEST_F(FeaturesTest, NullTextsAreCallerErrors) {
    auto html = factory_->CreateHtmlFeatures(allocator_.get());
    EXPECT_THROW(html->AddTag(nullptr, 0), std::logic_error);
    EXPECT_THROW(html->AddSpecialText(nullptr, 1), std::logic_error);
    EXPECT_THROW(html->AddInvisibleText(nullptr, {}), std::logic_error);
    EXPECT_THROW(html->AddTag("a", 0)->AddAttribute("x", nullptr), std::logic_error);
    // The one tag counted is "a" from the line above: a null name adds nothing, while a refused
    // attribute does not take back the tag it was meant for.
    EXPECT_EQ(html->TagCount(), 1u);
}

TEST_F(FeaturesTest, DataUrls) {
    auto urls = factory_->CreateDataUrlFeatures(allocator_.get());
    // An empty pointer is refused with 1 and leaves the list as it was.
    EXPECT_EQ(urls->AddDataUrl({}), 1);
    EXPECT_EQ(urls->GetDataUrlCount(), 0u);
    auto parser = zel::DataURL_Parser::Create(allocator_.get());
    const std::string a = "data:,first", b = "data:,second";
    auto record = parser->Parse(a.data(), a.data() + a.size());
    EXPECT_EQ(urls->AddDataUrl(record), 0);
    EXPECT_EQ(urls->AddDataUrl(parser->Parse(b.data(), b.data() + b.size())), 0);
    // One reference is the local variable and the other the container's, so the record is shared
    // and not copied.
    EXPECT_EQ(record.use_count(), 2);
    DataUrlIterator it(urls.get());
    EXPECT_EQ(it.GetNext(), record.get());
    // The payload of "data:,second" is what follows the comma, six bytes.
    EXPECT_EQ(it.GetNext()->get_data(false).size(), 6u);
    EXPECT_EQ(it.GetNext(), nullptr);
    EXPECT_EQ(urls->GetDataUrlAt(2), nullptr);

    // With memory refused, the exception is caught inside AddDataUrl and turned into status 3 and
    // a log line. The count of 2 afterwards shows that the failed call stored nothing.
    allocator_.FailAll();
    vextest::LogCapture log(VEX_LOG_ERROR);
    EXPECT_EQ(urls->AddDataUrl(record), 3);
    EXPECT_TRUE(log.Contains("AddDataUrl. Std exception caught:"));
    allocator_.FailNone();
    EXPECT_EQ(urls->GetDataUrlCount(), 2u);
}

TEST_F(FeaturesTest, MemoryComesFromTheGivenAllocatorAndGoesBack) {
    // Different from the factory's allocator, to prove that a container uses the one passed to its
    // Create call.
    vextest::CountingAllocator own;
    {
        // The inner scope ends the container's life before the live blocks are counted.
        auto html = factory_->CreateHtmlFeatures(own.get());
        html->AddTag("a-tag-name-longer-than-the-inline-room-of-a-string", 0)->AddAttribute("n", "v");
        html->AddSpecialText("comment", Features::CommentType);
        // More than one block means that the contents, and not just the container object, come
        // from this allocator.
        EXPECT_GT(own.live_blocks(), 1u);
    }
    EXPECT_EQ(own.live_blocks(), 0u) << own.LeakReport();

    own.FailAll();
    EXPECT_THROW(factory_->CreateHtmlFeatures(own.get()), VEXErrorException);
    EXPECT_THROW(factory_->CreateDataUrlFeatures(own.get()), VEXErrorException);
    EXPECT_THROW(CreateFormatFeaturesFactory(own.get()), VEXErrorException);
    own.FailNone();
    // Created while memory is available, so that the refusal strikes AddTag alone. Creation
    // reports it as VEXErrorException, but adding lets std::bad_alloc through and leaves the count
    // at 0.
    auto html = factory_->CreateHtmlFeatures(own.get());
    own.FailAll();
    EXPECT_THROW(html->AddTag("a", 0), std::bad_alloc);
    EXPECT_EQ(html->TagCount(), 0u);
    own.FailNone();
}

}  // namespace

namespace {

TEST(ScopeFree, GivesTheBlockBackUnlessReleased) {
    vextest::CountingAllocator allocator;
    void* kept = nullptr;
    {
        scope_free freed(allocator.get(), VEXMalloc(allocator.get(), 64));
        scope_free released(allocator.get(), VEXMalloc(allocator.get(), 64));
        // A guard over null must do nothing when it is destroyed.
        scope_free empty(allocator.get(), nullptr);
        kept = released.release();
    }
    // Of the two blocks, one was freed by its guard at the end of the scope and the other was
    // released, which makes the caller responsible for freeing it.
    EXPECT_EQ(allocator.live_blocks(), 1u);
    VEXFree(allocator.get(), kept);
}

}  // namespace
