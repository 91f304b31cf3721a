// The session's service objects against the recording fake engine: exact entity lists, failing
// engine calls, and what reaches the engine's side.
#include <gtest/gtest.h>

#include <cstring>

#include "LocalBase.h"
#include "MimeInfo.h"
#include "ParsedEntities.h"
#include "VEXEngineCalls.h"
#include "fake_session_fixture.h"

namespace {

using namespace vex_engine;
using namespace wrappertest;
using vex_engine558::IParsedEntity;
using vex_engine558::IParsedEntityIterator;

// Each test loads control_ with canned records and codes, calls the wrapper, then compares what
// came back with what the fake engine recorded. The fixture opens a database and a session and
// lists three entities. The iterator and the MIME information object are both requested through
// that session. control_ is read at call time, so a record or code must be set before the call it
// is meant to affect. Records are linked by pointer, so they have to outlive the calls that use
// them.
template <typename T>
T* As(oxa::IObject* object) {
    // A static downcast with no runtime check: T must be the interface that the producing call
    // really returned.
    return static_cast<T*>(object);
}

// Three entities (addresses the wrapper never reads through), each with one part record.
class FakeServices : public FakeSessions {
protected:
    // The base fixture is set up first because OpenFake and NewSession build on it. The entity
    // list is filled in only after the session exists, and the one part record serves all three
    // entities.
    void SetUp() override {
        FakeSessions::SetUp();
        database_ = OpenFake();
        ASSERT_TRUE(database_);
        session_ = NewSession(database_.get());
        ASSERT_TRUE(session_);
        control_.entities = entities_;
        control_.entity_count = 3;
        control_.part_records = &part_;
        control_.part_count = 1;
    }
    // Releases run in the reverse order of creation: session, then database, then the base
    // fixture.
    void TearDown() override {
        session_.Reset();
        database_.Reset();
        FakeSessions::TearDown();
    }

    vex_engine610::IVEXSession* Session() { return static_cast<vex_engine610::IVEXSession*>(session_.get()); }

    // Adopt takes over the reference that the call handed out, so nothing here releases it by
    // hand. Since out starts as null, a call that fails without writing to it yields an empty
    // pointer.
    oxa::RefPtr<IParsedEntityIterator> Iterator(method_result_t expected = 0) {
        oxa::IObject* out = nullptr;
        EXPECT_EQ(Session()->GetParsedEntitiesIterator(&out), expected);
        return oxa::RefPtr<IParsedEntityIterator>::Adopt(As<IParsedEntityIterator>(out));
    }

    // How many entities the iterator still gives.
    static int Walk(IParsedEntityIterator* iterator) {
        // The walk ends at the null entity or at the first non-zero code, so an entity that fails
        // also ends the count. Each entity arrives with a reference that the loop must release.
        int n = 0;
        for (IParsedEntity* entity = nullptr; iterator->GetNext(&entity) == 0 && entity != nullptr; ++n)
            entity->Release();
        return n;
    }

    oxa::RefPtr<vex_engine610::IVEXMimeInfo> MimeInfo() {
        oxa::IObject* out = nullptr;
        EXPECT_EQ(Session()->GetMimeInfoFromLastCheck(&out), 0u);
        return oxa::RefPtr<vex_engine610::IVEXMimeInfo>::Adopt(As<vex_engine610::IVEXMimeInfo>(out));
    }

    // Only the three distinct addresses matter; the values stay zero.
    int cells_[3] = {};
    void* entities_[3] = {&cells_[0], &cells_[1], &cells_[2]};
    char body_[4] = {'b', 'o', 'd', 'y'};
    // The length is 4 with no terminator behind the text, so readers must go by body_length.
    MimePartRecord part_{.body = body_, .body_length = sizeof body_};
    DataBase590 database_;
    Session550 session_;
};

TEST_F(FakeServices, TheIteratorGivesEachListedEntity) {
    MimePartRecord urls[2] = {};
    // The fake returns these two records for whichever entity is asked about, next to the single
    // part record from the fixture.
    control_.data_url_records = urls;
    control_.data_url_count = 2;
    oxa::RefPtr<IParsedEntityIterator> iterator = Iterator();
    ASSERT_TRUE(iterator);
    IParsedEntity* first = nullptr;
    ASSERT_EQ(iterator->GetNext(&first), 0u);
    oxa::vector_t<MimePartInfo> copies;
    EXPECT_EQ(first->GetParsedDataUrlInfo(&copies), kOk);
    EXPECT_EQ(copies.size(), 2u);
    // The same vector is reused: it holds two data URL records, and a size of 1 now shows that the
    // getter replaces the contents rather than appending.
    EXPECT_EQ(first->GetParsedMimeInfo(&copies), kOk);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(copies[0].body.data()), copies[0].body.size()), "body");
    first->Release();
    // One entity was already taken, so two of the three remain. Walk calls no getter on them, yet
    // they count in the nine releases below: three entities with three releases each.
    EXPECT_EQ(Walk(iterator.get()), 2);
    // The engine records of each list went back to the engine.
    EXPECT_EQ(control_.CountOf(kSlotFreeMimePartsInfo), 9u);
}

