// The scan session against the recording fake engine: what reaches the engine's side of each call,
// and how the engine's records come back.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

#include "fake_session_fixture.h"
#include "plugin/CallSlot.h"

namespace {

using namespace vex_engine;
using namespace wrappertest;

// The size leaves out the literal's terminating zero. The last member is 1 for a message, or last
// piece, after which no CheckNext is expected; a first piece of several carries 0 there.
constexpr char kText[] = "Subject: x\r\n\r\nbody\r\n";
const CheckMessageData kData{kText, sizeof kText - 1, 1};

// Runs one Check variant per row and then reads the arguments the fake recorded for the engine's
// check call: 0 is the envelope, 5 the options, 6 the option pairs, 8 the string list and 9 the
// check text. The records are read after Check has returned, so they must still be readable at
// that point.
TEST_F(FakeSessions, EachVersionReachesTheEngineWithItsConvertedRecords) {
    DataBase590 database = OpenFake();
    Session550 session = NewSession(database.get());
    // CheckWithText and CheckWithStrings are called through the 610 interface. The downcast is not
    // checked at run time, so it relies on the created object implementing that version too.
    auto* any = static_cast<vex_engine610::IVEXSession*>(session.get());
    // run picks the overload through the type of its parameter record, and expect gets what
    // arrived at the engine. The envelope pointer is null when the caller gave none.
    struct Row {
        const char* name;
        std::function<method_result_t()> run;
        std::function<void(const EngineCheckOptions&, const VEXEnvelope*, const FakeEngineCall&, uint64_t mass)>
            expect;
    };
    CheckParamsV1 v1{};
    CheckEnvelopeV1 zero_v1{};
    zero_v1.mail_from = "a@example.org";
    CheckParamsV2 dns{};
    dns.options.DNS_timeout_in_s = 3;
    CheckParamsV2 cloud{};
    cloud.options.use_cloud = 1;
    cloud.options.cloud_timeout_in_s = 4;
    CheckParamsV2 notification{};
    notification.options.use_cloud_notification = 1;
    notification.options.cloud_verdict_timeout_in_s = 5;
    CheckParams mass{};
    CheckParams pairs{};
    // The negative value shows that the sign survives the conversion, while the ids are compared
    // as unsigned numbers.
    pairs.pairs.push_back(OptionPair{3, -4});
    pairs.pairs.push_back(OptionPair{9, 12});
    CheckParams text{};
    // The last two rows share this record. CheckWithText must hand over both the strings and the
    // text; CheckWithStrings must hand over the strings and leave the text out.
    text.check_text.assign("the text", 8);
    text.strings.resize(2);
    text.strings[0].assign("x@example.org", 13);
    text.strings[1].assign("y@example.org", 13);
    // The run lambdas capture the parameter records by reference, so those locals have to stay
    // alive until the loop below has finished.
    const Row rows[] = {
        {"V1 with address 0.0.0.0", [&] { return session->Check(&zero_v1, &kData, &v1); },
         [](const EngineCheckOptions& o, const VEXEnvelope* e, const FakeEngineCall&, uint64_t mass) {
             // A failed ASSERT leaves only this lambda, so the loop still goes on to the next row.
             ASSERT_NE(e, nullptr);
             const VEXIPAddress none{};
             EXPECT_EQ(memcmp(&e->client_address, &none, sizeof none), 0);
             EXPECT_STREQ(e->mail_from, "a@example.org");
             // The V1 call reaches the engine with no check time-out and with mass mail switched
             // off, unlike the zeroed CheckParams further down, which switches it on.
             EXPECT_EQ(o.check_timeout, 0u);
             EXPECT_EQ(mass, 0u);
         }},
        {"V2 DNS time-out", [&] { return session->Check(nullptr, &kData, &dns); },
         [](const EngineCheckOptions& o, const VEXEnvelope* e, const FakeEngineCall&, uint64_t) {
             EXPECT_EQ(e, nullptr);
             // The caller's record counts in seconds and the engine's in milliseconds: 3 becomes
             // 3000. With no cloud option set, the transport type stays 0.
             EXPECT_EQ(o.DNS_timeout_in_ms, 3000u);
             EXPECT_EQ(o.cloud_transport_type, 0);
         }},
        {"V2 older cloud switch", [&] { return session->Check(nullptr, &kData, &cloud); },
         [](const EngineCheckOptions& o, const VEXEnvelope*, const FakeEngineCall&, uint64_t) {
             // The single use_cloud switch turns on both the verdict and the notification over
             // transport type 1, and its time-out of 4 s arrives as a verdict time-out of 4000 ms.
             EXPECT_EQ(o.cloud_transport_type, 1);
             EXPECT_EQ(o.use_cloud_verdict, 1u);
             EXPECT_EQ(o.use_cloud_notification, 1u);
             EXPECT_EQ(o.cloud_verdict_timeout_in_ms, 4000u);
         }},
        {"V2 cloud notification", [&] { return session->Check(nullptr, &kData, &notification); },
         [](const EngineCheckOptions& o, const VEXEnvelope*, const FakeEngineCall&, uint64_t) {
             // The notification switch chooses transport type 2 and leaves the verdict off, yet
             // its own time-out still lands in the verdict field: 5 s becomes 5000 ms.
             EXPECT_EQ(o.cloud_transport_type, 2);
             EXPECT_EQ(o.use_cloud_verdict, 0u);
             EXPECT_EQ(o.use_cloud_notification, 1u);
             EXPECT_EQ(o.cloud_verdict_timeout_in_ms, 5000u);
         }},
        {"mass mail on", [&] { return session->Check(nullptr, &kData, &mass); },
         [](const EngineCheckOptions&, const VEXEnvelope*, const FakeEngineCall& call, uint64_t mass) {
             // The options are zero here, so mass_mail_off is 0 and the engine is told 1. The
             // parameter is a negative switch and the engine's is a positive one.
             EXPECT_EQ(mass, 1u);
             EXPECT_EQ(call.args[6], 0u) << "no pairs, no pair array";
             // Empty input is passed in two ways: no pairs means a null pointer, but an empty
             // string list is still a record with count 0 and an empty text is still a valid
             // string, so the engine can read both without a null test.
             const auto* strings = Arg<VEXAddressBook>(&call, 8);
             ASSERT_NE(strings, nullptr);
             EXPECT_EQ(strings->count, 0u);
             EXPECT_STREQ(Arg<char>(&call, 9), "");
         }},
        {"option pairs", [&] { return session->Check(nullptr, &kData, &pairs); },
         [](const EngineCheckOptions&, const VEXEnvelope*, const FakeEngineCall& call, uint64_t) {
             const auto* list = Arg<CheckOptionList>(&call, 6);
             ASSERT_NE(list, nullptr);
             ASSERT_EQ(list->count, 2u);
             EXPECT_EQ(list->pairs[0].id, 3u);
             EXPECT_EQ(list->pairs[0].value, -4);
             EXPECT_EQ(list->pairs[1].id, 9u);
             EXPECT_EQ(list->pairs[1].value, 12);
         }},
        {"string list and check text", [&] { return any->CheckWithText(nullptr, &kData, &text); },
         [](const EngineCheckOptions&, const VEXEnvelope*, const FakeEngineCall& call, uint64_t) {
             const auto* strings = Arg<VEXAddressBook>(&call, 8);
             ASSERT_EQ(strings->count, 2u);
             EXPECT_STREQ(strings->emails[1], "y@example.org");
             EXPECT_STREQ(Arg<char>(&call, 9), "the text");
         }},
        {"string list without text", [&] { return any->CheckWithStrings(nullptr, &kData, &text); },
         [](const EngineCheckOptions&, const VEXEnvelope*, const FakeEngineCall& call, uint64_t) {
             // The parameter record does hold a text, so the empty string shows that this entry
             // point leaves it out on purpose and does not merely find nothing to pass.
             EXPECT_EQ(Arg<VEXAddressBook>(&call, 8)->count, 2u);
             EXPECT_STREQ(Arg<char>(&call, 9), "");
         }},
    };
    for (const Row& row : rows) {
        // Clearing the count makes Last and Slots see this row's calls alone; otherwise the calls
        // of session creation or of an earlier row would be found as well.
        control_.call_count = 0;
        ASSERT_EQ(row.run(), kOk) << row.name;
        const FakeEngineCall* mass_call = control_.Last(kSlotUseMassMail);
        const FakeEngineCall* check = control_.Last(kSlotCheck);
        ASSERT_NE(mass_call, nullptr) << row.name;
        ASSERT_NE(check, nullptr) << row.name;
        // The exact sequence matters: the mass mail setting is sent before the check it applies
        // to, it is sent again for every check, and no other engine call is made.
        EXPECT_EQ(Slots(), (std::vector<int32_t>{kSlotUseMassMail, kSlotCheck})) << row.name;
        // The expectations inside the lambdas do not name their row, so the trace adds the name to
        // their failure messages.
        SCOPED_TRACE(row.name);
        row.expect(*Arg<EngineCheckOptions>(check, 5), Arg<VEXEnvelope>(check, 0), *check, mass_call->args[1]);
    }
}

// Follows the engine copies of the caller's eight lists through their life: a check with lists
// builds them, the next check with lists replaces them, and a check without lists leaves them
// alone.
TEST_F(FakeSessions, UserListsGoIntoTheirOwnSlotsAndAreDestroyedByTheirKind) {
    DataBase590 database = OpenFake();
    Session550 session = NewSession(database.get());
    oxa::RefPtr<IWeightBasedVEXList> dnsbl, surbl, black_phrases, white_phrases;
    oxa::RefPtr<ISimpleVEXList> black_ip, white_ip, black_email, white_email;
    ASSERT_EQ(database->CreateDNSBLList(&host_.allocator, dnsbl.Out()), kOk);
    ASSERT_EQ(database->CreateDNSBLList(&host_.allocator, surbl.Out()), kOk);
    ASSERT_EQ(database->CreateIPList(&host_.allocator, black_ip.Out()), kOk);
    ASSERT_EQ(database->CreateIPList(&host_.allocator, white_ip.Out()), kOk);
    ASSERT_EQ(database->CreateEMailList(&host_.allocator, black_email.Out()), kOk);
    ASSERT_EQ(database->CreateEMailList(&host_.allocator, white_email.Out()), kOk);
    ASSERT_EQ(database->CreatePhraseList(&host_.allocator, black_phrases.Out()), kOk);
    ASSERT_EQ(database->CreatePhraseList(&host_.allocator, white_phrases.Out()), kOk);
    // The initialiser goes by position, and neighbouring members have the same type, so the
    // compiler would not notice a black list swapped with its white one.
    const UserLists lists{dnsbl.get(),       surbl.get(),       black_ip.get(),      white_ip.get(),
                          black_email.get(), white_email.get(), black_phrases.get(), white_phrases.get()};
    // Taken after the lists exist, so any engine objects that belong to them are part of the
    // starting count and only the session's copies come on top.
    const uint32_t live_before = control_.live_objects;
    CheckParams params{};
    params.lists = &lists;
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(session->Check(nullptr, &kData, &params), kOk);
    // Without replacement, 1000 checks with eight lists would leave 8000 copies. Eight means that
    // just the copies of the latest check are alive.
    EXPECT_EQ(control_.live_objects, live_before + 8);

    control_.call_count = 0;
    ASSERT_EQ(session->Check(nullptr, &kData, &params), kOk);
    std::vector<int32_t> destroyed;
    for (int32_t slot : Slots())
        if (slot == kSlotDNSBLListDestroy || slot == kSlotIPListDestroy || slot == kSlotEMailListDestroy ||
            slot == kSlotPhraseListDestroy)
            destroyed.push_back(slot);
    // One more check destroys the eight copies of the check before it. They go in field order, two
    // of each kind, and each through the destroy call of its own kind.
    EXPECT_EQ(destroyed, (std::vector<int32_t>{kSlotDNSBLListDestroy, kSlotDNSBLListDestroy, kSlotIPListDestroy,
                                               kSlotIPListDestroy, kSlotEMailListDestroy, kSlotEMailListDestroy,
                                               kSlotPhraseListDestroy, kSlotPhraseListDestroy}));
    // Each slot holds a list of its own kind: the one the kind's SetData filled.
    const auto* engine_lists = Arg<VEXUserLists>(control_.Last(kSlotCheck), 7);
    ASSERT_NE(engine_lists, nullptr);
    // Maps an engine list handle to the slot of the SetData call that filled it. The handle is
    // argument 0 of those calls.
    std::map<uint64_t, int32_t> kind_of;
    for (uint32_t i = 0; i < control_.call_count; ++i)
        if (control_.calls[i].slot == 47 || control_.calls[i].slot == 52 || control_.calls[i].slot == 57 ||
            control_.calls[i].slot == kSlotEMailSetData)
            kind_of[control_.calls[i].args[0]] = control_.calls[i].slot;
    // The second number is the SetData slot that must have filled the list in that field. The
    // e-mail rows hold only if kSlotEMailSetData is 62.
    const std::pair<void*, int32_t> slots[] = {
        {engine_lists->user_dnsbl, 47},    {engine_lists->user_surbl, 47},
        {engine_lists->black_ip, 57},      {engine_lists->white_ip, 57},
        {engine_lists->black_email, 62},   {engine_lists->white_email, 62},
        {engine_lists->black_phrases, 52}, {engine_lists->white_phrases, 52}};
    // A handle that no SetData call touched gets a fresh entry of 0 from the map, which equals
    // none of the expected slots, so an unfilled list fails here too.
    for (const auto& [handle, kind] : slots)
        EXPECT_EQ(kind_of[reinterpret_cast<uintptr_t>(handle)], kind);

    // No lists, or eight empty ones: the engine gets none and the copies stay.
    const UserLists empty{};
    // The cast gives both elements the same pointer type. The loop could not deduce a list type
    // from a bare nullptr next to a pointer.
    for (const UserLists* given : {static_cast<const UserLists*>(nullptr), &empty}) {
        params.lists = given;
        control_.call_count = 0;
        ASSERT_EQ(session->Check(nullptr, &kData, &params), kOk);
        EXPECT_EQ(Slots(), (std::vector<int32_t>{kSlotUseMassMail, kSlotCheck}));
        // Eight null members count as no lists at all: the engine gets a null pointer and not a
        // record full of nulls.
        EXPECT_EQ(control_.Last(kSlotCheck)->args[7], 0u);
    }
    // The copies from the last check with lists are still alive, since neither of the two checks
    // without lists destroyed them.
    EXPECT_EQ(control_.live_objects, live_before + 8);

    // The fake now returns 2 from each call that fills an e-mail list. Check must pass that on as
    // kInvalidData instead of scanning with part of the lists.
    control_.codes[kSlotEMailSetData] = 2;
    params.lists = &lists;
    EXPECT_EQ(session->Check(nullptr, &kData, &params), kInvalidData);
}

// Creates a session through four versions of the database interface and checks that each resulting
// object answers to all ten session ids with one and the same pointer.
TEST_F(FakeSessions, CreateSessionExThroughEverySlot) {
    DataBase590 database = OpenFake();
    const oxa::iid_t ids[] = {0xd49aa634, 0xcae4ac73, 0xefb03e40, 0xc545af6d, 0x1918adda,
                              0x372e7f4b, 0x66f963a0, 0xe41842a0, 0x7a6e3a54, 0xe761db22};
    oxa::RefPtr<IVEXSession> base_session;
    oxa::RefPtr<vex_engine531::IVEXSession> v531;
    oxa::RefPtr<vex_engine550::IVEXSession> v550;
    oxa::RefPtr<vex_engine590::IVEXSession> v590;
    // Each cast selects the CreateSessionEx of that interface version, whose out parameter has the
    // session type of the same version.
    auto* db = static_cast<vex_engine::IVEXDataBase*>(database.get());
    ASSERT_EQ(db->CreateSessionEx(nullptr, base_session.Out()), 0u);
    ASSERT_EQ(static_cast<vex_engine531::IVEXDataBase*>(database.get())->CreateSessionEx(nullptr, v531.Out()), 0u);
    ASSERT_EQ(static_cast<vex_engine550::IVEXDataBase*>(database.get())->CreateSessionEx(nullptr, v550.Out()), 0u);
    ASSERT_EQ(database->CreateSessionEx(nullptr, v590.Out()), 0u);
    // Pairs every session with the id of the interface it was created through.
    const std::pair<oxa::IObject*, oxa::iid_t> made[] = {
        {base_session.get(), 0xd49aa634}, {v531.get(), 0xcae4ac73}, {v550.get(), 0xefb03e40}, {v590.get(), 0xc545af6d}};
    for (const auto& [session, asked] : made) {
        void* first = nullptr;
        ASSERT_EQ(session->QueryInterface(asked, &first), 0);
        // The interface asked for must sit at the address of its IObject part. The cast from void*
        // to IObject in the next line depends on that.
        EXPECT_EQ(first, session);
        // A successful QueryInterface hands out a reference, so each one is given back; a missed
        // Release would keep the session alive beyond its RefPtr.
        static_cast<oxa::IObject*>(first)->Release();
        for (oxa::iid_t id : ids) {
            void* out = nullptr;
            ASSERT_EQ(session->QueryInterface(id, &out), 0) << std::hex << id;
            EXPECT_EQ(out, first) << std::hex << id;
            static_cast<oxa::IObject*>(out)->Release();
        }
        // Starts as a non-null pointer, so the null found afterwards proves that an unknown id
        // makes QueryInterface clear the out parameter.
        void* none = &none;
        EXPECT_EQ(static_cast<uint32_t>(session->QueryInterface(0x12345678, &none)), 0x80000001u);
        EXPECT_EQ(none, nullptr);
    }
    // The cast gives the null out pointer the 590 session type, so the call names the overload
    // under test.
    EXPECT_EQ(database->CreateSessionEx(nullptr, static_cast<vex_engine590::IVEXSession**>(nullptr)),
              kInvalidArgument);
}

// The engine's code is added to a fixed base: 5 comes back as 0xA0000005. The out pointer must
// stay empty so that a caller cannot use a half-made session.
TEST_F(FakeSessions, AFailedEngineSessionLeavesNoSession) {
    DataBase590 database = OpenFake();
    control_.codes[kSlotSessionCreate] = 5;
    Session550 session;
    EXPECT_EQ(database->CreateSessionEx(nullptr, session.Out()), 0xA0000005u);
    EXPECT_FALSE(session);
}

TEST_F(FakeSessions, AFailingEngineSessionDestroyIsTraced) {
    DataBase590 database = OpenFake();
    control_.codes[kSlotSessionDestroy] = 3;
    // The returned pointer is not kept, so the session is released at the end of this statement. A
    // destructor has no result to return, which leaves the trace line as the sign of the failure.
    NewSession(database.get());
    const std::vector<std::string> lines = Lines(300);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "CVEXSession dtor, VEXSessionDestroy failed"), lines.end());
}

