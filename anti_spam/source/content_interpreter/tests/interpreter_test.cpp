/*
 * Runs whole messages through ContentInterpreter and checks the entity tree, the prepared texts,
 * the URL table and the filter runs. The usual path is to feed a message, walk the entities in
 * document order, ask PrepareEntity for some steps by their bits, and read the views these steps
 * filled. Entities belong to the interpreter, so their pointers end with it. CountingCalls stands
 * in for the filtration library where a filter is merely needed, and RecordingCalls where its
 * inputs and merge modes matter. In the type pairs 2/2 is text/plain and 2/5 is text/html.
 */
#include "content_interpreter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Extractor.h"
#include "testing/engine/counting_calls.h"
#include "testing/codepage/codepage_context.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/paths.h"
#include "testing/temp_dir.h"
#include <cstring>

namespace {

class InterpreterTest : public ::testing::Test {
protected:
    // Feeds the message as one final piece into a new interpreter. The previous interpreter is
    // destroyed, and entity pointers taken from it must not be used after a second Load.
    ContentInterpreter& Load(const std::string& message) {
        interpreter_ = std::make_unique<ContentInterpreter>(allocator_.get(), vextest::SharedCodepageContext(), nullptr, &calls_);
        EXPECT_EQ(interpreter_->put_data(message.data(), message.size(), true), 0);
        return *interpreter_;
    }
    ContentInterpreter& LoadFixture(const char* name) { return Load(vextest::ReadFile(vextest::FixturePath(name))); }

    // NextEntity builds the tree as it goes, so this walk also creates the entities. The index
    // into the result is the position in document order.
    std::vector<ContentEntity*> Walk() {
        std::vector<ContentEntity*> all;
        for (ContentEntity* e = interpreter_->GetRootEntity(); e; e = interpreter_->NextEntity(e)) all.push_back(e);
        return all;
    }

    // The length is taken by reference on purpose. In Text(e->GetBody(&n), n) the order in which
    // the arguments are evaluated is not fixed, and a length passed by value could be copied
    // before the getter has set it.
    static std::string Text(const char* data, const uint64_t& n) { return data ? std::string(data, n) : std::string(); }

    // The allocator and the calls stand before the interpreter, so they are destroyed after it and
    // can still take back what it frees.
    vextest::CountingAllocator allocator_;
    CountingCalls calls_;
    std::unique_ptr<ContentInterpreter> interpreter_;
};

// The fixture holds a mixed root, an alternative with a plain and an html part, and two
// attachments.
TEST_F(InterpreterTest, WalkWrapsTheMimeTreeInDocumentOrder) {
    LoadFixture("mixed.eml");
    const std::vector<ContentEntity*> all = Walk();
    ASSERT_EQ(all.size(), 6u);
    // A subtype of -1 marks one that the test leaves unchecked.
    const std::pair<int, int> expected[] = {{3, 6}, {3, 7}, {2, 2}, {2, 5}, {5, -1}, {5, 18}};
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(*all[i]->GetTypeCode(), expected[i].first) << i;
        if (expected[i].second >= 0) EXPECT_EQ(*all[i]->GetSubtypeCode(), expected[i].second) << i;
    }
    EXPECT_EQ(all[1]->Parent(), all[0]);
    EXPECT_EQ(all[3]->Parent(), all[1]);
    EXPECT_EQ(all[4]->Parent(), all[0]);
    // Inside the alternative the html part wins over the plain part before it. The next test shows
    // that a mixed parent gives the first text part instead.
    EXPECT_EQ(interpreter_->GetPreferredTextEntity(), all[3]);
    EXPECT_EQ(interpreter_->GetMainTextEntity(), all[3]);
    // A second walk makes nothing new.
    EXPECT_EQ(Walk(), all);
}

// Under a mixed parent the parts are not versions of one text, so the html part does not replace
// the plain part that comes first.
TEST_F(InterpreterTest, PreferredTextUnderMixedIsTheFirstTextPart) {
    Load("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\none\n"
         "--b\nContent-Type: text/html\n\n<p>two</p>\n--b--\n");
    const std::vector<ContentEntity*> all = Walk();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(interpreter_->GetPreferredTextEntity(), all[1]);
}