TEST_F(FakeServices, AFailingDataUrlCallSkipsThatEntity) {
    oxa::RefPtr<IParsedEntityIterator> iterator = Iterator();
    // The code is set after the iterator was created and still takes effect, because the data URL
    // records are fetched inside GetNext.
    control_.codes[kSlotDataUrlInfoFromEntity] = 2;
    // A non-null marker, not an object: it must not be read or released.
    IParsedEntity* entity = reinterpret_cast<IParsedEntity*>(1);
    EXPECT_EQ(iterator->GetNext(&entity), kInvalidData);
    control_.codes[kSlotDataUrlInfoFromEntity] = 0;
    EXPECT_EQ(Walk(iterator.get()), 2) << "the position moved past the failed one";
    // The whole list is compared, so the failure has to log exactly one line and the later
    // successful walk none.
    EXPECT_EQ(Lines(300), std::vector<std::string>{"VEXSrvGetDataUrlInfoFromMimeEntity: error 2"});
}

TEST_F(FakeServices, ANewRequestReplacesTheListOfEarlierIterators) {
    oxa::RefPtr<IParsedEntityIterator> first = Iterator();
    ASSERT_TRUE(first);
    oxa::IObject* out = reinterpret_cast<oxa::IObject*>(1);
    const char message[] = "x";
    // A length of 0 is refused before the session's current list is touched, so the earlier
    // iterator can still deliver an entity below.
    EXPECT_EQ(Session()->GetParsedEntitiesIterator(message, 0, &out), kInvalidArgument);
    EXPECT_EQ(control_.CountOf(kSlotFreeMimeEntities), 0u) << "the list stays";
    IParsedEntity* entity = nullptr;
    ASSERT_EQ(first->GetNext(&entity), 0u);
    entity->Release();

    // The engine's code 5 comes back as 0xA0000000 + 5. By then the old list has already been
    // released, even though no new one takes its place.
    control_.codes[kSlotMimeEntitiesFromMIME] = 5;
    EXPECT_EQ(Session()->GetParsedEntitiesIterator(message, 1, &out), 0xA0000005u);
    EXPECT_EQ(control_.CountOf(kSlotFreeMimeEntities), 1u);
    // Rewinding does not bring the entities back: the iterator reads the session's list, which is
    // now empty, and holds no copy of its own.
    first->Reset();
    EXPECT_EQ(Walk(first.get()), 0);
}

TEST_F(FakeServices, TheMimeInformationOfThreeEntities) {
    // The zero byte in the middle would cut the text to "a" if it were handled as a C string; all
    // three bytes must survive.
    const char visible[] = {'a', 0, 'b'};
    control_.visible_text = visible;
    control_.visible_text_length = sizeof visible;
    PartPathRecord path[2] = {{0, const_cast<char*>("multipart/mixed"), nullptr},
                              {1, const_cast<char*>("image/png"), const_cast<char*>("attachment")}};
    control_.path_records = path;
    control_.path_count = 2;
    // An entity found in the list gives its position, here 1. An address outside the list, or
    // null, gives 3, which is the number of parts and so one past the last valid index.
    const struct {
        void* primary;
        int32_t index;
    } rows[] = {{entities_[1], 1}, {&part_, 3}, {nullptr, 3}};
    // A new information object is requested in each row, after primary_entity has been changed.
    for (const auto& row : rows) {
        control_.primary_entity = row.primary;
        oxa::RefPtr<vex_engine610::IVEXMimeInfo> info = MimeInfo();
        ASSERT_TRUE(info);
        int32_t index = -1;
        EXPECT_EQ(info->GetPrimaryPartIndex(&index), 0);
        EXPECT_EQ(index, row.index);
    }
    oxa::RefPtr<vex_engine610::IVEXMimeInfo> info = MimeInfo();
    oxa::vector_t<uint8_t> text;
    ASSERT_EQ(info->GetPartVisibleText(2, &text), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.data()), text.size()), std::string(visible, 3));
    oxa::vector_t<PartPathItem> items;
    ASSERT_EQ(info->GetPartPath(0, &items), 0);
    ASSERT_EQ(items.size(), 2u);
    // The first path record has a null disposition, which is reported as not present instead of as
    // an empty text.
    EXPECT_FALSE(items[0].content_disposition.present);
    EXPECT_STREQ(items[1].content_disposition.text.c_str(), "attachment");

    // Valid indexes are 0 to 2. Index 3 fails, and the two items from the previous call stay in
    // the caller's vector.
    EXPECT_EQ(info->GetPartPath(3, &items), 0x8000005Eu);
    EXPECT_EQ(items.size(), 2u);
    EXPECT_EQ(Lines(300).back(), "Exception in (GetPartPath), oxa error code: 0x8000005E");
    EXPECT_EQ(info->GetPartsCount(nullptr), oxa::result::InvalidArgument);

    // A failing engine call: the object is never handed out.
    control_.codes[36] = 4;
    // Engine code 4 becomes 0xA0000004, and the output must be null afterwards.
    oxa::IObject* out = nullptr;
    EXPECT_EQ(Session()->GetMimeInfoFromLastCheck(&out), 0xA0000004u);
    EXPECT_EQ(out, nullptr);
}

