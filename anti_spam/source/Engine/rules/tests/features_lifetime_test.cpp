// HTML features as the rules walk them, compared with Python's html.parser, and what becomes of
// the objects a script keeps once their check has ended.

#include <gtest/gtest.h>

#include "Features.h"
#include "MimeReceivedIterator.h"
#include "VEXHeaders.h"
#include "binding_fixture.h"
#include "entity_view.h"
#include "message_fixture.h"
#include "spy_api.h"
#include "streams.h"
#include "testing/temp_dir.h"
#include "uspoofing.h"

namespace bindingtest {
namespace {

const char kPage[] =
    "<html><head><title>Offer</title></head><body><!-- note one -->"
    "<p class=\"x\" id=\"y\">Hi <a href=\"http://e.example/\" target=\"_blank\">link</a></p>"
    "<div style=\"color:red\">text<!--second--></div></body></html>";

// Tags as "name|closing|attr=value..." lines, then "comment|text" lines.
const char kPython[] =
    "import sys\n"
    "from html.parser import HTMLParser\n"
    "class P(HTMLParser):\n"
    "    def __init__(self):\n"
    "        super().__init__(convert_charrefs=True)\n"
    "        self.tags = []\n"
    "        self.comments = []\n"
    "    def handle_starttag(self, tag, attrs):\n"
    "        self.tags.append(tag + '|false' + ''.join('|%s=%s' % (k, v) for k, v in attrs))\n"
    "    def handle_endtag(self, tag):\n"
    "        self.tags.append(tag + '|true')\n"
    "    def handle_comment(self, data):\n"
    "        self.comments.append('comment|' + data)\n"
    "p = P()\n"
    "p.feed(open(sys.argv[1]).read())\n"
    "p.close()\n"
    "print('\\n'.join(p.tags + p.comments))\n";

// Writes the same lines as the Python script so the two outputs can be compared as whole strings:
// tags first, then comments, with a final newline to match the one print adds. Each for loop calls
// GetNext through a closure and stops at the first nil.
const char kWalk[] =
    "function walk(features)\n"
    "  local out = {}\n"
    "  local tags = features:GetTagIterator()\n"
    "  for tag in function() return tags:GetNext() end do\n"
    "    local line = tag:GetName() .. '|' .. tostring(tag:IsClosing())\n"
    "    local attributes = tag:GetAttributesIterator()\n"
    "    for a in function() return attributes:GetNext() end do line = line .. '|' .. a:GetName() .. '=' .. "
    "a:GetValue() end\n"
    "    out[#out + 1] = line\n"
    "  end\n"
    "  local comments = features:GetSpecialTextIterator(Features.CommentType)\n"
    "  for c in function() return comments:GetNext() end do out[#out + 1] = 'comment|' .. c:GetText() end\n"
    "  return table.concat(out, '\\n') .. '\\n'\n"
    "end\n";

// Gives scripts a global ctx backed by the spy and a global function walk. A test first tells the
// spy what to answer, then runs Lua that fetches that object through ctx.
class FeaturesTest : public BindingTest {
protected:
    void SetUp() override {
        BindingTest::SetUp();
        // The cast comes first because SetGlobal takes an untyped pointer: the address must be
        // that of the InterpreterAPI part, which the binding will read it as.
        SetGlobal("ctx", static_cast<InterpreterAPI*>(&spy_), "InterpreterAPI");
        ASSERT_EQ(Run(kWalk), "");
    }
    // The HTML features of a message's root part, as the check context hands them out.
    Features::IHtmlFeaturesReader* HtmlOf(ParsedMessage& message) {
        // The part is prepared up to its filter body before the features are asked for. The result
        // is null for a part without HTML. The check is an EXPECT because a fatal assertion cannot
        // be used in a function that returns a value.
        ContentEntity* root = message.Entity(0);
        EXPECT_EQ(message.interpreter().PrepareEntity(root, CE_PREP_FILTER_BODY), 0);
        return root->GetHtmlFeatures();
    }
    SpyAPI spy_;
};

// Python's parser supplies the expected text, so the page can change without a hand-written list
// to update. In the independence check, iterator a has moved past html to head while b still
// starts at html, which gives "headhtml".
TEST_F(FeaturesTest, TagsAttributesAndCommentsAsPythonReadsThem) {
    vextest::TempDir dir;
    // The shell puts the script's text after -c, so the page's path becomes sys.argv[1]. Shell
    // returns the output here, while the temporary files still exist.
    const std::string want = Shell("python3 -c \"$(cat '" + dir.Write("p.py", kPython).string() + "')\" '" +
                                   dir.Write("page.html", kPage).string() + "'");
    ParsedMessage message(std::string("Subject: s\nContent-Type: text/html\n\n") + kPage + "\n");
    Features::IHtmlFeaturesReader* features = HtmlOf(message);
    // Fatal, because every later step walks these features.
    ASSERT_NE(features, nullptr);
    spy_.Answer(features);
    EXPECT_EQ(Eval("walk(ctx:GetHtmlFeatures())"), want);
    // Past the end nil, and nil again; after Reset the first item again.
    ASSERT_EQ(Run("it = ctx:GetHtmlFeatures():GetTagIterator() while it:GetNext() do end"), "");
    EXPECT_EQ(Eval("tostring(it:GetNext()) .. tostring(it:GetNext())"), "nilnil");
    ASSERT_EQ(Run("it:Reset()"), "");
    EXPECT_EQ(Eval("it:GetNext():GetName()"), "html");
    // Iterators made from one reader are independent.
    EXPECT_EQ(
        Eval(
            "(function() local f = ctx:GetHtmlFeatures() local a, b = f:GetTagIterator(), f:GetTagIterator() "
            "a:GetNext() return a:GetNext():GetName() .. b:GetNext():GetName() end)()"),
        "headhtml");
    // Called with a dot so that nil reaches the binding as self; a colon call on nil would fail
    // inside Lua before getting there.
    EXPECT_EQ(Run("Features.IHtmlFeaturesReader.GetTagIterator(nil)"),
              "invalid 'self' in function 'GetTagIterator'");
}

// Two kinds of absence: a plain text part has no reader at all, while a reader that exists but is
// empty still hands out iterators.
TEST_F(FeaturesTest, AMessageWithoutHtmlGivesNothingToWalk) {
    ParsedMessage message("Subject: s\nContent-Type: text/plain\n\nplain words\n");
    EXPECT_EQ(HtmlOf(message), nullptr);
    // A reader that collected nothing gives nil from the first GetNext of each iterator.
    AllocatedObject<Features::IFormatFeaturesFactory> factory =
        CreateFormatFeaturesFactory(vex_default_allocator());
    // Declared after the factory, so it is destroyed before it.
    AllocatedObject<Features::IHtmlFeatures> empty = factory->CreateHtmlFeatures(vex_default_allocator());
    // The spy gets a plain pointer; ownership stays with empty, which has to live until the script
    // below has run.
    spy_.Answer(static_cast<Features::IHtmlFeaturesReader*>(empty.get()));
    EXPECT_EQ(
        Eval(
            "(function() local f = ctx:GetHtmlFeatures() return tostring(f:GetTagIterator():GetNext()) .. "
            "tostring(f:GetErrorIterator():GetNext()) .. tostring(f:GetInvisibleTextIterator():GetNext()) .. "
            "tostring(f:GetSpecialTextIterator(Features.CommentType):GetNext()) end)()"),
        "nilnilnilnil");
}

// Adds nothing to the fixture; it gives the lifetime tests a suite name of their own.
class LifetimeTest : public FeaturesTest {};

// Everything that points into a check reports "invalid 'self'" in the next one; values stay.
TEST_F(LifetimeTest, ObjectsKeptInGlobalsDieWithTheirCheck) {
    ParsedMessage message(
        std::string("Received: from a.example by b.example; Mon, 1 Jan 2024 00:00:00 +0000\n"
                    "Subject: s\nContent-Type: text/html\n\n") +
        kPage + "\n");
    spy_.Answer(HtmlOf(message));
    EntityView entity(message.Entity(0));
    // Hands out its one entity once. exchange returns the old flag, so the first call sees false
    // and gives the entity, and later calls see true and give null until Reset.
    struct EntityIterator : ContentEntityIterator {
        const RuleContentEntity* entity;
        bool done = false;
        const RuleContentEntity* GetNext() override { return std::exchange(done, true) ? nullptr : entity; }
        void Reset() override { done = false; }
    } entities;
    // The pointer has no initial value, so it must be set before a script can ask for the next
    // entity.
    entities.entity = &entity;
    spy_.Answer(static_cast<ContentEntityIterator*>(&entities));
    VEXHeaders headers(vex_default_allocator(), nullptr);
    spy_.Answer(static_cast<VEXHeaders*>(&headers));
    uspoofing::Checker checker;
    spy_.Answer(&checker);
    // The table is a global and so survives the change of check. The assert shows that the entity
    // works while its check is open, so its error later on comes from the end of the scope.
    ASSERT_EQ(Run("keep = {ctx = ctx, headers = ctx:GetHeaders(0), entity = ctx:GetCEIterator():GetNext(), "
                  "tags = ctx:GetHtmlFeatures():GetTagIterator(), received = ctx:GetReceivedIterator(), "
                  "checks = ctx:GetSpoofChecker():Check('x')} "
                  "assert(keep.entity:get_cf_body_md5())"),
              "");
    // The native objects are still alive on this stack; what ends here is the scope their Lua
    // handles belong to.
    NextCheck();
    // An empty error means the code ran through. That is expected only for checks, the result of
    // Check, which is a value and still answers after the scope has ended.
    const struct {
        const char* code;
        const char* error;
    } cases[] = {
        {"keep.ctx:GetRate()", "invalid 'self' in function 'GetRate'"},
        {"keep.headers:HasHeader('a')", "invalid 'self' in function 'HasHeader'"},
        {"keep.entity:get_cf_body_md5()", "invalid 'self' in function 'get_cf_body_md5'"},
        {"keep.tags:GetNext()", "invalid 'self' in function 'GetNext'"},
        {"keep.received:next()", "invalid 'self' in function 'next'"},
        {"assert(keep.checks:All() == false)", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Run(c.code), c.error) << c.code;
    }
    // A result of another check is no result: the operation sees null.
    SetGlobal("ctx", static_cast<InterpreterAPI*>(&spy_), "InterpreterAPI");
    // A handle from an ended check is an error as self but arrives as null when it is an argument.
    // The call therefore reaches the spy, which records "null,0", and the script gets 0.0.
    EXPECT_EQ(Eval("ctx:GetCategoryIDFromMsgPartData(keep.ctx, 0)"), "0.0");
    EXPECT_EQ(spy_.Last(), "GetCategoryIDFromMsgPartData(null,0)");
}

}  // namespace
}  // namespace bindingtest
