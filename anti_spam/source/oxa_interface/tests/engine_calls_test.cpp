/*
 * Checks the C functions that sit in front of the engine: which engine slot each one reaches,
 * which arguments arrive there, and what is logged and returned. A table covers the functions that
 * merely forward, and separate tests cover those that do more, such as cleaning up a failed
 * session, combining three queries or putting the allocator in place of the handle. Each test
 * starts with a fake engine already bound, whose control block sets the code for a slot and
 * records the calls. Sessions and lists are made from the database handle and must be destroyed by
 * the test.
 */
#include "VEXEngineCalls.h"

#include <gtest/gtest.h>

#include <functional>

#include "fake_engine_fixture.h"

namespace {

using Strings = std::vector<std::string>;

// Binding in SetUp gives every test a valid database() handle. It leaves one live object, the
// database, which the object counts below include.
class EngineCalls : public wrappertest::FakeEngineTest {
protected:
    void SetUp() override { Bind(); }

    // A session of the database; the test destroys it.
    void** NewSession() {
        // The C function hands out a plain pointer, but a session is itself a handle, a pointer to
        // a cell, so it is cast before use.
        void* session = nullptr;
        EXPECT_EQ(VEXSessionCreate(database(), nullptr, &session), 0);
        return static_cast<void**>(session);
    }