TEST_F(FakeServices, TheRuleScriptStateAndPassedRecords) {
    void* state = nullptr;
    // GetLuaState goes through the engine's result call, so an error there surfaces as an invalid
    // argument.
    control_.codes[kSlotSrvGetResult] = 1;
    EXPECT_EQ(Session()->GetLuaState(&state), kInvalidArgument);
    control_.codes[kSlotSrvGetResult] = 0;
    EngineServiceResult service{};
    // The pointer is only compared as an address, so any distinct one will do.
    service.lua = reinterpret_cast<lua_State*>(&cells_[0]);
    control_.service_record = &service;
    EXPECT_EQ(Session()->GetLuaState(&state), kOk);
    EXPECT_EQ(state, &cells_[0]);
    EXPECT_EQ(Session()->GetLuaState(nullptr), kInvalidArgument);

    DomainList domains{};
    EXPECT_EQ(Session()->GetParsedDomainsFromLastCheck(&domains), kOk);
    // The engine receives the caller's own pointer, with no intermediate copy in the wrapper. The
    // statistics call below works the same way.
    EXPECT_EQ(control_.Last(kSlotExtractedDomains)->args[1], reinterpret_cast<uintptr_t>(&domains));
    EngineText statistics{};
    EXPECT_EQ(Session()->GetLuaStatisticsInfoFromLastCheck(&statistics), kOk);
    EXPECT_EQ(control_.Last(kSlotLuaStatistics)->args[1], reinterpret_cast<uintptr_t>(&statistics));
    EXPECT_EQ(Session()->GetLuaStatisticsInfoFromLastCheck(nullptr), kInvalidArgument);

    VexAuthResults auth{};
    EXPECT_EQ(Session()->GetAuthResultsFromLastCheck(&auth), kOk);
    // This mapping is not the plain base plus code: 9 comes back as 0xA0000010 and not as
    // 0xA0000009.
    control_.codes[kSlotSpf] = 9;
    EXPECT_EQ(Session()->GetAuthResultsFromLastCheck(&auth), 0xA0000010u);
}

TEST_F(FakeServices, ASessionWithoutInitHasNoRuleScriptState) {
    // The object is created directly and Init is never called on it. It is held by a raw pointer,
    // so the test must release it itself.
    oxa::Object<CVEXSession, oxa::LocatorObjectFactory>* bare = nullptr;
    ASSERT_EQ(NewObject<CVEXSession>(&host_.locator, &bare), 0);
    void* state = nullptr;
    EXPECT_EQ(bare->GetLuaState(&state), kEngineInit);
    DomainList domains{};
    EXPECT_EQ(bare->GetParsedDomainsFromLastCheck(&domains), kEngineInit);
    EXPECT_EQ(Lines(300).back(), "Session is not properly initialized");
    bare->Release();
}

