// The session's service objects over the dist folder's engine: parsed entities, the MIME
// information object, lemmatisation and the local base, on messages made with Python's email.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "LocalBase.h"
#include "MimeInfo.h"
#include "ParsedEntities.h"
#include "VEXEngineCalls.h"
#include "session_fixture.h"

namespace {

using namespace vex_engine;
using namespace wrappertest;
using vex_engine558::IParsedEntity;
using vex_engine558::IParsedEntityIterator;

// Most tests check a stored message through the wrapper and then compare its objects with an
// independent source: the engine called directly on the same session, the command line tool, or
// the image files that were put into the message. CheckMessage has to run before the helpers that
// read the session. EngineList gives the expected order and contents, and Iterator and MimeInfo
// give the wrapper's view of the same check. Several tests then drop the session and database to
// see which objects stay usable on their own.
std::string Data(const std::string& name) {
    return vextest::ReadFile(fs::path(VEX_TEST_DATA_DIR) / name);
}

// Goes by size, not by a terminator, because image bodies contain zero bytes.
std::string Bytes(const oxa::vector_t<uint8_t>& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string Text(const oxa::string_t& text) {
    return std::string(text.c_str(), text.size());
}

template <typename T>
T* As(oxa::IObject* object) {
    // Unchecked downcast: T must match the interface that the call returned.
    return static_cast<T*>(object);
}

// The checked session as its newest interface, and what the engine itself lists for it.
class Services : public SessionTest {
protected:
    // Returns void because the ASSERT macros need it. A failed assertion leaves only this helper,
    // and the calling test continues.
    void CheckMessage(const std::string& name, const std::string& rules = "") {
        database_ = OpenRules(rules);
        ASSERT_TRUE(database_);
        session_ = NewSession(database_.get());
        SessionCheckResult result;
        ASSERT_EQ(CheckText(session_.get(), Data(name), nullptr, CheckParams{}, &result), kOk);
    }

    vex_engine610::IVEXSession* Session() { return static_cast<vex_engine610::IVEXSession*>(session_.get()); }
    // Gives the engine's handle behind the wrapper session, so direct engine calls see the same
    // last check as the wrapper.
    void** EngineSession() { return static_cast<CVEXSession*>(Session())->GetEngineSession(); }

    // Slot 27's own list, each entry with its first record's body and its last path step.
    struct Listed {
        // Still held after the engine's array has been released, so it is good only for comparing
        // addresses.
        ContentEntity* entity;
        std::string body;
        std::string type;
    };
    // Calls the engine without the wrapper's objects, so a mistake in their copying or ordering
    // cannot hide in the expected values.
    std::vector<Listed> EngineList() {
        ContentEntity** entities = nullptr;
        uint32_t count = 0;
        EXPECT_EQ(VEXSrvGetMimeEntitiesFromLastCheck(EngineSession(), &entities, &count), 0);
        std::vector<Listed> listed;
        for (uint32_t i = 0; i < count; ++i) {
            Listed item{entities[i], "", ""};
            MimePartRecord* parts = nullptr;
            uint32_t n = 0;
            if (VEXSrvGetMIMEInfoFromMimeEntity(EngineSession(), entities[i], &parts, &n) == 0 && n > 0) {
                // The body is copied before the records go back to the engine on the next line.
                item.body.assign(parts[0].body, parts[0].body_length);
                FreeMimePartsInfo(EngineSession(), parts, n);
            }
            PartPath path{};
            if (VEXSrvGetPartPathFromMimeEntity(EngineSession(), entities[i], &path) == 0 && path.count > 0) {
                // The last step of the path describes the part itself, the earlier ones its
                // containers. A missing type becomes an empty string.
                const char* type = path.records[path.count - 1].content_type;
                item.type = type != nullptr ? type : "";
                FreePartPath(EngineSession(), &path);
            }
            listed.push_back(item);
        }
        // The array goes back only after the loop has finished with its entries.
        if (entities != nullptr)
            FreeMimeEntities(EngineSession(), entities, count);
        return listed;
    }

    oxa::RefPtr<IParsedEntityIterator> Iterator() {
        oxa::IObject* out = nullptr;
        EXPECT_EQ(Session()->GetParsedEntitiesIterator(&out), 0u);
        return oxa::RefPtr<IParsedEntityIterator>::Adopt(As<IParsedEntityIterator>(out));
    }

    oxa::RefPtr<vex_engine610::IVEXMimeInfo> MimeInfo() {
        oxa::IObject* out = nullptr;
        EXPECT_EQ(Session()->GetMimeInfoFromLastCheck(&out), 0u);
        return oxa::RefPtr<vex_engine610::IVEXMimeInfo>::Adopt(As<vex_engine610::IVEXMimeInfo>(out));
    }

    // The session is released before the database it was created from, and the base fixture is
    // torn down last.
    void TearDown() override {
        session_.Reset();
        database_.Reset();
        SessionTest::TearDown();
    }

    DataBase590 database_;
    Session550 session_;
};

TEST_F(Services, TheIteratorWalksTheEngineListInItsOrder) {
    CheckMessage("entities.eml");
    const std::vector<Listed> listed = EngineList();
    ASSERT_EQ(listed.size(), 4u) << "text, html and two images";
    oxa::RefPtr<IParsedEntityIterator> iterator = Iterator();
    ASSERT_TRUE(iterator);

    std::vector<oxa::RefPtr<IParsedEntity>> entities;
    for (size_t i = 0; i < listed.size(); ++i) {
        // Asked before every real step: if a refused call moved the position, the body compared
        // below would belong to the next entity.
        EXPECT_EQ(iterator->GetNext(nullptr), kInvalidArgument) << "and the position stays";
        IParsedEntity* entity = nullptr;
        ASSERT_EQ(iterator->GetNext(&entity), 0u) << i;
        ASSERT_NE(entity, nullptr);
        // The references are kept so that the first entity is still alive when it is compared with
        // a new one below.
        entities.push_back(oxa::RefPtr<IParsedEntity>::Adopt(entity));
        oxa::vector_t<MimePartInfo> info;
        ASSERT_EQ(entity->GetParsedMimeInfo(&info), kOk);
        ASSERT_EQ(info.size(), 1u);
        EXPECT_EQ(Bytes(info[0].body), listed[i].body) << i;
    }
    // The end of the list is a success with a null entity, so the marker must be overwritten.
    IParsedEntity* past = reinterpret_cast<IParsedEntity*>(1);
    EXPECT_EQ(iterator->GetNext(&past), kOk);
    EXPECT_EQ(past, nullptr);

    iterator->Reset();
    IParsedEntity* again = nullptr;
    ASSERT_EQ(iterator->GetNext(&again), 0u);
    // The old object is still held and its address cannot have been reused, so a different address
    // proves a new object.
    EXPECT_NE(again, entities[0].get()) << "a new object";
    again->Release();

    void* other = reinterpret_cast<void*>(1);
    // An unsupported id must also set the output to null, which the non-null marker makes visible.
    EXPECT_EQ(iterator->QueryInterface(1, &other), oxa::result::InterfaceNotSupported);
    EXPECT_EQ(other, nullptr);
    other = reinterpret_cast<void*>(1);
    EXPECT_EQ(entities[0]->QueryInterface(IVEXMimeInfo::iid, &other), oxa::result::InterfaceNotSupported);
    EXPECT_EQ(other, nullptr);

    // The last entity keeps its iterator and session alive.
    oxa::RefPtr<IParsedEntity> last = entities.back();
    // Each owner is let go in turn, until the one entity is the only reference this test still
    // holds.
    entities.clear();
    iterator.Reset();
    session_.Reset();
    database_.Reset();
    oxa::vector_t<MimePartInfo> info;
    EXPECT_EQ(last->GetParsedMimeInfo(&info), kOk);
    // The bytes come from the file that was put into the message, not from anything the engine
    // returned.
    EXPECT_EQ(Bytes(info[0].body), Data("blue.png"));
}

TEST_F(Services, EachEntityCarriesItsImagesAndChecksumRecords) {
    CheckMessage("entities.eml");
    const std::vector<Listed> listed = EngineList();
    oxa::RefPtr<IParsedEntityIterator> iterator = Iterator();
    ASSERT_TRUE(iterator);
    std::vector<std::string> pngs;
    for (const Listed& item : listed) {
        IParsedEntity* raw = nullptr;
        ASSERT_EQ(iterator->GetNext(&raw), 0u);
        oxa::RefPtr<IParsedEntity> entity = oxa::RefPtr<IParsedEntity>::Adopt(raw);
        oxa::vector_t<MimePartInfo> mime;
        oxa::vector_t<MimePartInfo> data_urls;
        oxa::vector_t<ChecksumInfo> checksums;
        ASSERT_EQ(entity->GetParsedMimeInfo(&mime), kOk);
        ASSERT_EQ(entity->GetParsedDataUrlInfo(&data_urls), kOk);
        ASSERT_EQ(entity->GetPQM2Info(&checksums), kOk);
        // There is one checksum record for each MIME record, but its lists are empty and its block
        // is all zero.
        ASSERT_EQ(checksums.size(), mime.size());
        for (const ChecksumInfo& checksum : checksums) {
            EXPECT_TRUE(checksum.first_checksums.empty());
            EXPECT_TRUE(checksum.second_checksums.empty());
            // Compared byte by byte against a zeroed block, so every field of it is covered at
            // once.
            const ChecksumInfo::Block zero{};
            EXPECT_EQ(std::memcmp(&checksum.block, &zero, sizeof zero), 0);
        }
        if (item.type == "image/png") {
            pngs.push_back(Bytes(mime[0].body));
            EXPECT_TRUE(data_urls.empty());
        } else if (item.type.rfind("text/html", 0) == 0) {
            // The image embedded in the HTML is reported as a data URL of that part.
            ASSERT_EQ(data_urls.size(), 1u);
            EXPECT_EQ(Bytes(data_urls[0].body), Data("green.png"));
        }
    }
    // Green is absent here: the embedded image is not listed as an entity of its own.
    EXPECT_EQ(pngs, (std::vector<std::string>{Data("red.png"), Data("blue.png")}));
}

// Index paths and types as the check tool prints them: "<path> <type> <size>".
std::vector<std::pair<std::string, std::string>> CheckToolParts(const std::string& message) {
    // The tool's error output is dropped, so only its listing is parsed.
    const std::string command = std::string(VEX_DIST_DIR) + "/vex-check --mime --base " VEX_DEFAULT_BASE " " +
                                message + " 2>/dev/null";
    std::vector<std::pair<std::string, std::string>> parts;
    FILE* pipe = popen(command.c_str(), "r");
    char line[4096];
    while (pipe != nullptr && fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        // Only lines indented by four spaces describe parts.
        if (text.rfind("    ", 0) != 0)
            continue;
        // Cutting at the last space removes the size and the line end. For "    1.2 image/png 70"
        // that space is at 17, so 13 characters remain: "1.2 image/png". The first space then
        // separates path and type, and spaces inside the type are kept.
        text = text.substr(4, text.find_last_of(' ') - 4);
        const size_t space = text.find(' ');
        parts.emplace_back(text.substr(0, space), text.substr(space + 1));
    }
    // If the tool could not be started the list stays empty, and the size comparison in the test
    // fails.
    if (pipe != nullptr)
        pclose(pipe);
    return parts;
}

TEST_F(Services, TheMimeInformationObjectMatchesTheCheckTool) {
    CheckMessage("entities.eml");
    const std::vector<Listed> listed = EngineList();
    oxa::RefPtr<vex_engine610::IVEXMimeInfo> info = MimeInfo();
    ASSERT_TRUE(info);
    // All three ids must lead to the same object pointer. Each successful query adds a reference,
    // which is released in the loop.
    for (const oxa::iid_t id : {oxa::iid_t{0}, oxa::iid_t{0x3fabfaf2}, oxa::iid_t{0xcb4cb4de}}) {
        void* same = nullptr;
        EXPECT_EQ(info->QueryInterface(id, &same), 0);
        EXPECT_EQ(same, static_cast<oxa::IObject*>(info.get())) << id;
        static_cast<oxa::IObject*>(same)->Release();
    }
    // The refused id differs by one from an accepted one, and the output must be cleared.
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(info->QueryInterface(0x3fabfaf3, &other), oxa::result::InterfaceNotSupported);
    EXPECT_EQ(other, nullptr);

    const auto tool = CheckToolParts(std::string(VEX_TEST_DATA_DIR) + "/entities.eml");
    int32_t count = -1;
    ASSERT_EQ(info->GetPartsCount(&count), 0);
    ASSERT_EQ(static_cast<size_t>(count), listed.size());
    ASSERT_EQ(tool.size(), listed.size());
    std::vector<std::string> pngs;
    for (int32_t i = 0; i < count; ++i) {
        oxa::vector_t<PartPathItem> path;
        ASSERT_EQ(info->GetPartPath(static_cast<uint32_t>(i), &path), 0);
        // Joins the positions with dots to match the tool's notation: steps 0 and 1 become "0.1".
        std::string positions;
        for (const PartPathItem& item : path)
            positions += (positions.empty() ? "" : ".") + std::to_string(item.position);
        EXPECT_EQ(positions, tool[i].first);
        ASSERT_TRUE(path[path.size() - 1].content_type.present);
        EXPECT_EQ(Text(path[path.size() - 1].content_type.text), tool[i].second);
        // Every part starts from the same outermost container, whose type may carry parameters,
        // hence the prefix test.
        EXPECT_EQ(Text(path[0].content_type.text).rfind("multipart/mixed", 0), 0u);
        EXPECT_FALSE(path[0].content_disposition.present);
        const bool image = tool[i].second == "image/png";
        // In this message the image parts, and no others, have a content disposition.
        EXPECT_EQ(path[path.size() - 1].content_disposition.present != 0, image) << tool[i].second;
        if (image) {
            oxa::vector_t<uint8_t> body;
            ASSERT_EQ(info->GetPartBodyWTE(static_cast<uint32_t>(i), &body), 0);
            pngs.push_back(Bytes(body));
        }
    }
    EXPECT_EQ(pngs, (std::vector<std::string>{Data("red.png"), Data("blue.png")}));

    ContentEntity* primary = nullptr;
    ASSERT_EQ(VEXSrvGetPrimaryMimeEntityFromLastCheck(EngineSession(), &primary), 0);
    // Finds the primary entity by address. If it is not in the list, expected ends up equal to
    // count, the same value the object reports in that case.
    int32_t expected = 0;
    while (expected < count && listed[static_cast<size_t>(expected)].entity != primary)
        ++expected;
    int32_t index = -1;
    ASSERT_EQ(info->GetPrimaryPartIndex(&index), 0);
    EXPECT_EQ(index, expected);

    oxa::vector_t<oxa::string_t> urls;
    // The old entry shows that the getter clears the caller's list even when there is nothing to
    // return. The same is done for the context text.
    urls.emplace_back("old", 3);
    EXPECT_EQ(info->GetUrls(&urls), 0);
    EXPECT_TRUE(urls.empty());
    oxa::string_t context("old", 3);
    EXPECT_EQ(info->GetQuarantineContext(&context), 0);
    EXPECT_EQ(Text(context), "");

    // A copy aside first: a getter that cannot allocate leaves the caller's value alone.
    vextest::oxa::CountingAllocator failing;
    {
        // The vector draws on the allocator that is made to fail. Its one element must be added
        // before failing is switched on.
        oxa::vector_t<uint8_t> body(&failing);
        body.push_back(7);
        failing.FailAll(true);
        EXPECT_EQ(info->GetPartBodyWTE(2, &body), oxa::result::OutOfMemory);
        // The old content is intact, so the new bytes cannot have been written straight into the
        // caller's vector.
        ASSERT_EQ(body.size(), 1u);
        EXPECT_EQ(body[0], 7);
        // Switched back before the vector is destroyed at the end of the block.
        failing.FailAll(false);
    }

    // Readable after its session and base are gone.
    session_.Reset();
    database_.Reset();
    oxa::vector_t<uint8_t> body;
    // The last part is the blue image, read from the information object after the engine session
    // is gone.
    EXPECT_EQ(info->GetPartBodyWTE(static_cast<uint32_t>(count - 1), &body), 0);
    EXPECT_EQ(Bytes(body), Data("blue.png"));
}

TEST_F(Services, AnImageOnlyMessageAndAQuarantineContext) {
    // The rule text sets the quarantine context during the check, so the getter has a value to
    // return here.
    CheckMessage("only_png.eml", "ctx:SetOutQuarantineContext('q1')");
    oxa::RefPtr<vex_engine610::IVEXMimeInfo> info = MimeInfo();
    ASSERT_TRUE(info);
    int32_t count = -1;
    ASSERT_EQ(info->GetPartsCount(&count), 0);
    ASSERT_EQ(count, 1);
    oxa::vector_t<PartPathItem> path;
    ASSERT_EQ(info->GetPartPath(0, &path), 0);
    ASSERT_EQ(path.size(), 1u);
    // Without a container the path has a single step, at position 0.
    EXPECT_EQ(path[0].position, 0);
    oxa::string_t context;
    EXPECT_EQ(info->GetQuarantineContext(&context), 0);
    EXPECT_EQ(Text(context), "q1");
}

TEST_F(Services, LemmatisingOverTheDefaultBases) {
    database_ = OpenDefault();
    ASSERT_TRUE(database_);
    session_ = NewSession(database_.get());
    // The text is lemmatised without any message check before it; a session is enough.
    const LemmatizeRequest request{{"The running dogs were barking loudly", 0, 1, 1}, 0};
    oxa::vector_t<uint8_t> out;
    EXPECT_EQ(static_cast<vex_engine554::IVEXServiceSession*>(Session())->SrvTermlikeLemmatizeText(&request, 0x409,
                                                                                                    &out),
              kOk);
    // Only a non-empty result is required, so the exact lemmas may change with the bases.
    EXPECT_FALSE(out.empty());
}

TEST_F(Services, TheLocalBaseStoresAndRemovesMessages) {
    database_ = OpenRules("");
    ASSERT_TRUE(database_);
    oxa::IObject* raw = nullptr;
    // The converted path is a temporary that lives until this call returns, so its pointer is
    // valid only for the call.
    ASSERT_EQ(database_->GetLocalBase((dir_ / "local.db").u16string().c_str(), &raw), kOk);
    oxa::RefPtr<local_base::IVexLocalBase> base =
        oxa::RefPtr<local_base::IVexLocalBase>::Adopt(As<local_base::IVexLocalBase>(raw));
    for (const oxa::iid_t id : {oxa::iid_t{0}, local_base::IVexLocalBase::iid}) {
        void* same = nullptr;
        EXPECT_EQ(base->QueryInterface(id, &same), 0);
        EXPECT_EQ(same, static_cast<oxa::IObject*>(base.get()));
        static_cast<oxa::IObject*>(same)->Release();
    }
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(base->QueryInterface(0xe2c88003, &other), oxa::result::InterfaceNotSupported);
    EXPECT_EQ(other, nullptr);

    const std::string message = Data("entities.eml");
    // Holds a pointer into message, which therefore has to stay alive and unchanged while data is
    // in use.
    const CheckMessageData data{message.data(), static_cast<uint32_t>(message.size()), 1};
    // Starts as all ones, the value that also means "not stored", so the later comparison fails
    // unless AddMime writes a real id.
    uint64_t stored = ~uint64_t{0};
    EXPECT_EQ(base->AddMime(&data, &stored), kOk);
    // One header and an empty body. The call still succeeds, and only the id tells that nothing
    // was stored.
    const std::string tiny = "Subject: x\r\n\r\n";
    const CheckMessageData no_shingles{tiny.data(), static_cast<uint32_t>(tiny.size()), 1};
    uint64_t id = 5;
    EXPECT_EQ(base->AddMime(&no_shingles, &id), kOk);
    EXPECT_EQ(id, ~uint64_t{0}) << "a message without shingles is not stored";
    EXPECT_NE(stored, ~uint64_t{0});
    id = 5;
    // The pointer is valid but the length is 0. That is refused as an argument error, and the id
    // keeps its 5.
    const CheckMessageData empty{message.data(), 0, 1};
    EXPECT_EQ(base->AddMime(&empty, &id), kInvalidArgument);
    EXPECT_EQ(id, 5u);
    // Removal uses the id that AddMime returned for the stored message.
    EXPECT_EQ(base->RemoveMime(stored), kOk);
    const local_base::LocalBaseLimits limits{100, 3600, 90};
    EXPECT_EQ(base->SetLimits(&limits), kOk);
    // The base object keeps its database.
    database_.Reset();
    // The second call with the same limits can succeed only if the base object holds what it needs
    // after the test has let the database go.
    EXPECT_EQ(base->SetLimits(&limits), kOk);
}

}  // namespace