// Notes the record count of every call and the leading 32-bit value of the first record. Tests set
// result beforehand to play a sink that refuses.
struct RecordingSink : vextest::oxa::HostObject<oxa::IObject> {
    virtual oxa::result_t Notify(const void* records, uint32_t count) {
        calls.push_back(count);
        // With a count of 0 there is no record to read, so the pointer is left alone.
        if (count != 0)
            first_kind = *static_cast<const uint32_t*>(records);
        return result;
    }
    std::vector<uint32_t> calls;
    uint32_t first_kind = 0;
    oxa::result_t result = 0;
};

// The record's allocator is passed on to the engine, wrapped in an allocator structure, while the
// resolver field stays null even though a sink was given.
TEST_F(FakeSessions, ASinkStaysInTheSessionButNotInTheEnginesResolverField) {
    DataBase590 database = OpenFake();
    vextest::oxa::CountingAllocator caller;
    RecordingSink sink;
    const SessionInitRecord record{&caller, &sink};
    {
        // The inner block ends the session before the allocator is counted, and the sink, the
        // record and the allocator are declared outside it so that they outlive the session.
        Session550 session = NewSession(database.get(), &record);
        const auto* parameters = Arg<EngineSessionParameters>(control_.Last(kSlotSessionCreate), 1);
        ASSERT_NE(parameters, nullptr);
        EXPECT_EQ(parameters->resolver, nullptr);
        ASSERT_NE(parameters->allocator, nullptr);
        // The user field holds the address of the IAllocator part, which need not be the address
        // of the whole object, so the comparison converts the pointer first.
        EXPECT_EQ(parameters->allocator->user, static_cast<oxa::IAllocator*>(&caller));
        EXPECT_EQ(parameters->service_locator, &host_.locator);
    }
    EXPECT_EQ(caller.live_blocks(), 0u);
}