TEST_F(FakeServices, LemmatisedTextsResizeTheCallersVector) {
    struct Row {
        const char* lemma;
        size_t before;
        bool old_version;
        uint8_t fourth;
    };
    // The rows cover growing from 3 to 18 bytes, shrinking from 10 to 2, and emptying a vector of
    // 4. The row for the older interface carries 0 as its fourth value; non-zero ones go through
    // the newer interface.
    const Row rows[] = {{"longer than before", 3, true, 0}, {"ab", 10, false, 7}, {"", 4, false, 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.lemma);
        control_.lemma = row.lemma;
        oxa::vector_t<uint8_t> out;
        out.resize(row.before);
        const LemmatizeRequest request{{"text", 1, 2, 3}, row.fourth};
        // The method has the same name in both interfaces, so the cast decides which entry point
        // is exercised.
        const method_result_t rc =
            row.old_version
                ? static_cast<IVEXServiceSession*>(Session())->SrvTermlikeLemmatizeText(&request, 77, &out)
                : static_cast<vex_engine554::IVEXServiceSession*>(Session())->SrvTermlikeLemmatizeText(&request, 77,
                                                                                                        &out);
        EXPECT_EQ(rc, kOk);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), out.size()), row.lemma);
        const FakeEngineCall* call = control_.Last(kSlotLemmatizeText);
        ASSERT_NE(call, nullptr);
        EXPECT_STREQ(reinterpret_cast<const char*>(call->args[2]), "text");
        // The three numbers of the request arrive first, then the separate argument 77, then the
        // fourth byte.
        EXPECT_EQ((std::vector<uint64_t>{call->args[5], call->args[6], call->args[7], call->args[8], call->args[9]}),
                  (std::vector<uint64_t>{1, 2, 3, 77, row.fourth}));
    }
}

TEST_F(FakeServices, TheLocalBaseReachesTheEngineSlots) {
    struct Row {
        const char16_t* path;
        const char* utf8;
    };
    // U+0800 is the lowest code point that takes three UTF-8 bytes. U+1F600 is a surrogate pair in
    // UTF-16 and must become one four-byte sequence, not two of three bytes. The empty path is
    // passed on as empty.
    const Row rows[] = {{u"a\u0800", "a\xE0\xA0\x80"}, {u"\U0001F600", "\xF0\x9F\x98\x80"}, {u"", ""}};
    for (const Row& row : rows) {
        oxa::IObject* raw = nullptr;
        ASSERT_EQ(database_->GetLocalBase(row.path, &raw), kOk);
        EXPECT_STREQ(control_.local_base_path, row.utf8);
        raw->Release();
    }
    // A high surrogate followed by the terminator has no valid UTF-8 form.
    const char16_t broken[] = {u'a', 0xD800, 0};
    const uint32_t opens = control_.CountOf(kSlotOpenLocalBase);
    // The marker shows that a refused path leaves the output untouched, and the call count shows
    // that the engine is not reached.
    oxa::IObject* raw = reinterpret_cast<oxa::IObject*>(1);
    EXPECT_EQ(database_->GetLocalBase(broken, &raw), oxa::result::InvalidArgument);
    EXPECT_EQ(raw, reinterpret_cast<oxa::IObject*>(1));
    EXPECT_EQ(control_.CountOf(kSlotOpenLocalBase), opens);

    ASSERT_EQ(database_->GetLocalBase(u"base", &raw), kOk);
    oxa::RefPtr<local_base::IVexLocalBase> base =
        oxa::RefPtr<local_base::IVexLocalBase>::Adopt(As<local_base::IVexLocalBase>(raw));
    const local_base::LocalBaseLimits limits{100, 3600, 90};
    EXPECT_EQ(base->SetLimits(&limits), kOk);
    const FakeEngineCall* call = control_.Last(kSlotLocalBaseSetLimits);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ((std::vector<uint64_t>{call->args[1], call->args[2], call->args[3]}),
              (std::vector<uint64_t>{100, 3600, 90}));

    // Without the engine interface in the context every forwarding slot refuses.
    dynamic_context_t* context =
        engine_binding::ObjectContext(*static_cast<CVEXDataBase*>(database_.get())->GetHandle());
    // The lookup returns a const entry; the cast allows this test to alter its id in the live
    // context.
    InterfaceEntry* entry = const_cast<InterfaceEntry*>(engine_binding::FindEngineEntry(context));
    ASSERT_NE(entry, nullptr);
    // With a different id the lookup no longer finds the engine, though the objects themselves are
    // unchanged.
    entry->interface_id = 1;
    const char message[] = "m";
    const CheckMessageData data{message, 1, 1};
    uint64_t id = 0;
    EXPECT_EQ(base->AddMime(&data, &id), kEngineInit);
    EXPECT_EQ(base->RemoveMime(1), kEngineInit);
    EXPECT_EQ(base->SetLimits(&limits), kEngineInit);
    EXPECT_EQ(database_->GetLocalBase(u"base", &raw), kEngineInit);
    // The id is put back before base, session and database are released.
    entry->interface_id = kEngineInterfaceId;
    // One line for each of the four refused calls. The malformed path above adds none.
    EXPECT_EQ(Lines(300), std::vector<std::string>(4, "Can't query Engine interface"));
}

}  // namespace