// The content kind of a part is tested against the bits of the mask. The pdf has kind 64 and
// passes a mask of 64, which the plain part fails. The multipart root stays wanted even with a
// mask of 0.
TEST_F(InterpreterTest, WantedTestFollowsTheContentMask) {
    LoadFixture("mixed.eml");
    const std::vector<ContentEntity*> all = Walk();
    ContentEntity* plain = all[2];
    ContentEntity* pdf = all[4];
    ContentEntity* xls = all[5];
    EXPECT_TRUE(interpreter_->IsEntityWanted(pdf));
    EXPECT_EQ(pdf->GetExtensionKind(), 64);
    EXPECT_EQ(pdf->GetContentKind(), 64);
    // Kind 256 is refused although the mask has all its bits set, so the mask alone does not
    // decide.
    EXPECT_FALSE(interpreter_->IsEntityWanted(xls));
    EXPECT_EQ(xls->GetContentKind(), 256);
    // Answers are kept on the entities, and a changed mask raises the generation that they hold
    // for. The checks that follow would see old answers if it did not.
    interpreter_->SetContentMask(64);
    EXPECT_TRUE(interpreter_->IsEntityWanted(pdf));
    EXPECT_FALSE(interpreter_->IsEntityWanted(plain));
    interpreter_->SetContentMask(0);
    EXPECT_FALSE(interpreter_->IsEntityWanted(pdf));
    EXPECT_FALSE(interpreter_->IsEntityWanted(plain));
    EXPECT_TRUE(interpreter_->IsEntityWanted(all[0]));
    interpreter_->SetContentMask(0xffffffffu);
    EXPECT_FALSE(interpreter_->IsEntityWanted(xls));
}

// The type and subtype are filled in as 2/2 when the header is absent. A message with one part has
// no next entity, and its root is also the main text.
TEST_F(InterpreterTest, PartWithoutContentTypeIsTextPlain) {
    Load("Subject: x\n\nhello\n");
    ContentEntity* root = interpreter_->GetRootEntity();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(*root->GetTypeCode(), 2);
    EXPECT_EQ(*root->GetSubtypeCode(), 2);
    EXPECT_EQ(interpreter_->NextEntity(root), nullptr);
    EXPECT_EQ(interpreter_->GetMainTextEntity(), root);
}

// Each level adds one multipart, so 40 levels and the innermost text give 41 entities.
TEST_F(InterpreterTest, DeepNestingIsWalkedAndTested) {
    std::string message = "Subject: deep\n";
    const int depth = 40;
    for (int i = 0; i < depth; ++i)
        message += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" + std::to_string(i) + "\n";
    message += "Content-Type: text/plain\n\ninnermost words\n";
    // The boundaries are closed from the inside out, in the reverse of the order they were opened
    // in.
    for (int i = depth - 1; i >= 0; --i) message += "--b" + std::to_string(i) + "--\n";
    Load(message);
    const std::vector<ContentEntity*> all = Walk();
    ASSERT_EQ(all.size(), static_cast<size_t>(depth + 1));
    EXPECT_TRUE(interpreter_->IsEntityWanted(all.back()));
    EXPECT_EQ(all.back()->GetContentKind(), CE_KIND_PLAIN);
    interpreter_->SetContentMask(0);
    EXPECT_FALSE(interpreter_->IsEntityWanted(all.back()));
    // The main text is found although the mask of 0 makes this entity unwanted, so the search does
    // not depend on the mask.
    EXPECT_EQ(interpreter_->GetMainTextEntity(), all.back());
}

TEST_F(InterpreterTest, PutDataAfterTheFinalCallGives40) {
    Load("Subject: x\n\nhello\n");
    EXPECT_EQ(interpreter_->put_data("more", 4, true), kInputEnded);
    // The message has 11 + 1 + 6 = 18 bytes. The 4 bytes offered after the end are refused and not
    // counted.
    EXPECT_EQ(interpreter_->GetMessageSize(), 18u);
}

TEST_F(InterpreterTest, InputTheParserCannotTakeGives2AndLogsIt) {
    // Load cannot be used here, because it expects put_data to return 0. The interpreter is built
    // while memory is still available, so the failure falls into the parse and not into the
    // constructor.
    interpreter_ = std::make_unique<ContentInterpreter>(allocator_.get(), vextest::SharedCodepageContext(), nullptr, &calls_);
    vextest::LogCapture log;
    allocator_.FailAll();
    const std::string message = vextest::ReadFile(vextest::FixturePath("mixed.eml"));
    EXPECT_EQ(interpreter_->put_data(message.data(), message.size(), true), 2);
    // Memory is given back before the log is searched and the interpreter is destroyed.
    allocator_.FailNone();
    EXPECT_TRUE(log.Contains("put_data. Can't parse mime. Mimeparser reported for errors"));
}