// Calls the two adapters directly, without an engine. NotifyEach makes one sink call per record,
// so two records give the counts 1 and 1; NotifyBatched makes a single call with the count 2.
TEST(SessionNotifications, TheAdaptersHandRecordsToTheSink) {
    RecordingSink sink;
    vextest::oxa::CountingAllocator allocator;
    const NotificationRecord records[] = {{7, {192, 0, 2, 1, 32}}, {8, {0, 0, 0, 0, 0}}};
    EXPECT_EQ(NotifyEach(&sink, records, 2), 0);
    EXPECT_EQ(sink.calls, (std::vector<uint32_t>{1, 1}));
    BatchedSinkContext context{&allocator, &sink};
    // Drops the two entries of NotifyEach, so that the next comparison sees the batched call
    // alone.
    sink.calls.clear();
    EXPECT_EQ(NotifyBatched(&context, records, 2), 0);
    EXPECT_EQ(sink.calls, (std::vector<uint32_t>{2}));
    EXPECT_EQ(sink.first_kind, 7u);
    // The batched adapter takes memory from the context's allocator, as the failing allocation
    // below shows, and has to give it back before it returns.
    EXPECT_EQ(allocator.live_blocks(), 0u);

    // The adapters answer with plain numbers: 1 for a missing sink or context, 0 for success and
    // for an empty batch, 3 when memory runs out and 33 when the sink itself reports a failure.
    EXPECT_EQ(NotifyEach(nullptr, records, 2), 1);
    EXPECT_EQ(NotifyBatched(nullptr, records, 2), 1);
    EXPECT_EQ(NotifyEach(&sink, records, 0), 0);
    EXPECT_EQ(NotifyBatched(&context, records, 0), 0);
    allocator.FailAll(true);
    EXPECT_EQ(NotifyBatched(&context, records, 2), 3);
    allocator.FailAll(false);
    sink.result = oxa::result::Code(0x80000001);
    EXPECT_EQ(NotifyEach(&sink, records, 2), 33);
    EXPECT_EQ(NotifyBatched(&context, records, 2), 33);
}

