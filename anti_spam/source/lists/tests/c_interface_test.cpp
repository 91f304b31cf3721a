/*
 * Drives the four user-list kinds through their C handle functions, mostly by looping over one
 * table of function pointers so that the kinds answer to the same contract. The usual path is
 * create, add, get the block, set it into a second handle and destroy. Getting or setting a block
 * closes a list to further adds. Memory comes from a counting allocator that can also be told to
 * fail, and the fixture checks after the test body that nothing is still held.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DIdavo/VEXError.h"
#include "UserListsApi.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"

namespace {

// One row per list kind, with the functions brought to common signatures so that a loop can call
// them alike; entry is a text the kind's add accepts.
struct Kind {
    const char* name;
    VEXListHandle (*create)(const VEXAllocator*, dynamic_context_t*);
    int (*add)(VEXListHandle, const char*);
    int (*get)(VEXListHandle, const void**, size_t*);
    int (*set)(VEXListHandle, const void*, size_t);
    void (*destroy)(VEXListHandle);
    const char* entry;
};

// The DNSBL and phrase adders also take a weight, so lambdas without captures fix one and convert
// to plain function pointers. FailedCreationsAreLoggedAndGiveMemoryBack picks rows by index, so a
// change of order must be made there too.
const Kind kKinds[] = {
    {"DNSBL", DNSBLListCreate, [](VEXListHandle h, const char* t) { return DNSBLListAdd(h, t, 10); }, DNSBLGetData,
     DNSBLSetData, DNSBLListDestroy, "bl.example.test"},
    {"Phrase", PhraseListCreate, [](VEXListHandle h, const char* t) { return PhraseListAdd(h, t, 100); },
     PhraseGetData, PhraseSetData, PhraseListDestroy, "buy*now"},
    {"IP", IPListCreate, IPListAdd, IPGetData, IPSetData, IPListDestroy, "10.0.0.0/8"},
    {"EMail", EMailListCreate, EMailListAdd, EMailGetData, EMailSetData, EMailListDestroy, "*@example.test"},
};

class UserListFunctions : public ::testing::Test {
protected:
    vextest::CountingAllocator allocator_;
    // Runs after the body's locals are gone, so a handle the body forgot to destroy shows up here
    // as live blocks.
    void TearDown() override { EXPECT_EQ(allocator_.live_blocks(), 0u) << allocator_.LeakReport(); }
};

TEST_F(UserListFunctions, EveryKindRoundTripsItsBlock) {
    for (const auto& kind : kKinds) {
        VEXListHandle list = kind.create(allocator_, nullptr);
        ASSERT_NE(list, nullptr) << kind.name;
        ASSERT_EQ(kind.add(list, kind.entry), VEX_OK) << kind.name;
        const void* block = nullptr;
        size_t size = 0;
        ASSERT_EQ(kind.get(list, &block, &size), VEX_OK) << kind.name;
        EXPECT_GT(size, 40u) << kind.name;
        // Handing out the block closes the list, so even an entry it already holds is refused.
        EXPECT_EQ(kind.add(list, kind.entry), VEX_ERROR_WRITE) << kind.name;

        std::vector<uint8_t> copy(static_cast<const uint8_t*>(block), static_cast<const uint8_t*>(block) + size);
        VEXListHandle second = kind.create(allocator_, nullptr);
        ASSERT_EQ(kind.set(second, copy.data(), copy.size()), VEX_OK) << kind.name;
        EXPECT_EQ(kind.add(second, kind.entry), VEX_ERROR_WRITE) << kind.name;
        const void* again = nullptr;
        size_t again_size = 0;
        ASSERT_EQ(kind.get(second, &again, &again_size), VEX_OK) << kind.name;
        EXPECT_EQ(std::vector<uint8_t>(static_cast<const uint8_t*>(again), static_cast<const uint8_t*>(again) + again_size),
                  copy)
            << kind.name;
        // A changed digest byte is refused: the functions always check.
        copy[20] ^= 1;
        // A fresh handle is needed: second is already loaded, so its refusal would say nothing
        // about the digest.
        VEXListHandle third = kind.create(allocator_, nullptr);
        EXPECT_EQ(kind.set(third, copy.data(), copy.size()), VEX_ERROR_INVALID_DATA) << kind.name;

        kind.destroy(list);
        kind.destroy(second);
        kind.destroy(third);
    }
}

TEST_F(UserListFunctions, NullHandlesAndArguments) {
    void* empty_cell = nullptr;
    for (const auto& kind : kKinds) {
        // A handle points to a cell that holds the list, so there are two empty forms: a null
        // handle and a handle whose cell is null. Both must be refused, and destroy must accept
        // both.
        for (VEXListHandle bad : {static_cast<VEXListHandle>(nullptr), static_cast<VEXListHandle>(&empty_cell)}) {
            const void* block = nullptr;
            size_t size = 0;
            // 64 bytes is more than the 40-byte header, so the refusal below cannot come from a
            // short block.
            uint8_t bytes[64] = {};
            EXPECT_EQ(kind.add(bad, kind.entry), VEX_ERROR_INVALID_ARGUMENT) << kind.name;
            EXPECT_EQ(kind.get(bad, &block, &size), VEX_ERROR_INVALID_ARGUMENT) << kind.name;
            EXPECT_EQ(kind.set(bad, bytes, sizeof bytes), VEX_ERROR_INVALID_ARGUMENT) << kind.name;
            kind.destroy(bad);
        }
        VEXListHandle list = kind.create(allocator_, nullptr);
        size_t size = 0;
        const void* block = nullptr;
        EXPECT_EQ(kind.get(list, nullptr, &size), VEX_ERROR_INVALID_ARGUMENT) << kind.name;
        EXPECT_EQ(kind.get(list, &block, nullptr), VEX_ERROR_INVALID_ARGUMENT) << kind.name;
        EXPECT_EQ(kind.set(list, nullptr, 40), VEX_ERROR_INVALID_ARGUMENT) << kind.name;
        EXPECT_EQ(kind.add(list, nullptr), VEX_ERROR_INVALID_ARGUMENT) << kind.name;
        kind.destroy(list);
    }
}

TEST_F(UserListFunctions, WeightsAndZones) {
    VEXListHandle dnsbl = DNSBLListCreate(allocator_, nullptr);
    vextest::LogCapture log;
    EXPECT_EQ(DNSBLListAdd(dnsbl, "bl.example.test", 0), VEX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(DNSBLListAdd(dnsbl, "", 5), VEX_ERROR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.Contains("DNSBLList Add method is ignoring empty zone"));
    DNSBLListDestroy(dnsbl);

    VEXListHandle phrase = PhraseListCreate(allocator_, nullptr);
    // The weight is cut to its low 16 bits before the zero check: 65536 becomes 0 and is refused,
    // 65537 becomes 1 and passes.
    EXPECT_EQ(PhraseListAdd(phrase, "x", 65536), VEX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(PhraseListAdd(phrase, "x", 65537), VEX_OK);  // weight 1
    PhraseListDestroy(phrase);

    VEXListHandle ip = IPListCreate(allocator_, nullptr);
    const void* block = nullptr;
    size_t size = 0;
    ASSERT_EQ(IPGetData(ip, &block, &size), VEX_OK);
    // A list without entries still gives a loadable block, the bare 40-byte header.
    EXPECT_EQ(size, 40u);
    VEXListHandle other = IPListCreate(allocator_, nullptr);
    EXPECT_EQ(IPSetData(other, block, size), VEX_OK);
    IPListDestroy(ip);
    IPListDestroy(other);
}

TEST_F(UserListFunctions, EMailSetDataIntoAListWithExactEntries) {
#ifndef VEX_LISTS_WORDSET
    GTEST_SKIP() << "built without the word set";
#else
    VEXListHandle source = EMailListCreate(allocator_, nullptr);
    ASSERT_EQ(EMailListAdd(source, "a@example.test"), VEX_OK);
    const void* block = nullptr;
    size_t size = 0;
    ASSERT_EQ(EMailGetData(source, &block, &size), VEX_OK);
    VEXListHandle holding = EMailListCreate(allocator_, nullptr);
    ASSERT_EQ(EMailListAdd(holding, "b@example.test"), VEX_OK);
    // An exact address lives in the word set, and CanSetData refuses a block while that set
    // exists. The code is therefore the internal error, not the write error of a list that merely
    // holds entries.
    EXPECT_EQ(EMailSetData(holding, block, size), VEX_ERROR_INTERNAL);
    EMailListDestroy(source);
    EMailListDestroy(holding);
#endif
}

TEST_F(UserListFunctions, NullAllocatorMeansTheProcessAllocator) {
    const VEXAllocator* previous = vex_get_allocator();
    vextest::CountingAllocator process;
    vex_set_allocator(process);
    for (const auto& kind : kKinds) {
        VEXListHandle list = kind.create(nullptr, nullptr);
        ASSERT_NE(list, nullptr) << kind.name;
        EXPECT_GT(process.live_blocks(), 0u) << kind.name;
        ASSERT_EQ(kind.add(list, kind.entry), VEX_OK) << kind.name;
        const void* block = nullptr;
        size_t size = 0;
        ASSERT_EQ(kind.get(list, &block, &size), VEX_OK) << kind.name;
        kind.destroy(list);
        // The block was never freed by the caller: it belongs to the list and goes with it, so the
        // count is back to zero after destroy.
        EXPECT_EQ(process.live_blocks(), 0u) << kind.name << "\n" << process.LeakReport();
    }
    // The global must be put back before process leaves scope, or later callers would use a
    // destroyed allocator.
    vex_set_allocator(previous);
    EXPECT_EQ(allocator_.alloc_calls(), 0u);
}

TEST_F(UserListFunctions, FailedCreationsAreLoggedAndGiveMemoryBack) {
    struct Named {
        const Kind* kind;
        const char* function;
    } kinds[] = {{&kKinds[0], "DNSBLListCreate"},
                 {&kKinds[1], "PhraseListCreate"},
                 {&kKinds[2], "IPListCreate"},
                 {&kKinds[3], "EMailListCreate"}};
    for (const auto& named : kinds) {
        // Fails the first allocation, then the second, and so on until a creation succeeds, so
        // that each allocation inside create gets its turn to fail. A success at n means that
        // create made n - 1 allocations; n = 4 therefore stands for three.
        for (uint64_t n = 1;; ++n) {
            allocator_.FailNth(n);
            vextest::LogCapture log;
            VEXListHandle list = named.kind->create(allocator_, nullptr);
            allocator_.FailNone();
            if (list != nullptr) {
                named.kind->destroy(list);
                EXPECT_GT(n, 3u) << named.function;  // cell, list and wrapper at least
                break;
            }
            EXPECT_TRUE(log.Contains(std::string(named.function) + ": VEXErrorException: VEX_ERROR_NO_MEMORY"))
                << named.function << " failing allocation " << n;
            EXPECT_EQ(allocator_.live_blocks(), 0u) << named.function << " failing allocation " << n;
        }
    }
}

TEST_F(UserListFunctions, AnEngineExceptionInsideAnAddBecomesItsCode) {
    // The e-mail list's alternation is an engine string, which throws when it cannot grow.
    VEXListHandle list = EMailListCreate(allocator_, nullptr);
    // Set after the creation, so the failure falls inside the add; the exception must come back as
    // a code and not cross the C boundary.
    allocator_.FailAll();
    int rc = EMailListAdd(list, "*@example.test");
    allocator_.FailNone();
    EXPECT_EQ(rc, VEX_ERROR_NO_MEMORY);
    EMailListDestroy(list);
}

}  // namespace