// The parse step cuts the body into the text before the block, the decoded block and the text
// after it. They become children in that order, and the root's type changes to mark the split.
TEST_F(InterpreterTest, UuencodedBlockSplitsTheBody) {
    LoadFixture("uu.eml");
    ContentEntity* root = interpreter_->GetRootEntity();
    ASSERT_EQ(interpreter_->PrepareEntity(root, CE_PREP_PARSE), 0);
    EXPECT_EQ(*root->GetTypeCode(), kTypeUuSplit);
    std::vector<ContentEntity*> children;
    for (ContentEntity* c = root->FirstChild(); c; c = c->NextSibling()) children.push_back(c);
    ASSERT_EQ(children.size(), 3u);
    uint64_t n = 0;
    // The blank line in front of the block stays with the first piece, so no text is lost at the
    // cut.
    EXPECT_EQ(Text(children[0]->GetBody(&n), n), "First paragraph of text.\n\n");
    EXPECT_EQ(children[1]->GetPropertyFlags() & CE_PROP_UUENCODED, CE_PROP_UUENCODED);
    const char* block = children[1]->GetBody(&n);
    // Compared inside EXPECT_TRUE, so that a mismatch does not print the binary payload.
    EXPECT_TRUE(Text(block, n) == vextest::ReadFile(vextest::FixturePath("uu_payload.bin")));
    EXPECT_NE(Text(children[2]->GetBody(&n), n).find("Last paragraph"), std::string::npos);
    EXPECT_EQ(children[2]->GetPropertyFlags() & CE_PROP_UUENCODED, 0u);
    // Type 10 makes the walk see the pieces and the preferred text the first one.
    EXPECT_EQ(Walk().size(), 4u);
    EXPECT_EQ(interpreter_->GetPreferredTextEntity(), children[0]);
}

// The same step must leave these two bodies whole: the type stays 2 and no child is made. One has
// another mode digit, the other ends right after its begin line.
TEST_F(InterpreterTest, NoSplitForModeDigit8OrShortBodies) {
    for (const std::string message :
         {vextest::ReadFile(vextest::FixturePath("uu_mode8.eml")), std::string("Subject: s\n\nbegin 644 a\n")}) {
        Load(message);
        ContentEntity* root = interpreter_->GetRootEntity();
        ASSERT_EQ(interpreter_->PrepareEntity(root, CE_PREP_PARSE), 0);
        EXPECT_EQ(*root->GetTypeCode(), 2);
        EXPECT_EQ(root->FirstChild(), nullptr);
    }
}

// The expected bytes come from a file, so the decoded words are compared without escapes in the
// source.
TEST_F(InterpreterTest, SubjectOfEncodedWordsDecodesToUtf8) {
    LoadFixture("subject.eml");
    ContentEntity* root = interpreter_->GetRootEntity();
    ASSERT_EQ(interpreter_->PrepareEntity(root, CE_PREP_SUBJECT), 0);
    uint64_t n = 0;
    EXPECT_EQ(Text(root->GetSubject(&n), n), vextest::ReadFile(vextest::FixturePath("subject.expected")));
    // The two getters return the same pointer, so a subject that is already UTF-8 has no second
    // copy.
    EXPECT_EQ(root->GetSubjectUtf8(&n), root->GetSubject(&n));
}

TEST_F(InterpreterTest, FileNameOfAnAttachment) {
    LoadFixture("mixed.eml");
    // Position 4 is the pdf, the first attachment of the fixture.
    ContentEntity* pdf = Walk()[4];
    ASSERT_EQ(interpreter_->PrepareEntity(pdf, CE_PREP_SUBJECT), 0);
    uint64_t n = 0;
    EXPECT_EQ(Text(pdf->GetFileName(&n), n), "REPORT.PDF");
    // An attachment needs a file name, which the subject step has just stored, so this check must
    // follow PrepareEntity.
    EXPECT_NE(pdf->GetAttachment(), nullptr);
}