// Fills the caller's records with old values first, so that each copy shows which fields are
// overwritten, which are emptied and which are kept when the engine has nothing for them.
TEST_F(FakeSessions, ResultsComeBackByTheCopyingRules) {
    DataBase590 database = OpenFake();
    Session550 session = NewSession(database.get());
    auto* service = static_cast<IVEXServiceSession*>(session.get());

    char header[] = "Method: x";
    char* headers[] = {header};
    EngineCheckResult engine_result{};
    engine_result.code = 1;
    engine_result.rate = 80;
    engine_result.headers = headers;
    engine_result.header_count = 1;
    // The fake gets a pointer, not a copy, so the engine record must stay alive until GetResult
    // has run.
    control_.result_record = &engine_result;
    SessionCheckResult result;
    // The engine record holds no method and no phrases. The old method text survives that, but the
    // old phrase list is emptied.
    result.method.assign("earlier", 7);
    result.white_phrases.resize(3);
    ASSERT_EQ(session->GetResult(&result), kOk);
    EXPECT_EQ(std::string(result.method.c_str()), "earlier");
    EXPECT_EQ(result.white_phrases.size(), 0u);
    ASSERT_EQ(result.headers.size(), 1u);
    EXPECT_EQ(result.rate, 80u);

    // The engine refuses before a check; the record stays as it was.
    control_.codes[kSlotSrvGetResult] = 1;
    SessionServiceResult found;
    // A marker value: it must still be there after the refused call, which shows that a failure
    // leaves the caller's record untouched.
    found.register98 = 77;
    EXPECT_EQ(service->SrvGetResult(&found), kInvalidArgument);
    EXPECT_EQ(found.register98, 77u);
    // The fake keeps returning a set code until it is cleared, and the successful call below uses
    // the same slot.
    control_.codes[kSlotSrvGetResult] = 0;

    // Longer than the copied term can be: of the 600 characters 511 arrive, followed by the
    // terminating zero.
    const std::string long_term(600, 't');
    FoundTermRecord term{};
    term.term = const_cast<char*>(long_term.c_str());
    // The upper half is set on purpose. Only the low 32 bits are copied, so 0x100000005 arrives as
    // 5.
    term.values[0] = 0x100000005ull;
    const double weight = 0.75;
    // The second value carries the bit pattern of a double. A plain assignment would convert 0.75
    // to the integer 0.
    memcpy(&term.values[1], &weight, sizeof weight);
    EngineServiceResult engine_service{};
    engine_service.register98 = 9;
    engine_service.recent_terms = &term;
    engine_service.recent_term_count = 1;
    control_.service_record = &engine_service;
    // These two lists follow different rules when the engine has nothing: the executed rules keep
    // their two entries, while the signature text is emptied and its value set to 0.
    found.executed_rules.resize(2);
    found.image_signature_text.resize(4);
    found.image_signature_value = 5;
    ASSERT_EQ(service->SrvGetResult(&found), kOk);
    EXPECT_EQ(found.register98, 9u);
    EXPECT_EQ(found.executed_rules.size(), 2u) << "a count of 0 keeps the caller's list";
    EXPECT_EQ(found.image_signature_text.size(), 0u);
    EXPECT_EQ(found.image_signature_value, 0u);
    ASSERT_EQ(found.recent_terms.size(), 1u);
    EXPECT_EQ(strlen(found.recent_terms[0].first_text), 511u);
    EXPECT_EQ(found.recent_terms[0].first_value, 5u);
    EXPECT_EQ(found.recent_terms[0].real_value, 0.75);

    // The zero in the middle shows that the copy goes by the given length of 3; a copy that
    // stopped at the zero would keep just the first character.
    const char name[] = {'a', '\0', 'b'};
    char body[] = "png";
    MimePartRecord part{};
    part.file_name = const_cast<char*>(name);
    part.file_name_length = sizeof name;
    part.body = body;
    part.body_length = 3;
    char subject[] = "Grüße";
    MimeInfoRecord mime{};
    mime.subject = subject;
    // The length counts bytes, not characters: in UTF-8 this subject has 5 characters and 7 bytes.
    mime.subject_length = strlen(subject);
    mime.parts = &part;
    mime.part_count = 1;
    // One value at a single index shows that the statistics keep their positions.
    mime.image_statistics[17] = 4;
    control_.mime_record = &mime;
    SessionMimeInfo info;
    ASSERT_EQ(service->SrvGetMIMEInfoFromMIME(kText, sizeof kText - 1, &info), kOk);
    ASSERT_EQ(info.parts.size(), 1u);
    EXPECT_EQ(std::string(info.parts[0].file_name.data(), info.parts[0].file_name.size()), std::string(name, 3));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.subject.data()), info.subject.size()), subject);
    EXPECT_EQ(info.image_statistics[17], 4u);
}

