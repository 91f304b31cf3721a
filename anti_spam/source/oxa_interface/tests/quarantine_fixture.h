/*
 * Gives the quarantine tests a store that works in a temporary folder, with a clock the test moves
 * by hand. Make builds a bare store, and Ready also runs InitQ, which the operations on messages
 * need first. The store takes its encoder from the host's locator, so an encoder has to be
 * provided before InitQ runs. Tests compare the store's own counts, from Stats, with what Disk
 * finds in the folder. TearDown releases the stores and then checks that no allocation or encoder
 * reference is left.
 */
#pragma once

// The quarantine store over a temporary folder, made through its shell with the host's
// allocator, and a wall clock the test moves. Built in both generations' forms.

#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "MethodResult.h"
#include "ObjectBases.h"
#include "VEXQuarantine.h"
#include "testing/oxa/quarantine_encoders.h"
#include "testing/oxa/test_host.h"
#include "testing/temp_dir.h"

namespace quarantinetest {

namespace fs = std::filesystem;
using namespace vex_engine::quarantine;
using vex_engine::method_result_t;
using Shell = oxa::Object<CVEXQuarantine, oxa::LocatorObjectFactory>;

// Success is not zero here, so a result must be compared with this value and not tested for truth.
// NewObject, used in Make, answers 0 instead.
inline constexpr method_result_t kOk = 0x20000000;

// Lengths are passed along with the data, so a text with a zero byte inside arrives whole.
inline QuarantineEnvelope Envelope(const std::string& l1, const std::string& l2, const std::string& l3,
                                   const std::vector<std::string>& more = {}) {
    QuarantineEnvelope envelope;
    envelope.line1 = oxa::string_t(l1.data(), l1.size());
    envelope.line2 = oxa::string_t(l2.data(), l2.size());
    envelope.line3 = oxa::string_t(l3.data(), l3.size());
    for (const std::string& line : more)
        envelope.moreLines.push_back(oxa::string_t(line.data(), line.size()));
    return envelope;
}

inline QuarantineEntryRecord Entry(const std::string& id, const std::string& content,
                                   QuarantineEnvelope envelope = Envelope("l1", "l2", "l3")) {
    QuarantineEntryRecord entry;
    entry.content = oxa::string_t(content.data(), content.size());
    entry.mimeId = oxa::string_t(id.data(), id.size());
    entry.envelope = std::move(envelope);
    return entry;
}

inline std::string Text(const oxa::string_t& text) { return std::string(text.data(), text.size()); }

inline std::vector<std::string> Texts(const oxa::vector_t<oxa::string_t>& list) {
    std::vector<std::string> out;
    for (const oxa::string_t& text : list)
        out.push_back(Text(text));
    return out;
}

class QuarantineTest : public testing::Test {
protected:
    void SetUp() override {
        host_.locator.Provide(IQuarantineEncoder::iid, &encoder_);
        fs::create_directory(folder_);
    }
    void TearDown() override {
        // The stores go first, as they hold memory blocks and encoder references that the checks
        // below expect to be gone.
        stores_.clear();
        EXPECT_EQ(host_.allocator.live_blocks(), 0u);
        EXPECT_EQ(encoder_.references(), 0);
        EXPECT_EQ(identity_.references(), 0);
    }

    // A new store on the test's clock; the fixture keeps it until the test ends (or Drop).
    CVEXQuarantine& Make() {
        Shell* shell = nullptr;
        EXPECT_EQ(vex_engine::NewObject<CVEXQuarantine>(&host_.locator, &shell), 0);
        // The clock captures the fixture, so a store must not be used after the fixture is gone.
        // Returning false plays a clock that cannot be read.
        shell->set_clock([this](timeval& now) {
            if (!clock_works_)
                return false;
            now = now_;
            return true;
        });
        // The list now holds the reference to the store, and the reference returned from here
        // dangles once Drop has run.
        stores_.push_back(oxa::RefPtr<IVEXQuarantine>::Adopt(shell));
        return *shell;
    }
    void Drop() { stores_.clear(); }

    // A limit of 0 means that this limit does not apply. InitQ refuses a store with both at 0.
    QuarantineParams Params(uint32_t count_limit, uint32_t size_limit = 0, bool received = false) const {
        QuarantineParams params;
        params.folder = oxa::u16string_t(folder_.u16string().c_str());
        params.countLimit = count_limit;
        params.sizeLimit = size_limit;
        params.addReceivedHeader = received ? 1 : 0;
        return params;
    }
    CVEXQuarantine& Ready(uint32_t count_limit = 100, uint32_t size_limit = 0, bool received = false) {
        CVEXQuarantine& store = Make();
        EXPECT_EQ(store.InitQ(Params(count_limit, size_limit, received)), kOk);
        return store;
    }
    // Has to run before Ready to affect that store.
    void UseIdentityEncoder() { host_.locator.Provide(IQuarantineEncoder::iid, &identity_); }

    static std::pair<uint32_t, uint32_t> Stats(CVEXQuarantine& store) {
        uint32_t count = 0;
        uint32_t size = 0;
        EXPECT_EQ(store.GetASQuarantineStatistics(count, size), kOk);
        return {count, size};
    }
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Messages and bytes of the store's own files in the folder.
    std::pair<uint32_t, uint32_t> Disk() const {
        uint32_t messages = 0;
        uint64_t bytes = 0;
        for (const auto& entry : fs::directory_iterator(folder_)) {
            // is_regular_file follows links, so links are ruled out separately.
            if (entry.is_symlink() || !entry.is_regular_file())
                continue;
            const std::string name = entry.path().filename().string();
            if (name.ends_with(".mime"))
                ++messages;
            // Envelopes add to the bytes but not to the messages. A stray regular file would be
            // counted in too, so a test that adds some must call this beforehand.
            bytes += entry.file_size();
        }
        return {messages, static_cast<uint32_t>(bytes)};
    }
    // Uses the clock as it stands now, for example "1700000000_m1". After the clock has moved, it
    // no longer names files stored earlier.
    std::string Stem(const std::string& id) const { return std::to_string(now_.tv_sec) + "_" + id; }
    bool Traced(int32_t level, const std::string& text) const {
        for (const auto& line : host_.tracer.lines())
            if (line.level == level && line.text == text)
                return true;
        return false;
    }

    vextest::oxa::TestHost host_;
    vextest::oxa::XorEncoder encoder_;
    vextest::oxa::IdentityEncoder identity_;
    vextest::TempDir dir_;
    // A folder below dir_, so that a test can keep source files beside the store and notice
    // anything written outside it. It must be declared after dir_, which its initializer uses.
    fs::path folder_ = dir_ / "q";
    timeval now_{1700000000, 250000};
    bool clock_works_ = true;
    std::vector<oxa::RefPtr<IVEXQuarantine>> stores_;
};

}  // namespace quarantinetest
