// The store's operations over a temporary folder, on the test's clock. Built and run in both
// generations' forms; the older form's own answers are at the end.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "quarantine_fixture.h"

namespace {

using namespace quarantinetest;

std::string Read(const fs::path& path) { return vextest::ReadFile(path); }

TEST_F(QuarantineTest, InitQAnswers) {
    // Each case gets a new store and differs from a working setup in one point, so that the code
    // belongs to that point. The last case shows that the setup itself works.
    const struct {
        const char* name;
        bool encoder;
        QuarantineParams params;
        method_result_t result;
    } cases[] = {
        {"both limits 0", true, Params(0, 0), 0xA0000006},
        {"no encoder", false, Params(1), 0xA0000008},
        {"empty folder path", true, QuarantineParams{oxa::u16string_t(), 1, 0, 0}, 0xA0000002},
        {"missing folder", true, QuarantineParams{oxa::u16string_t((dir_ / "none").u16string().c_str()), 1, 0, 0},
         0xA0000004},
        {"empty folder", true, Params(1), kOk},
    };
    for (const auto& c : cases) {
        if (c.encoder)
            host_.locator.Provide(IQuarantineEncoder::iid, &encoder_);
        else
            host_.locator.Remove(IQuarantineEncoder::iid);
        CVEXQuarantine& store = Make();
        EXPECT_EQ(store.InitQ(c.params), c.result) << c.name;
        if (c.result == kOk)
            EXPECT_EQ(Stats(store), std::make_pair(0u, 0u));
    }
    EXPECT_TRUE(Traced(300, "CVEXQuarantine InitQ failed: no Encoder"));
    // InitQ reports a missing folder and does not create it.
    EXPECT_FALSE(fs::exists(dir_ / "none"));
}

TEST_F(QuarantineTest, LimitsRefuseWhatWouldNotFit) {
    // Meta info: 93 + 0 + 0 + 7 = 100 bytes; with 900 bytes of message the sum reaches the limit.
    CVEXQuarantine& sized = Ready(0, 1000);
    const QuarantineEnvelope envelope = Envelope(std::string(93, 'e'), "", "");
    // 900 + 100 = 1000 equals the limit and is refused, while 899 + 100 = 999 below is stored: the
    // sum must stay under the size limit.
    EXPECT_EQ(sized.Put(Entry("big", std::string(900, 'm'), envelope)), 0xA0000003u);
    EXPECT_TRUE(Files().empty());
    EXPECT_EQ(sized.Put(Entry("fits", std::string(899, 'm'), envelope)), kOk);

    // A new store loads what the folder holds, so "fits" would take one of the two places counted
    // next.
    Drop();
    fs::remove_all(folder_);
    fs::create_directory(folder_);
    CVEXQuarantine& counted = Ready(2);
    EXPECT_EQ(counted.Put(Entry("a", "1")), kOk);
    EXPECT_EQ(counted.Put(Entry("b", "2")), kOk);
    // The number of messages may reach its limit, unlike the size: the second message fits and the
    // third is refused.
    EXPECT_EQ(counted.Put(Entry("c", "3")), 0xA0000003u);
    EXPECT_EQ(Stats(counted).first, 2u);
    // The size limit is 0 here, so dropping the count limit would leave none. The call is refused
    // and the old limit of 2 remains.
    EXPECT_EQ(counted.SetCountLimit(0), 0xA0000006u);
    EXPECT_EQ(counted.Put(Entry("c", "3")), 0xA0000003u) << "the count limit stays";
    EXPECT_EQ(counted.SetSizeLimit(5000), kOk);
    // Allowed now that a size limit is set. From here the size limit is the one that cannot be
    // dropped, as the last check shows.
    EXPECT_EQ(counted.SetCountLimit(0), kOk);
    EXPECT_EQ(counted.Put(Entry("c", "3")), kOk);
    EXPECT_EQ(counted.SetSizeLimit(0), 0xA0000006u);
}

TEST_F(QuarantineTest, StoringRefusesEmptyMessagesFoldersAndASecondFileOfOneName) {
    CVEXQuarantine& store = Ready();
    EXPECT_EQ(store.Put(Entry("e", "")), 0xA0000006u);
    // A directory given as the source file gets a code of its own, different from that for an
    // empty path.
    const oxa::u16string_t folder_path(dir_.path().u16string().c_str());
    EXPECT_EQ(store.Put2(folder_path, Envelope("a", "b", "c"), oxa::string_t("f")), 0x80010102u);
    EXPECT_EQ(store.Put2(oxa::u16string_t(), Envelope("a", "b", "c"), oxa::string_t("f")), 0xA0000006u);
    EXPECT_TRUE(Files().empty());

    EXPECT_EQ(store.Put(Entry("same", "first")), kOk);
    const std::pair<uint32_t, uint32_t> one = Stats(store);
    // The clock has not moved, so the same id leads to the same two file names. The Put must fail
    // without touching the stored files or the counts.
    EXPECT_EQ(store.Put(Entry("same", "second", Envelope("x", "y", "z"))), 0xA0000004u);
    EXPECT_EQ(Stats(store), one);
    EXPECT_EQ(Files(), (std::vector<std::string>{Stem("same") + ".envelope", Stem("same") + ".mime"}));
    QuarantineEntryRecord back;
    EXPECT_EQ(store.Get2(oxa::string_t("same"), back), kOk);
    EXPECT_EQ(Text(back.content), "first");
    EXPECT_EQ(Text(back.envelope.line1), "l1");
    // The snapshot from before the refused Put still agrees with the folder.
    EXPECT_EQ(one, Disk());
}

TEST_F(QuarantineTest, IdsThatCannotNameTheirOwnFilesAreRefused) {
    CVEXQuarantine& store = Ready();
    const fs::path source = dir_.Write("source.eml", "message");
    const oxa::u16string_t source_path(source.u16string().c_str());
    // A slash would lead into another folder, 65536 bytes is one more than 16 bits can count, and
    // a zero byte would end the file name early. The length 8 keeps the part behind the zero byte
    // in the string.
    for (const std::string& id : {std::string("a/b"), std::string("../x"), std::string(65536, 'i'),
                                  std::string("nul\0byte", 8)}) {
        EXPECT_EQ(store.Put(Entry(id, "message")), 0xA0000006u) << id.substr(0, 8);
        EXPECT_EQ(store.Put2(source_path, Envelope("a", "b", "c"), oxa::string_t(id.data(), id.size())),
                  0xA0000006u);
    }
    EXPECT_TRUE(Files().empty());
    // The directory above holds "source.eml" and the store's folder, 2 entries. A third would mean
    // that "../x" had been written outside.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 2);
    EXPECT_EQ(Stats(store), std::make_pair(0u, 0u));
    QuarantineEntryRecord none;
    EXPECT_EQ(store.Get(0, none), 0xA0000001u);
}

TEST_F(QuarantineTest, PutTwoStoresACopyOfTheSourceUnderAMadeId) {
    CVEXQuarantine& store = Ready(10, 0, true);
    const fs::path source = dir_.Write("source.eml", "Subject: s\r\n\r\nbody");
    // The empty id asks the store to make one, which the checks below expect to consist of digits.
    EXPECT_EQ(store.Put2(oxa::u16string_t(source.u16string().c_str()), Envelope("relay", "b", "c"), oxa::string_t()),
              kOk);
    // Put2 copies the source; the caller's file keeps its contents and stays where it is.
    EXPECT_EQ(Read(source), "Subject: s\r\n\r\nbody");
    oxa::u16string_t path;
    oxa::string_t id;
    QuarantineEnvelope envelope;
    EXPECT_EQ(store.Get3(0, path, id, envelope), kOk);
    EXPECT_FALSE(Text(id).empty());
    EXPECT_EQ(Text(id).find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(Text(envelope.line1), "relay");
    QuarantineEntryRecord back;
    EXPECT_EQ(store.Get2(id, back), kOk);
    // The stored message is the Received line followed directly by the source bytes, so the stored
    // file is longer than the source.
    EXPECT_EQ(Text(back.content).rfind("Received: from relay by VEXQuarantine crc=", 0), 0u);
    EXPECT_TRUE(Text(back.content).ends_with("\nSubject: s\r\n\r\nbody"));
    EXPECT_EQ(Stats(store), Disk());
}

TEST_F(QuarantineTest, GetWaitsForTheTimeOut) {
    CVEXQuarantine& store = Ready(10, 0, true);
    QuarantineEntryRecord entry;
    EXPECT_EQ(store.Get(0, entry), 0xA0000001u) << "empty";
    EXPECT_EQ(store.Put(Entry("old", "first message")), kOk);
    // "old" is stored at second 0 and "new" at second 3, and the reads take place at second 10.
    now_.tv_sec += 3;
    EXPECT_EQ(store.Put(Entry("new", "second message")), kOk);
    now_.tv_sec += 7;  // the oldest has waited 10 s
    // A timeout of 10 still matches the message that has waited exactly 10 seconds, and 11 does
    // not. The repeated 0 shows that Get leaves the message in the store. A timeout larger than
    // the current time is refused as an argument, not answered with "nothing found".
    const struct {
        uint64_t timeout;
        method_result_t result;
    } cases[] = {{0, kOk}, {0, kOk}, {5, kOk}, {10, kOk}, {11, 0xA0000001}, {20, 0xA0000001},
                 {static_cast<uint64_t>(now_.tv_sec) + 1, 0xA0000006}};
    for (const auto& c : cases) {
        QuarantineEntryRecord got;
        EXPECT_EQ(store.Get(c.timeout, got), c.result) << c.timeout;
        if (c.result == kOk) {
            EXPECT_EQ(Text(got.mimeId), "old");
            EXPECT_EQ(Text(got.content).rfind("Received: from l1 by VEXQuarantine crc=", 0), 0u);
            EXPECT_TRUE(Text(got.content).ends_with("\nfirst message"));
            EXPECT_EQ(Texts(got.envelope.moreLines), std::vector<std::string>{});
        }
    }
    // With no readable clock neither the waiting time nor a file name can be worked out, so both
    // calls fail.
    clock_works_ = false;
    EXPECT_EQ(store.Get(0, entry), 0xA0000004u);
    EXPECT_EQ(store.Put(Entry("late", "x")), 0xA0000004u);
}

TEST_F(QuarantineTest, GetThreeDropsAnEntryWhoseFileIsGoneAndGoesOn) {
    CVEXQuarantine& store = Ready();
    EXPECT_EQ(store.Put(Entry("gone", "one")), kOk);
    EXPECT_EQ(store.Put(Entry("kept", "two", Envelope("a", "b", "c", {"x", "y"}))), kOk);
    // Removed behind the store's back: the index still has the entry, and its envelope is still
    // there.
    fs::remove(folder_ / (Stem("gone") + ".mime"));
    oxa::u16string_t path;
    oxa::string_t id;
    QuarantineEnvelope envelope;
    // The first call answers "not found", clears its outputs and drops the entry together with the
    // orphaned envelope. The next call then reaches "kept", so a caller may have to ask again
    // although messages remain.
    EXPECT_EQ(store.Get3(0, path, id, envelope), 0xA0000001u);
    EXPECT_TRUE(path.empty());
    EXPECT_TRUE(id.empty());
    EXPECT_FALSE(fs::exists(folder_ / (Stem("gone") + ".envelope")));
    EXPECT_EQ(store.Get3(0, path, id, envelope), kOk);
    EXPECT_EQ(Text(id), "kept");
    EXPECT_EQ(fs::path(path.c_str()), folder_ / (Stem("kept") + ".mime"));
    EXPECT_EQ(Texts(envelope.moreLines), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(Stats(store).first, 1u);
}

TEST_F(QuarantineTest, DeleteRemovesBothFilesAndTheirCount) {
    CVEXQuarantine& store = Ready();
    EXPECT_EQ(store.Put(Entry("one", "first")), kOk);
    EXPECT_EQ(store.Put(Entry("two", "second message")), kOk);
    const auto before = Stats(store);
    // Deleting an unknown id must leave the counts as they were.
    EXPECT_EQ(store.Delete(oxa::string_t("unknown")), 0xA0000001u);
    EXPECT_EQ(Stats(store), before);

    // Measured before the deletion, because the files are gone afterwards. The size count has to
    // fall by message and envelope together.
    const uint32_t sizes = static_cast<uint32_t>(fs::file_size(folder_ / (Stem("two") + ".mime")) +
                                                 fs::file_size(folder_ / (Stem("two") + ".envelope")));
    EXPECT_EQ(store.Delete(oxa::string_t("two")), kOk);
    EXPECT_EQ(Stats(store), std::make_pair(before.first - 1, before.second - sizes));
    EXPECT_EQ(Stats(store), Disk());

    // Take the oldest, then delete it by id through the remembered position.
    oxa::u16string_t path;
    oxa::string_t id;
    QuarantineEnvelope envelope;
    EXPECT_EQ(store.Get3(0, path, id, envelope), kOk);
    EXPECT_EQ(store.Delete(id), kOk);
    // The entry must not be found a second time, or the counts would be lowered twice.
    EXPECT_EQ(store.Delete(id), 0xA0000001u);
    EXPECT_TRUE(Files().empty());
    EXPECT_EQ(Stats(store), std::make_pair(0u, 0u));
}

TEST_F(QuarantineTest, AnEntryBeforeTheRememberedOneIsStillFoundForDeletion) {
    CVEXQuarantine& store = Ready();
    for (const char* id : {"a", "b", "c"})
        EXPECT_EQ(store.Put(Entry(id, "m")), kOk);
    QuarantineEntryRecord entry;
    EXPECT_EQ(store.Get2(oxa::string_t("c"), entry), kOk);  // remembers "c"
    // "a" lies before the remembered "c", so a search that ran only from there to the end would
    // miss it.
    EXPECT_EQ(store.Delete(oxa::string_t("a")), kOk);
    EXPECT_EQ(store.Delete(oxa::string_t("c")), kOk);
    // With "a" and "c" gone, the read has to pass over the deleted first entry to reach "b".
    EXPECT_EQ(store.Get(0, entry), kOk);
    EXPECT_EQ(Text(entry.mimeId), "b");
}

TEST_F(QuarantineTest, DeletedFrontEntriesAreReclaimedByTheNextPut) {
    CVEXQuarantine& store = Ready();
    for (const char* id : {"front1", "front2", "live"})
        EXPECT_EQ(store.Put(Entry(id, "m")), kOk);
    // Two dead entries now lie before "live", and Get has to step over them.
    EXPECT_EQ(store.Delete(oxa::string_t("front1")), kOk);
    EXPECT_EQ(store.Delete(oxa::string_t("front2")), kOk);
    QuarantineEntryRecord entry;
    EXPECT_EQ(store.Get(0, entry), kOk);
    EXPECT_EQ(Text(entry.mimeId), "live");
    // Adding an entry may move the others to the front of the index. Deleting "live" and then
    // reading "next" shows that positions and contents still agree after it.
    EXPECT_EQ(store.Put(Entry("next", "m")), kOk);
    EXPECT_EQ(store.Delete(oxa::string_t("live")), kOk);
    EXPECT_EQ(store.Get(0, entry), kOk);
    EXPECT_EQ(Text(entry.mimeId), "next");
    EXPECT_EQ(Stats(store), Disk());
}

TEST_F(QuarantineTest, MadeIdsAreThreadMicrosecondsAndSequence) {
    CVEXQuarantine& store = Ready();
    // The microseconds go into the id without leading zeros: 4321, not 004321.
    now_.tv_usec = 4321;
    const std::string thread = std::to_string(static_cast<unsigned long>(pthread_self()));
    std::string first;
    std::string second;
    EXPECT_EQ(store.MakeUniqueMimeId(first), kOk);
    EXPECT_EQ(store.MakeUniqueMimeId(second), kOk);
    EXPECT_EQ(first, thread + "4321" + "0");
    // Making an id does not advance the sequence number, so two calls in a row at the same
    // microsecond give the same id.
    EXPECT_EQ(second, first) << "nothing came between them";
    QuarantineEntryRecord entry;
    // Even a search that finds nothing advances the sequence, from 0 to 1.
    EXPECT_EQ(store.Get2(oxa::string_t("x"), entry), 0xA0000001u);
    EXPECT_EQ(store.MakeUniqueMimeId(second), kOk);
    EXPECT_EQ(second, thread + "4321" + "1");
    clock_works_ = false;
    EXPECT_EQ(store.MakeUniqueMimeId(second), 0xA0000004u);
    // The thread part is written before the clock is read, so a failure leaves it alone in the
    // output. The result code has to be checked before the id is used.
    EXPECT_EQ(second, thread);
}

// Whatever the store wrote, a new store over the folder finds again.
TEST_F(QuarantineTest, ARestartedStoreFindsEveryMessage) {
    {
        // The inner scope keeps this reference from being used after Drop has released the store.
        CVEXQuarantine& first = Ready();
        // The dots in the id test the parsing at load time: the id must come back whole, with just
        // the final ".mime" cut off.
        EXPECT_EQ(first.Put(Entry("abc.def@example.com", "dotted")), kOk);
        now_.tv_sec += 1;
        EXPECT_EQ(first.Put(Entry("plain", "second", Envelope("a", "b", "c", {"x"}))), kOk);
    }
    Drop();
    CVEXQuarantine& second = Ready();
    // The new store must rebuild both counts from the files alone.
    EXPECT_EQ(Stats(second), Disk());
    EXPECT_EQ(Stats(second).first, 2u);
    QuarantineEntryRecord entry;
    EXPECT_EQ(second.Get2(oxa::string_t("abc.def@example.com"), entry), kOk);
    EXPECT_EQ(Text(entry.content), "dotted");
    EXPECT_EQ(second.Get2(oxa::string_t("plain"), entry), kOk);
    EXPECT_EQ(Texts(entry.envelope.moreLines), std::vector<std::string>{"x"});
}

TEST_F(QuarantineTest, TheLoadSkipsStrayFilesAndIgnoresWhatIsNotAMessage) {
    {
        CVEXQuarantine& first = Ready();
        EXPECT_EQ(first.Put(Entry("m1", "one")), kOk);
        EXPECT_EQ(first.Put(Entry("m2", "two")), kOk);
    }
    Drop();
    // Taken before the stray files are added, because Disk counts regular files of other origin
    // too.
    const auto stored = Disk();
    // Skipped, each with a line: a message without envelope, a counter not in the store's own
    // form, a name whose "." comes before its "_".
    std::ofstream(folder_ / "5_orphan.mime") << "stray";
    for (const char* stem : {"007_x", "a.b_c"}) {
        std::ofstream(folder_ / (std::string(stem) + ".mime")) << "stray";
        // Both names get a valid envelope, so that the name is the reason for skipping them and
        // not a missing second file.
        std::ofstream(folder_ / (std::string(stem) + ".envelope")) << "#a\n#b\n#c\n#";
    }
    // Ignored: other suffixes, no "_", a link to a message, a directory.
    std::ofstream(folder_ / "notes.txt") << "n";
    std::ofstream(folder_ / "nounderscore.mime") << "n";
    fs::create_symlink(folder_ / (Stem("m1") + ".mime"), folder_ / "9_link.mime");
    // The link and the directory have envelopes as well; they must be passed over for what they
    // are.
    std::ofstream(folder_ / "9_link.envelope") << "#a\n#b\n#c\n#";
    fs::create_directory(folder_ / "1_y.mime");
    std::ofstream(folder_ / "1_y.envelope") << "#a\n#b\n#c\n#";

    CVEXQuarantine& second = Ready();
    EXPECT_EQ(Stats(second), stored);
    for (const char* name : {"5_orphan.mime", "007_x.mime", "a.b_c.mime"})
        EXPECT_TRUE(Traced(300, std::string("CVEXQuarantine LoadFolder skipped file:") + name)) << name;
    size_t skipped = 0;
    // Adds 1 for each line that begins with this text. The total of 3 shows that the ignored
    // entries left no such line.
    for (const auto& line : host_.tracer.lines())
        skipped += line.text.rfind("CVEXQuarantine LoadFolder skipped", 0) == 0;
    EXPECT_EQ(skipped, 3u);
    QuarantineEntryRecord entry;
    EXPECT_EQ(second.Get2(oxa::string_t("m2"), entry), kOk);
    EXPECT_EQ(second.Get2(oxa::string_t("link"), entry), 0xA0000001u);
}

TEST_F(QuarantineTest, AWriteCutShortByTheFileSizeLimitLeavesNoFile) {
    CVEXQuarantine& store = Ready();
    struct rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The default action of SIGXFSZ ends the process. With the signal ignored, the write past the
    // limit returns an error, which the store can handle.
    const auto previous = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // The soft limit alone is lowered, so an ordinary process can raise it again. The message of
    // 100 KiB then fails part of the way, at 64 KiB.
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const method_result_t rc = store.Put(Entry("large", std::string(100 * 1024, 'x')));
    // Restored before the checks, so that the limit cannot affect what the test itself writes.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);
    EXPECT_EQ(rc, 0xA0000004u);
    // The part already written must be removed, or a later load would come across half a message.
    EXPECT_TRUE(Files().empty());
    EXPECT_EQ(Stats(store), std::make_pair(0u, 0u));
}

TEST_F(QuarantineTest, EncoderFailuresMakeNoFile) {
    CVEXQuarantine& store = Ready();
    encoder_.FailAt(1);  // the message
    EXPECT_EQ(store.Put(Entry("one", "m")), 0xA0000004u);
    encoder_.FailAt(2);  // the envelope, after the message was written
    EXPECT_EQ(store.Put(Entry("two", "m")), 0xA0000004u);
    // For "two" the message file already existed when the envelope failed, so the store has to
    // take it back.
    EXPECT_TRUE(Files().empty());
    EXPECT_EQ(store.Put(Entry("three", "m")), kOk);
    encoder_.FailAt(1);  // decoding the message
    QuarantineEntryRecord entry;
    // A failed decoding is reported but does not remove the message; the counts still match the
    // folder.
    EXPECT_EQ(store.Get2(oxa::string_t("three"), entry), 0xA0000004u);
    EXPECT_EQ(Stats(store), Disk());
}

TEST_F(QuarantineTest, EightThreadsKeepTheCountsEqualToTheFolder) {
    // The count limit is off and the size limit far beyond what the threads can store, so no Put
    // is refused for lack of room.
    CVEXQuarantine& store = Ready(0, 0x7FFFFFFF);
    constexpr int kThreads = 8;
    constexpr int kCalls = 2000;
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Seeded with the thread's number, so each thread makes the same choices in every run;
            // how the threads interleave still varies.
            std::mt19937 random(static_cast<unsigned>(t));
            for (int i = 0; i < kCalls; ++i) {
                // The ids carry the thread's number, so threads do not store or delete each
                // other's messages. With 50 ids for 2000 calls, repeated Puts and Deletes of one
                // id are common.
                const std::string id = "t" + std::to_string(t) + "_" + std::to_string(random() % 50);
                method_result_t rc = kOk;
                switch (random() % 4) {
                    case 0:
                        rc = store.Put(Entry(id, "message " + id));
                        // Storing an id that is already there finds its file.
                        if (rc == 0xA0000004)
                            rc = kOk;
                        break;
                    case 1: {
                        QuarantineEntryRecord entry;
                        rc = store.Get2(oxa::string_t(id.c_str()), entry);
                        break;
                    }
                    case 2: {
                        oxa::u16string_t path;
                        oxa::string_t got;
                        QuarantineEnvelope envelope;
                        // Takes the oldest message of whichever thread, so it can meet a Delete
                        // running elsewhere. This is where the threads share entries.
                        rc = store.Get3(0, path, got, envelope);
                        break;
                    }
                    default:
                        rc = store.Delete(oxa::string_t(id.c_str()));
                }
                // "Not found" is expected, as the ids are drawn at random and may be unstored or
                // deleted already.
                if (rc != kOk && rc != 0xA0000001)
                    ++unexpected;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(unexpected.load(), 0);
    // Compared after the joins, when nothing changes the folder or the counts.
    EXPECT_EQ(Stats(store), Disk());
}

// The index on its own: the remembered position follows its entry when the front is reclaimed.
TEST(QuarantineIndexBuffer, ReclaimingTheFrontKeepsTheRememberedEntry) {
    QuarantineIndex index;
    // An entry takes 10 bytes and its id, so the three below fill 20 + 20 + 12 = 52. The 40 bytes
    // for "d" would make 92, more than 70; without the front 40 bytes the total is 12 + 40 = 52
    // again.
    if constexpr (kVexOlderGeneration)
        index.Preallocate(1);  // 70 bytes: "d" does not fit, so its append reclaims
    for (const char* id : {"aaaaaaaaaa", "bbbbbbbbbb", "cc"})
        ASSERT_EQ(index.Append(1, id), kOk);
    uint64_t counter = 0;
    // The last argument true takes the entry out: a later search no longer finds it, although its
    // bytes stay until they are reclaimed.
    ASSERT_EQ(index.Find("aaaaaaaaaa", counter, true), kOk);
    ASSERT_EQ(index.Find("bbbbbbbbbb", counter, true), kOk);
    std::string id;
    // Steps over the two dead entries, which puts both the cursor and the remembered position at
    // "cc", offset 40.
    ASSERT_EQ(index.Next(counter, id), kOk);
    EXPECT_EQ(id, "cc");
    const size_t front = 2 * (QuarantineIndex::kHeaderSize + 10);
    EXPECT_EQ(index.cursor(), front);
    EXPECT_EQ(index.remembered(), front);
    ASSERT_EQ(index.Append(2, std::string(30, 'd')), kOk);
    // "cc" has moved from offset 40 to 0, and both positions must move with it or they would point
    // into the new entry.
    EXPECT_EQ(index.cursor(), 0u);
    EXPECT_EQ(index.remembered(), 0u);
    EXPECT_EQ(index.used(), 2 * QuarantineIndex::kHeaderSize + 2 + 30);
    // The older build trusts a remembered position only above 0, and then finds "cc" by its scan.
    EXPECT_EQ(index.Find("cc", counter, true), kOk);
    // The search just before took "cc" out, so the same search now fails.
    EXPECT_EQ(index.Find("cc", counter, true), 0xA0000001u);
    // An id must have 1 to 65535 bytes; both sides outside that range are refused.
    EXPECT_EQ(index.Append(3, ""), 0xA0000006u);
    EXPECT_EQ(index.Append(3, std::string(65536, 'x')), 0xA0000006u);
}

TEST(QuarantineIndexBuffer, AppendsGrowTheBufferByTheGenerationsRule) {
    QuarantineIndex index;
    if constexpr (kVexOlderGeneration) {
        index.Preallocate(1);
        EXPECT_EQ(index.capacity(), 70u);
        for (int i = 0; i < 6; ++i)  // 6 x 11 bytes fit in 70
            ASSERT_EQ(index.Append(1, "x"), kOk);
        EXPECT_EQ(index.capacity(), 70u);
        // Nothing has been deleted, so no room can be reclaimed and the buffer has to grow. It
        // gets the 77 bytes needed and half as much again, 77 + 38 = 115.
        ASSERT_EQ(index.Append(1, "x"), kOk);  // 77 bytes needed, more than nine tenths used
        EXPECT_EQ(index.capacity(), 77u + 77u / 2);
    } else {
        // The first entry gets exactly its 11 bytes. After that the capacity doubles: 22 bytes
        // hold two entries, and the third needs 33 and gets 44.
        ASSERT_EQ(index.Append(1, "x"), kOk);
        EXPECT_EQ(index.capacity(), 11u);
        ASSERT_EQ(index.Append(1, "y"), kOk);
        EXPECT_EQ(index.capacity(), 22u);
        ASSERT_EQ(index.Append(1, "z"), kOk);
        EXPECT_EQ(index.capacity(), 44u);
    }
}

TEST_F(QuarantineTest, TheOlderBuildPreallocatesAndRefusesStatisticsBeforeInitQ) {
    CVEXQuarantine& fresh = Make();
    // Starting at 7, the values show that the newer form really writes the zeros.
    uint32_t count = 7;
    uint32_t size = 7;
    if constexpr (kVexOlderGeneration) {
        EXPECT_EQ(fresh.GetASQuarantineStatistics(count, size), 0xA0000007u);
        EXPECT_TRUE(Traced(300, "CVEXQuarantine GetASQuarantineStatistics failed: component is not inited correctly"));
        // Room is set aside at 70 bytes for each unit of the limit: 10 x 70 = 700. With no count
        // limit the size limit is used in its place, 100 x 70 = 7000.
        EXPECT_EQ(Ready(10).index_capacity(), 700u);
        EXPECT_EQ(Ready(0, 100).index_capacity(), 7000u);
    } else {
        EXPECT_EQ(fresh.GetASQuarantineStatistics(count, size), kOk);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(size, 0u);
        // The newer form sets nothing aside; its buffer starts with the first entry.
        EXPECT_EQ(Ready(10).index_capacity(), 0u);
    }
}

}  // namespace