// An exception from an allocation must not cross the interface: GetResult turns it into kNoMemory
// and traces it.
TEST_F(FakeSessions, AFailingAllocatorDuringACopy) {
    DataBase590 database = OpenFake();
    Session550 session = NewSession(database.get());
    char header[] = "Method: x";
    char* headers[] = {header};
    EngineCheckResult engine_result{};
    engine_result.headers = headers;
    engine_result.header_count = 1;
    control_.result_record = &engine_result;
    vextest::oxa::CountingAllocator failing;
    failing.FailAll(true);
    SessionCheckResult result;
    // Only the header list uses the failing allocator, so the error arises while the headers are
    // copied into the caller's record and not inside the session or the fake.
    result.headers = oxa::vector_t<oxa::string_t>(&failing);
    EXPECT_EQ(session->GetResult(&result), kNoMemory);
    bool traced = false;
    // rfind with position 0 tests for a prefix, so the text after the opening bracket is free to
    // vary.
    for (const std::string& line : Lines(300))
        traced = traced || line.rfind("Exception in (GetResult), content (", 0) == 0;
    EXPECT_TRUE(traced);
}

TEST_F(FakeSessions, IsCheckNextNeededKeepsTheCallersBoolOnFailure) {
    DataBase590 database = OpenFake();
    Session550 session = NewSession(database.get());
    control_.codes[kSlotIsCheckNextNeeded] = 1;
    // Starts as true, since a failing call that wrote its default of false would otherwise go
    // unnoticed.
    bool needed = true;
    EXPECT_EQ(session->IsCheckNextNeeded(&needed), kInvalidArgument);
    EXPECT_TRUE(needed);
    EXPECT_EQ(session->IsCheckNextNeeded(nullptr), kInvalidArgument);
}

}  // namespace