TEST_F(InterpreterTest, UrlTableCountsDuplicatesOnce) {
    Load("Subject: s\nContent-Type: text/plain\n\nsee http://a.example/x and http://b.example/y\n"
         "again http://a.example/x\n");
    // Asking for the count collects the URLs of the whole message first; no step was prepared by
    // hand. The repeated address counts in the first number and not in the second.
    EXPECT_EQ(interpreter_->GetUrlsCount(), 3u);
    EXPECT_EQ(interpreter_->GetUrlsCountWithoutDups(), 2u);
    // The flag picks the list of first occurrences, which keeps document order. Starting again
    // below rewinds the iterator and switches to the full list.
    interpreter_->UrlsIteratorStart(true);
    uint64_t n = 0;
    std::vector<std::string> urls;
    while (const char* url = interpreter_->GetNextUrl(&n)) urls.push_back(Text(url, n));
    EXPECT_EQ(urls, (std::vector<std::string>{"http://a.example/x", "http://b.example/y"}));
    interpreter_->UrlsIteratorStart(false);
    int all = 0;
    while (interpreter_->GetNextUrl(&n)) ++all;
    EXPECT_EQ(all, 3);
}

TEST_F(InterpreterTest, VisibleTextTurnsNoBreakSpacesIntoBlanks) {
    // The literal is cut before b and c because both are hex digits, and an unbroken \xA0b would
    // be read as one longer escape.
    Load("Subject: s\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n"
         "a\xC2\xA0" "b\xC2\xA0\xC2\xA0" "c\n");
    ContentEntity* root = interpreter_->GetRootEntity();
    ASSERT_EQ(interpreter_->PrepareEntity(root, CE_PREP_VISIBLE_TEXT), 0);
    uint64_t n = 0;
    const std::string text = Text(root->GetVisibleText(&n), n);
    EXPECT_EQ(text.find("\xC2\xA0"), std::string::npos) << text;
    // One blank for each no-break space: the single one gives "a b", and the pair gives two blanks
    // that are not folded into one.
    EXPECT_NE(text.find("a b  c"), std::string::npos) << text;
}

// Follows a text through a change of options. The filter texts depend on the options and are
// dropped, while the kept body has to stay available.
TEST_F(InterpreterTest, FilterTextsAndKeptBody) {
    LoadFixture("mixed.eml");
    const std::vector<ContentEntity*> all = Walk();
    ContentEntity* plain = all[2];
    ASSERT_EQ(interpreter_->PrepareEntity(plain, CE_PREP_FILTER_TEXTS | CE_PREP_KEPT_BODY), 0);
    uint64_t n = 0;
    EXPECT_NE(Text(plain->GetFilterBody(&n), n).find("Plain words"), std::string::npos);
    uint64_t kept = 0;
    // Equal pointers show that keeping the body shares the prepared text and does not copy it.
    EXPECT_EQ(plain->GetKeptFilterBody(&kept), plain->GetFilterBody(&n));
    interpreter_->ResetForOptions(nullptr);
    // The three filter bits are cleared, so the next request prepares these steps again. The bit
    // of the kept body survives.
    EXPECT_EQ(plain->GetPreparedFlags() & (CE_PREP_FILTERED | CE_PREP_FILTER_BODY | CE_PREP_FILTER_TEXTS), 0u);
    EXPECT_NE(plain->GetPreparedFlags() & CE_PREP_KEPT_BODY, 0u);
    EXPECT_GT(interpreter_->GetBodyTextSize(), 0u);
}

