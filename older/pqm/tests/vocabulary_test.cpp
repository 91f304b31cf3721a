/*
 * Pins the vocabulary functions to literal results, so a changed name, code or checksum constant
 * shows up as a failed comparison. The first test runs the numeric conversions through a table and
 * then checks the text functions one by one, all writing into one shared buffer. The second checks
 * the seeded shuffle together with the comparison function that sorts its result back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "pqm/pqm_vocabulary.h"

namespace {

// Pairs are start and end offsets, end excluded: "abc" is fed as "a" and then "bc", which must
// give the same CRC as the whole text.
const uint32_t kRanges[][2] = {{0, 1}, {1, 3}};
// The third pair ends the computation: its end is not above its start.
const uint32_t kDigitRanges[][2] = {{0, 4}, {4, 9}, {9, 9}};

TEST(PqmVocabulary, KindsVerdictsWeightsAndChecksums) {
    char buffer[64];
    // Both values are widened to 64 bits so that results of different types fit one table. The
    // weight rows are not plain inverses: 0xFFFF8D goes in as it is, but comes back byte-swapped
    // as 0x8DFFFF00.
    struct Case {
        const char* name;
        uint64_t got;
        uint64_t expected;
    } cases[] = {
        {"CRC-16 of 123456789, low 16 bits", PqmCrc16("123456789", 9) & 0xFFFF, 0x29B1},
        {"CRC-32 of abc, not inverted", PqmCrc32("abc", 3), 0xCADBBE3D},
        {"CRC-32 of nothing", PqmCrc32("", 0), 0xFFFFFFFF},
        {"weight 0xFFFF8D", PqmWeightToVerdict(0xFFFF8D), 0x0301},
        {"SPAM level 1 back", PqmVerdictToWeight(0x0301), __builtin_bswap32(0x00FFFF8D)},
        {"weight 0xFFFFF1", PqmWeightToVerdict(0xFFFFF1), 0x0264},
        {"other weight", PqmWeightToVerdict(0x123456), 0x0164},
        {"cks_ivh1", static_cast<uint64_t>(PqmChecksumKindParse("cks_ivh1")), 7},
        {"CK_ followed by an unknown word", static_cast<uint64_t>(PqmChecksumKindParse("CK_NOPE")), 0},
        {"valid 0x0364", static_cast<uint64_t>(PqmIsValidVerdict(0x0364)), 1},
        {"level 0", static_cast<uint64_t>(PqmIsValidVerdict(0x0300)), 0},
        {"class 5", static_cast<uint64_t>(PqmIsValidVerdict(0x0501)), 0},
        {"thoroughness LOWER", static_cast<uint64_t>(PqmThoroughnessParse("LOWER")), PQM_LOW},
        {"thoroughness off", static_cast<uint64_t>(PqmThoroughnessParse("off")), PQM_OFF},
        {"CRC-32 over abc in two ranges", PqmCrc32Ranges("abc", 3, kRanges, 2), 0xCADBBE3D},
        {"CRC-16 over 123456789 in two ranges", PqmCrc16Ranges("123456789", 9, kDigitRanges, 3) & 0xFFFF, 0x29B1},
        {"no range", PqmCrc32Ranges("abc", 3, kRanges, 0), 0xFFFFFFFF},
        {"version 5.7", PqmVersionParse("5.7"), 0x0507},
        {"version without a dot", PqmVersionParse("57"), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;

    EXPECT_STREQ(PqmChecksumKindName(12, buffer, sizeof buffer, "x"), "UNKNOWN  x");
    // A null suffix adds nothing, yet the padding blank after the name stays.
    EXPECT_STREQ(PqmChecksumKindName(7, buffer, sizeof buffer, nullptr), "CK_IVH1 ");
    EXPECT_STREQ(PqmVerdictText(0x0364, buffer, sizeof buffer), "SPAM, lev=100");
    // The preset text shows that a verdict with the unknown class 9 leaves the buffer as it was.
    std::strcpy(buffer, "kept");
    EXPECT_STREQ(PqmVerdictText(0x0964, buffer, sizeof buffer), "kept");
    EXPECT_STREQ(PqmOperationName(3, buffer, sizeof buffer, "!"), "REPORT!");
    EXPECT_EQ(PqmOperationLetter(9), 'U');
    // One kind byte, then 16 digest bytes printed in stored order as four groups of four.
    const uint8_t record[17] = {2, 0, 0, 0, 1, 0xAB, 0xCD, 0xEF, 0x01, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_STREQ(PqmChecksumRecordText(record, buffer, sizeof buffer), "CK_BODY : 00000001 ABCDEF01 00000000 FFFFFFFF");
    EXPECT_STREQ(PqmVersionText(0x0507, buffer, sizeof buffer), " 5.7");
    EXPECT_STREQ(Pqm2ReplyStatusName(130, buffer, sizeof buffer), "server is busy");
    EXPECT_STREQ(Pqm2ReplyStatusName(130, buffer, 5), "ser") << "at most size - 2 characters";
    EXPECT_STREQ(PqmClusterStatusName(3, buffer, sizeof buffer), "PROB_SPAM");
}

TEST(PqmVocabulary, ShuffleIsASeededPermutation) {
    uint32_t a[50], b[50];
    for (uint32_t i = 0; i < 50; ++i) a[i] = b[i] = i;
    // The seed is passed by address, so each run needs its own variable to start from 12.
    unsigned seed_a = 12, seed_b = 12;
    PqmShuffleHashes(a, 50, &seed_a);
    PqmShuffleHashes(b, 50, &seed_b);
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
    // Equal arrays alone would also pass if nothing were shuffled.
    bool moved = false;
    for (uint32_t i = 0; i < 50; ++i) moved |= a[i] != i;
    EXPECT_TRUE(moved);
    // Sorting must bring back 0 to 49, which rules out lost or duplicated values.
    std::qsort(a, 50, sizeof a[0], PqmCompareAscending);
    for (uint32_t i = 0; i < 50; ++i) EXPECT_EQ(a[i], i);
    // Read as signed, 0xFFFFFFFF would be -1 and sort below 1.
    const uint32_t high[] = {0xFFFFFFFF, 1};
    EXPECT_GT(PqmCompareAscending(&high[0], &high[1]), 0) << "unsigned, not signed";
}

}  // namespace