namespace {


// Calls the methods by their number in the virtual table instead of by name. Callers built against
// the interface depend on those numbers, so a method added or moved in the middle would send them
// to the wrong one.
TEST_F(FakeSessions, TheTableKeepsItsSlotOrder) {
    DataBase590 database = OpenFake();
    Session550 session = NewSession(database.get());
    CheckParams params{};
    SessionCheckResult result;
    SessionServiceResult service;
    EngineServiceResult engine_service{};
    control_.service_record = &engine_service;
    // The numbers 14 and 24 both end in the engine's check, and 15 and 28 both in its recheck.
    // CallSlot has no declaration to convert to, so every argument is written with its exact type.
    const struct {
        int slot;
        std::function<method_result_t()> call;
        int32_t engine_slot;
    } rows[] = {
        {14, [&] { return CallSlot<method_result_t>(session.get(), 14, (const CheckEnvelope*)nullptr, &kData,
                                                     (const CheckParams*)&params); }, kSlotCheck},
        {7, [&] { return CallSlot<method_result_t>(session.get(), 7, &result); }, kSlotGetResult},
        {10, [&] { return CallSlot<method_result_t>(session.get(), 10, &service); }, kSlotSrvGetResult},
        {15, [&] { return CallSlot<method_result_t>(session.get(), 15, (const CheckParams*)&params); }, kSlotRecheck},
        {19, [&] { return CallSlot<method_result_t>(session.get(), 19, uint8_t{5}, (const int32_t*)nullptr, 0u); },
         kSlotSetSpamProbability},
        {24, [&] { return CallSlot<method_result_t>(session.get(), 24, (const CheckEnvelope*)nullptr, &kData,
                                                     (const CheckParams*)&params); }, kSlotCheck},
        {28, [&] { return CallSlot<method_result_t>(session.get(), 28, (const CheckParams*)&params); }, kSlotRecheck},
    };
    for (const auto& row : rows) {
        // Without the reset, the row for 24 could pass on the check call that the row for 14 had
        // left behind.
        control_.call_count = 0;
        EXPECT_EQ(row.call(), kOk) << row.slot;
        EXPECT_EQ(control_.Last(row.engine_slot) != nullptr, true) << row.slot;
    }
}

}  // namespace