// Header and body use different 8-bit code pages here. The subject bytes are KOI8-R while the
// declared body charset is windows-1251, so the expected subject appears only if the body's
// charset is not applied to the header.
TEST_F(InterpreterTest, EightBitHeadersAndBodiesBecomeUtf8) {
    // Python: b'\xcf\xf0\xe8\xe2\xe5\xf2'.decode('cp1251') and b'\xf0\xd2\xc9'.decode('koi8-r').
    Load("Subject: \xf0\xd2\xc9\nContent-Type: text/plain; charset=windows-1251\n"
         "Content-Transfer-Encoding: 8bit\n\n\xcf\xf0\xe8\xe2\xe5\xf2\n");
    ContentEntity* root = interpreter_->GetRootEntity();
    ASSERT_EQ(interpreter_->PrepareEntity(root, CE_PREP_HEADERS | CE_PREP_BODY_TEXT), 0);
    // Both flags are set because both texts contained bytes above 0x7F; the ASCII message below
    // sets neither.
    EXPECT_EQ(root->GetPropertyFlags() & (CE_PROP_HEADER_8BIT | CE_PROP_BODY_8BIT),
              CE_PROP_HEADER_8BIT | CE_PROP_BODY_8BIT);
    uint64_t n = 0;
    EXPECT_NE(Text(root->GetHeadersText(&n), n).find("Subject: \xd0\x9f\xd1\x80\xd0\xb8"), std::string::npos);
    // Six Cyrillic letters take two bytes each in UTF-8, which is why 12 bytes are compared.
    EXPECT_EQ(Text(root->GetBodyText(&n), n).substr(0, 12), "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82");
    // Plain ASCII stays where the parser keeps it.
    Load("Subject: a\n\nascii only\n");
    root = interpreter_->GetRootEntity();
    ASSERT_EQ(interpreter_->PrepareEntity(root, CE_PREP_HEADERS | CE_PREP_BODY_TEXT), 0);
    EXPECT_EQ(root->GetPropertyFlags(), 0u);
    uint64_t body_n = 0;
    // The same pointer for both proves that text which needs no conversion is not copied.
    EXPECT_EQ(root->GetBodyText(&n), root->GetBody(&body_n));
}

