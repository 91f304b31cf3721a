/*
 * Checks the stored form of the config against blocks packed by the test's own code, so an error
 * shared by the library's writer and reader would still show. The cases cover the defaults, a
 * round trip with distinct negative values, refused input, and the part of the defaults that
 * belongs to the recogniser. Whole configs are compared as raw memory, which works because they
 * start from zero-filled allocations or byte copies.
 */
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DIdavo/VEXAllocator.h"
#include "IVHConfig.h"
#include "testing/engine/log_capture.h"

namespace {

// The defaults in the order in which the block stores them, as an independent writer would pack
// them with struct.pack(">4sI42i", b"IVHP", 3, ...).
const int32_t kDefaultsInBlockOrder[42] = {0,  5,  6000, 0,  1,  90, 5,     40, 1000, 3,  17, 2, 3,  60,
                                           0,  10, 2,    3,  3,  1,  1,     51200, 15, 3,  10, 3, 1, 15,
                                           15, 1,  1,    15, 15, 1,  5,     600, 5,  600, 1,  5, 102400, 5};

// Needs 42 values and gives 8 + 4 * 42 = 176 bytes. The version is fixed at 3, so a change of
// format must be made here as well.
std::vector<uint8_t> Pack(const int32_t* values) {
    std::vector<uint8_t> bytes = {'I', 'V', 'H', 'P', 0, 0, 0, 3};
    for (int i = 0; i < 42; ++i) {
        const uint32_t v = static_cast<uint32_t>(values[i]);
        // Highest byte first: 6000 gives 00, 00, 17, 70.
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<uint8_t>(v >> shift));
    }
    return bytes;
}

struct Config {
    Config() : config(CreateConfig(vex_default_allocator())) {}
    ~Config() { DestroyConfig(vex_default_allocator(), config); }
    IVHConfig* config;
};

TEST(IVHConfigBlock, DefaultsSerialiseToThePackedBlock) {
    Config made;
    // Four bytes longer than the block and filled with EE, so that a write past byte 176 would be
    // seen.
    std::vector<uint8_t> block(kIVHConfigBlockSize + 4, 0xEE);
    ASSERT_EQ(SerializeIVHConfig(made.config, block.data(), block.size()), 176);
    const std::vector<uint8_t> expected = Pack(kDefaultsInBlockOrder);
    EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 176), expected);
    // The start spelled out byte by byte, independent of Pack: the magic, version 3, then the
    // first three values 0, 5 and 6000.
    const uint8_t head[] = {0x49, 0x56, 0x48, 0x50, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0x17, 0x70};
    EXPECT_EQ(memcmp(block.data(), head, sizeof(head)), 0);
    EXPECT_EQ(std::vector<uint8_t>(block.begin() + 176, block.end()), std::vector<uint8_t>(4, 0xEE));
    EXPECT_EQ(made.config->enabled, 1);
    EXPECT_EQ(made.config->qr_scanner, nullptr);
}

TEST(IVHConfigBlock, DistinctNegativeValuesRoundTrip) {
    Config source;
    Config target;
    // From -1000 down to -325679, all different, so a swapped, repeated or skipped field changes
    // the result; the sign bit is exercised too.
    std::vector<int32_t> values(42);
    for (int i = 0; i < 42; ++i)
        values[i] = -1000 - i * 7919;
    std::vector<uint8_t> block = Pack(values.data());
    block[7] = 7;  // another version is read all the same
    ASSERT_EQ(DeserializeIVHConfig(source.config, block.data(), block.size()), 176);
    std::vector<uint8_t> written(176);
    ASSERT_EQ(SerializeConfig(source.config, written.data(), written.size(), 1), 176);
    // The writer puts version 3 whatever was read, so the expected block needs it back before the
    // comparison.
    block[7] = 3;
    EXPECT_EQ(written, block);
    ASSERT_EQ(SerializeConfig(target.config, written.data(), written.size(), 0), 176);
    // Also covers padding and run-time fields, which agree because both configs were created
    // zero-filled with the same defaults.
    EXPECT_EQ(memcmp(source.config, target.config, sizeof(IVHConfig)), 0);
}

TEST(IVHConfigBlock, RefusalsLeaveTheConfigUntouched) {
    Config made;
    IVHConfig before;
    // A byte copy rather than an assignment, so that padding matches in the final memcmp.
    memcpy(&before, made.config, sizeof(before));
    std::vector<uint8_t> block = Pack(kDefaultsInBlockOrder);
    // Every byte changes, so a stored 5 becomes 5A5A5A5F and a single field read by mistake would
    // alter the config.
    for (auto& b : block)
        b ^= 0x5A;  // values that differ from the config's
    // With the magic restored, the short length is the one thing wrong in the calls that pass 175.
    memcpy(block.data(), "IVHP", 4);

    vextest::LogCapture log;
    EXPECT_EQ(SerializeIVHConfig(made.config, block.data(), 175), -1);
    EXPECT_TRUE(log.Contains("SerializeIVHConfig. Invalid arguments"));
    EXPECT_EQ(DeserializeIVHConfig(made.config, block.data(), 175), -1);
    EXPECT_TRUE(log.Contains("DeserializeIVHConfig. Invalid arguments"));
    EXPECT_EQ(DeserializeIVHConfig(nullptr, block.data(), 176), -1);
    // Broken after the length checks, so that this refusal can come from the magic alone.
    block[3] = 'Q';
    EXPECT_EQ(DeserializeIVHConfig(made.config, block.data(), 176), -1);
    EXPECT_TRUE(log.Contains("DeserializeIVHConfig. Incorrect ivh magic number"));
    EXPECT_EQ(memcmp(&before, made.config, sizeof(IVHConfig)), 0);
}

TEST(IVHConfigBlock, RecogniserDefaults) {
    IVHConfig config;
    // A fill that matches none of the defaults: a field that was not set would show as 0x7F7F7F7F.
    memset(&config, 0x7F, sizeof(config));
    ASSERT_EQ(zar_init_params(&config), 0);
    const int32_t expected[23] = {1, 90, 5, 40, 1000, 3, 17, 10, 2, 3, 2, 3, 3, 60, 51200, 15, 3, 10, 3, 5, 600, 5, 600};
    // Gathered by name in field order, so the check does not depend on the layout of the struct.
    const int32_t got[23] = {config.char_min_width,     config.char_max_width,     config.char_min_height,
                             config.char_max_height,    config.spare_value,        config.min_word_length,
                             config.max_word_length,    config.word_gap_factor,    config.min_line_words,
                             config.min_lines,          config.good_word_length,   config.good_line_words,
                             config.good_lines,         config.min_text_percent,   config.recogniser_param_1,
                             config.recogniser_param_2, config.recogniser_param_3, config.recogniser_param_4,
                             config.recogniser_param_5, config.contour_min_width,  config.contour_max_width,
                             config.contour_min_height, config.contour_max_height};
    EXPECT_EQ(memcmp(got, expected, sizeof(got)), 0);
    EXPECT_EQ(config.spare_flag, 0x7F7F7F7F);  // the rest is not its business
    EXPECT_EQ(zar_init_params(nullptr), 1);
}

}  // namespace
