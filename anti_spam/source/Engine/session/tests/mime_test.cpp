/*
 * Checks what the engine hands out about a parsed message: part records, entities, paths through
 * the part tree, URLs and images held in data URLs. A test gives a message to the session, either
 * through Check or directly through SrvGetMIMEInfoFromMIME, then asks for the results and releases
 * those it was given. Several tests finally drop the session and compare the allocator's live
 * blocks with the number taken before the session was created, so a result left unreleased shows
 * up as a leak.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "content_entity.h"
#include "content_interpreter.h"
#include "engine_harness.h"
#include "mime_codes.h"
#include "PQMShingles.h"

namespace sessiontest {
namespace {

// A file that cannot be opened gives an empty string rather than a failure, so a missing fixture
// shows only in the checks that follow.
std::string Fixture(const std::string& name) {
    std::ifstream in(vextest::FixturePath(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Holds its own strings, since the engine's path is released before the records are compared.
struct PathRecord {
    uint32_t index;
    std::string type;
    std::string disposition;
    bool operator==(const PathRecord&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print records when a
// comparison fails.
void PrintTo(const PathRecord& r, std::ostream* os) {
    *os << r.index << " " << r.type << " " << r.disposition;
}

class Mime : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(h_.OpenBase("function Interpret(ctx) end"), 0);
        // Taken after the base is open and before the session exists, so the base's blocks are
        // included and the session's are not. Tests must reset the session before comparing
        // against it.
        baseline_ = h_.alloc().live_blocks();
        session_ = std::make_unique<Session>(h_);
        ASSERT_EQ(session_->code(), 0);
    }
    void** s() { return session_->handle(); }

    // Copies the path of an entity, outermost container first and the entity itself last. A null
    // type or disposition becomes an empty string.
    std::vector<PathRecord> PathOf(ContentEntity* entity) {
        PartPath path{};
        EXPECT_EQ(h_.engine()->SrvGetPartPathFromMimeEntity(s(), entity, &path), 0);
        std::vector<PathRecord> records;
        for (uint64_t i = 0; i < path.count; ++i) {
            const PartPathRecord& r = path.records[i];
            records.push_back({r.index, r.content_type ? r.content_type : "",
                               r.content_disposition ? r.content_disposition : ""});
        }
        // Only after the loop, because the records point into memory that this call releases.
        EXPECT_EQ(h_.engine()->FreePartPath(s(), &path), 0);
        return records;
    }

    EngineHarness h_;
    size_t baseline_ = 0;
    // Declared after h_, so it is destroyed first and the session never outlives its harness.
    std::unique_ptr<Session> session_;
};

TEST_F(Mime, BeforeAnyCheckThereIsNoInformation) {
    // A non-null start value, so the null below proves that the call stored it.
    MimeInfoRecord* info = reinterpret_cast<MimeInfoRecord*>(1);
    EXPECT_EQ(h_.engine()->SrvGetMIMEInfoFromLastCheck(s(), &info), 1);
    EXPECT_EQ(info, nullptr);
    ContentEntity** entities = nullptr;
    uint32_t count = 0;
    // The same situation has a different code in each call: 1 for the information, 16 for the
    // entities and 28 for the URLs.
    EXPECT_EQ(h_.engine()->SrvGetMimeEntitiesFromLastCheck(s(), &entities, &count), 16);
    UrlList urls{};
    EXPECT_EQ(h_.engine()->SrvGetMIMEUrlsFromLastCheck(s(), &urls), 28);
}

TEST_F(Mime, PartRecordsOfAHandedOverMessageHoldTheImageBodies) {
    const std::string message = Fixture("two_images.eml");
    MimeInfoRecord* info = nullptr;
    ASSERT_EQ(h_.engine()->SrvGetMIMEInfoFromMIME(s(), message.data(), message.size(), &info), 0);
    ASSERT_NE(info, nullptr);
    std::vector<std::string> bodies;
    for (uint64_t i = 0; i < info->part_count; ++i)
        bodies.emplace_back(info->parts[i].body, info->parts[i].body_length);
    // A superset, because the message may have parts other than the two images.
    EXPECT_THAT(bodies, ::testing::IsSupersetOf({Fixture("a.png"), Fixture("b.png")}));
    // The primary part is not a separate record: when present it points into the parts array, so
    // it must not be released by itself.
    if (info->primary_part != nullptr) {
        EXPECT_GE(info->primary_part, info->parts);
        EXPECT_LT(info->primary_part, info->parts + info->part_count);
    }
    EXPECT_EQ(std::string(info->subject, info->subject_length), "two images");

    // An empty message is refused with 1, and so is a null array that claims one part.
    EXPECT_EQ(h_.engine()->SrvGetMIMEInfoFromMIME(s(), message.data(), 0, &info), 1);
    EXPECT_EQ(h_.engine()->FreeMimePartsInfo(h_.alloc(), nullptr, 1), 1);
    // What the session keeps goes with it.
    session_.reset();
    EXPECT_EQ(h_.alloc().live_blocks(), baseline_) << h_.alloc().LeakReport();
}

// The full shingles of a text as the builder makes them over the engine's code-page library.
std::vector<uint32_t> FullShingles(const dynamic_context_t* context, const std::string& text) {
    shingles record{};
    // At most 100 shingles are kept, far more than the short sentences compared here need.
    record.num_max = 100;
    record.type = NORMAL_CHUNKS;
    MakeShinglesFromText(vex_default_allocator(), context, text.data(), text.size(), 0,
                         &record);
    std::vector<uint32_t> out;
    for (int32_t i = 0; i < record.num; ++i) out.push_back(record.sarr[i].hv);
    // The values have been copied out by now. The record lives on the default allocator, not on
    // the harness's, which the leak check counts.
    FreeShinglesData(vex_default_allocator(), &record);
    return out;
}

TEST_F(Mime, PartRecordsOfAHandedOverMessageHoldTheShinglesOfEachTextPart) {
    const std::string message = Fixture("pdf_and_texts.eml");
    MimeInfoRecord* info = nullptr;
    ASSERT_EQ(h_.engine()->SrvGetMIMEInfoFromMIME(s(), message.data(), message.size(), &info), 0);
    std::vector<std::vector<uint32_t>> items;
    std::vector<uint64_t> further;
    for (uint64_t i = 0; i < info->part_count; ++i) {
        const MimePartRecord& part = info->parts[i];
        std::vector<uint32_t> values;
        for (uint64_t k = 0; k < part.item_count; ++k)
            values.push_back(static_cast<const shingle*>(part.items)[k].hv);
        // Parts without shingles are left out, so the comparison below sees two lists although
        // there are three parts.
        if (!values.empty())
            items.push_back(values);
        // further_value is the exclusive or of the part's shingle values, and therefore 0 for a
        // part that has none.
        uint32_t checksum = 0;
        for (uint32_t v : values)
            checksum ^= v;
        EXPECT_EQ(part.further_value, checksum);
    }
    // Order matters here: the first text must come before the second.
    EXPECT_EQ(items,
              (std::vector<std::vector<uint32_t>>{FullShingles(h_.context(), "first part speaks of the weather today"),
                                                  FullShingles(h_.context(), "second part lists three small numbers")}));

    // Three part records: the two texts and the document, which was read as a PDF and gave no
    // shingles of its own.
    EXPECT_EQ(info->part_count, 3u);
    ContentEntity** entities = nullptr;
    uint32_t count = 0;
    // Check was not called; handing the message over for its information already makes it the last
    // check.
    ASSERT_EQ(h_.engine()->SrvGetMimeEntitiesFromLastCheck(s(), &entities, &count), 0);
    // Stops the test before entities[2] is read if there are fewer.
    ASSERT_EQ(count, 3u);
    EXPECT_NE(entities[2]->GetPdfFeatures(), nullptr);
    EXPECT_EQ(h_.engine()->FreeMimeEntities(s(), entities, count), 0);
    session_.reset();
    EXPECT_EQ(h_.alloc().live_blocks(), baseline_) << h_.alloc().LeakReport();
}

TEST_F(Mime, PartPathsFollowTheTree) {
    ASSERT_EQ(session_->Check(Fixture("nested.eml")), 0);
    ContentEntity** entities = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(h_.engine()->SrvGetMimeEntitiesFromLastCheck(s(), &entities, &count), 0);
    std::vector<std::vector<PathRecord>> paths;
    for (uint32_t i = 0; i < count; ++i)
        paths.push_back(PathOf(entities[i]));
    // The whole type text is taken from the first path, and the prefix is checked separately. The
    // empty fallbacks turn a missing path into a failed expectation instead of a read past the
    // end.
    const std::string mixed = paths.empty() || paths[0].empty() ? "" : paths[0][0].type;
    EXPECT_EQ(mixed.rfind("multipart/mixed", 0), 0u);
    const std::string alternative = paths.size() < 1 || paths[0].size() < 2 ? "" : paths[0][1].type;
    EXPECT_EQ(alternative.rfind("multipart/alternative", 0), 0u) << alternative;
    // The index is the position among siblings. The HTML part is child 1 of the alternative, which
    // is child 0 of the mixed container; the image is child 1 of the mixed container and so has
    // only two records.
    EXPECT_THAT(paths,
                ::testing::Contains(std::vector<PathRecord>{
                    {0, mixed, ""}, {0, alternative, ""}, {1, "text/html; charset=\"us-ascii\"", ""}}));
    EXPECT_THAT(paths, ::testing::Contains(std::vector<PathRecord>{
                           {0, mixed, ""}, {1, "image/png", "attachment; filename=\"a.png\""}}));

    MimePartRecord* parts = nullptr;
    uint32_t part_count = 0;
    // Guards count - 1 below, which would wrap around for an unsigned 0.
    ASSERT_GT(count, 0u);
    // The last entity is the PNG attachment, as the comparison of its body confirms.
    ASSERT_EQ(h_.engine()->SrvGetMIMEInfoFromMimeEntity(s(), entities[count - 1], &parts, &part_count), 0);
    ASSERT_EQ(part_count, 1u);
    EXPECT_EQ(std::string(parts[0].body, parts[0].body_length), Fixture("a.png"));
    // These records are released through the allocator, while entities, paths and URLs go back
    // through the session.
    EXPECT_EQ(h_.engine()->FreeMimePartsInfo(h_.alloc(), parts, part_count), 0);
    EXPECT_EQ(h_.engine()->FreeMimeEntities(s(), entities, count), 0);

    UrlList urls{};
    EXPECT_EQ(h_.engine()->SrvGetMIMEUrlsFromLastCheck(s(), &urls), 0);
    EXPECT_EQ(h_.engine()->FreeMIMEUrls(s(), &urls), 0);
    session_.reset();
    EXPECT_EQ(h_.alloc().live_blocks(), baseline_) << h_.alloc().LeakReport();
}

TEST_F(Mime, DataUrlImagesOfAnEntityCarryTheirDecodedData) {
    ASSERT_EQ(session_->Check(Fixture("data_url.eml")), 0);
    ContentEntity** entities = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(h_.engine()->SrvGetMimeEntitiesFromLastCheck(s(), &entities, &count), 0);
    ContentEntity* html = nullptr;
    ContentEntity* attachment = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        const auto path = PathOf(entities[i]);
        const std::string type = path.empty() ? "" : path.back().type;
        // The HTML type may carry parameters such as a charset, so only its beginning is compared;
        // the image must match in full.
        if (type.rfind("text/html", 0) == 0)
            html = entities[i];
        else if (type == "image/png")
            attachment = entities[i];
    }
    ASSERT_NE(html, nullptr);
    ASSERT_NE(attachment, nullptr);

    MimePartRecord* parts = nullptr;
    uint32_t part_count = 0;
    ASSERT_EQ(h_.engine()->SrvGetDataUrlInfoFromMimeEntity(s(), html, &parts, &part_count), 0);
    ASSERT_EQ(part_count, 1u);
    EXPECT_EQ(std::string(parts[0].body, parts[0].body_length), Fixture("a.png"));
    // The record holds numeric codes, so the expected values come from the same lookup by name.
    EXPECT_EQ(parts[0].first_code, static_cast<uint32_t>(LookupMimeTypeCode("image")));
    EXPECT_EQ(parts[0].second_code, static_cast<uint32_t>(LookupMimeSubtypeCode("png")));
    EXPECT_EQ(h_.engine()->FreeMimePartsInfo(h_.alloc(), parts, part_count), 0);

    // Reset to a non-null value to show that an entity without data URLs succeeds with a null
    // array and a count of 0.
    parts = reinterpret_cast<MimePartRecord*>(1);
    EXPECT_EQ(h_.engine()->SrvGetDataUrlInfoFromMimeEntity(s(), attachment, &parts, &part_count), 0);
    EXPECT_EQ(parts, nullptr);
    EXPECT_EQ(part_count, 0u);
    EXPECT_EQ(h_.engine()->FreeMimeEntities(s(), entities, count), 0);
    session_.reset();
    EXPECT_EQ(h_.alloc().live_blocks(), baseline_) << h_.alloc().LeakReport();
}

TEST_F(Mime, ASinglePartMessageHasAOneRecordPath) {
    ASSERT_EQ(session_->Check(kMessage), 0);
    ContentEntity* primary = nullptr;
    ASSERT_EQ(h_.engine()->SrvGetPrimaryMimeEntityFromLastCheck(s(), &primary), 0);
    ASSERT_NE(primary, nullptr);
    const auto path = PathOf(primary);
    // With no container around it, the part is its own root and has index 0.
    ASSERT_EQ(path.size(), 1u);
    EXPECT_EQ(path[0].index, 0u);
}

TEST_F(Mime, SendingChecksumsChecksItsArguments) {
    ChecksumRecord items[40] = {};
    uint16_t value = 5;
    // 10 times 5 is 50, more than the 40 items passed, and is refused; so is a 0 in the next call.
    // 10 times 2 is 20, which fits.
    EXPECT_EQ(h_.engine()->SrvSendPQMChecksums(s(), items, 40, 10, 5, &value), 1);
    EXPECT_EQ(h_.engine()->SrvSendPQMChecksums(s(), items, 40, 0, 2, &value), 1);
    EXPECT_EQ(h_.engine()->SrvSendPQMChecksums(s(), items, 40, 10, 2, &value), 0);
    // The value passed by address is unchanged after the refused calls and the accepted one.
    EXPECT_EQ(value, 5);
}

}  // namespace
}  // namespace sessiontest