    std::vector<vextest::LogCapture::Line> Lines() const { return log_.lines(); }
};

// Every C function that passes its handle and arguments to one slot, with the slot it must reach
// and the argument positions at which the handle and one distinct argument must arrive.
struct Route {
    const char* name;
    int32_t slot;
    // The functions differ in their parameters, so a small lambda adapts each one to this common
    // form and fills the other places with null or small numbers.
    std::function<int(void**, void*)> call;  // (handle, distinct argument)
    uint32_t handle_at;                      // 99: the slot does not receive the handle
    // Counted from zero in the slot's own argument list, which need not match the position in the
    // C function.
    uint32_t marker_at;
};

// Gives the marker the type a parameter asks for. Pointers are cast directly, and a non-pointer
// type takes the address as a number, so the same value can be looked for in the recorded
// arguments.
template <typename T>
T As(void* marker) {
    if constexpr (std::is_pointer_v<T>) {
        return static_cast<T>(marker);
    } else {
        return static_cast<T>(reinterpret_cast<uintptr_t>(marker));
    }
}

// Guards against a function wired to a neighbouring slot or with two arguments swapped, mistakes
// that would compile where the parameter types agree.
TEST_F(EngineCalls, EachFunctionReachesItsOwnSlotWithItsArguments) {
    const Route routes[] = {
        {"VEXCheck", 8,
         [](void** h, void* m) {
             // Here the marker goes first and the handle fifth, which gives the positions 4 and 0
             // in this row instead of the usual handle at 0.
             return VEXCheck(m, nullptr, 0, 1, h, nullptr, nullptr, nullptr, nullptr, nullptr);
         },
         4, 0},
        {"VEXCheckNext", 9, [](void** h, void* m) { return VEXCheckNext(m, 3, 1, h); }, 3, 0},
        {"VEXIsCheckNextNeeded", 10,
         [](void** h, void* m) { return VEXIsCheckNextNeeded(h, As<int32_t*>(m)); }, 0, 1},
        {"VEXRecheck", 11,
         [](void** h, void* m) {
             // The marker is the last of six arguments, so it arrives at position 5 only if none
             // before it is dropped or added.
             return VEXRecheck(h, nullptr, nullptr, nullptr, nullptr, As<const char*>(m));
         },
         0, 5},
        {"VEXGetResult", 12, [](void** h, void* m) { return VEXGetResult(h, As<EngineCheckResult**>(m)); }, 0,
         1},
        {"VEXSrvGetResult", 13,
         [](void** h, void* m) { return VEXSrvGetResult(h, As<EngineServiceResult**>(m)); }, 0, 1},
        {"VEXGetDBInfo", 17, [](void** h, void* m) { return VEXGetDBInfo(h, As<uint64_t*>(m)); }, 0, 1},
        {"VEXGetFilterOptions", 18,
         [](void** h, void* m) { return VEXGetFilterOptions(h, As<DatabaseOptionList*>(m)); }, 0, 1},
        {"VEXGetDNSBLCount", 19, [](void** h, void* m) { return VEXGetDNSBLCount(h, As<int32_t*>(m)); }, 0,
         1},
        {"VEXGetDNSBL", 20, [](void** h, void* m) { return VEXGetDNSBL(h, 2, nullptr, As<int32_t*>(m)); }, 0,
         3},
        {"VEXGetSURBLCount", 21, [](void** h, void* m) { return VEXGetSURBLCount(h, As<int32_t*>(m)); }, 0,
         1},
        {"VEXGetSURBL", 22, [](void** h, void* m) { return VEXGetSURBL(h, 2, nullptr, As<int32_t*>(m)); }, 0,
         3},
        {"VEXSrvGetMIMEInfoFromLastCheck", 23,
         [](void** h, void* m) { return VEXSrvGetMIMEInfoFromLastCheck(h, As<MimeInfoRecord**>(m)); }, 0, 1},
        {"VEXSrvGetMIMEInfoFromMIME", 24,
         [](void** h, void* m) { return VEXSrvGetMIMEInfoFromMIME(h, nullptr, 0, As<MimeInfoRecord**>(m)); },
         0, 3},
        {"VEXSrvGetPQMChecksumsFromSample", 25,
         [](void** h, void* m) {
             // Seven arguments, with the marker last at position 6.
             return VEXSrvGetPQMChecksumsFromSample(h, nullptr, 0, nullptr, 0, nullptr, As<uint32_t*>(m));
         },
         0, 6},
        {"VEXSrvSendPQMChecksums", 26,
         [](void** h, void* m) { return VEXSrvSendPQMChecksums(h, nullptr, 0, 0, 0, As<uint16_t*>(m)); }, 0,
         5},
        {"VEXSrvGetMimeEntitiesFromLastCheck", 27,
         [](void** h, void* m) { return VEXSrvGetMimeEntitiesFromLastCheck(h, nullptr, As<uint32_t*>(m)); },
         0, 2},
        {"VEXSrvGetMimeEntitiesFromMIME", 28,
         [](void** h, void* m) {
             return VEXSrvGetMimeEntitiesFromMIME(h, nullptr, 0, nullptr, As<uint32_t*>(m));
         },
         0, 4},
        {"VEXSrvGetMIMEInfoFromMimeEntity", 29,
         [](void** h, void* m) {
             // This function and the next two take the same shape of arguments, so only the slot
             // numbers 29, 30 and 31 tell a mix-up among them.
             return VEXSrvGetMIMEInfoFromMimeEntity(h, nullptr, nullptr, As<uint32_t*>(m));
         },
         0, 3},
        {"VEXSrvGetDataUrlInfoFromMimeEntity", 30,
         [](void** h, void* m) {
             return VEXSrvGetDataUrlInfoFromMimeEntity(h, nullptr, nullptr, As<uint32_t*>(m));
         },
         0, 3},
        {"VEXSrvGetPqm2InfoFromMimeEntity", 31,
         [](void** h, void* m) {
             return VEXSrvGetPqm2InfoFromMimeEntity(h, nullptr, nullptr, As<uint32_t*>(m));
         },
         0, 3},
        {"VEXSrvGetVisibleTextFromMimeEntity", 32,
         [](void** h, void* m) {
             return VEXSrvGetVisibleTextFromMimeEntity(h, nullptr, As<MimePartRecord*>(m));
         },
         0, 2},
        {"VEXSrvGetPartPathFromMimeEntity", 33,
         [](void** h, void* m) { return VEXSrvGetPartPathFromMimeEntity(h, nullptr, As<PartPath*>(m)); }, 0,
         2},
        {"VEXSrvGetMIMEUrlsFromLastCheck", 34,
         [](void** h, void* m) { return VEXSrvGetMIMEUrlsFromLastCheck(h, As<UrlList*>(m)); }, 0, 1},
        {"VEXSrvGetPrimaryMimeEntityFromLastCheck", 35,
         [](void** h, void* m) { return VEXSrvGetPrimaryMimeEntityFromLastCheck(h, As<ContentEntity**>(m)); },
         0, 1},
        {"VEXSrvGetOutQuarantineContextFromLastCheck", 36,
         [](void** h, void* m) { return VEXSrvGetOutQuarantineContextFromLastCheck(h, As<const char**>(m)); },
         0, 1},
        {"FreeMimeEntities", 38,
         [](void** h, void* m) { return FreeMimeEntities(h, As<ContentEntity**>(m), 0); }, 0, 1},
        {"FreeMIMEUrls", 39, [](void** h, void* m) { return FreeMIMEUrls(h, As<UrlList*>(m)); }, 0, 1},
        {"FreePartPath", 40, [](void** h, void* m) { return FreePartPath(h, As<PartPath*>(m)); }, 0, 1},
        {"VexGetExtractedDomains", 64,
         [](void** h, void* m) { return VexGetExtractedDomains(h, As<DomainList*>(m)); }, 0, 1},
        {"VexGetLuaStatisticsInfo", 65,
         [](void** h, void* m) { return VexGetLuaStatisticsInfo(h, As<EngineText*>(m)); }, 0, 1},
        {"VEXSrvCompareIVHSignaturesEx", 66,
         [](void** h, void* m) { return VEXSrvCompareIVHSignaturesEx(h, nullptr, nullptr, As<int32_t*>(m)); },
         99, 2},
        {"VEXSrvGetExtendedIVHSignatureFromFileEx", 67,
         [](void** h, void* m) {
             // The handle serves only to find the engine and is not passed on. The marker, sixth
             // argument here, therefore arrives one place earlier, at position 4.
             return VEXSrvGetExtendedIVHSignatureFromFileEx(h, nullptr, nullptr, 0, nullptr,
                                                            As<uint64_t*>(m));
         },
         99, 4},
        {"VexSetSpamProbability", 74,
         [](void** h, void* m) { return VexSetSpamProbability(h, 50, As<const int32_t*>(m), 1); }, 0, 2},
        {"VexCheckReputation", 82,
         [](void** h, void* m) { return VexCheckReputation(h, nullptr, 0, As<int32_t*>(m)); }, 0, 3},
    };
    // Big enough for whatever a slot writes through its places.
    uint64_t marker[8] = {};
    for (const Route& route : routes) {
        SCOPED_TRACE(route.name);
        // 9 is not a success code, so it shows at once that the engine's result comes back
        // unchanged and that the error line is written.
        control_.codes[route.slot] = 9;
        // Setting the count to zero starts the recording afresh, so calls[0] below belongs to this
        // route.
        control_.call_count = 0;
        EXPECT_EQ(route.call(database(), marker), 9);
        // Stops here if nothing was recorded, since calls[0] would then still describe an earlier
        // route.
        ASSERT_EQ(control_.call_count, 1u);
        const FakeEngineCall& call = control_.calls[0];
        EXPECT_EQ(call.slot, route.slot);
        // Skipped for the functions that keep the handle to themselves, marked by 99.
        if (route.handle_at != 99)
            EXPECT_EQ(call.args[route.handle_at], reinterpret_cast<uintptr_t>(database()));
        EXPECT_EQ(call.args[route.marker_at], reinterpret_cast<uintptr_t>(marker));
        // The log is not cleared between routes. The function's name in the line keeps one route's
        // line from passing for another's.
        EXPECT_TRUE(log_.Contains(std::string(route.name) + ": error 9"));
    }
}

TEST_F(EngineCalls, SessionCreationChecksItsPlacesAndLeavesNoHalfMadeSession) {
    // Holds its own address, so that a value written by the call can be told from the starting
    // one.
    void* session = &session;
    EXPECT_EQ(VEXSessionCreate(database(), nullptr, nullptr), VEX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(VEXSessionCreate(nullptr, nullptr, &session), VEX_ERROR_INVALID_ARGUMENT);
    // Missing places are refused before the engine is reached, and without a log line.
    EXPECT_EQ(control_.call_count, 0u);
    EXPECT_TRUE(Lines().empty());

    ASSERT_EQ(VEXSessionCreate(database(), nullptr, &session), 0);
    EXPECT_TRUE(log_.Contains("VEXSessionCreate: result 0"));
    // The two objects are the bound database and the new session.
    EXPECT_EQ(control_.live_objects, 2u);
    EXPECT_EQ(VEXSessionDestroyChecked(static_cast<void**>(session)), 0);
    EXPECT_EQ(VEXSessionDestroyChecked(nullptr), VEX_ERROR_INVALID_ARGUMENT);

    control_.codes[kSlotSessionCreate] = VEX_ERROR_NO_MEMORY;
    // Makes the fake leave a session in the cell although it reports failure. The function has to
    // destroy that session itself, because the caller gets null and could not.
    control_.session_cell_on_failure = 1;
    log_.Clear();
    session = &session;
    EXPECT_EQ(VEXSessionCreate(database(), nullptr, &session), VEX_ERROR_NO_MEMORY);
    EXPECT_EQ(session, nullptr);
    // One destruction is the regular one above, the second is the clean-up of the half-made
    // session. The single live object left is the database.
    EXPECT_EQ(control_.CountOf(kSlotSessionDestroy), 2u);
    EXPECT_EQ(control_.live_objects, 1u);
    EXPECT_EQ(Errors(), Strings{"VEXSessionCreate: error 3"});
    // The clean-up writes its own line with code 0. It is absent from Errors(), so success is not
    // logged at error level.
    EXPECT_TRUE(log_.Contains("VEXSessionDestroy: error 0"));
}

// Some functions log every call, with "error 0" at information level on success, while others stay
// silent when they succeed.
TEST_F(EngineCalls, ResultLinesFollowTheFunctionsForm) {
    void** session = NewSession();
    log_.Clear();
    EngineCheckResult* result = nullptr;
    EXPECT_EQ(VEXGetResult(session, &result), 0);
    ASSERT_EQ(Lines().size(), 1u);
    EXPECT_EQ(Lines()[0].level, VEX_LOG_INFO);
    EXPECT_EQ(Lines()[0].text, "VEXGetResult: error 0");
    log_.Clear();
    EXPECT_EQ(VexUseMassMail(session, 1), 0);
    EXPECT_TRUE(Lines().empty());
    EXPECT_EQ(control_.Last(kSlotUseMassMail)->args[1], 1u);

    void* empty = nullptr;
    log_.Clear();
    // Both handles here have an empty cell. The function's own line comes after those of the
    // dispatcher, so the last error line is the one to compare.
    EXPECT_EQ(VEXCheck(&empty, "x", 1, 1, &empty, nullptr, nullptr, nullptr, nullptr, nullptr), 28);
    EXPECT_EQ(Errors().back(), "VEXCheck: error 28");
    EXPECT_EQ(VEXSessionDestroy(session), 0);
}

TEST_F(EngineCalls, AuthResultsRunAllThreeQueries) {
    void** session = NewSession();
    // Only the middle member of the results fails. The other two must still be filled in, so one
    // failed query does not cut the rest short.
    control_.codes[kSlotSpf] = 5;
    VexAuthResults results{};
    log_.Clear();
    // The caller gets the general internal error, while the log line keeps the engine's own code
    // 5.
    EXPECT_EQ(VexGetAuthResults(session, &results), VEX_ERROR_INTERNAL);
    EXPECT_EQ(results.dmarc.result, kFakeDmarcResult);
    // Still the zero from the value-initialization above, since the failed query wrote nothing.
    EXPECT_EQ(results.spf.result, 0);
    EXPECT_EQ(results.dkim.count, static_cast<uint32_t>(kFakeDkimCount));
    EXPECT_EQ(Errors(), Strings{"VexGetAuthResults: error 5"});
    control_.codes[kSlotSpf] = 0;
    // With the failing code taken away the same session works again, so the failure left no
    // lasting mark on it.
    EXPECT_EQ(VexGetAuthResults(session, &results), 0);
    log_.Clear();
    EXPECT_EQ(VexGetAuthResults(nullptr, &results), VEX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(Errors(), Strings{"VexGetAuthResults: NULL ptr to session"});
    EXPECT_EQ(VEXSessionDestroy(session), 0);
}

TEST_F(EngineCalls, ListsAreMadeAndDestroyedThroughTheDatabase) {
    void* list = VEXPhraseListCreate(database(), allocator_);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(VEXPhraseListAdd(list, "cheap", 7), 0);
    // Slot 50 is the one that takes the phrase, and the 7 given to the C function must arrive as
    // its third argument.
    EXPECT_EQ(control_.Last(50)->args[2], 7u);
    // Only the list is passed, so the way to the engine has to be found through the list itself.
    VEXPhraseListDestroy(list);
    EXPECT_EQ(control_.CountOf(kSlotPhraseListDestroy), 1u);
    // The list is gone and the database alone remains.
    EXPECT_EQ(control_.live_objects, 1u);

    log_.Clear();
    // The function returns a pointer and has no room for a code. A failure in the engine gives
    // null, and the log line alone tells the reason.
    control_.codes[kSlotPhraseListCreate] = 1;
    EXPECT_EQ(VEXPhraseListCreate(database(), allocator_), nullptr);
    EXPECT_EQ(Errors(), Strings{"VEXPhraseListCreate: VEXErrorException: VEX_ERROR_NO_MEMORY"});
    log_.Clear();
    // Destroying no list and destroying a list with an empty cell leave one line between them,
    // with the text the dispatcher uses for an empty cell.
    VEXPhraseListDestroy(nullptr);
    void* empty = nullptr;
    VEXPhraseListDestroy(&empty);
    EXPECT_EQ(Errors(), Strings{"Engine is not initialized correctly"});
}

TEST_F(EngineCalls, AListNeedsTheEngineEntry) {
    // The database has to be bound again, because the one from SetUp was made with an engine.
    Unbind();
    control_.omit_engine = 1;
    Bind();
    EXPECT_EQ(VEXPhraseListCreate(database(), allocator_), nullptr);
    // The first line differs from the dispatcher's for the same lack of an engine entry, "Can't
    // query Engine interface".
    EXPECT_EQ(Errors(), (Strings{"Engine is not initialized correctly",
                                 "VEXPhraseListCreate: VEXErrorException: VEX_ERROR_ENGINE_INIT"}));
}

TEST_F(EngineCalls, TheEngineGetsTheObjectsAllocatorAndContextWhereItAsks) {
    void* empty = nullptr;
    // An empty cell is refused with 28 before the engine is called, since there is no context to
    // take the allocator from.
    EXPECT_EQ(FreeMimePartsInfo(&empty, nullptr, 0), 28);
    EXPECT_EQ(control_.call_count, 0u);
    EXPECT_EQ(FreeMimePartsInfo(database(), nullptr, 4), 0);
    // The slot gets the allocator where the C function had the handle, and the remaining arguments
    // keep their places.
    EXPECT_EQ(control_.Last(kSlotFreeMimePartsInfo)->args[0], reinterpret_cast<uintptr_t>(allocator_.get()));
    EXPECT_EQ(control_.Last(kSlotFreeMimePartsInfo)->args[2], 4u);

    char* normal = nullptr;
    // Here the handle is replaced by two arguments, allocator and context, so everything after it
    // moves up by one: the closing 5 is at position 8 in this call and at position 9 in the slot.
    EXPECT_EQ(VEXSrvTermlikeLemmatizeText(database(), "text", &normal, nullptr, 1, 2, 3, 4, 5), 0);
    const FakeEngineCall* lemmatised = control_.Last(68);
    EXPECT_EQ(lemmatised->args[0], reinterpret_cast<uintptr_t>(allocator_.get()));
    EXPECT_EQ(lemmatised->args[1], reinterpret_cast<uintptr_t>(context_));
    EXPECT_EQ(lemmatised->args[9], 5u);
    log_.Clear();
    // No handle gives 28 here, not the invalid-argument code that VexGetAuthResults and others
    // return, and a message of its own.
    EXPECT_EQ(VEXSrvTermlikeLemmatizeText(nullptr, "text", &normal, nullptr, 1, 2, 3, 4, 5), 28);
    EXPECT_EQ(Errors(), Strings{"Cannot lemmatize text without initialized session"});
}

TEST_F(EngineCalls, TheRefusingStubsNeverReachTheEngine) {
    EXPECT_EQ(VEXSrvCompareIVHSignatures(nullptr, nullptr, nullptr), VEX_ERROR_INVALID_DATA);
    EXPECT_EQ(VEXSrvGetExtendedIVHSignatureFromFile(nullptr, nullptr, 0, nullptr, nullptr),
              VEX_ERROR_INVALID_DATA);
    EXPECT_EQ(control_.call_count, 0u);
    // Each of the two calls logs one error and returns the same invalid-data code, whatever its
    // arguments.
    EXPECT_EQ(Errors().size(), 2u);
}

}  // namespace