// Case is ignored but the whole name must match: "utf-80" begins with a known name and still gives
// 0, the answer for an unknown one.
TEST_F(InterpreterTest, OwnCodePageTable) {
    const struct {
        const char* name;
        int32_t id;
    } cases[] = {{"WINDOWS-1251", 4}, {"koi8", 13}, {"us-ascii", 5}, {"utf-8", 22}, {"utf-80", 0}, {"x", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(ContentInterpreter::OwnCodePageId(c.name, std::strlen(c.name)), c.id) << c.name;
}

TEST_F(InterpreterTest, DestructionFreesEverything) {
    LoadFixture("mixed.eml");
    // The filter run is masked out, and the other steps in the mask fill the views that the
    // destructor must free.
    for (ContentEntity* e : Walk()) interpreter_->PrepareEntity(e, 0x1f7f & ~CE_PREP_FILTERED);
    // Counting URLs builds the URL table, and the next line makes an attachment, so both are
    // included in the leak check.
    interpreter_->GetUrlsCount();
    Walk()[4]->GetAttachment();
    // The interpreter has to be gone before the blocks are counted, while the allocator lives on
    // in the fixture.
    interpreter_.reset();
    EXPECT_EQ(allocator_.live_blocks(), 0u) << allocator_.LeakReport();
}

}  // namespace

namespace {

// Traced through the records: 5 to 20 is stored, the second range from 5 to 30 is refused because
// its start is taken, 40 to 44 is stored, and the range opened at 50 is still open when the last
// record ends the list.
TEST(UrlRangesTest, FirstRangeOfAStartIsKeptAndAnOpenOneDropped) {
    constexpr uint16_t open = kMarkupLink, close = kMarkupLink | kMarkupClosing;
    const MarkupRecord records[] = {
        {open, 0, 5},   {close, 0, 20},  // kept
        {2, 0, 21},                      // not a link
        {open, 0, 5},   {close, 0, 30},  // same start: the first stays
        {open, 0, 40},  {close, 0, 44},  // kept
        {open, 0, 50},  {2, kMarkupLast, 60},  // never closed
    };
    UrlRangeMap ranges;
    ASSERT_EQ(CollectUrlRanges(records, ranges), 0);
    EXPECT_EQ(ranges, (UrlRangeMap{{5, 20}, {40, 44}}));
    UrlRangeMap none;
    // A null list is valid input and counts as one without links.
    EXPECT_EQ(CollectUrlRanges(nullptr, none), 0);
    EXPECT_TRUE(none.empty());
}

}  // namespace

namespace {

// Records the filter runs and merges; hands out one heap cell per object and frees it again.
class RecordingCalls : public ContentFilterCalls {
public:
    // Checks that each object handed out came back. The interpreter under test must therefore be
    // destroyed before this object, which the tests ensure by declaring it first.
    ~RecordingCalls() override { EXPECT_EQ(live, 0); }
    void FreeResult(void* p) override { Free(p); }
    void FreeWorkList(void* p) override { Free(p); }
    void FreeFoundTerms(void* p) override { Free(p); }
    void FreeResultSet(void* p) override { Free(p); }
    void* NewResultList() override { return New(); }
    // Clearing makes ResultListEmpty true again, which the last check on the merge modes relies
    // on.
    void ClearResultList(void*) override { merged = false; }
    void FreeResultList(void* p) override { Free(p); }
    bool ResultListEmpty(void*) override { return !merged; }
    // The texts are copied, so later checks do not depend on how long the interpreter keeps its
    // views. Each call gives a new result, which the entity then owns.
    void* FilterText(void*, const FilterTextRecord& header, const FilterTextRecord& body) override {
        headers.emplace_back(header.text ? header.text : "", header.length);
        bodies.emplace_back(body.text ? body.text : "", body.length);
        return New();
    }
    int MergeCategoryResults(void*, void*, int mode) override {
        modes.push_back(mode);
        merged = true;
        return 0;
    }
    void* GetFoundTerms(void*) override { return New(); }
    // Null says that the options hold no result set, so no cell is handed out and the live count
    // stays balanced.
    void* GetOptionsResultSet(void*) override { return nullptr; }
    void* CloneResultSet(void*) override { return nullptr; }
    void MarkAndSortSets(void*, void*) override { ++sorted_sets; }
    void DropUnmarkedTerms(void*) override {}
    void DropWeakTerms(void*) override {}
    void MarkAndSortTerms(void*, void*) override {}
    void SortFoundTerms(void*) override { ++sorted_terms; }

    std::vector<std::string> headers, bodies;
    std::vector<int> modes;
    bool merged = false;
    int live = 0, sorted_sets = 0, sorted_terms = 0;

private:
    // Results, terms and lists are all plain int cells, so one counter and one delete serve them
    // all.
    void* New() {
        ++live;
        return new int(0);
    }
    void Free(void* p) {
        --live;
        delete static_cast<int*>(p);
    }
};

TEST(FilterRunTest, PartsMergeWithTheModeOfTheirParent) {
    RecordingCalls calls;
    {
        // The inner scope destroys the interpreter while the recording object is still alive to
        // take its frees.
        vextest::CountingAllocator allocator;
        ContentInterpreter interpreter(allocator.get(), vextest::SharedCodepageContext(), nullptr, &calls);
        const std::string message = vextest::ReadFile(vextest::FixturePath("mixed.eml"));
        ASSERT_EQ(interpreter.put_data(message.data(), message.size(), true), 0);
        std::vector<ContentEntity*> all;
        for (ContentEntity* e = interpreter.GetRootEntity(); e; e = interpreter.NextEntity(e)) all.push_back(e);
        // The order matters: the accumulator is shared, and the mode of a merge depends on whether
        // an earlier part has already filled it.
        for (ContentEntity* e : all) ASSERT_EQ(interpreter.PrepareEntity(e, CE_PREP_FILTERED), 0);
        // The root (not forced: its main text is wanted) and the alternative have no text; the plain
        // part starts the accumulator, the html part merges by maximum, the attachment by sum.
        EXPECT_EQ(calls.modes, (std::vector<int>{0, 2, 1}));
        // Six entities are prepared but three reach the filter. The root and the alternative have
        // no text, and the last attachment is of an unwanted kind.
        ASSERT_EQ(calls.headers.size(), 3u);
        EXPECT_EQ(calls.headers[1], "Quarterly report");  // the main text entity gets the root's subject
        EXPECT_EQ(calls.headers[2], "REPORT.PDF");        // others their file name
        EXPECT_NE(calls.bodies[0].find("Plain words"), std::string::npos);
        EXPECT_NE(all[2]->GetFilterResult(), nullptr);
        EXPECT_NE(all[2]->GetFoundTerms(), nullptr);
        interpreter.FinishResults();
        EXPECT_EQ(calls.sorted_sets, 4);  // three results and the accumulator
        // Found terms belong to the three filtered entities; the accumulator has none of its own,
        // so this count stays one lower.
        EXPECT_EQ(calls.sorted_terms, 3);

        uint64_t kept = 0;
        ASSERT_EQ(interpreter.PrepareEntity(all[2], CE_PREP_KEPT_BODY), 0);
        // The address is remembered to show below that neither the reset nor the second filter run
        // replaces the kept body.
        const char* first_kept = all[2]->GetKeptFilterBody(&kept);
        interpreter.ResetForOptions(nullptr);
        for (ContentEntity* e : all) {
            EXPECT_EQ(e->GetPreparedFlags() & (CE_PREP_FILTERED | CE_PREP_FILTER_BODY | CE_PREP_FILTER_TEXTS), 0u);
        }
        EXPECT_NE(all[2]->GetPreparedFlags() & CE_PREP_KEPT_BODY, 0u);
        // With its flags cleared the same part is filtered again. It now comes first into an empty
        // accumulator and gets mode 0.
        ASSERT_EQ(interpreter.PrepareEntity(all[2], CE_PREP_FILTERED), 0);
        EXPECT_EQ(all[2]->GetKeptFilterBody(&kept), first_kept);
        EXPECT_EQ(calls.modes.back(), 0);  // the accumulator was emptied
    }
}

// Parsing works without a filter, and no accumulator is made. The missing filter shows when a run
// is requested, as error 12.
TEST(FilterRunTest, WithoutAFilterARunFailsWith12) {
    vextest::CountingAllocator allocator;
    ContentInterpreter interpreter(allocator.get(), vextest::SharedCodepageContext(), nullptr);
    const std::string message = "Subject: s\n\nsome words\n";
    ASSERT_EQ(interpreter.put_data(message.data(), message.size(), true), 0);
    EXPECT_EQ(interpreter.GetResultAccumulator(), nullptr);
    EXPECT_EQ(interpreter.PrepareEntity(interpreter.GetRootEntity(), CE_PREP_FILTERED), 12);
}

}  // namespace

namespace {

// Ends at the null that GetUrl returns for an index equal to the count, so the count itself is not
// needed.
std::vector<std::string> UrlsOf(const ContentEntity* entity) {
    std::vector<std::string> urls;
    uint64_t n = 0;
    for (uint64_t i = 0; const char* url = entity->GetUrl(i, &n); ++i) urls.emplace_back(url, n);
    return urls;
}

}  // namespace

// The record of kind 3 at 4 lies inside the first link and does not end it, so the range runs from
// 2 to 10. The later range from 2 to 30 has a used start, and the one opened at 50 is never
// closed.
TEST(CollectUrlRangesTest, KeepsTheFirstOfAStartAndDropsAnOpenEnd) {
    const uint16_t link = 9;
    const MarkupRecord records[] = {
        {link, 0, 2},
        {3, 0, 4},  // another kind inside a link does not close it
        {link | kMarkupClosing, 0, 10},
        {link, 0, 2},
        {link | kMarkupClosing, 0, 30},
        {link, 0, 40},
        {link | kMarkupClosing, 0, 45},
        {link, 0, 50},
        {3, kMarkupLast, 60},
    };
    UrlRangeMap ranges;
    ASSERT_EQ(CollectUrlRanges(records, ranges), 0);
    EXPECT_EQ(ranges, (UrlRangeMap{{2, 10}, {40, 45}}));
}

// Runs an html part through the filter body step and checks three results together: the extracted
// text, the URL list and the ranges that tie the URLs to that text.
TEST_F(InterpreterTest, HtmlPartFilterBodyAndItsLinkUrls) {
    Load("Subject: s\nContent-Type: text/html\n\n<html><body><p>Hello <a href=\"http://c.example/\">click here</a> "
         "<a href=\"#top\">top</a> <a href=\"http://a.example/x\">http://a.example/x</a> then http://b.example/y"
         "</p></body></html>\n");
    ContentEntity* root = interpreter_->GetRootEntity();
    ASSERT_EQ(interpreter_->PrepareEntity(root, CE_PREP_FILTER_BODY), 0);
    EXPECT_NE(root->GetHtmlFeatures(), nullptr);
    uint64_t n = 0;
    const std::string body = Text(root->GetFilterBody(&n), n);
    // No angle bracket may be left, while the words inside the link must survive.
    EXPECT_EQ(body.find('<'), std::string::npos) << body;
    EXPECT_NE(body.find("Hello"), std::string::npos) << body;
    EXPECT_NE(body.find("click here"), std::string::npos) << body;
    // The link targets the HTML run marks, then the links the plain-text run finds in the
    // extracted text; a target that is no link ("#top") gives nothing.
    const std::vector<std::string> urls = UrlsOf(root);
    // The second link appears twice, once as its target and once as its visible text, so
    // duplicates stay in the list of an entity.
    EXPECT_EQ(urls, (std::vector<std::string>{"http://c.example/", "http://a.example/x", "http://a.example/x",
                                              "http://b.example/y"}))
        << body;
    uint64_t count = 0;
    const UrlRangeRecord* records = root->GetBodyUrlRanges(&count);
    ASSERT_NE(records, nullptr);
    std::vector<std::string> covered;
    uint64_t previous_start = 0;
    for (uint64_t i = 0; i < count; ++i) {
        // The fields are copied first because the record is packed, and the check macros take
        // their arguments by reference, which cannot bind to a packed field.
        const uint32_t kind = records[i].kind;
        const uint64_t start = records[i].start;
        const uint64_t length = records[i].length;
        EXPECT_EQ(kind, 9u);
        // An assertion that stops the test, since substr below throws when the start lies beyond
        // the text.
        ASSERT_LE(start + length, body.size());
        if (i) {
            // Strictly rising starts prove both the order and that no two ranges share a start.
            EXPECT_LT(previous_start, start);
        }
        previous_start = start;
        covered.push_back(body.substr(start, length));
    }
    // Cutting the ranges out of the body gives exactly the URLs in the same order, so each range
    // and its URL have the same index and the link targets are part of the extracted text.
    EXPECT_EQ(covered, urls);
}

// The declared type is 5, but the content is recognized as html while the filter body is prepared,
// and the entity's type and subtype are rewritten to 2/5.
TEST_F(InterpreterTest, BodyReportedAsHtmlBecomesTextHtml) {
    const std::string html = "<html><body><p>Hi <b>there</b> http://b.example/y</p></body></html>\n";
    Load("Subject: s\nContent-Type: application/octet-stream; name=page.htm\n\n" + html);
    ContentEntity* root = interpreter_->GetRootEntity();
    ASSERT_EQ(interpreter_->PrepareEntity(root, CE_PREP_FILTER_BODY), 0);
    EXPECT_EQ(*root->GetTypeCode(), 2);
    EXPECT_EQ(*root->GetSubtypeCode(), 5);
    // The URL in the extracted text comes from the second, plain-text run.
    EXPECT_EQ(UrlsOf(root), (std::vector<std::string>{"http://b.example/y"}));
    uint64_t n = 0;
    EXPECT_EQ(Text(root->GetFilterBody(&n), n).find('<'), std::string::npos);

    // A part declared text/plain is run as plain text only: its markup stays in the body.
    Load("Subject: s\nContent-Type: text/plain\n\n" + html);
    root = interpreter_->GetRootEntity();
    ASSERT_EQ(interpreter_->PrepareEntity(root, CE_PREP_FILTER_BODY), 0);
    EXPECT_EQ(*root->GetSubtypeCode(), 2);
    // Here the same markup stays, so a declared text/plain is not overruled by what the body looks
    // like.
    EXPECT_NE(Text(root->GetFilterBody(&n), n).find("<b>"), std::string::npos);
}

// The first data URL has no comma between its header and its data and cannot be parsed; the second
// one has it.
TEST_F(InterpreterTest, DataUrlThatDoesNotParseIsLoggedAndSkipped) {
    // The capture must exist before PrepareEntity runs, because the message is logged during that
    // call.
    vextest::LogCapture log;
    Load("Subject: s\nContent-Type: text/html\n\n<html><body><img src=\"data:image/png;base64\">"
         "<img src=\"data:text/plain,hello\"><p>text</p></body></html>\n");
    ContentEntity* root = interpreter_->GetRootEntity();
    // A data URL that fails does not fail the step: the result is still 0 and the body text is
    // still produced.
    ASSERT_EQ(interpreter_->PrepareEntity(root, CE_PREP_FILTER_BODY), 0);
    EXPECT_TRUE(log.Contains("parse_data_urls: can't parse data url record"));
    ASSERT_NE(root->GetDataUrlFeatures(), nullptr);
    // One of the two is stored, so the bad record leaves no empty entry behind.
    EXPECT_EQ(root->GetDataUrlFeatures()->GetDataUrlCount(), 1u);
    uint64_t n = 0;
    EXPECT_NE(Text(root->GetFilterBody(&n), n).find("text"), std::string::npos);
}
